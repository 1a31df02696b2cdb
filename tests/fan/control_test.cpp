// The whole service driving the stand-in GPIO server: the pin sequences its
// trace records, the statistics, mode changes, stopping safe, and the
// waveform.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/neutrino.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fan_service.h"

using namespace fantest;
using namespace std::chrono_literals;

namespace {


// The status once cond holds for it, read again until then (at most bound);
// the last one read when it never does.
std::string status_once(const std::function<bool(const std::string &)> &cond,
                        std::chrono::milliseconds bound = 10s) {
    std::string s;
    testsupport::wait_until([&] { return cond(s = read_status()); }, bound);
    return s;
}

// The server and the service in one namespace, both running.
struct Bench {
    FanService svc{"ctl"};
    GpioSim sim;

    ::testing::AssertionResult start(const std::vector<std::string> &env = {}) {
        return start_with_server(svc, sim, env);
    }
    int pid() { return svc.proc().pid(); }
    std::vector<TraceRec> trace() { return sim.requests_from(pid()); }
    // Wait until the trace holds pattern (short forms) at or after request from.
    bool wait_pattern(const std::string &pattern, size_t from, std::chrono::milliseconds bound) {
        return testsupport::wait_until(
            [&] { return short_forms(trace(), from).find(pattern) != std::string::npos; }, bound);
    }
    // Stop the service with sig; true when it ended with status 0 in the bound.
    ::testing::AssertionResult stop(int sig, std::chrono::milliseconds bound) {
        svc.proc().signal(sig);
        int status = 0;
        if (!svc.proc().wait_exit(bound, &status)) return ::testing::AssertionFailure() << "still running";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return ::testing::AssertionFailure() << "wait status " << status;
        return ::testing::AssertionSuccess();
    }
};

TEST(FanControl, StartupOrder) {
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 3 * 4, 5s)) << "too few requests in the trace";
    std::vector<TraceRec> t = b.trace();
    EXPECT_EQ(short_forms(t, 0, 6), kInit) << "set-up: three outputs EN, IN1, IN2, then all low";
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(t[i].value, i < 3 ? 1 : 0) << "request " << i;
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(short_forms(t, 6 + 4 * c, 4), "27H 17L 22H 22L") << "PWM cycle " << c;
    for (const TraceRec &r : t) EXPECT_EQ(r.result, "OK") << short_form(r);
    std::string out = b.svc.proc().out();
    EXPECT_LT(out.find("control_thread started\n"), out.find("l293d_init ok\n")) << out;
}

// The control thread runs at SCHED_RR 60, and the GPIO server carries out its
// requests at that priority, as the Neutrino kernel would have it run them.
TEST(FanControl, GpioServerServesTheControlThreadAtItsPriority) {
    Bench b;
    ASSERT_TRUE(b.start());
    if (b.svc.proc().out().find("warning: pthread_setschedparam") != std::string::npos)
        GTEST_SKIP() << "the control thread may not run at SCHED_RR 60 here (needs root, CAP_SYS_NICE or "
                        "RLIMIT_RTPRIO >= 60); CI runs this as root";
    ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4 * 5, 5s));
    std::vector<TraceRec> t = b.trace();
    for (size_t i = 0; i < t.size(); ++i)
        EXPECT_EQ(t[i].sched, "rr60") << "request " << i << " (" << short_form(t[i]) << ") was not served at RR 60";
    // A request from a normal thread (this test's) is served at the server's
    // own scheduling, in between the fan's.
    int fd = open("/dev/gpio/msg", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    unsigned char read5[16] = {0x13, 0x01, 0, 0, 0x23, 0xf0, 0x03, 0, 5, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(MsgSend(fd, read5, sizeof read5, read5, sizeof read5), 0) << strerror(errno);
    close(fd);
    int me = getpid();
    ASSERT_TRUE(b.sim.wait_requests(me, 1, 5s)) << "the test's own request is not in the trace";
    TraceRec mine = b.sim.requests_from(me)[0];
    EXPECT_EQ(mine.request, "RPI_GPIO_READ");
    EXPECT_EQ(mine.sched, "") << "a SCHED_OTHER client's request was served at a real-time priority";
}

TEST(FanControl, StatisticsFollowTheMode) {
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4 * 3, 5s));

    std::string s1 = read_status();
    std::string s2 = status_once([&](const std::string &s) {
        return field_ul(s, "cycle_count") > field_ul(s1, "cycle_count");
    });
    EXPECT_GT(field_ul(s2, "cycle_count"), field_ul(s1, "cycle_count")) << "cycles must be counted in pwm mode";
    EXPECT_GE(field_d(s2, "max_cycle_ms"), 20.0) << "a 50 Hz cycle cannot be shorter than 20 ms";
    EXPECT_GE(field_d(s2, "max_cycle_ms"), field_d(s1, "max_cycle_ms")) << "max_cycle_ms shrank";

    for (const char *mode : {"hold", "off", "on"}) {
        SCOPED_TRACE(mode);
        // Two iterations of the mode in a row: the cycle in progress has
        // ended, and so have two more iterations by the second status.
        std::string twice = strcmp(mode, "off") == 0 ? std::string(kStop) + " " + kStop
                                                     : std::string(kEnable) + " " + kEnable;
        size_t from = b.trace().size();
        ASSERT_EQ(send_bytes(mode), ssize_t(strlen(mode)));
        ASSERT_TRUE(b.wait_pattern(twice, from, 5s)) << short_forms(b.trace(), from);
        std::string a = read_status();
        from = b.trace().size();
        ASSERT_TRUE(b.wait_pattern(twice, from, 5s)) << short_forms(b.trace(), from);
        std::string z = read_status();
        EXPECT_EQ(status_field(a, "cycle_count"), status_field(z, "cycle_count")) << "cycles counted outside pwm";
        EXPECT_EQ(status_field(a, "late_count"), status_field(z, "late_count"));
        EXPECT_EQ(status_field(a, "max_cycle_ms"), status_field(z, "max_cycle_ms"));
    }
    // Back to pwm: counting resumes from where it stood.
    std::string before = read_status();
    ASSERT_EQ(send_bytes("pwm 50 0.3"), 10);
    std::string resumed = status_once([&](const std::string &s) {
        return field_ul(s, "cycle_count") > field_ul(before, "cycle_count");
    });
    EXPECT_GT(field_ul(resumed, "cycle_count"), field_ul(before, "cycle_count"));
}

TEST(FanControl, SlowRepliesMakeLateCyclesUntilReset) {
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4 * 3, 5s));
    double max_fast = field_d(read_status(), "max_cycle_ms");

    // Four exchanges a cycle at 10 ms each: a 20 ms cycle takes about 60 ms,
    // beyond the 30 ms that makes it late.
    ASSERT_TRUE(b.sim.control("delay 10000"));
    unsigned long late0 = field_ul(read_status(), "late_count");
    std::string slow = status_once([&](const std::string &s) { return field_ul(s, "late_count") >= late0 + 2; });
    EXPECT_GE(field_ul(slow, "late_count"), late0 + 2) << "late cycles not counted: " << slow;
    double max_slow = field_d(slow, "max_cycle_ms");
    EXPECT_GT(max_slow, 30.0) << "the longest cycle must show the delay";
    EXPECT_GE(max_slow, max_fast) << "max_cycle_ms shrank";

    // A few fast cycles after the delay ends.
    ASSERT_TRUE(b.sim.control("delay 0"));
    std::string fast = status_once([&](const std::string &s) {
        return field_ul(s, "cycle_count") >= field_ul(slow, "cycle_count") + 5;
    });
    EXPECT_GE(field_d(fast, "max_cycle_ms"), max_slow) << "max_cycle_ms shrank without a reset";

    // A few cycles counted since the reset, all fast.
    ASSERT_EQ(send_bytes("reset"), 5);
    std::string after = status_once([&](const std::string &s) {
        return field_ul(s, "cycle_count") >= 3 && field_ul(s, "cycle_count") < field_ul(fast, "cycle_count");
    });
    EXPECT_LT(field_d(after, "max_cycle_ms"), max_slow) << "reset must clear the longest cycle";
    EXPECT_LT(field_ul(after, "late_count"), field_ul(slow, "late_count")) << "reset must clear late_count";
    EXPECT_LT(field_ul(after, "cycle_count"), field_ul(slow, "cycle_count")) << "reset must clear cycle_count";
}

TEST(FanControl, HoldAndOffRepeatTheirSequences) {
    struct {
        const char *cmd;
        const char *sequence;
    } cases[] = {{"hold", kEnable}, {"off", kStop}};
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4, 5s));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        ASSERT_EQ(send_bytes(c.cmd), ssize_t(strlen(c.cmd)));
        std::string rep = std::string(c.sequence) + " " + c.sequence + " " + c.sequence;
        size_t from = b.trace().size();
        ASSERT_TRUE(b.wait_pattern(rep, from, 3s)) << "no repeated sequence: " << short_forms(b.trace(), from);
        // About every 50 ms: over half a second a handful of repeats, not a flood.
        std::vector<TraceRec> t = b.trace();
        long at = find_pattern(t, rep, from);
        uint64_t t0 = t[size_t(at)].t_ns;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                t = b.trace();
                return t.back().t_ns > t0 + 500000000ull;
            },
            3s));
        size_t n = 0;
        for (size_t i = size_t(at); i + 3 <= t.size() && t[i].t_ns < t0 + 500000000ull; i += 3) {
            ASSERT_EQ(short_forms(t, i, 3), c.sequence) << "at request " << i;
            ++n;
        }
        EXPECT_GE(n, 4u) << "too few repeats in 500 ms";
        EXPECT_LE(n, 15u) << "repeats too often for a 50 ms pause";
    }
}

TEST(FanControl, CommandTakesEffectWithinAPeriod) {
    struct {
        const char *what;
        const char *setup;   // the state before
        const char *cmd;     // the change
        const char *marker;  // requests that only the new mode produces
        double period_ms;
    } cases[] = {
        {"50 Hz to off", "pwm 50 0.3", "off", "22L 27L 17L", 20},
        {"2 Hz to hold", "pwm 2 0.5", "hold", "22H 27H 17L 22H", 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4, 5s)) << "the set-up must lie before the change";
        ASSERT_EQ(send_bytes(c.setup), ssize_t(strlen(c.setup)));
        // Wait for a cycle of the new setting to begin (EN raised after the
        // command went in).
        size_t from = b.trace().size();
        ASSERT_TRUE(b.wait_pattern("27H 17L 22H", from, 3s));
        uint64_t sent = mono_ns();
        ASSERT_EQ(send_bytes(c.cmd), ssize_t(strlen(c.cmd)));
        ASSERT_TRUE(b.wait_pattern(c.marker, from, 5s)) << short_forms(b.trace(), from);
        std::vector<TraceRec> t = b.trace();
        long at = find_pattern(t, c.marker, from);
        ASSERT_GE(at, 0);
        double took_ms = double(t[size_t(at) + 1].t_ns - sent) / 1e6;
        EXPECT_LT(took_ms, c.period_ms + 1000.0) << "the change took " << took_ms << " ms";
    }
}

TEST(FanControl, StopSignalsLeaveThePinsLow) {
    struct {
        const char *what;
        const char *mode;
        int sig;
        std::vector<std::string> env;
    } cases[] = {
        {"SIGTERM in pwm", "pwm 50 0.3", SIGTERM, {}},
        {"SIGINT in pwm", "pwm 50 0.3", SIGINT, {}},
        {"SIGTERM in hold", "hold", SIGTERM, {}},
        {"SIGINT in hold", "hold", SIGINT, {}},
        // Most likely during the 950 ms wait for the timer.
        {"SIGTERM at 1 Hz and 95 %", "pwm 1 0.95", SIGTERM, {}},
        {"SIGTERM at 1 Hz and 95 %, sleeping on the tick", "pwm 1 0.95", SIGTERM, {"NTO_TIMER_TOLERANCE_DENY=1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_TRUE(b.start(c.env));
        ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4, 5s)) << "the set-up must lie before the mode";
        ASSERT_EQ(send_bytes(c.mode), ssize_t(strlen(c.mode)));
        size_t from = b.trace().size();
        ASSERT_TRUE(b.wait_pattern(kEnable, from, 3s)) << "the motor never ran";
        ASSERT_TRUE(b.stop(c.sig, 5s));
        // The server writes its trace a few times a second; the service has
        // ended, so its last requests are all there once the stop shows.
        ASSERT_TRUE(b.wait_pattern(kStop, from, 3s)) << "no stop sequence: " << short_forms(b.trace(), from);
        std::vector<TraceRec> t = b.trace();
        EXPECT_EQ(short_forms(t, t.size() - 3), kStop) << "the last requests must lower EN, IN1, IN2";
        EXPECT_EQ(find_pattern(t, kStop, from), long(t.size()) - 3) << "stopped before the end";
        EXPECT_TRUE(testsupport::wait_until([&] { return b.sim.closed_last(b.pid()); }, 3s))
            << "the GPIO connection is closed after the stop sequence";
        EXPECT_TRUE(b.sim.proc().running()) << "the server must outlive the service";
    }
}

TEST(FanControl, HungServerDoesNotHoldTheStop) {
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4, 5s));
    ASSERT_TRUE(b.sim.control("hang"));
    // The control thread's request is kept: it is stuck in an exchange.
    ASSERT_TRUE(testsupport::wait_until([] { return sim_table().find(" held=1 ") != std::string::npos; }, 5s))
        << sim_table();
    EXPECT_TRUE(b.stop(SIGTERM, 5s)) << "the process must end within its bound";
    b.sim.control("resume");
}

// A service started before its GPIO server: the set-up's failure is reported,
// then the control thread waits for a server as after a lost one, counting
// its failed attempts in at most one line a second, and once a server holds
// /dev/gpio/msg it sets the bridge up and runs the start-up mode (with -k,
// after its kick), without a restart.
TEST(FanControl, StartedBeforeItsGpioServer) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *after_init;  // the trace right after the set-up
    } cases[] = {
        {"start-up mode: PWM at 50 Hz", {}, "27H 17L 22H 22L 27H 17L 22H 22L"},
        {"with a kick: the kick, then the cycles", {"-k", "200"}, "27H 17L 22H 27H 17L 22H 22L"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FanService svc("nogpio");
        ASSERT_TRUE(svc.start({}, c.args)) << svc.proc().err();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> lines = svc.proc().out_lines();
        auto at = std::find(lines.begin(), lines.end(), "rpi_gpio_setup failed: EN ret=-1");
        ASSERT_NE(at, lines.end()) << svc.proc().out();
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), "l293d_init failed ret=-1") << svc.proc().out();
        // The device answers meanwhile.
        EXPECT_EQ(read_status(), kStartStatus);

        // Let a few seconds of waiting pass, so that the summaries can show.
        ASSERT_TRUE(svc.proc().wait_err(" attempts to reconnect failed in the last second (", 10s))
            << svc.proc().err();

        GpioSim sim;
        ASSERT_TRUE(sim.start(svc.ns()));
        int pid = svc.proc().pid();
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return short_forms(sim.requests_from(pid)).find(c.after_init) != std::string::npos; }, 10s))
            << short_forms(sim.requests_from(pid));
        EXPECT_EQ(short_forms(sim.requests_from(pid), 0, 6), kInit) << "the bridge is set up first";
        size_t words = size_t(std::count(c.after_init, c.after_init + strlen(c.after_init), ' ')) + 1;
        EXPECT_EQ(short_forms(sim.requests_from(pid), 6, words), c.after_init);
        ASSERT_TRUE(svc.proc().wait_out("l293d_init ok\n", 5s)) << svc.proc().out();
        double waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        // Standard error: the first failure in full, then only summaries, at
        // most one a second (and one more for the second it began in).
        std::string err = svc.proc().err();
        size_t open_at = err.find("open: ");
        EXPECT_NE(open_at, std::string::npos) << err;
        EXPECT_GT(err.find("gpio_msg_connect: "), open_at) << err;
        size_t summaries = 0;
        size_t opens = 0;
        for (const std::string &line : testsupport::split_lines(err)) {
            if (line.find(" failed in the last second (") != std::string::npos) summaries++;
            if (line.rfind("open: ", 0) == 0) opens++;
        }
        EXPECT_EQ(opens, 1u) << "only the first failed open is reported: " << err;
        EXPECT_GE(summaries, 1u) << err;
        EXPECT_LE(double(summaries), waited_s + 2.0) << err;

        int status = 0;
        svc.proc().signal(SIGTERM);
        ASSERT_TRUE(svc.proc().wait_exit(10s, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The trace is written as requests come: the stop's may still be on
        // their way to the file.
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                std::vector<TraceRec> t = sim.requests_from(pid);
                return t.size() >= 3 && short_forms(t, t.size() - 3) == kStop;
            },
            5s))
            << "the stop is the last sequence: " << short_forms(sim.requests_from(pid));
    }
}

TEST(FanControl, ServerKilledWhileRunning) {
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4, 5s));
    b.sim.proc().kill_now();
    ASSERT_TRUE(b.svc.proc().wait_err("gpio_send_msg(level)", 3s)) << "failed exchanges must be reported: "
                                                                   << b.svc.proc().err();
    b.svc.new_output();
    ASSERT_EQ(send_bytes("off"), 3);
    EXPECT_EQ(b.svc.next_output(), "set mode=off\n");
    EXPECT_EQ(status_field(read_status(), "fan_mode"), "off");
    EXPECT_TRUE(b.stop(SIGTERM, 5s));
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The medians of sigrok-cli's PWM decoder over one wire of a VCD file: duty as
// a fraction and period in ms. False when the decoder printed nothing usable.
bool sigrok_pwm(const std::string &vcd_path, const std::string &wire, double *duty, double *period_ms) {
    std::vector<double> duties, periods;
    for (const char *row : {"duty-cycle", "period"}) {
        std::string cmd = "sigrok-cli -i '" + vcd_path + "' -I vcd -P pwm:data=" + wire + " -A pwm=" + row +
                          " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return false;
        char line[256];
        while (fgets(line, sizeof line, p)) {
            // "pwm-1: 30.000000%" or "pwm-1: 20.0 ms"
            const char *colon = strchr(line, ':');
            if (!colon) continue;
            char *end = nullptr;
            double v = strtod(colon + 1, &end);
            if (end == colon + 1) continue;
            std::string unit = end;
            unit.erase(0, unit.find_first_not_of(' '));
            unit.erase(unit.find_last_not_of(" \n") + 1);
            if (unit == "%") duties.push_back(v / 100.0);
            else if (unit == "ms") periods.push_back(v);
            else if (unit == "s") periods.push_back(v * 1000.0);
            else if (unit == "us" || unit == "\xc2\xb5s") periods.push_back(v / 1000.0);
            else if (unit == "ns") periods.push_back(v / 1e6);
        }
        pclose(p);
    }
    if (duties.empty() || periods.empty()) return false;
    *duty = median(duties);
    *period_ms = median(periods);
    return true;
}

TEST(FanControl, WaveformOfTheStartState) {
    Bench b;
    ASSERT_TRUE(b.start());
    // About a second at 50 Hz: four requests a cycle after the set-up's six.
    ASSERT_TRUE(b.sim.wait_requests(b.pid(), 6 + 4 * 50, 20s));
    ASSERT_TRUE(b.stop(SIGTERM, 5s));
    b.sim.proc().signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(b.sim.proc().wait_exit(5s, &status));
    std::string vcd = testsupport::read_file(b.sim.vcd_path());

    auto en = vcd_changes(vcd, "gpio22");
    ASSERT_GE(en.size(), 40u) << "too few EN edges for a second at 50 Hz";
    std::vector<double> periods, highs;
    for (size_t i = 0; i + 2 < en.size(); ++i) {
        if (en[i].second == 1 && en[i + 1].second == 0 && en[i + 2].second == 1) {
            periods.push_back(double(en[i + 2].first - en[i].first) / 1000.0);
            highs.push_back(double(en[i + 1].first - en[i].first) / 1000.0);
        }
    }
    // The last edges are the stop; the motor was enabled through IN1 high, IN2 low.
    EXPECT_EQ(en.back().second, 0) << "EN must end low";
    auto in1 = vcd_changes(vcd, "gpio27");
    auto in2 = vcd_changes(vcd, "gpio17");
    ASSERT_FALSE(in1.empty());
    EXPECT_EQ(in1.back().second, 0) << "IN1 must end low";
    EXPECT_TRUE(in2.empty() || in2.back().second == 0) << "IN2 must end low";

    double period = median(periods);
    double duty = median(highs) / period;
    EXPECT_NEAR(period, 20.0, 3.0) << "period in ms";
    EXPECT_NEAR(duty, 0.3, 0.08) << "duty";

    // The same measured by an independent decoder, where one is installed.
    if (system("command -v sigrok-cli >/dev/null 2>&1") == 0) {
        double sr_duty = 0, sr_period = 0;
        ASSERT_TRUE(sigrok_pwm(b.sim.vcd_path(), "gpio22", &sr_duty, &sr_period)) << "sigrok-cli decoded nothing";
        EXPECT_NEAR(sr_period, 20.0, 3.0) << "period in ms, by sigrok-cli";
        EXPECT_NEAR(sr_duty, 0.3, 0.08) << "duty, by sigrok-cli";
    }
}

}  // namespace

// A second service in the same namespace cannot register the device and must
// leave the running one alone: no GPIO request of its own, the pins still
// driven by the first, the device still the first one's.
TEST(FanControl, ASecondServiceChangesNothingOfTheRunningOne) {
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_EQ(send_bytes("pwm 40 0.5"), 10);
    testsupport::Child second;
    ASSERT_TRUE(second.start({VELTOR_RM_BIN}, b.svc.ns()));
    int st = 0;
    ASSERT_TRUE(second.wait_exit(10s, &st)) << "the second service did not give up";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "wait status " << st;
    EXPECT_NE(second.err().find("resmgr_attach"), std::string::npos) << second.err();
    EXPECT_EQ(second.out().find("control_thread started"), std::string::npos)
        << "the second service started its control thread: " << second.out();

    // The first one carries on: its cycles still count and go to the server.
    size_t before = b.trace().size();
    EXPECT_TRUE(b.sim.wait_requests(b.pid(), before + 8, 5s)) << "the first service stopped driving the pins";
    EXPECT_EQ(b.sim.requests_from(second.pid()).size(), 0u) << "the second service sent GPIO requests";
    EXPECT_EQ(status_field(read_status(), "freq_hz"), "40.000") << "the device is no longer the first one's";
    EXPECT_TRUE(b.svc.proc().running());
}
