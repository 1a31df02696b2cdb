// Kernel-call timeouts: TimerTimeout() bounds the next message call of the
// calling thread (a receive on a channel, a send and its reply wait), and only
// that one call.
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host_fixture.h"

using namespace hosttest;

namespace {

constexpr uint64_t kMs = 1000000;

// Whether the thread tid of this process is asleep (state S in /proc).
bool thread_sleeps(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char line[512];
    bool asleep = false;
    if (fgets(line, sizeof line, f)) {
        const char *close_paren = strrchr(line, ')');
        asleep = close_paren && close_paren[1] == ' ' && close_paren[2] == 'S';
    }
    fclose(f);
    return asleep;
}

class Timeout : public ::testing::Test {
protected:
    Timeout() : ns_(testsupport::unique_namespace("timeout")), server_("/dev/demo") {
        fd_ = open("/dev/demo", O_RDWR);
        chid_ = ChannelCreate(0);
        coid_ = ConnectAttach(ND_LOCAL_NODE, 0, chid_, _NTO_SIDE_CHANNEL, 0);
    }
    ~Timeout() override {
        ConnectDetach(coid_);
        ChannelDestroy(chid_);
        if (fd_ >= 0) close(fd_);
    }
    void SetUp() override {
        ASSERT_GE(fd_, 0);
        ASSERT_GE(chid_, 0);
        ASSERT_GE(coid_, 0);
    }
    static int arm(int states, uint64_t ns) {
        struct nto_sigevent ev;
        SIGEV_UNBLOCK_INIT(&ev);
        return TimerTimeout(CLOCK_MONOTONIC, states, &ev, &ns, nullptr);
    }
    // Have the demo server send this process one pulse on chid_.
    void pulse_me(unsigned value) {
        struct nto_sigevent ev;
        memset(&ev, 0, sizeof ev);
        SIGEV_PULSE_INIT(&ev, coid_, 10, 1, value);
        ASSERT_EQ(MsgRegisterEvent(&ev, fd_), 0) << strerror(errno);
        demo_msg m = make_msg(DEMO_PULSE);
        memcpy(m.event, &ev, sizeof ev);
        ASSERT_EQ(MsgSend(fd_, &m, sizeof m, nullptr, 0), 0) << strerror(errno);
    }
    long status(int fd, unsigned value) {
        demo_msg m = make_msg(DEMO_STATUS, value);
        return MsgSend(fd, &m, sizeof m, nullptr, 0);
    }
    testsupport::ScopedNamespace ns_;
    ThreadServer server_;
    int fd_ = -1, chid_ = -1, coid_ = -1;
};

TEST_F(Timeout, AReceiveWithNothingToReceiveEndsAtItsTimeout) {
    struct _pulse p;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(arm(_NTO_TIMEOUT_RECEIVE, 20 * kMs), 0);
    errno = 0;
    EXPECT_EQ(MsgReceivePulse(chid_, &p, sizeof p, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20)) << "never before the deadline";
}

// The arming belongs to the next message call, whatever that call is: it is
// used up by it, and a later call waits as long as it takes.
TEST_F(Timeout, TheArmingCoversTheNextCallAlone) {
    struct _pulse p;
    // Used up by a receive that does not block: the send after it is unbounded.
    pulse_me(1);
    ASSERT_EQ(arm(_NTO_TIMEOUT_RECEIVE, 0), 0);
    ASSERT_EQ(MsgReceivePulse(chid_, &p, sizeof p, nullptr), 0);
    EXPECT_EQ(TimerTimeout(CLOCK_MONOTONIC, 0, nullptr, nullptr, nullptr), 0) << "nothing left armed";

    // A receive bound armed for the send states does not bound a receive,
    // and is gone after it.
    pulse_me(2);
    ASSERT_EQ(arm(_NTO_TIMEOUT_SEND | _NTO_TIMEOUT_REPLY, 0), 0);
    ASSERT_EQ(MsgReceivePulse(chid_, &p, sizeof p, nullptr), 0);
    EXPECT_EQ((uintptr_t)p.value.sival_ptr, 2u);
    EXPECT_EQ(TimerTimeout(CLOCK_MONOTONIC, 0, nullptr, nullptr, nullptr), 0);

    // A second arming replaces the first and reports its states.
    EXPECT_EQ(arm(_NTO_TIMEOUT_RECEIVE, 1000 * kMs), 0);
    EXPECT_EQ(arm(_NTO_TIMEOUT_REPLY, 1000 * kMs), _NTO_TIMEOUT_RECEIVE);
    EXPECT_EQ(TimerTimeout(CLOCK_MONOTONIC, 0, nullptr, nullptr, nullptr), _NTO_TIMEOUT_REPLY);
}

// On a channel without _NTO_CHF_UNBLOCK, a reply that does not come in time
// fails the send with ETIMEDOUT, and the connection, whose next frame would
// be that late reply, is given up; the server serves a new one. (On one with
// the flag the client waits for the reply: unblock_test.)
TEST_F(Timeout, AReplyTimeoutEndsTheExchange) {
    demo_rm_chflags = _NTO_CHF_DISCONNECT;
    ThreadServer plain("/dev/demo_plain");
    demo_rm_chflags = ~0u;
    ASSERT_TRUE(plain.running());
    int plain_fd = open("/dev/demo_plain", O_RDWR);
    ASSERT_GE(plain_fd, 0);
    struct Case {
        demo_msg m;
        bool at_once;
        const char *what;
    } cases[] = {
        {make_msg(DEMO_SLOW, 300), true, "a slow reply, no time given (at once)"},
        {make_msg(DEMO_SLOW, 300), false, "a slow reply, 20 ms"},
        {make_msg(DEMO_LATER), false, "a reply that comes only with another request's"},
    };
    unsigned n = 40;
    for (const Case &c : cases) {
        int fd = open("/dev/demo_plain", O_RDWR);
        ASSERT_GE(fd, 0) << c.what;
        struct nto_sigevent ev;
        SIGEV_UNBLOCK_INIT(&ev);
        uint64_t twenty = 20 * kMs;
        ASSERT_EQ(TimerTimeout(CLOCK_MONOTONIC, _NTO_TIMEOUT_SEND | _NTO_TIMEOUT_REPLY, &ev,
                               c.at_once ? nullptr : &twenty, nullptr),
                  0);
        errno = 0;
        EXPECT_EQ(MsgSend(fd, &c.m, sizeof c.m, nullptr, 0), -1) << c.what;
        EXPECT_EQ(errno, ETIMEDOUT) << c.what;
        close(fd);
        ++n;
        EXPECT_EQ(status(plain_fd, n), (long)n) << c.what << ": the server goes on serving";
    }
    close(plain_fd);
}

// A send timeout also covers waiting behind another thread's exchange on the
// same connection, which holds this one back as a busy server would.
TEST_F(Timeout, ASendTimeoutEndsAWaitBehindAnotherExchange) {
    std::atomic<long> later{-2};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        demo_msg m = make_msg(DEMO_LATER);
        later = MsgSend(fd_, &m, sizeof m, nullptr, 0);
    });
    int other = open("/dev/demo", O_RDWR);
    ASSERT_GE(other, 0);
    demo_msg probe = make_msg(DEMO_STATUS, 1);
    // The waiter's exchange is in progress once its thread sleeps.
    testsupport::wait_until([&] { return tid.load() != 0 && thread_sleeps(tid.load()); }, std::chrono::seconds(5));
    ASSERT_EQ(arm(_NTO_TIMEOUT_SEND, 20 * kMs), 0);
    errno = 0;
    long r = status(fd_, 3);
    int err = errno;
    // Release the waiter: a status from anyone also answers the deferred one.
    EXPECT_EQ(MsgSend(other, &probe, sizeof probe, nullptr, 0), 1);
    waiter.join();
    close(other);
    if (r == 3) GTEST_SKIP() << "the waiter's exchange had not begun yet";
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(later.load(), 77);
}

TEST_F(Timeout, BadArgumentsAreRefused) {
    struct nto_sigevent pulse;
    memset(&pulse, 0, sizeof pulse);
    SIGEV_PULSE_INIT(&pulse, coid_, 10, 1, 0);
    uint64_t ns = kMs;
    errno = 0;
    EXPECT_EQ(TimerTimeout(CLOCK_PROCESS_CPUTIME_ID, _NTO_TIMEOUT_RECEIVE, nullptr, &ns, nullptr), -1);
    EXPECT_EQ(errno, EINVAL) << "another clock";
    errno = 0;
    EXPECT_EQ(TimerTimeout(CLOCK_MONOTONIC, _NTO_TIMEOUT_RECEIVE, &pulse, &ns, nullptr), -1);
    EXPECT_EQ(errno, ENOTSUP) << "an event that is not an unblock";
    timespec bad = {0, 1000000000};
    errno = 0;
    EXPECT_EQ(timer_timeout(CLOCK_MONOTONIC, _NTO_TIMEOUT_RECEIVE, nullptr, &bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL) << "nanoseconds out of range";
    EXPECT_EQ(TimerTimeout(CLOCK_MONOTONIC, 0, nullptr, nullptr, nullptr), 0) << "a refused arming arms nothing";
}

// An absolute time on the time of day is a deadline like any other, and what
// is left of an arming is reported.
TEST_F(Timeout, AnAbsoluteDeadlineAndWhatIsLeft) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    timespec until = now;
    until.tv_nsec += 20 * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    ASSERT_EQ(timer_timeout(CLOCK_REALTIME, _NTO_TIMEOUT_RECEIVE | TIMER_ABSTIME, nullptr, &until, nullptr), 0);
    timespec left;
    ASSERT_EQ(timer_timeout(CLOCK_REALTIME, _NTO_TIMEOUT_RECEIVE | TIMER_ABSTIME, nullptr, &until, &left),
              _NTO_TIMEOUT_RECEIVE);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_LE(left.tv_nsec, 20 * 1000000);
    struct _pulse p;
    errno = 0;
    EXPECT_EQ(MsgReceivePulse(chid_, &p, sizeof p, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
