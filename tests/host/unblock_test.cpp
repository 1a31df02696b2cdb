// A client blocked on a resource manager whose call times out or takes a
// signal: while its message waits to be received (SEND-blocked) it is always
// released; once received (REPLY-blocked) it is released only on a channel
// without _NTO_CHF_UNBLOCK, and on one with it stays blocked until the reply
// while the server's unblock entry gets a _PULSE_CODE_UNBLOCK pulse.
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host_fixture.h"

using namespace hosttest;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMs = 1000000;

// Whether the server has read everything sent on fd (the kernel charges an
// unread frame to its sender).
bool all_taken(int fd) {
    int unread = -1;
    return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

long status_of(int fd, unsigned req, unsigned value = 0) {
    demo_msg m = make_msg(req, value);
    return MsgSend(fd, &m, sizeof m, nullptr, 0);
}

// One MsgSend on a thread of its own, with an optional bound armed first.
struct Sender {
    std::atomic<int> done{0};
    long result = 0;
    int err = 0;
    std::thread t;

    void start(int fd, demo_msg m, int states, uint64_t ns) {
        t = std::thread([this, fd, m, states, ns] {
            if (states) {
                struct nto_sigevent ev;
                SIGEV_UNBLOCK_INIT(&ev);
                TimerTimeout(CLOCK_MONOTONIC, states, &ev, &ns, nullptr);
            }
            errno = 0;
            result = MsgSend(fd, &m, sizeof m, nullptr, 0);
            err = errno;
            done = 1;
        });
    }
    void join() {
        if (t.joinable()) t.join();
    }
};

enum class Cause { Timeout, Signal };
enum class State { Send, Reply };

TEST(Unblock, WhatReleasesABlockedClient) {
    const struct {
        const char *what;
        bool flag;  // the server's channel has _NTO_CHF_UNBLOCK
        State state;
        Cause cause;
        bool released;  // false: blocked until the reply, the server told
        int err;        // when released
    } cases[] = {
        {"flag, reply-blocked, timeout: held until the reply", true, State::Reply, Cause::Timeout, false, 0},
        {"flag, reply-blocked, signal: held until the reply", true, State::Reply, Cause::Signal, false, 0},
        {"no flag, reply-blocked, timeout: released", false, State::Reply, Cause::Timeout, true, ETIMEDOUT},
        {"no flag, reply-blocked, signal: released", false, State::Reply, Cause::Signal, true, EINTR},
        {"flag, send-blocked, timeout: released", true, State::Send, Cause::Timeout, true, ETIMEDOUT},
        {"flag, send-blocked, signal: released", true, State::Send, Cause::Signal, true, EINTR},
        {"no flag, send-blocked, timeout: released", false, State::Send, Cause::Timeout, true, ETIMEDOUT},
        {"no flag, send-blocked, signal: released", false, State::Send, Cause::Signal, true, EINTR},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScopedNamespace ns(testsupport::unique_namespace("unblock"));
        demo_rm_chflags = c.flag ? ~0u : (unsigned)_NTO_CHF_DISCONNECT;
        std::string path = "/dev/unblock" + std::to_string(n++);
        ThreadServer server(path);
        ASSERT_TRUE(server.running());
        int fd = open(path.c_str(), O_RDWR);
        int other = open(path.c_str(), O_RDWR);
        int busy_fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_GE(other, 0);
        ASSERT_GE(busy_fd, 0);

        Sender busy;
        if (c.state == State::Send) {
            // The server's one thread is in a slow request: the client's
            // message waits to be received.
            busy.start(busy_fd, make_msg(DEMO_SLOW, 1500), 0, 0);
            ASSERT_TRUE(testsupport::wait_until([&] { return demo_rm_slow_in_progress.load() > 0; }, 5s));
        }
        Sender s;
        // A reply bound alone: it does not run while the message waits to be
        // received, so the case is reply-blocked however busy the machine.
        int states = c.cause == Cause::Signal ? 0
                     : c.state == State::Reply ? _NTO_TIMEOUT_REPLY
                                               : _NTO_TIMEOUT_SEND | _NTO_TIMEOUT_REPLY;
        s.start(fd, make_msg(c.state == State::Reply ? DEMO_LATER : DEMO_STATUS, 5), states, 50 * kMs);
        if (c.state == State::Reply) {
            ASSERT_TRUE(testsupport::wait_until([&] { return all_taken(fd); }, 5s));
        }

        // The cause: the bound runs out by itself; a signal is sent until
        // something comes of it.
        auto outcome = [&] { return s.done.load() || (c.state == State::Reply && status_of(other, DEMO_UNBLOCKS) > 0); };
        if (c.cause == Cause::Signal) {
            testsupport::wait_until(
                [&] {
                    pthread_kill(s.t.native_handle(), SIGUSR1);
                    return outcome();
                },
                5s);
        }
        ASSERT_TRUE(testsupport::wait_until(outcome, 5s)) << "neither released nor the server told";

        if (c.released) {
            ASSERT_TRUE(testsupport::wait_until([&] { return s.done.load() != 0; }, 5s));
            s.join();
            EXPECT_EQ(s.result, -1);
            EXPECT_EQ(s.err, c.err) << strerror(s.err);
            if (c.state == State::Send) busy.join();
            EXPECT_EQ(status_of(other, DEMO_UNBLOCKS), 0) << "no unblock pulse";
        } else {
            EXPECT_EQ(status_of(other, DEMO_UNBLOCKS), 1) << "one unblock pulse, for the client's rcvid";
            EXPECT_EQ(s.done.load(), 0) << "released before the reply: " << strerror(s.err);
            // The reply releases it, with the reply's status.
            EXPECT_EQ(status_of(other, DEMO_STATUS, 3), 3);
            s.join();
            EXPECT_EQ(s.result, 77) << strerror(s.err);
        }
        busy.join();
        close(fd);
        close(other);
        close(busy_fd);
    }
    demo_rm_chflags = ~0u;
}

// A server that ends releases a client it held after an unblock.
TEST(Unblock, AServerThatEndsReleasesAHeldClient) {
    testsupport::ScopedNamespace ns(testsupport::unique_namespace("unblockend"));
    demo_rm_chflags = ~0u;
    Sender s;
    {
        ThreadServer server("/dev/unblockend");
        ASSERT_TRUE(server.running());
        int fd = open("/dev/unblockend", O_RDWR);
        int other = open("/dev/unblockend", O_RDWR);
        ASSERT_GE(fd, 0);
        s.start(fd, make_msg(DEMO_LATER), _NTO_TIMEOUT_REPLY, 20 * kMs);
        ASSERT_TRUE(testsupport::wait_until([&] { return status_of(other, DEMO_UNBLOCKS) > 0; }, 5s));
        EXPECT_EQ(s.done.load(), 0);
        close(other);
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return s.done.load() != 0; }, 5s));
    s.join();
    EXPECT_EQ(s.result, -1);
    EXPECT_TRUE(s.err == ESRCH || s.err == EBADF) << strerror(s.err);
}

}  // namespace
