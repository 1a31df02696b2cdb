// Timers whose expiry is a pulse: the pulse carries the event's code and
// value and comes not before the expiry asked for, on the tick unless the
// timer is high-resolution (relative, TIMER_ABSTIME, both clocks, a repeating
// interval); a timer deleted, disarmed or armed anew before it fires sends
// nothing for that arming; tolerances and their refusal; argument errors.
// Pulses are judged by when they come against the expiry and the tick
// boundaries ("not before"), never by how long they took; absence is checked
// over a wait far longer than the expiry.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/neutrino.h>

#include "proc.h"

namespace {

// Each test arms POSIX timers whose pulses come back to a channel of its own process, then
// compares clock readings with the expiry asked for. The fixture opens the channel and a
// connection to it; make() creates a timer aimed at that connection, and pulse_within() polls the
// channel and takes the pulse. Clocks are read before arming and again after receipt, so a slow
// machine only makes a pulse look later and cannot break a "not before" check. Timers from make()
// are deleted at teardown, so a test that deletes one itself must also call forget(). The
// environment variables that steer tolerances belong to the whole process and are removed at
// teardown too.
constexpr int64_t kMs = 1000000;

constexpr int64_t kNsPerSec = 1000000000;

int64_t clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

// Takes a time of zero or more: 600 ms gives {0, 600000000}. A negative time would give negative
// fields, because division and remainder both truncate toward zero.
timespec ts_of(int64_t ns) { return {time_t(ns / kNsPerSec), long(ns % kNsPerSec)}; }

// Rounds t up to a multiple of tick; t must not be negative and tick must be above 0. With a tick
// of 1000000, t = 2250000 gives 3249999 / 1000000 = 3, so 3000000, while t = 3000000 stays as it
// is.
int64_t boundary(int64_t t, int64_t tick) { return (t + tick - 1) / tick * tick; }

// Passing no new period makes this a plain read. A result of 1 means the tick model is off, and
// callers take anything up to 1 as "no tick". The check is an EXPECT because ASSERT cannot be used
// in a function that returns a value.
int64_t tick_ns() {
    struct _clockperiod p = {0, 0};
    EXPECT_EQ(ClockPeriod(CLOCK_MONOTONIC, nullptr, &p, 0), 0);
    return p.nsec;
}

// A channel of this process, a connection to it and timers whose pulses go
// there; all released when the test ends.
class Timers : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown() still runs; an id that was not
    // obtained is then -1 and is passed over there.
    void SetUp() override {
        chid_ = ChannelCreate(_NTO_CHF_PRIVATE);
        ASSERT_NE(chid_, -1) << strerror(errno);
        coid_ = ConnectAttach(0, 0, chid_, _NTO_SIDE_CHANNEL, 0);
        ASSERT_NE(coid_, -1) << strerror(errno);
    }
    // Runs after failed tests too, so a variable set by one test cannot change the tolerances of
    // the next. Timers go first, while the connection and channel their pulses travel through
    // still exist.
    void TearDown() override {
        unsetenv("NTO_TIMER_TOLERANCE_DENY");
        unsetenv("NTO_TIMER_TOLERANCE_IGNORE");
        for (timer_t t : made_) timer_delete(t);
        if (coid_ != -1) ConnectDetach(coid_);
        if (chid_ != -1) ChannelDestroy(chid_);
    }
    ::testing::AssertionResult make(clockid_t clock, timer_t *t, int code = 3, uintptr_t value = 0,
                                    int prio = SIGEV_PULSE_PRIO_INHERIT) {
        // The event names coid_, the connection to this process's own channel, which is why the
        // pulse can be read from chid_.
        struct sigevent ev;
        SIGEV_PULSE_INIT(&ev, coid_, prio, code, value);
        if (timer_create(clock, &ev, t) != 0) return ::testing::AssertionFailure() << strerror(errno);
        // Recorded only once creation has succeeded, so TearDown() is never handed an id that
        // timer_create() did not fill in.
        made_.push_back(*t);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult tolerate(timer_t t, long ns) {
        // With TIMER_TOLERANCE the it_value is a tolerance and not an expiry, so this call arms
        // nothing and leaves a running arming alone. The value goes straight into tv_nsec and so
        // must stay below one second.
        struct itimerspec tol = {};
        tol.it_value.tv_nsec = ns;
        if (timer_settime(t, TIMER_TOLERANCE, &tol, nullptr) != 0)
            return ::testing::AssertionFailure() << strerror(errno);
        return ::testing::AssertionSuccess();
    }
    // Whether a pulse comes within ms milliseconds; it goes to *p.
    bool pulse_within(int ms, struct _pulse *p) {
        // The channel id is polled like a file descriptor. Polling first bounds the wait, which a
        // bare receive would not; a timeout and a poll error both count as no pulse.
        pollfd pf = {chid_, POLLIN, 0};
        if (poll(&pf, 1, ms) != 1) return false;
        return MsgReceivePulse(chid_, p, sizeof *p, nullptr) == 0;
    }
    // To be called after a test has deleted a timer itself, or TearDown() would delete the same id
    // a second time.
    void forget(timer_t t) {
        for (size_t i = 0; i < made_.size(); ++i)
            if (made_[i] == t) made_.erase(made_.begin() + long(i));
    }
    int chid_ = -1;
    int coid_ = -1;
    // The timers that TearDown() still has to delete.
    std::vector<timer_t> made_;
};

TEST_F(Timers, PulseComesNotBeforeItsExpiryAndOnTheTick) {
    const int64_t tick = tick_ns();
    struct {
        const char *what;
        clockid_t clock;
        bool absolute;
        long tolerance;  // 0: none
    } cases[] = {
        {"CLOCK_MONOTONIC, relative", CLOCK_MONOTONIC, false, 0},
        {"CLOCK_MONOTONIC, TIMER_ABSTIME", CLOCK_MONOTONIC, true, 0},
        {"CLOCK_REALTIME, relative", CLOCK_REALTIME, false, 0},
        {"CLOCK_REALTIME, TIMER_ABSTIME", CLOCK_REALTIME, true, 0},
        {"high-resolution, relative", CLOCK_MONOTONIC, false, 1},
        {"high-resolution, TIMER_ABSTIME", CLOCK_REALTIME, true, 1},
    };
    int code = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        timer_t t;
        // Code and value differ from case to case, 0x5eed0001 for the first and 0x5eed0002 for the
        // second. Timers of earlier cases live until TearDown(), and a stray pulse from one of
        // them would fail the comparisons below.
        uintptr_t value = 0x5eed0000u + uintptr_t(code);
        ASSERT_TRUE(make(c.clock, &t, code, value));
        if (c.tolerance) {
            ASSERT_TRUE(tolerate(t, c.tolerance));
        }
        for (int i = 0; i < 5; ++i) {
            // 2.25 ms is no whole number of 1 ms ticks, so expiry and tick boundary usually
            // differ: armed at 10.1 ms, the timer expires at 12.35 ms but its pulse is due at 13
            // ms.
            const int64_t delay = 2 * kMs + 250000;
            struct itimerspec when = {};
            // Both clocks are read before the arming. A relative expiry counts from a slightly
            // later moment, so own0 + delay is never later than the real one.
            int64_t mono0 = clock_ns(CLOCK_MONOTONIC), own0 = clock_ns(c.clock);
            when.it_value = c.absolute ? ts_of(own0 + delay) : ts_of(delay);
            ASSERT_EQ(timer_settime(t, c.absolute ? TIMER_ABSTIME : 0, &when, nullptr), 0) << strerror(errno);
            struct _pulse p;
            ASSERT_TRUE(pulse_within(5000, &p)) << "no pulse, arming " << i;
            int64_t mono1 = clock_ns(CLOCK_MONOTONIC), own1 = clock_ns(c.clock);
            EXPECT_EQ(p.type, _PULSE_TYPE);
            EXPECT_EQ(p.code, code) << "the event's code";
            EXPECT_EQ(uintptr_t(p.value.sival_ptr), value) << "the event's value";
            EXPECT_GE(own1, own0 + delay) << "the pulse came before its expiry, arming " << i;
            // A tolerance of 1 ns makes the timer high-resolution, so only the expiry itself binds
            // it; with the model off there is no boundary to check.
            bool on_tick = !c.tolerance && tick > 1;
            // A relative arming counts its tick on CLOCK_MONOTONIC, an
            // absolute one on the timer's own clock.
            if (on_tick) {
                if (c.absolute) EXPECT_GE(own1, boundary(own0 + delay, tick)) << "before the tick";
                else EXPECT_GE(mono1, boundary(mono0 + delay, tick)) << "before the tick";
            }
        }
        ++code;
    }
}

TEST_F(Timers, ExpiryAlreadyPastFiresAtOnce) {
    timer_t t;
    ASSERT_TRUE(make(CLOCK_MONOTONIC, &t));
    struct itimerspec when = {};
    // Only TIMER_ABSTIME can ask for a moment in the past; as a relative time this would be
    // negative, which timer_settime() refuses with EINVAL.
    when.it_value = ts_of(clock_ns(CLOCK_MONOTONIC) - 50 * kMs);
    ASSERT_EQ(timer_settime(t, TIMER_ABSTIME, &when, nullptr), 0);
    struct _pulse p;
    EXPECT_TRUE(pulse_within(5000, &p)) << "an expiry in the past must still send its pulse";
}

TEST_F(Timers, RepeatsAtItsInterval) {
    timer_t t;
    ASSERT_TRUE(make(CLOCK_MONOTONIC, &t));
    struct itimerspec when = {};
    when.it_value = ts_of(5 * kMs);
    when.it_interval = ts_of(5 * kMs);
    // Taken once, before arming, and kept as the base for all four pulses: pulse 4 may not come
    // before start + 20 ms. Measuring from pulse to pulse would fail wrongly whenever one was
    // received late and the next on time.
    int64_t start = clock_ns(CLOCK_MONOTONIC);
    ASSERT_EQ(timer_settime(t, 0, &when, nullptr), 0);
    for (int i = 1; i <= 4; ++i) {
        struct _pulse p;
        ASSERT_TRUE(pulse_within(5000, &p)) << "pulse " << i;
        EXPECT_GE(clock_ns(CLOCK_MONOTONIC), start + i * 5 * kMs) << "pulse " << i << " came early";
    }
    struct itimerspec left;
    ASSERT_EQ(timer_gettime(t, &left), 0);
    EXPECT_EQ(left.it_interval.tv_nsec, 5 * kMs) << "the interval";
    EXPECT_TRUE(left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0) << "a repeating timer stays armed";
}

// A 30 ms arming undone at once; a pulse is looked for over ten times as long.
TEST_F(Timers, UndoneBeforeItFiresSendsNothing) {
    struct {
        const char *what;
        int how;  // 0 delete, 1 disarm with a zero it_value, 2 arm anew, 3 tolerance change only
    } cases[] = {
        {"deleted", 0}, {"disarmed", 1}, {"armed anew for later", 2}, {"given a tolerance (nothing is armed)", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        timer_t t;
        ASSERT_TRUE(make(CLOCK_MONOTONIC, &t));
        struct itimerspec when = {};
        when.it_value = ts_of(30 * kMs);
        int64_t start = clock_ns(CLOCK_MONOTONIC);
        ASSERT_EQ(timer_settime(t, 0, &when, nullptr), 0);
        struct itimerspec later = {};
        // Twice the 300 ms that are watched below, so the new arming's own pulse falls outside
        // that window and is waited for separately.
        later.it_value = ts_of(600 * kMs);
        switch (c.how) {
        case 0:
            ASSERT_EQ(timer_delete(t), 0);
            forget(t);
            break;
        case 1: {
            struct itimerspec zero = {}, old = {};
            ASSERT_EQ(timer_settime(t, 0, &zero, &old), 0);
            EXPECT_TRUE(old.it_value.tv_sec != 0 || old.it_value.tv_nsec != 0) << "the time that was left";
            break;
        }
        case 2:
            ASSERT_EQ(timer_settime(t, 0, &later, nullptr), 0);
            break;
        case 3:
            ASSERT_TRUE(tolerate(t, 1));
            break;
        }
        struct _pulse p;
        bool came = pulse_within(300, &p);
        // This case is also the control: it shows that the same 30 ms arming does send its pulse
        // within the window when nothing undoes it.
        if (c.how == 3) {
            EXPECT_TRUE(came) << "setting a tolerance left the arming alone";
            continue;
        }
        EXPECT_FALSE(came) << "a pulse came " << (clock_ns(CLOCK_MONOTONIC) - start) / kMs << " ms after arming";
        if (c.how == 2) {
            ASSERT_TRUE(pulse_within(5000, &p)) << "the new arming's pulse";
            EXPECT_GE(clock_ns(CLOCK_MONOTONIC), start + 600 * kMs);
        }
    }
}

TEST_F(Timers, ToleranceAndItsRefusal) {
    const int64_t tick = tick_ns();
    // With a tick of 1 ns no tolerance above zero lies below the tick, so there would be nothing
    // to refuse.
    if (tick <= 1) GTEST_SKIP() << "the tick model is off in this environment";
    timer_t t;
    ASSERT_TRUE(make(CLOCK_MONOTONIC, &t));
    struct itimerspec tol = {}, old = {};
    tol.it_value.tv_nsec = 10000;
    ASSERT_EQ(timer_settime(t, TIMER_TOLERANCE, &tol, &old), 0);
    EXPECT_EQ(old.it_value.tv_nsec, 0) << "a new timer has no tolerance";
    tol.it_value.tv_nsec = 1;
    // Setting a tolerance hands back the previous one in old, which is how the test reads what the
    // timer holds.
    ASSERT_EQ(timer_settime(t, TIMER_TOLERANCE, &tol, &old), 0);
    EXPECT_EQ(old.it_value.tv_nsec, 10000) << "the tolerance set before";

    // Set after the timer was made: the refusal is decided when a tolerance is set, not when the
    // timer is created.
    setenv("NTO_TIMER_TOLERANCE_DENY", "1", 1);
    struct {
        const char *what;
        timespec tolerance;
        int err;  // 0 = accepted
    } cases[] = {
        {"below the tick is refused", {0, 10000}, EPERM},
        {"the least is refused", {0, 1}, EPERM},
        {"0 is accepted", {0, 0}, 0},
        {"a whole tick is accepted", ts_of(tick), 0},
        {"a second is accepted", {1, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tol.it_value = c.tolerance;
        errno = 0;
        int r = timer_settime(t, TIMER_TOLERANCE, &tol, nullptr);
        if (c.err) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, c.err);
        } else {
            EXPECT_EQ(r, 0) << strerror(errno);
        }
    }
    setenv("NTO_TIMER_TOLERANCE_DENY", "0", 1);
    tol.it_value = {0, 10000};
    EXPECT_EQ(timer_settime(t, TIMER_TOLERANCE, &tol, nullptr), 0) << "0 refuses nothing";
}

// NTO_TIMER_TOLERANCE_IGNORE=1: the tolerance is taken without a word but
// not kept, so the timer stays on the tick.
TEST_F(Timers, ToleranceTakenButIgnored) {
    const int64_t tick = tick_ns();
    if (tick <= 1) GTEST_SKIP() << "the tick model is off in this environment";
    setenv("NTO_TIMER_TOLERANCE_IGNORE", "1", 1);
    timer_t t;
    ASSERT_TRUE(make(CLOCK_MONOTONIC, &t));
    ASSERT_TRUE(tolerate(t, 10000)) << "the tolerance is taken";
    struct itimerspec tol = {}, old = {};
    tol.it_value.tv_nsec = 20000;
    // The second setting serves to read back the first: had the 10000 been kept, old would hold
    // it.
    ASSERT_EQ(timer_settime(t, TIMER_TOLERANCE, &tol, &old), 0);
    EXPECT_EQ(old.it_value.tv_nsec, 0) << "but not kept";
    for (int i = 0; i < 3; ++i) {
        struct itimerspec when = {};
        // 250 us is a quarter of the default tick, so a high-resolution timer would mostly fire
        // ahead of the boundary and be caught within the three rounds.
        when.it_value.tv_nsec = 250000;
        int64_t armed = clock_ns(CLOCK_MONOTONIC);
        ASSERT_EQ(timer_settime(t, 0, &when, nullptr), 0);
        struct _pulse p;
        ASSERT_TRUE(pulse_within(2000, &p)) << "no pulse";
        int64_t came = clock_ns(CLOCK_MONOTONIC);
        EXPECT_GE(came, boundary(armed + 250000, tick)) << "came before the tick boundary: high-resolution after all";
    }
}

// An expiry whose pulse the channel's queue cannot take (here filled with
// datagrams that are no pulses) is not lost: the next wait on the channel gets
// it, ahead of what fills the queue, and exactly once.
TEST_F(Timers, AnExpiryTheQueueCouldNotTakeComesWithTheNextWait) {
    timer_t t;
    ASSERT_TRUE(make(CLOCK_MONOTONIC, &t, 9, 77));
    // Makes the timer high-resolution, so its expiry does not wait for a tick.
    ASSERT_TRUE(tolerate(t, 10000));
    char junk = 0;
    // The connection is used as a socket here: one-byte datagrams are sent without blocking until
    // the queue takes no more. The check after the loop reads the errno of that last send, so no
    // other call may come between them.
    int queued = 0;
    while (send(coid_, &junk, 1, MSG_DONTWAIT) == 1) ++queued;
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    ASSERT_GT(queued, 0);

    struct itimerspec when = {};
    when.it_value.tv_nsec = 1000000;
    ASSERT_EQ(timer_settime(t, 0, &when, nullptr), 0);
    // Expired, and so either sent, kept or waiting for a receiver to take it.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            // A one-shot timer reads as zero once it has expired. Waiting for that ensures the
            // expiry met a full queue before anything is received.
            struct itimerspec left = {};
            timer_gettime(t, &left);
            return left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0;
        },
        std::chrono::seconds(5)));

    struct _pulse p;
    struct sigevent unblock;
    SIGEV_UNBLOCK_INIT(&unblock);
    // Bounds the receive, so that a lost expiry fails the test after 2 s and does not hang it.
    // pulse_within() would not do here, since the junk datagrams alone make the channel readable.
    uint64_t bound = 2 * kNsPerSec;
    ASSERT_EQ(TimerTimeout(CLOCK_MONOTONIC, _NTO_TIMEOUT_RECEIVE, &unblock, &bound, nullptr), 0);
    ASSERT_EQ(MsgReceivePulse(chid_, &p, sizeof p, nullptr), 0) << "the expiry was lost: " << strerror(errno);
    EXPECT_EQ(p.code, 9);
    EXPECT_EQ(uintptr_t(p.value.sival_ptr), 77u);

    // The first receive used up its timeout, so a new one is armed. Only junk is left in the queue
    // now, and the receive must time out rather than return any of it as a pulse.
    bound = 100 * kMs;
    ASSERT_EQ(TimerTimeout(CLOCK_MONOTONIC, _NTO_TIMEOUT_RECEIVE, &unblock, &bound, nullptr), 0);
    EXPECT_EQ(MsgReceivePulse(chid_, &p, sizeof p, nullptr), -1) << "a second pulse of one expiry";
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(Timers, RefusesWhatItCannotDo) {
    struct sigevent ev;
    timer_t t;
    SIGEV_PULSE_INIT(&ev, coid_, SIGEV_PULSE_PRIO_INHERIT, 1, 0);
    // Each bad event is a copy of the good one with a single field changed, so the error can only
    // come from that field.
    struct sigevent not_pulse = ev;
    not_pulse.sigev_notify = SIGEV_PULSE + 1;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct sigevent no_channel = ev;
    // The read end of a pipe is an open descriptor, so the refusal must come from its not leading
    // to a channel, not from a bad number.
    no_channel.sigev_coid = fds[0];
    struct {
        const char *what;
        clockid_t clock;
        struct sigevent *event;
        int err;
    } creates[] = {
        {"a clock timers do not run on", CLOCK_PROCESS_CPUTIME_ID, &ev, EINVAL},
        {"no event (a signal)", CLOCK_MONOTONIC, nullptr, ENOTSUP},
        {"an event that is not a pulse", CLOCK_MONOTONIC, &not_pulse, ENOTSUP},
        {"a connection that leads to no channel", CLOCK_MONOTONIC, &no_channel, EINVAL},
    };
    for (const auto &c : creates) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(timer_create(c.clock, c.event, &t), -1);
        EXPECT_EQ(errno, c.err);
    }
    close(fds[0]);
    close(fds[1]);

    ASSERT_TRUE(make(CLOCK_MONOTONIC, &t));
    struct {
        const char *what;
        timespec value, interval;
    } arms[] = {
        {"nanoseconds of a whole second", {0, 1000000000}, {0, 0}},
        {"negative nanoseconds", {0, -1}, {0, 0}},
        {"negative seconds", {-1, 0}, {0, 0}},
        {"an interval out of range", {0, 1000}, {0, 1000000000}},
    };
    for (const auto &c : arms) {
        SCOPED_TRACE(c.what);
        // In struct itimerspec the interval comes before the value, the reverse of the order in
        // the table above.
        struct itimerspec when = {c.interval, c.value};
        errno = 0;
        EXPECT_EQ(timer_settime(t, 0, &when, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(timer_settime(t, TIMER_TOLERANCE, &when, nullptr), -1) << "as a tolerance";
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(timer_settime(t, 0, nullptr, nullptr), -1) << "no value";
    EXPECT_EQ(errno, EINVAL);

    // A deleted timer's id names nothing, even once its slot is used again.
    ASSERT_EQ(timer_delete(t), 0);
    forget(t);
    timer_t again;
    // Made before the old id is tried, so that an id told apart by its slot alone could reach this
    // live timer and the calls below would succeed.
    ASSERT_TRUE(make(CLOCK_MONOTONIC, &again));
    struct itimerspec when = {};
    when.it_value = ts_of(kMs);
    struct itimerspec left;
    errno = 0;
    EXPECT_EQ(timer_settime(t, 0, &when, nullptr), -1) << "arming a deleted timer";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(timer_gettime(t, &left), -1) << "reading a deleted timer";
    EXPECT_EQ(timer_delete(t), -1) << "deleting it twice";
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Timers, SixtyFourAtMost) {
    // The loop below stops at 100 even if no limit is enforced. make() records these timers as
    // well, so TearDown() deletes them.
    std::vector<timer_t> ts;
    timer_t t;
    while (ts.size() < 100 && make(CLOCK_MONOTONIC, &t)) ts.push_back(t);
    // The full 64 are available only if earlier tests in this process left no timer behind, so a
    // leak elsewhere shows up here as a lower count.
    EXPECT_EQ(ts.size(), 64u) << "timers made before the refusal";
    struct sigevent ev;
    SIGEV_PULSE_INIT(&ev, coid_, SIGEV_PULSE_PRIO_INHERIT, 1, 0);
    errno = 0;
    // Called directly and not through make(), which turns the error into text, so that errno can
    // be checked.
    EXPECT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &t), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(timer_delete(ts.back()), 0);
    forget(ts.back());
    EXPECT_TRUE(make(CLOCK_MONOTONIC, &t)) << "a freed slot is used again";
}

// A pulse the timer thread sends needs no new descriptor: with every one the
// process may have in use, an expiry no receiver was waiting for still
// comes, and is not lost.
TEST_F(Timers, PulseComesAtTheDescriptorLimit) {
    timer_t t;
    ASSERT_TRUE(make(CLOCK_MONOTONIC, &t));
    rlimit saved, low;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    low = saved;
    // Lowering the soft limit keeps the filling short. The hard limit stays as it was, so the
    // saved soft limit can be put back without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fill;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fill.push_back(fd);
    // Saved at once, because the calls that follow may overwrite errno.
    int err = errno;
    struct itimerspec when = {};
    when.it_value = ts_of(5 * kMs);
    // The result is kept and checked only after the cleanup: an ASSERT failing here would leave
    // the test with the descriptors used up and the limit still low, which would upset the tests
    // after it.
    int armed = timer_settime(t, 0, &when, nullptr);
    // No one waits: the timer thread sends it, and it is in the channel
    // before anyone receives.
    pollfd queued = {chid_, POLLIN, 0};
    bool sent = poll(&queued, 1, 5000) == 1;
    struct _pulse p;
    bool came = sent && pulse_within(5000, &p);
    for (int fd : fill) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(err, EMFILE) << "the process was not at its limit";
    ASSERT_EQ(armed, 0) << strerror(errno);
    EXPECT_TRUE(came) << "the pulse was lost";
}

// The pulse runs its receiver at the event's priority, as a delivered one
// does; SIGEV_PULSE_PRIO_INHERIT leaves it at its own.
TEST_F(Timers, PulseRunsTheReceiverAtItsPriority) {
    struct {
        int prio;
        int policy, received;
    } cases[] = {{25, SCHED_RR, 25}, {SIGEV_PULSE_PRIO_INHERIT, SCHED_OTHER, 0}};
    bool rt = false;
    // Tries out real-time scheduling on a thread that ends at once, so the test's own thread keeps
    // its policy. The join comes before rt is read.
    std::thread([&] {
        sched_param sp = {};
        sp.sched_priority = 25;
        rt = pthread_setschedparam(pthread_self(), SCHED_RR, &sp) == 0;
    }).join();
    if (!rt) GTEST_SKIP() << "real-time scheduling is not permitted here; CI runs this as root";
    for (const auto &c : cases) {
        SCOPED_TRACE("pulse priority " + std::to_string(c.prio));
        timer_t t;
        ASSERT_TRUE(make(CLOCK_MONOTONIC, &t, 1, 0, c.prio));
        int policy = -1, prio = -1;
        // A new thread for each case, because receiving the pulse changes the receiver's
        // scheduling; the second case must start from the ordinary policy and not from the first
        // case's priority 25.
        std::thread receiver([&] {
            struct itimerspec when = {};
            when.it_value = ts_of(kMs);
            struct _pulse p;
            // On failure policy and prio keep their -1, which matches no case, so the checks after
            // the join fail.
            if (timer_settime(t, 0, &when, nullptr) != 0 || MsgReceivePulse(chid_, &p, sizeof p, nullptr) != 0)
                return;
            sched_param sp = {};
            // On Linux a pid of 0 means the calling thread, so this must run in the receiver
            // itself, after the pulse was taken.
            policy = sched_getscheduler(0);
            sched_getparam(0, &sp);
            prio = sp.sched_priority;
        });
        receiver.join();
        EXPECT_EQ(policy, c.policy) << "the receiving thread's policy while it handles the pulse";
        EXPECT_EQ(prio, c.received);
    }
}

}  // namespace
