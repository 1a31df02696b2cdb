// MsgSend, resmgr_msgread/msgwrite bounds, deferred replies, pulses and many
// connections, against the demo resource manager on a thread of this process.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "raw_client.h"

using namespace hosttest;

namespace {

// Gives each test a running server and one open connection. ThreadServer's constructor waits for
// registration, up to a time limit, before the open in the body. A failed open leaves fd_ at -1,
// which is why tests check it first. The destructor body closes fd_ before the members are
// destroyed, so the connection ends while the server still runs.
class Msg : public ::testing::Test {
protected:
    Msg() : ns_(testsupport::unique_namespace("msg")), server_("/dev/demo") {
        fd_ = open("/dev/demo", O_RDWR);
    }
    ~Msg() override {
        if (fd_ >= 0) close(fd_);
    }
    testsupport::ScopedNamespace ns_;
    ThreadServer server_;
    int fd_;
};

TEST_F(Msg, StatusAndErrorsReachTheSender) {
    ASSERT_GE(fd_, 0);
    struct Case {
        demo_msg m;
        long expect;
        int expect_errno;
        const char *what;
    } cases[] = {
        {make_msg(DEMO_STATUS, 0), 0, 0, "success is 0"},
        {make_msg(DEMO_STATUS, 1234), 1234, 0, "the handler's status comes back"},
        {make_msg(DEMO_FAIL, EIO), -1, EIO, "an errno from the handler"},
        {make_msg(DEMO_FAIL, EPERM), -1, EPERM, "another errno"},
        {make_msg(999), -1, ENOSYS, "unknown request"},
    };
    for (const Case &c : cases) {
        errno = 0;
        long r = MsgSend(fd_, &c.m, sizeof c.m, nullptr, 0);
        EXPECT_EQ(r, c.expect) << c.what;
        // errno is compared only for expected failures; a successful call need not leave any
        // particular value in it.
        if (c.expect_errno) {
            EXPECT_EQ(errno, c.expect_errno) << c.what;
        }
    }
}

// Builds raw messages that carry only a type, with all other bytes zero, and sends c.len bytes of
// them. Each must be refused with its own errno and none may harm the connection: the closing read
// still gets 8 bytes through the same open.
TEST_F(Msg, SystemMessagesSentByHandAreCheckedLikeAnyOther) {
    ASSERT_GE(fd_, 0);
    struct Case {
        uint16_t type;
        size_t len;
        int expect_errno;
        const char *what;
    } cases[] = {
        {_IO_CLOSE, 4, ENOSYS, "a close message does not close the OCB under the connection"},
        {_IO_READ, 4, EBADMSG, "shorter than its header"},
        {_IO_CONNECT, 64, EBADMSG, "a second open on one connection"},
        {0x1FF, 8, ENOSYS, "a type no entry serves"},
    };
    for (const Case &c : cases) {
        unsigned char buf[64] = {};
        memcpy(buf, &c.type, sizeof c.type);
        errno = 0;
        EXPECT_EQ(MsgSend(fd_, buf, c.len, nullptr, 0), -1) << c.what;
        EXPECT_EQ(errno, c.expect_errno) << c.what;
    }
    char text[8];
    EXPECT_EQ(read(fd_, text, sizeof text), 8) << "the connection still works";
}

// Each entry of the I/O table runs for its own message type: the demo's other
// entries answer with the type they were installed for.
TEST_F(Msg, EachTableEntryServesItsOwnMessageType) {
    ASSERT_GE(fd_, 0);
    const uint16_t types[] = {_IO_NOTIFY, _IO_PATHCONF, _IO_CHMOD, _IO_CHOWN, _IO_UTIME, _IO_OPENFD,
                              _IO_FDINFO, _IO_LOCK, _IO_SPACE, _IO_SHUTDOWN, _IO_MMAP};
    // The types differ from each other, so two entries swapped in the table would each answer with
    // the wrong status.
    for (uint16_t type : types) {
        unsigned char buf[16] = {};
        memcpy(buf, &type, sizeof type);
        EXPECT_EQ(MsgSend(fd_, buf, sizeof buf, nullptr, 0), (long)type) << "message type " << type;
    }
}

// The echo handler's status is the size of the message it read, so the result is the full size
// even when less fits, also with no reply buffer at all. Only the data is cut: with room for one
// byte less than the message, all but its last byte arrive.
TEST_F(Msg, ReplyIsCutAtTheRoomTheSenderGave) {
    ASSERT_GE(fd_, 0);
    demo_msg m = make_msg(DEMO_ECHO, 42);
    struct Case {
        size_t room;
    } cases[] = {{0}, {1}, {8}, {sizeof m - 1}, {sizeof m}, {sizeof m + 100}};
    for (const Case &c : cases) {
        // The 16 bytes beyond the announced room are a guard. They, and any room the reply does
        // not fill, must keep the value 0xEE.
        std::vector<unsigned char> buf(c.room + 16, 0xEE);
        long r = MsgSend(fd_, &m, sizeof m, c.room ? buf.data() : nullptr, c.room);
        EXPECT_EQ(r, (long)sizeof m) << "room " << c.room;
        size_t copied = c.room < sizeof m ? c.room : sizeof m;
        EXPECT_EQ(memcmp(buf.data(), &m, copied), 0) << "room " << c.room;
        for (size_t i = copied; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " written past what was copied, room " << c.room;
    }
}

// The server tries to write 64 bytes at the offset and returns how many went in. That is the
// smaller of 64 and room minus offset, or 0 when the offset is at or past the room: offset 60 in a
// room of 64 leaves 4.
TEST_F(Msg, MsgwriteNeverPassesTheReplyRoom) {
    ASSERT_GE(fd_, 0);
    struct Case {
        unsigned offset;
        size_t room;
        long expect;  // bytes the server could write
    } cases[] = {
        {0, 64, 64}, {0, 10, 10}, {60, 64, 4}, {64, 64, 0}, {100, 64, 0}, {20000, 40000, 64}, {0, 0, 0},
    };
    for (const Case &c : cases) {
        demo_msg m = make_msg(DEMO_WRITE_AT, c.offset);
        std::vector<unsigned char> buf(c.room + 8, 0x11);
        long r = MsgSend(fd_, &m, sizeof m, buf.data(), c.room);
        EXPECT_EQ(r, c.expect) << "offset " << c.offset << " room " << c.room;
        for (size_t i = 0; i < buf.size(); ++i) {
            // Exactly the bytes from offset to offset + expect may change. When expect is 0 this
            // range is empty, so the whole buffer has to stay 0x11.
            bool inside = i >= c.offset && i < c.offset + (size_t)c.expect;
            ASSERT_EQ(buf[i], inside ? 0xAB : 0x11) << "byte " << i << ", offset " << c.offset << " room " << c.room;
        }
    }
}

// The count returned is what remains of the message after the offset, at most the count asked for:
// at 39990 of 40000 a request for 100 gives 10, and from 40000 on it gives 0. Only counts are
// checked here, not the contents.
TEST_F(Msg, MsgreadNeverPassesWhatTheClientSent) {
    ASSERT_GE(fd_, 0);
    // A 40000-byte message: the read offsets cross the part sent up front.
    std::vector<unsigned char> big(40000);
    struct Case {
        unsigned offset;
        unsigned count;
        long expect;
    } cases[] = {
        {0, 16, 16}, {16, 100, 100}, {39990, 100, 10}, {40000, 10, 0}, {50000, 10, 0}, {16000, 1000, 1000}, {0, 40000, 40000},
    };
    for (const Case &c : cases) {
        demo_msg m = make_msg(DEMO_READ_AT, c.offset, c.count);
        // The request sits at the front of the large message, since the server reads it from
        // there; the rest is filler.
        memcpy(big.data(), &m, sizeof m);
        EXPECT_EQ(MsgSend(fd_, big.data(), big.size(), nullptr, 0), c.expect)
            << "offset " << c.offset << " count " << c.count;
    }
}

// 60000 bytes stay below the 65536 the echo handler can hold, so nothing may be cut.
TEST_F(Msg, EchoOfALargeMessage) {
    ASSERT_GE(fd_, 0);
    std::vector<unsigned char> msg(60000), reply(60000);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = (unsigned char)(i * 13);
    demo_msg m = make_msg(DEMO_ECHO);
    // Has to come after the fill: the pattern would otherwise overwrite the header and the server
    // would not recognise the request. The header is part of what must come back.
    memcpy(msg.data(), &m, sizeof m);
    EXPECT_EQ(MsgSend(fd_, msg.data(), msg.size(), reply.data(), reply.size()), 60000);
    EXPECT_EQ(msg, reply) << "a reply larger than one frame arrives whole and in place";
}

// A reply of _RESMGR_NPARTS(n) is its n parts one after the other, cut at
// the room the sender gave.
TEST_F(Msg, EveryPartOfAReplyArrives) {
    ASSERT_GE(fd_, 0);
    struct Case {
        size_t room;
        const char *want;
    } cases[] = {
        {16, "abcdefghi"},
        {9, "abcdefghi"},
        {5, "abcde"},
        {2, "ab"},
    };
    for (const Case &c : cases) {
        char reply[16];
        // The zeroed buffer lets strnlen find where the reply stopped. With room 5 it holds "abc"
        // and the first two bytes of "defg", while the status is still the full 9.
        memset(reply, 0, sizeof reply);
        demo_msg m = make_msg(DEMO_PARTS);
        EXPECT_EQ(MsgSend(fd_, &m, sizeof m, reply, c.room), 9) << "room " << c.room;
        EXPECT_EQ(std::string(reply, strnlen(reply, sizeof reply)), c.want) << "room " << c.room;
    }
}

TEST_F(Msg, DeferredReplyAnswersLater) {
    ASSERT_GE(fd_, 0);
    // Starts at -2 because MsgSend can return neither that nor leave it unset: -1 would be a
    // failure and 77 the awaited answer.
    std::atomic<long> later{-2};
    std::thread waiter([&] {
        int fd = open("/dev/demo", O_RDWR);
        demo_msg m = make_msg(DEMO_LATER);
        later = MsgSend(fd, &m, sizeof m, nullptr, 0);
        close(fd);
    });
    // The server keeps serving others while one request waits for its reply.
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(50));
    // The pause before this gives the DEMO_LATER request time to arrive. The order matters: a
    // DEMO_STATUS handled first would find nothing parked, and the join below would wait for a
    // reply that nobody sends.
    EXPECT_EQ(later.load(), -2) << "no reply yet";
    demo_msg m = make_msg(DEMO_STATUS, 5);
    EXPECT_EQ(MsgSend(fd_, &m, sizeof m, nullptr, 0), 5);
    // Joining first ensures that the waiter has stored its result before it is read.
    waiter.join();
    EXPECT_EQ(later.load(), 77) << "the deferred request got the later reply";
}

// A handler may pass the rcvid on and have the request answered before it
// returns _RESMGR_NOREPLY (here it answers itself): that answer is the reply.
TEST_F(Msg, AReplyBeforeTheHandlerReturnsIsTheReply) {
    // Speaks the connection's frames directly instead of using MsgSend, so that the test itself
    // sees each reply arriving. The open message has to be answered before any other request is
    // sent.
    int fd = rawframe::connect_path("/dev/demo");
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> open_msg = rawframe::open_message("/dev/demo", O_RDWR);
    ASSERT_TRUE(rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size())));
    ASSERT_EQ(rawframe::settle(fd, 5000), 1);
    // The second round is what exposes a surplus reply: if the server answered the first request
    // twice, the extra answer would be taken for the reply to 6 and its status would not match.
    for (unsigned v : {5u, 6u}) {  // and the connection serves on
        demo_msg m = make_msg(DEMO_REPLY_NOW, v);
        ASSERT_TRUE(rawframe::send_bytes(fd, rawframe::send_bytes_of(&m, sizeof m)));
        long st = -2;
        EXPECT_EQ(rawframe::settle(fd, 5000, &st), 1) << "a reply came (and only one: the next one is " << v + 1 << ")";
        EXPECT_EQ(st, (long)v);
    }
    close(fd);
}

TEST_F(Msg, ThreadsWithTheirOwnConnections) {
    constexpr int kThreads = 8, kEach = 500;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            int fd = open("/dev/demo", O_RDWR);
            if (fd < 0) {
                bad++;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                // Unique for each request, as i stays below 100000: request 7 of thread 3 carries
                // 300007. A reply meant for another thread therefore shows up as a wrong value.
                unsigned v = (unsigned)(t * 100000 + i);
                demo_msg m = make_msg(DEMO_ECHO, v), r;
                memset(&r, 0, sizeof r);
                if (MsgSend(fd, &m, sizeof m, &r, sizeof r) != (long)sizeof m || r.value != v) bad++;
            }
            close(fd);
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0) << "every reply came back to the thread that asked";
}

// Here four threads use the fixture's single fd at the same time, so their requests and replies
// must be kept apart within one connection. The values are again unique per thread and round.
TEST_F(Msg, ThreadsSharingOneConnection) {
    ASSERT_GE(fd_, 0);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                unsigned v = (unsigned)(t * 100000 + i);
                demo_msg m = make_msg(DEMO_ECHO, v), r;
                memset(&r, 0, sizeof r);
                if (MsgSend(fd_, &m, sizeof m, &r, sizeof r) != (long)sizeof m || r.value != v) bad++;
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0) << "exchanges on one fd never take each other's replies";
}

// Each fd is a connection of its own to the client: a request waiting on
// one (here a slow server) holds up no other, whatever their fd numbers
// (these are 1024 apart).
TEST_F(Msg, ASlowRequestHoldsUpNoOtherConnection) {
    ASSERT_GE(fd_, 0);
    // A second server is needed because each one handles its requests on a single thread: while
    // the first sleeps in DEMO_SLOW it can answer nobody. Any delay seen on the second must then
    // come from the client side.
    ThreadServer other("/dev/demo2");
    int fast = open("/dev/demo2", O_RDWR);
    ASSERT_GE(fast, 0);
    int far_fd = fd_ + 1024;
    // Closing fast afterwards does not end the connection, which lives on through far_fd. dup2
    // needs an fd limit above the target number.
    ASSERT_EQ(dup2(fast, far_fd), far_fd) << strerror(errno);
    close(fast);
    std::atomic<int> slow_done{0};
    std::thread slow([&] {
        demo_msg m = make_msg(DEMO_SLOW, 3000);
        MsgSend(fd_, &m, sizeof m, nullptr, 0);
        slow_done = 1;
    });
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(100));  // let the slow one start
    demo_msg m = make_msg(DEMO_STATUS, 9);
    EXPECT_EQ(MsgSend(far_fd, &m, sizeof m, nullptr, 0), 9);
    // The slow request sleeps for 3000 ms and this check comes soon after the 100 ms pause, so it
    // should still be running unless the send above had to wait for it.
    EXPECT_EQ(slow_done.load(), 0) << "the request on fd " << far_fd << " waited for the one on fd " << fd_;
    slow.join();
    close(far_fd);
}

TEST_F(Msg, AThousandConnectionsAtOnce) {
    // Client and server share this process, so 1000 connections take 2000 descriptors; the other
    // 200 are headroom.
    testsupport::FdLimitAtLeast limit(2200);  // both ends of 1000 connections
    if (!limit.ok()) GTEST_SKIP() << "hard fd limit too low";
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
        int fd = open("/dev/demo", O_RDONLY);
        ASSERT_GE(fd, 0) << "open " << i << ": " << strerror(errno);
        fds.push_back(fd);
    }
    int ok = 0;
    // Reads begin only when all the connections are open. Each has its own offset, so each gets 4
    // bytes; with one shared offset the 36-byte text would be used up after 9 reads.
    for (int fd : fds) {
        char buf[4];
        if (read(fd, buf, sizeof buf) == 4) ok++;
    }
    EXPECT_EQ(ok, 1000);
    for (int fd : fds) close(fd);
}

TEST_F(Msg, PastTheFdLimitOpenFailsCleanly) {
    // In a child, so the lowered limit touches nothing else.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child inherits the parent's open descriptors, which count towards the 64, so fewer
        // opens than that succeed. The 200 attempts are more than enough to reach the limit.
        rlimit rl = {64, 64};
        setrlimit(RLIMIT_NOFILE, &rl);
        int last_errno = 0, opened = 0;
        for (int i = 0; i < 200; ++i) {
            int fd = open("/dev/demo", O_RDONLY);
            if (fd < 0) {
                last_errno = errno;
                break;
            }
            opened++;
        }
        // _exit leaves without returning into the test framework. Returning would run the
        // fixture's destructor, which waits for a server thread that does not exist in the child,
        // since fork copies only the calling thread.
        _exit(last_errno == EMFILE && opened > 0 ? 0 : 1);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "open past the limit fails with EMFILE";
    demo_msg m = make_msg(DEMO_STATUS, 9);
    EXPECT_EQ(MsgSend(fd_, &m, sizeof m, nullptr, 0), 9) << "the server still serves";
}

// Adds a channel of the test's own and a connection to it. Events name coid_ as their target, so a
// pulse the server delivers through fd_ arrives on chid_, where the test can wait for it.
class Pulse : public Msg {
protected:
    void SetUp() override {
        ASSERT_GE(fd_, 0);
        chid_ = ChannelCreate(0);
        ASSERT_GE(chid_, 0);
        coid_ = ConnectAttach(ND_LOCAL_NODE, 0, chid_, _NTO_SIDE_CHANNEL, 0);
        ASSERT_GE(coid_, 0);
    }
    void TearDown() override {
        ConnectDetach(coid_);
        ChannelDestroy(chid_);
    }
    // The channel id is polled like a file descriptor. This only looks: the pulse stays queued
    // until MsgReceivePulse takes it, and a timeout or a poll failure both give false.
    bool pulse_waiting(int ms) {
        pollfd p = {chid_, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    int chid_ = -1, coid_ = -1;
};

TEST_F(Pulse, RegisteredEventIsDelivered) {
    struct Case {
        int code;
        unsigned value;
    } cases[] = {{0, 0}, {0, 7}, {5, 0xFFFFFFFFu}, {127, 123456}};
    for (const Case &c : cases) {
        struct nto_sigevent ev;
        memset(&ev, 0, sizeof ev);
        SIGEV_PULSE_INIT(&ev, coid_, SIGEV_PULSE_PRIO_INHERIT, c.code, c.value);
        // Registered before being copied into the message, so the server gets the event as the
        // registration left it.
        ASSERT_EQ(MsgRegisterEvent(&ev, fd_), 0) << strerror(errno);
        demo_msg m = make_msg(DEMO_PULSE);
        memcpy(m.event, &ev, sizeof ev);
        ASSERT_EQ(MsgSend(fd_, &m, sizeof m, nullptr, 0), 0) << strerror(errno);
        ASSERT_TRUE(pulse_waiting(5000));
        struct _pulse p;
        // Filled with ones so that value bytes the receive leaves unwritten are noticed. For
        // 0xFFFFFFFF the upper half of a 64-bit value must be zero; sign extension would set it.
        memset(&p, 0xFF, sizeof p);
        ASSERT_EQ(MsgReceivePulse(chid_, &p, sizeof p, nullptr), 0);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ((uint64_t)(uintptr_t)p.value.sival_ptr, (uint64_t)c.value) << "value zero-extended";
    }
}

// The same request as for a registered event, but without MsgRegisterEvent. The handler returns
// the errno of MsgDeliverEvent, so the refusal reaches the sender, and the short wait confirms
// that no pulse slipped through.
TEST_F(Pulse, UnregisteredEventIsRefused) {
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, coid_, SIGEV_PULSE_PRIO_INHERIT, 1, 99u);
    demo_msg m = make_msg(DEMO_PULSE);
    memcpy(m.event, &ev, sizeof ev);
    errno = 0;
    EXPECT_EQ(MsgSend(fd_, &m, sizeof m, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL) << "a server may deliver only what the client registered";
    EXPECT_FALSE(pulse_waiting(50));
}

TEST_F(Pulse, RegistrationNeedsAChannelConnection) {
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, 12345, SIGEV_PULSE_PRIO_INHERIT, 1, 1u);
    EXPECT_EQ(MsgRegisterEvent(&ev, fd_), -1) << "coid that is no connection";
    // Back to a valid coid, so that the server connection is the only wrong argument in the second
    // call.
    SIGEV_PULSE_INIT(&ev, coid_, SIGEV_PULSE_PRIO_INHERIT, 1, 1u);
    EXPECT_EQ(MsgRegisterEvent(&ev, 12345), -1) << "server connection that is not one";
    EXPECT_EQ(errno, EBADF);
}

// One connection registers an event and has the server remember it; another one asks for its
// delivery. This way the request can still be made after the registering connection has closed.
TEST_F(Pulse, EventsGoAwayWithTheirConnection) {
    int other = open("/dev/demo", O_RDWR);
    ASSERT_GE(other, 0);
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, coid_, SIGEV_PULSE_PRIO_INHERIT, 3, 3u);
    ASSERT_EQ(MsgRegisterEvent(&ev, other), 0);
    demo_msg m = make_msg(DEMO_REMEMBER);
    memcpy(m.event, &ev, sizeof ev);
    ASSERT_EQ(MsgSend(other, &m, sizeof m, nullptr, 0), 0);
    demo_msg deliver = make_msg(DEMO_PULSE_REMEMBERED);
    EXPECT_EQ(MsgSend(fd_, &deliver, sizeof deliver, nullptr, 0), 0) << "deliverable while connected";
    ASSERT_TRUE(pulse_waiting(5000));
    struct _pulse p;
    // Takes the first pulse off the channel, completing the delivery that must work while the
    // connection is open.
    ASSERT_EQ(MsgReceivePulse(chid_, &p, sizeof p, nullptr), 0);
    close(other);
    long r = -1;
    // The server notices the close in its own time, so the request is repeated until the result
    // changes. DEMO_PULSE_REMEMBERED returns the errno as its status, hence the comparison of r
    // itself with ESRCH.
    testsupport::wait_until([&] {
        r = MsgSend(fd_, &deliver, sizeof deliver, nullptr, 0);
        return r == ESRCH;
    }, std::chrono::seconds(5));
    EXPECT_EQ(r, ESRCH) << "after the client closed, its rcvid is gone";
}

}  // namespace
