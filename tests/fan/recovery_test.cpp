// Things outside the service that must not stop its motor control: a timer
// pulse that never comes or comes early, a GPIO server that is killed and
// started again, and a stop while the GPIO server hangs or fails the control
// thread's exchanges. Seen from outside: the status, the GPIO server's trace
// and the process's output.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fan_service.h"

using namespace fantest;
using namespace std::chrono_literals;

namespace {

unsigned long cycles() { return strtoul(status_field(read_status(), "cycle_count").c_str(), nullptr, 10); }

// The times of EN's rising writes in the trace from request from on.
std::vector<uint64_t> en_rises(const std::vector<TraceRec> &recs, size_t from = 0) {
    std::vector<uint64_t> t;
    for (size_t i = from; i < recs.size(); ++i)
        if (recs[i].request == "RPI_GPIO_WRITE" && recs[i].pin == 22 && recs[i].value == 1 && recs[i].result == "OK")
            t.push_back(recs[i].t_ns);
    return t;
}

struct Bench {
    FanService svc{"recov"};
    std::unique_ptr<GpioSim> sim{new GpioSim};

    ::testing::AssertionResult start(const std::vector<std::string> &env = {}) {
        return start_with_server(svc, *sim, env);
    }
    int pid() { return svc.proc().pid(); }
    std::vector<TraceRec> trace() { return sim->requests_from(pid()); }
    bool wait_pattern(const std::string &pattern, size_t from, std::chrono::milliseconds bound) {
        return testsupport::wait_until(
            [&] { return short_forms(trace(), from).find(pattern) != std::string::npos; }, bound);
    }
    // SIGTERM; how long the process took to end (seconds), or -1 past 10 s.
    double stop_took(int *status) {
        auto t0 = std::chrono::steady_clock::now();
        svc.proc().signal(SIGTERM);
        if (!svc.proc().wait_exit(10s, status)) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// The timer's pulse of one sleep is lost, or comes at once: either way the
// loop goes on, the cycle is counted, and no sleep is cut short (each 10 Hz
// period keeps most of its 100 ms).
TEST(TimerPulse, LostOrEarlyTheLoopGoesOn) {
    const struct {
        const char *what;
        const char *knob;
        const char *said;
    } cases[] = {
        {"a pulse that never comes", "NTO_TIMER_DROP_EXPIRY=60", "nto: timer expiry dropped: 60"},
        {"a pulse that comes at once", "NTO_TIMER_EARLY_EXPIRY=60", "nto: timer arming expires at once: 60"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_TRUE(b.start({c.knob}));
        // Long periods, so that an expiry that came early would show.
        ASSERT_EQ(send_bytes("pwm 10 0.5"), 10);
        ASSERT_TRUE(b.svc.proc().wait_err(c.said, 15s)) << "the knob never acted: " << b.svc.proc().err();
        unsigned long at = cycles();
        EXPECT_TRUE(testsupport::wait_until([&] { return cycles() >= at + 5; }, 10s))
            << "the loop stopped at cycle " << at;
        std::vector<TraceRec> t = b.trace();
        size_t from = 0;
        for (size_t i = 0; i < t.size(); ++i)
            if (t[i].request == "RPI_GPIO_WRITE" && t[i].pin == 22 && t[i].value == 1) from = i;  // last rise
        std::vector<uint64_t> rises = en_rises(t);
        // Only the 10 Hz periods: those after the first gap of 75 ms or more.
        size_t k = 1;
        while (k < rises.size() && rises[k] - rises[k - 1] < 75000000ull) ++k;
        ASSERT_GT(rises.size(), k + 3) << "too few 10 Hz periods";
        for (size_t i = k + 1; i < rises.size(); ++i)
            EXPECT_GE(rises[i] - rises[i - 1], 75000000ull) << "period " << i << " cut short";
        (void)from;
    }
}

// rpi_gpio_sim killed and started again in the same namespace: the service
// finds the new server, sets the bridge up again and goes on in the mode it
// was in, without a restart; meanwhile standard error got the first failure's
// report and at most one summary line a second.
TEST(GpioServerRestart, TheNewServerIsSetUpAndDrivenInTheCurrentMode) {
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_EQ(send_bytes("pwm 25 0.5"), 10);
    ASSERT_TRUE(b.wait_pattern("27H 17L 22H 22L", 6, 5s));
    size_t err_before = b.svc.proc().err().size();

    auto killed = std::chrono::steady_clock::now();
    b.sim->proc().kill_now();
    ASSERT_TRUE(b.svc.proc().wait_err(" to reconnect failed in the last second (", 10s))
        << "no summary while the server is gone: " << b.svc.proc().err();

    b.sim.reset(new GpioSim);
    ASSERT_TRUE(b.sim->start(b.svc.ns())) << "the new server did not start";
    auto restarted = std::chrono::steady_clock::now();
    const char *kSetUpThenPwm = "setup22 setup27 setup17 22L 27L 17L 27H 17L 22H 22L 27H 17L 22H 22L";
    bool driven = b.wait_pattern(kSetUpThenPwm, 0, 10s);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    ASSERT_TRUE(driven) << "the new server was not set up and driven: " << short_forms(b.trace());
    EXPECT_EQ(short_forms(b.trace(), 0, 6), "setup22 setup27 setup17 22L 27L 17L")
        << "the set-up comes before any other pin write";
    EXPECT_LT(took, 2.0) << "the new server was driven " << took << " s after it started";
    EXPECT_EQ(status_field(read_status(), "fan_mode"), "pwm");
    EXPECT_EQ(status_field(read_status(), "freq_hz"), "25.000");
    std::vector<uint64_t> rises = en_rises(b.trace());
    ASSERT_GE(rises.size(), 2u);
    EXPECT_GE(rises[1] - rises[0], 30000000ull) << "not the 25 Hz period";

    // Standard error while the server was gone: the two lines of the failure
    // that found it gone, then summaries only, no more than one a second.
    double gone = std::chrono::duration<double>(restarted - killed).count();
    std::vector<std::string> lines = testsupport::split_lines(b.svc.proc().err().substr(err_before));
    ASSERT_GE(lines.size(), 3u) << b.svc.proc().err();
    EXPECT_TRUE(lines[0].rfind("MsgSend: ", 0) == 0) << lines[0];
    EXPECT_TRUE(lines[1].rfind("gpio_send_msg(", 0) == 0) << lines[1];
    size_t summaries = 0;
    for (size_t i = 2; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("gpio: ", 0), 0u) << "line " << i << ": " << lines[i];
        ++summaries;
    }
    EXPECT_LE(double(summaries), gone + 2) << summaries << " summaries in " << gone << " s";

    int status = 0;
    EXPECT_GE(b.stop_took(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A stop while the GPIO server keeps the control thread from stopping the
// motor: the process ends within 3 s either way; where the server still takes
// requests on a new connection, main's stop sequence is in its trace.
TEST(StopWithoutTheControlThread, TheProcessEndsAndMainStopsTheMotor) {
    const struct {
        const char *what;
        const char *control;
        bool main_stops;  // main's stop sequence reaches the pins
    } cases[] = {
        {"server hangs", "hang", false},
        {"server fails the control thread's exchanges", "fail 1000000 EIO current", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_TRUE(b.start());
        ASSERT_EQ(send_bytes("hold"), 4);
        ASSERT_TRUE(b.wait_pattern("27H 17L 22H", 6, 5s)) << "hold drives the motor";
        ASSERT_TRUE(b.sim->control(c.control));
        if (std::string(c.control) == "hang") {
            // The control thread is now stuck in an exchange.
            ASSERT_TRUE(testsupport::wait_until([] { return sim_table().find(" held=0 ") == std::string::npos; }, 5s));
        } else {
            ASSERT_TRUE(b.svc.proc().wait_err("gpio_send_msg(level): Input/output error", 5s));
        }
        size_t before = b.trace().size();
        int status = 0;
        double took = b.stop_took(&status);
        ASSERT_GE(took, 0) << "the process did not end";
        EXPECT_LT(took, kStopBoundS) << "the process took " << took << " s to end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_NE(b.svc.proc().out().find("warning: the control thread did not stop the motor: stopping it from main\n"),
                  std::string::npos)
            << b.svc.proc().out();
        if (std::string(c.control) == "hang") b.sim->control("resume");

        b.sim->proc().signal(SIGTERM);
        ASSERT_TRUE(b.sim->proc().wait_exit(10s, &status));
        if (c.main_stops) {
            std::vector<TraceRec> ok;
            for (const TraceRec &r : b.trace())
                if (r.result == "OK") ok.push_back(r);
            EXPECT_EQ(short_forms(ok, ok.size() - 3), "22L 27L 17L") << "main's stop sequence is the last: "
                                                                     << short_forms(b.trace(), before);
        }
    }
}

// The level the GPIO server's table shows for pin, or -1.
int table_level(const std::string &table, int pin) {
    for (const std::string &line : testsupport::split_lines(table)) {
        char func[16];
        int p = -1;
        int level = -1;
        if (sscanf(line.c_str(), "%d %15s %d", &p, func, &level) == 3 && p == pin) return level;
    }
    return -1;
}

// The control thread is stuck in an exchange the GPIO server keeps (hung)
// until after main has latched the stop and sent its own stop sequence on a
// connection of its own; then the server answers everything it kept, in
// order. The control thread comes back, finds the latch and ends: after
// main's stop sequence the trace has nothing more from the service, so no
// write raises EN or IN1 again, and the process ends.
TEST(StopLatch, AnExchangeThatCompletesAfterMainsStopRaisesNothing) {
    const struct {
        const char *what;
        const char *mode;
        const char *running;  // the trace while the mode runs
    } cases[] = {
        {"hold", "hold", "27H 17L 22H 27H 17L 22H"},
        {"pwm", "pwm 20 0.5", "27H 17L 22H 22L 27H 17L 22H 22L"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_TRUE(b.start());
        ASSERT_EQ(send_bytes(c.mode), ssize_t(strlen(c.mode)));
        ASSERT_TRUE(b.wait_pattern(c.running, 6, 5s)) << short_forms(b.trace());
        ASSERT_TRUE(b.sim->control("hang"));
        // The control thread's request is kept: it is stuck in its exchange.
        ASSERT_TRUE(testsupport::wait_until([] { return sim_table().find(" held=1 ") != std::string::npos; }, 5s))
            << sim_table();
        size_t before = b.trace().size();
        b.svc.proc().signal(SIGTERM);
        // Past the 2 s wait for the control thread, main's stop comes on its
        // own connection and is kept too; the server answers both now.
        ASSERT_TRUE(testsupport::wait_until([] { return sim_table().find(" held=2 ") != std::string::npos; }, 5s))
            << sim_table() << b.svc.proc().out();
        ASSERT_TRUE(b.sim->control("resume"));
        int status = 0;
        ASSERT_TRUE(b.svc.proc().wait_exit(10s, &status)) << "the process did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        std::string out = b.svc.proc().out();
        EXPECT_NE(out.find("warning: the control thread did not stop the motor: stopping it from main\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("has not answered the stop sequence"), std::string::npos) << out;

        b.sim->proc().signal(SIGTERM);
        ASSERT_TRUE(b.sim->proc().wait_exit(10s, &status));
        std::vector<TraceRec> t = b.trace();
        long at = find_pattern(t, kStop, before);
        // (The trace is written a few times a second, so before may lie a
        // little behind the hang; the stop sequence is in neither mode's
        // running pattern.)
        ASSERT_GE(at, 0) << "main's stop sequence: " << short_forms(t, before);
        for (size_t i = size_t(at); i < t.size(); ++i) {
            bool raises = t[i].request == "RPI_GPIO_WRITE" && t[i].value == 1 && (t[i].pin == 22 || t[i].pin == 27);
            EXPECT_FALSE(raises) << "a write raises a pin after main's stop: " << short_forms(t, before);
        }
        EXPECT_EQ(t.size(), size_t(at) + 3) << "nothing follows main's stop sequence: " << short_forms(t, before);
    }
}

// What the README promises for a GPIO server that has taken the control
// thread's request and never answers: the service's own part of the stop is
// done within its bound (the stop latched, main's stop sequence tried on a
// connection of its own, which the server keeps too, the process ended with
// status 0 and saying so), and the pins stay as the server last set them:
// in hold, EN high, the motor running.
TEST(StopLatch, AHungGpioServerKeepsThePinsAsItLastSetThem) {
    Bench b;
    ASSERT_TRUE(b.start());
    ASSERT_EQ(send_bytes("hold"), 4);
    ASSERT_TRUE(b.wait_pattern("27H 17L 22H 27H 17L 22H", 6, 5s)) << short_forms(b.trace());
    ASSERT_TRUE(b.sim->control("hang"));
    ASSERT_TRUE(testsupport::wait_until([] { return sim_table().find(" held=1 ") != std::string::npos; }, 5s))
        << sim_table();
    uint64_t term_ns = mono_ns();
    auto t0 = std::chrono::steady_clock::now();
    b.svc.proc().signal(SIGTERM);
    EXPECT_TRUE(testsupport::wait_until([] { return sim_table().find(" held=2 ") != std::string::npos; }, 5s))
        << "main's stop sequence reaches the server: " << sim_table();
    int status = 0;
    ASSERT_TRUE(b.svc.proc().wait_exit(10s, &status)) << "the process did not end";
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, kStopBoundS) << "the process took " << took << " s to end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::string out = b.svc.proc().out();
    EXPECT_NE(out.find("warning: the control thread did not stop the motor: stopping it from main\n"
                       "warning: the GPIO server has not answered the stop sequence: the pins stay as it last set "
                       "them\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(table_level(sim_table(), 22), 1) << "EN as the server last set it: " << sim_table();
    // The requests the server kept went with their client.
    ASSERT_TRUE(b.sim->control("resume"));
    EXPECT_EQ(table_level(sim_table(), 22), 1) << sim_table();
    b.sim->proc().signal(SIGTERM);
    ASSERT_TRUE(b.sim->proc().wait_exit(10s, &status));
    for (const TraceRec &r : b.trace())
        EXPECT_LT(r.t_ns, term_ns) << "carried out after the stop began: " << short_form(r);
}

}  // namespace
