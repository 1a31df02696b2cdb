// The modelled clock tick, as QNX OS 8.0 has it: relative sleeps end on a
// tick boundary whatever default timer tolerance the process sets, and so do
// timers without a tolerance of their own below the tick; a timer with one
// expires when asked. NTO_TICK_US sets or turns off the tick, a signal still
// ends a sleep early, ClockPeriod() only reads the tick, and
// procmgr_timer_tolerance() keeps its argument checks. Sleeps are judged by
// where they end against tick boundaries of CLOCK_MONOTONIC ("not before the
// boundary"), never by how long they took.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/neutrino.h>
#include <sys/procmgr.h>

#include "proc.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMs = 1000000;

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The first multiple of tick at or after t.
int64_t boundary(int64_t t, int64_t tick) { return (t + tick - 1) / tick * tick; }

struct Sleep {
    int64_t start, end;
};

// One run of tick_probe: the tick it read and its sleeps.
struct Probe {
    bool ok = false;
    std::string why;
    long tick_ns = -1;
    std::vector<Sleep> sleeps;
};

// Run tick_probe with env ("NTO_TICK_US=" leaves the default even when the
// caller's environment sets it).
Probe run_probe(const std::vector<std::string> &env, const std::string &call, int us, int count,
                const std::string &tolerance = "") {
    Probe p;
    testsupport::Child c;
    std::vector<std::string> argv = {TICK_PROBE_BIN, call, std::to_string(us), std::to_string(count)};
    if (!tolerance.empty()) argv.push_back(tolerance);
    std::vector<std::string> full_env = env;
    bool sets_tick = false;
    for (const std::string &e : env) sets_tick = sets_tick || e.rfind("NTO_TICK_US=", 0) == 0;
    if (!sets_tick) full_env.push_back("NTO_TICK_US=");
    int st = -1;
    if (!c.start(argv, testsupport::unique_namespace("tick"), full_env) || !c.wait_exit(30s, &st)) {
        p.why = "tick_probe did not run to its end";
        return p;
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        p.why = "tick_probe failed: " + c.err();
        return p;
    }
    std::vector<std::string> lines = c.out_lines();
    if (lines.empty() || sscanf(lines[0].c_str(), "tick %ld", &p.tick_ns) != 1) {
        p.why = "no tick line: " + c.out();
        return p;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        Sleep s;
        if (sscanf(lines[i].c_str(), "%ld %ld", &s.start, &s.end) == 2) p.sleeps.push_back(s);
    }
    p.ok = p.sleeps.size() == size_t(count);
    if (!p.ok) p.why = "wrong number of sleeps: " + c.out();
    return p;
}

// How many sleeps of us microseconds ended before the tick boundary their
// requested end falls on.
size_t ended_before_boundary(const std::vector<Sleep> &sleeps, int us, int64_t tick) {
    size_t n = 0;
    for (const Sleep &s : sleeps)
        if (s.end < boundary(s.start + us * 1000, tick)) ++n;
    return n;
}

TEST(TickModel, SleepsEndOnTheTickBoundary) {
    struct {
        const char *what;
        std::vector<std::string> env;
        const char *call;
        const char *tolerance;  // "" = not set
        long tick_ns;
    } cases[] = {
        {"nanosleep on the default 1 ms tick", {}, "nanosleep", "", 1 * kMs},
        {"relative clock_nanosleep on the default tick", {}, "clock_nanosleep", "", 1 * kMs},
        {"NTO_TICK_US sets the tick", {"NTO_TICK_US=20000"}, "nanosleep", "", 20 * kMs},
        {"a tolerance of 0 is none", {"NTO_TICK_US=20000"}, "nanosleep", "0", 20 * kMs},
        {"a tolerance of a whole tick is not high-resolution", {"NTO_TICK_US=20000"}, "nanosleep", "20000000",
         20 * kMs},
        {"a default tolerance below the tick leaves nanosleep on it", {"NTO_TICK_US=20000"}, "nanosleep", "10000",
         20 * kMs},
        {"and clock_nanosleep", {"NTO_TICK_US=20000"}, "clock_nanosleep", "10000", 20 * kMs},
        {"the least default tolerance too", {"NTO_TICK_US=20000"}, "nanosleep", "1", 20 * kMs},
        {"a timer without a tolerance", {"NTO_TICK_US=20000"}, "timer", "", 20 * kMs},
        {"a timer tolerance of 0 is none", {"NTO_TICK_US=20000"}, "timer", "0", 20 * kMs},
        {"a timer tolerance of a whole tick", {"NTO_TICK_US=20000"}, "timer", "20000000", 20 * kMs},
        {"a timer on the default tick", {}, "timer", "", 1 * kMs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Probe p = run_probe(c.env, c.call, 250, 12, c.tolerance);
        ASSERT_TRUE(p.ok) << p.why;
        EXPECT_EQ(p.tick_ns, c.tick_ns) << "the tick ClockPeriod reads";
        for (size_t i = 0; i < p.sleeps.size(); ++i) {
            const Sleep &s = p.sleeps[i];
            int64_t due = boundary(s.start + 250000, c.tick_ns);
            EXPECT_GE(s.end, due) << "sleep " << i << " of 250 us ended " << (due - s.end) / 1000
                                  << " us before its tick boundary";
        }
    }
}

// High-resolution timers, and sleeps that Linux times, end where their
// interval does: most of a batch of 250 us sleeps ends before the tick
// boundary that a modelled sleep would wait for.
TEST(TickModelTiming, HighResolutionSleepsLeaveTheTick) {
    struct {
        const char *what;
        std::vector<std::string> env;
        const char *call;
        const char *tolerance;
        long tick_ns;  // what ClockPeriod reads
        int64_t grid;  // the boundaries a modelled sleep would end on
    } cases[] = {
        {"a timer tolerance below the tick", {"NTO_TICK_US=20000"}, "timer", "10000", 20 * kMs, 20 * kMs},
        {"the least timer tolerance", {}, "timer", "1", 1 * kMs, 1 * kMs},
        {"NTO_TICK_US=0 turns the model off", {"NTO_TICK_US=0"}, "nanosleep", "", 1, 1 * kMs},
        {"for timers too", {"NTO_TICK_US=0"}, "timer", "", 1, 1 * kMs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Probe p = run_probe(c.env, c.call, 250, 40, c.tolerance);
        ASSERT_TRUE(p.ok) << p.why;
        EXPECT_EQ(p.tick_ns, c.tick_ns) << "the tick ClockPeriod reads";
        // On the tick none would; a quarter allows for a loaded machine.
        EXPECT_GE(ended_before_boundary(p.sleeps, 250, c.grid), p.sleeps.size() / 4)
            << "the sleeps still wait for the tick";
    }
}

TEST(TickModel, TickFromTheEnvironment) {
    struct {
        const char *env;
        long tick_ns;
    } cases[] = {
        {"NTO_TICK_US=", 1 * kMs},          {"NTO_TICK_US=20000", 20 * kMs},   {"NTO_TICK_US=10", 10000},
        {"NTO_TICK_US=0", 1},               {"NTO_TICK_US=1000000", 1000 * kMs}, {"NTO_TICK_US=1000001", 1 * kMs},
        {"NTO_TICK_US=abc", 1 * kMs},       {"NTO_TICK_US=-5", 1 * kMs},       {"NTO_TICK_US=5ms", 1 * kMs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        Probe p = run_probe({c.env}, "nanosleep", 0, 0);
        ASSERT_TRUE(p.ok) << p.why;
        EXPECT_EQ(p.tick_ns, c.tick_ns) << "a number of us from 0 to 1000000 sets the tick, anything else is 1 ms";
    }
}

// Unmodified programs under nto-run sleep on the tick too: three sleeps of
// 1 ms on a 200 ms tick take at least two whole ticks.
TEST(TickModel, ProgramsUnderNtoRunSleepOnTheTick) {
    testsupport::Child c;
    int64_t t0 = mono_ns();
    ASSERT_TRUE(c.start({NTO_RUN_BIN, "sh", "-c", "sleep 0.001; sleep 0.001; sleep 0.001"},
                        testsupport::unique_namespace("tickrun"), {"NTO_TICK_US=200000"}));
    int st = -1;
    ASSERT_TRUE(c.wait_exit(30s, &st));
    int64_t took = mono_ns() - t0;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.err();
    EXPECT_GE(took, 400 * kMs) << "the sleeps of the program did not wait for the tick";
}

// The test process's own model values, restored when a test ends.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ClockPeriod(CLOCK_MONOTONIC, nullptr, &tick_, 0), 0);
        ASSERT_EQ(procmgr_timer_tolerance(0, nullptr, &tolerance_), 0);
    }
    void TearDown() override {
        unsetenv("NTO_TIMER_TOLERANCE_DENY");
        procmgr_timer_tolerance(0, &tolerance_, nullptr);
    }
    struct _clockperiod tick_;
    uint64_t tolerance_ = 0;
};

using Signals = InProcess;

// A sleep of 10 s on the tick, cut short by SIGUSR1 whose handler was
// installed with SA_RESTART: it still fails with EINTR and leaves what was
// left of the 10 s.
TEST_F(Signals, EndASleepOnTheTickWithEintrAndTheRest) {
    struct {
        const char *what;
        bool clock_call;
    } cases[] = {{"nanosleep", false}, {"relative clock_nanosleep", true}};
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> done{false};
        int result = 0, err = 0;
        timespec rem = {-1, -1};
        int64_t before = 0, after = 0;
        std::thread sleeper([&] {
            timespec req = {10, 0};
            before = mono_ns();
            if (c.clock_call) {
                result = clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem);
            } else {
                result = nanosleep(&req, &rem);
                err = errno;
            }
            after = mono_ns();
            done = true;
        });
        // Until the sleeper is seen to return: a signal that lands before its
        // sleep began is followed by another.
        for (int i = 0; i < 500 && !done; ++i) {
            std::this_thread::sleep_for(20ms);
            pthread_kill(sleeper.native_handle(), SIGUSR1);
        }
        sleeper.join();
        if (c.clock_call) {
            EXPECT_EQ(result, EINTR) << "clock_nanosleep returns the error number";
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(err, EINTR);
        }
        int64_t left = int64_t(rem.tv_sec) * 1000000000 + rem.tv_nsec;
        EXPECT_LE(left, 10000 * kMs) << "more left than was asked for";
        EXPECT_GE(left, 10000 * kMs - (after - before)) << "the rest does not count the time not slept";
        EXPECT_LT(rem.tv_nsec, 1000000000) << "the rest is a valid interval";
    }
}

using Tolerance = InProcess;

TEST_F(Tolerance, OnlyTheCallingProcess) {
    struct {
        const char *what;
        pid_t pid;
        bool set;
        int err;  // 0 = success
    } cases[] = {
        {"pid 0 sets", 0, true, 0},
        {"the caller's own pid sets", getpid(), true, 0},
        {"pid 0 reads only", 0, false, 0},
        {"another process that exists", 1, true, EPERM},
        {"another process, only reading", 1, false, EPERM},
        {"a pid no process has", INT_MAX, true, ESRCH},
        {"a negative pid", -1, true, ESRCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = 7777, now = 0;
        ASSERT_EQ(procmgr_timer_tolerance(0, &before, nullptr), 0);
        uint64_t value = 12345, old = 99;
        errno = 0;
        int r = procmgr_timer_tolerance(c.pid, c.set ? &value : nullptr, &old);
        ASSERT_EQ(procmgr_timer_tolerance(0, nullptr, &now), 0);
        if (c.err == 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(old, 7777u) << "the old tolerance";
            EXPECT_EQ(now, c.set ? 12345u : 7777u) << "the tolerance after the call";
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(old, 99u) << "a failed call wrote the old value";
            EXPECT_EQ(now, 7777u) << "a failed call changed the tolerance";
        }
    }
}

// The stand-in's fault injection refuses high-resolution timers, not the
// default tolerance, which does nothing either way.
TEST_F(Tolerance, DefaultToleranceIsNotRefused) {
    setenv("NTO_TIMER_TOLERANCE_DENY", "1", 1);
    uint64_t value = 10000, old = 99;
    EXPECT_EQ(procmgr_timer_tolerance(0, &value, &old), 0);
    EXPECT_EQ(old, tolerance_) << "the value it held";
    EXPECT_EQ(procmgr_timer_tolerance(0, nullptr, &old), 0);
    EXPECT_EQ(old, 10000u) << "the value last set";
}

using Period = InProcess;

// The tick is set at boot: a new period is not used.
TEST_F(Period, ANewPeriodIsIgnored) {
    struct _clockperiod twenty = {20000000, 0}, old = {0, 5};
    ASSERT_EQ(ClockPeriod(CLOCK_REALTIME, &twenty, &old, 0), 0);
    EXPECT_EQ(old.nsec, tick_.nsec) << "the tick";
    EXPECT_EQ(old.fract, 0);
    struct _clockperiod now = {0, 5};
    ASSERT_EQ(ClockPeriod(CLOCK_MONOTONIC, nullptr, &now, 0), 0);
    EXPECT_EQ(now.nsec, tick_.nsec) << "the tick changed";
    EXPECT_EQ(now.fract, 0);
    EXPECT_EQ(ClockPeriod(CLOCK_MONOTONIC, nullptr, nullptr, 0), 0);

    // Sleeps still end on the tick there is.
    for (int i = 0; i < 3 && tick_.nsec > 1; ++i) {
        timespec req = {0, 250000};
        int64_t from = mono_ns();
        ASSERT_EQ(nanosleep(&req, nullptr), 0);
        EXPECT_GE(mono_ns(), boundary(from + 250000, tick_.nsec)) << "sleep " << i;
    }
}

TEST_F(Period, RefusesOtherClocksAndIgnoresAnyNewPeriod) {
    struct {
        const char *what;
        clockid_t id;
        uint32_t nsec;
        int err;  // 0 = success
    } cases[] = {
        {"a clock without a tick", CLOCK_PROCESS_CPUTIME_ID, 1000000, EINVAL},
        {"below 10 us", CLOCK_MONOTONIC, 9999, 0},
        {"zero", CLOCK_MONOTONIC, 0, 0},
        {"above 1 s", CLOCK_MONOTONIC, 1000000001, 0},
        {"a valid one", CLOCK_REALTIME, 500000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct _clockperiod p = {c.nsec, 0}, old = {7, 7}, now;
        errno = 0;
        if (c.err) {
            EXPECT_EQ(ClockPeriod(c.id, &p, &old, 0), -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(old.nsec, 7u) << "a refused call wrote the old value";
        } else {
            EXPECT_EQ(ClockPeriod(c.id, &p, &old, 0), 0);
            EXPECT_EQ(old.nsec, tick_.nsec) << "the tick";
        }
        ASSERT_EQ(ClockPeriod(CLOCK_MONOTONIC, nullptr, &now, 0), 0);
        EXPECT_EQ(now.nsec, tick_.nsec) << "the call changed the tick";
    }
    errno = 0;
    struct _clockperiod out;
    EXPECT_EQ(ClockPeriod(CLOCK_THREAD_CPUTIME_ID, nullptr, &out, 0), -1) << "reading another clock";
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
