// The kick from standstill (veltor_rm -k MS), seen in the GPIO server's trace:
// the bridge fully on for MS ms before the first PWM cycle at start-up and
// after "off", never when the fan is already turning; not counted in the
// statistics; cut short by a stop; and the option's refusals.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fan_service.h"

using namespace fantest;
using namespace std::chrono_literals;

namespace {

// A kick as the trace shows it: the enable sequence, nothing at all for the
// kick's length, then the first cycle's enable sequence and EN's fall.
const char *const kKickThenCycle = "27H 17L 22H 27H 17L 22H 22L";
// Three enable sequences in a row: hold mode repeating its sequence.
const char *const kHolding = "27H 17L 22H 27H 17L 22H 27H 17L 22H";

constexpr uint64_t kMs = 1000000;

// PWM cycles in the trace from request from on: an enable sequence followed
// directly by EN's fall (a kick's or hold's is followed by another enable).
size_t cycles_in(const std::vector<TraceRec> &recs, size_t from) {
    size_t n = 0;
    for (long at = find_pattern(recs, "27H 17L 22H 22L", from); at >= 0;
         at = find_pattern(recs, "27H 17L 22H 22L", size_t(at) + 4))
        ++n;
    return n;
}

// The longest stretch without any request between requests from and the end.
uint64_t longest_silence_ns(const std::vector<TraceRec> &recs, size_t from) {
    uint64_t longest = 0;
    for (size_t i = from + 1; i < recs.size(); ++i)
        if (recs[i].t_ns - recs[i - 1].t_ns > longest) longest = recs[i].t_ns - recs[i - 1].t_ns;
    return longest;
}

// The GPIO server and the service with its options, in one namespace.
struct Bench {
    FanService svc{"kick"};
    GpioSim sim;

    ::testing::AssertionResult start(const std::vector<std::string> &args,
                                     const std::vector<std::string> &env = {}) {
        return start_with_server(svc, sim, env, args);
    }
    int pid() { return svc.proc().pid(); }
    std::vector<TraceRec> trace() { return sim.requests_from(pid()); }
    // Wait until the trace holds pattern at or after request from; its index, or -1.
    long wait_pattern(const std::string &pattern, size_t from, std::chrono::milliseconds bound) {
        long at = -1;
        testsupport::wait_until([&] { return (at = find_pattern(trace(), pattern, from)) >= 0; }, bound);
        return at;
    }
    // Wait until the trace reaches at least the monotonic time t_ns.
    bool wait_covers(uint64_t t_ns, std::chrono::milliseconds bound) {
        return testsupport::wait_until(
            [&] {
                std::vector<TraceRec> t = trace();
                return !t.empty() && t.back().t_ns >= t_ns;
            },
            bound);
    }
    bool send(const std::string &cmd) { return send_bytes(cmd) == ssize_t(cmd.size()); }
};

// At start-up and from "off": EN goes high with the enable sequence, nothing
// is sent for the kick's length, then the first cycle runs. The upper bound
// is generous: the kick is timed on the control thread's own clock, so beyond
// 300 ms EN stays high only for the cycle's 6 or 4 ms on-time, the wake-up and
// four GPIO exchanges, a few ms in all on an idle machine; the second of slack
// is for one with every core busy (or a sanitizer build, or an emulator), and
// still tells a kick that ends with its time from one that runs on (a length
// taken in the wrong unit, a kick that waits for a command).
TEST(FanKick, FromStandstillEnHighForTheKickBeforeItsFirstFall) {
    struct {
        const char *what;
        const char *cmd;  // nullptr: start-up
    } cases[] = {
        {"start-up", nullptr},
        {"off then pwm 25 0.1", "pwm 25 0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_TRUE(b.start({"-k", "300"}));
        EXPECT_NE(b.svc.proc().out().find("kick-start: 300 ms from standstill\n"), std::string::npos)
            << b.svc.proc().out();
        size_t from = 6;
        if (c.cmd) {
            ASSERT_GE(b.wait_pattern(kKickThenCycle, 6, 5s), 0) << "no kick at start-up";
            ASSERT_TRUE(b.send("off"));
            long off = b.wait_pattern(kStop, 6, 5s);
            ASSERT_GE(off, 0) << "off never reached the pins";
            from = size_t(off) + 3;
            ASSERT_TRUE(b.send(c.cmd));
        }
        long at = b.wait_pattern(kKickThenCycle, from, 5s);
        ASSERT_GE(at, 0) << "no kick: " << short_forms(b.trace(), from);
        std::vector<TraceRec> t = b.trace();
        if (c.cmd) {
            EXPECT_EQ(find_pattern(t, "27H", from), at) << "the motor ran before the kick";
        } else {
            EXPECT_EQ(short_forms(t, 0, 6), kInit);
            EXPECT_EQ(at, 6) << "the kick is the first thing after the set-up";
        }
        double high_ms = double(t[size_t(at) + 6].t_ns - t[size_t(at) + 2].t_ns) / 1e6;
        EXPECT_GE(high_ms, 300.0) << "EN fell before the kick's 300 ms were over";
        EXPECT_LT(high_ms, 300.0 + 1000.0) << "EN stayed high far beyond the kick";
    }
}

// A fan that is turning gets no kick: from hold (also a hold that started
// the fan after "off"), and from one pwm setting to another. A kick would be
// a silence of 300 ms in the trace; off and hold send every 50 ms, these
// cycles every 40 or 20 ms.
TEST(FanKick, NoKickWhileTheFanTurns) {
    struct {
        const char *what;
        std::vector<std::string> before;
        const char *cmd;
    } cases[] = {
        {"hold then pwm 25 0.1", {"hold"}, "pwm 25 0.1"},
        {"off, hold, then pwm 25 0.1", {"off", "hold"}, "pwm 25 0.1"},
        {"pwm 25 0.1 then pwm 50 0.2", {"pwm 25 0.1"}, "pwm 50 0.2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_TRUE(b.start({"-k", "300"}));
        long kick = b.wait_pattern(kKickThenCycle, 6, 5s);
        ASSERT_GE(kick, 0) << "no kick at start-up";
        size_t from = size_t(kick) + 7;

        // Each command in turn, until the pins show it.
        size_t mark = from;
        long holding = -1;
        for (const std::string &cmd : c.before) {
            uint64_t sent = mono_ns();
            ASSERT_TRUE(b.send(cmd));
            long at = 0;
            if (cmd == "off") at = b.wait_pattern(kStop, mark, 5s);
            else if (cmd == "hold") at = holding = b.wait_pattern(kHolding, mark, 5s);
            else ASSERT_TRUE(b.wait_covers(sent + 300 * kMs, 5s));
            ASSERT_GE(at, 0) << "'" << cmd << "' never reached the pins";
            mark = std::max(mark, size_t(at));
        }
        uint64_t sent = mono_ns();
        ASSERT_TRUE(b.send(c.cmd));
        // The change is made at the end of the cycle or pause in progress, a
        // kick would begin then: the trace a second on holds all of it.
        ASSERT_TRUE(b.wait_covers(sent + 1000 * kMs, 5s));
        std::vector<TraceRec> t = b.trace();
        if (holding >= 0) {
            EXPECT_GE(cycles_in(t, size_t(holding)), 5u) << "pwm never followed hold";
        }
        EXPECT_LT(longest_silence_ns(t, from), 300 * kMs) << short_forms(t, from);
        if (holding >= 0) continue;
        // From pwm to pwm not even a repeated enable sequence.
        EXPECT_EQ(find_pattern(t, "22H 27H", from), -1) << short_forms(t, from);
    }
}

// The kick is no cycle: the statistics count and measure the cycles the trace
// shows, nothing else. Kicks of 1000 ms, counted as a cycle or into one, would
// make it the longest and, against a 2 Hz period (late above 750 ms), late.
TEST(FanKick, StatisticsAreThoseOfTheCyclesAlone) {
    Bench b;
    ASSERT_TRUE(b.start({"-k", "1000"}));
    long kick = b.wait_pattern(kKickThenCycle, 6, 5s);
    ASSERT_GE(kick, 0) << "no kick at start-up";
    ASSERT_TRUE(testsupport::wait_until([&] { return cycles_in(b.trace(), 6) >= 5; }, 5s));
    ASSERT_TRUE(b.send("off"));
    long off = b.wait_pattern(kStop, 6, 5s);
    ASSERT_GE(off, 0);
    std::string s1 = read_status();
    std::vector<TraceRec> t = b.trace();
    EXPECT_EQ(field_ul(s1, "cycle_count"), cycles_in(t, 6)) << s1;
    EXPECT_LT(field_d(s1, "max_cycle_ms"), 1000.0) << s1;
    EXPECT_GE(field_d(s1, "max_cycle_ms"), 20.0) << s1;

    // From standstill at 2 Hz: a kick, then cycles of 500 ms.
    ASSERT_TRUE(b.send("pwm 2 0.5"));
    long kick2 = b.wait_pattern(kKickThenCycle, size_t(off) + 3, 5s);
    ASSERT_GE(kick2, 0) << "no kick after off";
    size_t from = size_t(kick2);
    ASSERT_TRUE(testsupport::wait_until([&] { return cycles_in(b.trace(), from) >= 3; }, 10s));
    ASSERT_TRUE(b.send("off"));
    ASSERT_GE(b.wait_pattern(kStop, from, 5s), 0);
    std::string s2 = read_status();
    t = b.trace();
    EXPECT_EQ(field_ul(s2, "cycle_count") - field_ul(s1, "cycle_count"), cycles_in(t, from)) << s2;
    EXPECT_EQ(field_ul(s2, "late_count"), field_ul(s1, "late_count")) << "a 2 Hz cycle counted late: " << s2;
    EXPECT_LT(field_d(s2, "max_cycle_ms"), 1000.0) << s2;
    EXPECT_GE(field_d(s2, "max_cycle_ms"), 500.0) << s2;
}

// A command that comes during the kick takes effect when the kick ends: no
// cycle runs, and the command's sequence follows the kick after its length.
TEST(FanKick, CommandDuringTheKickWaitsForItsEnd) {
    struct {
        const char *cmd;
        const char *after;  // what the trace shows right after the kick's enable sequence
    } cases[] = {
        {"off", kStop},
        {"hold", "27H 17L 22H 27H 17L 22H"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        Bench b;
        ASSERT_TRUE(b.start({"-k", "1500"}));
        ASSERT_GE(b.wait_pattern(kEnable, 6, 5s), 6) << "no kick at start-up";
        ASSERT_TRUE(b.send(c.cmd));
        uint64_t sent = mono_ns();
        long at = b.wait_pattern(std::string(kEnable) + " " + c.after, 6, 5s);
        ASSERT_EQ(at, 6) << short_forms(b.trace(), 6);
        std::vector<TraceRec> t = b.trace();
        ASSERT_LT(sent, t[8].t_ns + 1500 * kMs) << "the command came after the kick (a very slow machine)";
        EXPECT_GE(t[9].t_ns - t[8].t_ns, 1500 * kMs) << "the command cut the kick short";
    }
}

// A stop during a kick ends it at once: the stop sequence follows the kick's
// enable with no cycle between, long before the kick's 5 s, and the process
// ends with the pins low, also when the sleeps are on the clock tick.
TEST(FanKick, StopDuringTheKickLeavesThePinsLow) {
    struct {
        const char *what;
        int sig;
        std::vector<std::string> env;
    } cases[] = {
        {"SIGTERM", SIGTERM, {}},
        {"SIGINT", SIGINT, {}},
        {"SIGTERM, sleeping on the tick", SIGTERM, {"NTO_TIMER_TOLERANCE_DENY=1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_TRUE(b.start({"-k", "5000"}, c.env));
        ASSERT_GE(b.wait_pattern(kEnable, 6, 5s), 6) << "no kick at start-up";
        b.svc.proc().signal(c.sig);
        int status = 0;
        ASSERT_TRUE(b.svc.proc().wait_exit(5s, &status)) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        ASSERT_GE(b.wait_pattern(kStop, 6, 3s), 0) << "no stop sequence: " << short_forms(b.trace(), 6);
        std::vector<TraceRec> t = b.trace();
        ASSERT_EQ(short_forms(t, 6), std::string(kEnable) + " " + kStop) << "the kick, then the stop, nothing else";
        EXPECT_LT(t[9].t_ns - t[8].t_ns, 4000 * kMs) << "the stop waited for the kick's end";
        EXPECT_TRUE(testsupport::wait_until([&] { return b.sim.closed_last(b.pid()); }, 3s))
            << "the GPIO connection is closed after the stop sequence";
    }
}

// Without -k the service is as it always was: the first cycle follows the
// set-up, and "off" then pwm at once, with no pause and no repeated enable.
TEST(FanKick, WithoutTheOptionNoKick) {
    Bench b;
    ASSERT_TRUE(b.start({}));
    EXPECT_EQ(b.svc.proc().out().find("kick-start"), std::string::npos) << b.svc.proc().out();
    ASSERT_EQ(b.wait_pattern(std::string(kInit) + " 27H 17L 22H 22L", 0, 5s), 0) << short_forms(b.trace());
    ASSERT_TRUE(b.send("off"));
    long off = b.wait_pattern(kStop, 6, 5s);
    ASSERT_GE(off, 0);
    ASSERT_TRUE(b.send("pwm 25 0.1"));
    long on = b.wait_pattern(kEnable, size_t(off), 5s);
    ASSERT_GE(on, 0) << "pwm never reached the pins";
    ASSERT_GE(b.wait_pattern("22L", size_t(on), 5s), 0);
    std::vector<TraceRec> t = b.trace();
    EXPECT_EQ(short_forms(t, size_t(on) - 3, 7), std::string(kStop) + " 27H 17L 22H 22L")
        << "from off straight into a cycle";
}

// Options are checked before anything else: a bad one or a bad value prints
// the usage (and for -k what it takes) and exits 1, registering nothing, so a
// service already running in the namespace is not even met; -h prints the
// usage and exits 0. The edges of the range are taken.
TEST(FanKick, Options) {
    struct {
        std::vector<std::string> args;
        int exit_status;  // -1: the service starts
        bool value_line;  // the line naming what -k takes
    } cases[] = {
        {{"-k", "0"}, 1, true},
        {{"-k", "5001"}, 1, true},
        {{"-k", "-300"}, 1, true},
        {{"-k", "300ms"}, 1, true},
        {{"-k", " 300"}, 1, true},
        {{"-k", ""}, 1, true},
        {{"-k", "99999999999999999999"}, 1, true},
        {{"-k"}, 1, false},
        {{"-x"}, 1, false},
        {{"now"}, 1, false},
        {{"-h"}, 0, false},
        {{"-k", "1"}, -1, false},
        {{"-k", "5000"}, -1, false},
    };
    Bench b;
    ASSERT_TRUE(b.start({}));
    for (const auto &c : cases) {
        std::string argv_text;
        for (const std::string &a : c.args) argv_text += " [" + a + "]";
        SCOPED_TRACE("veltor_rm" + argv_text);
        if (c.exit_status == -1) {
            FanService svc("kickopt");
            ASSERT_TRUE(svc.start({}, c.args)) << svc.proc().err();
            EXPECT_NE(svc.proc().out().find("kick-start: " + c.args[1] + " ms from standstill\n"), std::string::npos)
                << svc.proc().out();
            EXPECT_NE(svc.proc().out().find("veltor_rm started: /dev/veltor0\n"), std::string::npos);
            continue;
        }
        testsupport::Child p;
        std::vector<std::string> argv = {VELTOR_RM_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(p.start(argv, b.svc.ns()));
        int status = 0;
        ASSERT_TRUE(p.wait_exit(10s, &status)) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << "wait status " << status;
        const std::string usage = "usage: veltor_rm [-h] [-k MS] [-w S]\n";
        if (c.exit_status == 0) {
            EXPECT_EQ(p.out().compare(0, usage.size(), usage), 0) << "the usage on standard output: " << p.out();
            EXPECT_EQ(p.err(), "");
        } else {
            EXPECT_NE(p.err().find(usage), std::string::npos) << p.err();
            EXPECT_EQ(p.out(), "") << "a refused start printed progress";
        }
        EXPECT_EQ(p.err().find("veltor_rm: -k takes milliseconds from 1 to 5000\n") != std::string::npos,
                  c.value_line)
            << p.err();
        EXPECT_EQ(p.err().find("resmgr_attach"), std::string::npos) << "it tried to register: " << p.err();
        EXPECT_EQ(b.sim.requests_from(p.pid()).size(), 0u) << "it sent GPIO requests";
    }
    EXPECT_TRUE(b.svc.proc().running());
    EXPECT_EQ(status_field(read_status(), "fan_mode"), "pwm") << "the running service's device is gone";
}

}  // namespace
