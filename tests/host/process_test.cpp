// The demo resource manager as a separate process: signals, death, path reuse,
// access rights, and clients that break the protocol.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nto/registered.h>

#include "host_fixture.h"
#include "raw_client.h"

using namespace hosttest;
using testsupport::Child;

namespace {

class Proc : public ::testing::Test {
protected:
    Proc() : ns_(testsupport::unique_namespace("proc")) {}
    bool start(Child &c, const std::string &path = "/dev/demo", const std::string &mode = "666",
               const std::string &how = "signal") {
        if (!c.start({DEMO_RM_BIN, path, mode, how}, ns_.name())) return false;
        return testsupport::wait_until([&] {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd >= 0) close(fd);
            return fd >= 0 || !c.running();
        }, std::chrono::seconds(5)) && c.running();
    }
    testsupport::ScopedNamespace ns_;
};

TEST_F(Proc, WaitIsInterruptedBySignalsHoweverInstalled) {
    for (const char *how : {"signal", "sigaction"}) {
        Child c;
        ASSERT_TRUE(start(c, "/dev/demo", "666", how)) << how;
        // A signal that lands while the server is busy (not waiting) cannot
        // interrupt a wait; keep signalling until one does.
        for (int i = 1; i <= 3; ++i) {
            size_t before = c.out_lines().size();
            bool interrupted = false;
            for (int tries = 0; tries < 25 && !interrupted; ++tries) {
                c.signal(SIGUSR1);
                interrupted = testsupport::wait_until([&] { return c.out_lines().size() > before; },
                                                      std::chrono::milliseconds(200));
            }
            EXPECT_TRUE(interrupted) << how << ": dispatch_block returned EINTR, round " << i << "; out: " << c.out();
        }
        c.signal(SIGTERM);
        int st = 0;
        ASSERT_TRUE(c.wait_exit(std::chrono::seconds(5), &st)) << how << ": a stop signal ends the wait";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << how;
    }
}

// A client that sends request after request and never reads a reply (a
// child process, on the 0666 demo device) is dropped before its
// replies can fill its socket: the server's one serving thread never waits
// for it, another client is answered at once, and SIGTERM ends the server as
// it always does. The bound is well below the server's 5 s wait for a
// client, which is what holding it up would cost.
TEST_F(Proc, AClientThatDoesNotReadItsRepliesHoldsUpNoOne) {
    Child c;
    ASSERT_TRUE(start(c, "/dev/demo", "666", "sigaction"));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    testsupport::ForkedBody attacker(testsupport::ChildAs::kSelf, [&] {
        close(ready[0]);
        int fd = rawframe::connect_path("/dev/demo");
        std::vector<unsigned char> open_msg = rawframe::open_message("/dev/demo", O_RDWR);
        if (fd < 0 || !rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size())) ||
            rawframe::settle(fd, 5000) != 1)
            return 10;
        demo_msg m = make_msg(DEMO_STATUS, 1);
        std::vector<unsigned char> req = rawframe::send_bytes_of(&m, sizeof m);
        // Requests until the server takes no more of them (for 200 ms) or
        // ends the connection.
        for (int sent = 0; sent < 100000;) {
            if (send(fd, req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)req.size()) {
                ++sent;
                continue;
            }
            pollfd room = {fd, POLLOUT, 0};
            if (errno != EAGAIN || poll(&room, 1, 200) != 1 || (room.revents & (POLLHUP | POLLERR))) break;
        }
        if (write(ready[1], "x", 1) != 1) return 11;
        // Still reading nothing: the end shows as a hang-up.
        pollfd end = {fd, POLLRDHUP, 0};
        return poll(&end, 1, 20000) == 1 && (end.revents & (POLLHUP | POLLRDHUP)) ? 0 : 12;
    });
    pollfd pf = {ready[0], POLLIN, 0};
    char x;
    if (poll(&pf, 1, 20000) != 1 || read(ready[0], &x, 1) != 1) {
        close(ready[0]);
        close(ready[1]);
        FAIL() << "the flood did not start: " << attacker.result();
    }
    auto t0 = std::chrono::steady_clock::now();
    int fd = open("/dev/demo", O_RDWR);
    demo_msg m = make_msg(DEMO_STATUS, 7);
    long st = fd >= 0 ? MsgSend(fd, &m, sizeof m, nullptr, 0) : -1;
    auto ms_since = [](std::chrono::steady_clock::time_point t) {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    };
    long answered = ms_since(t0);
    if (fd >= 0) close(fd);
    c.signal(SIGTERM);
    t0 = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = c.wait_exit(std::chrono::seconds(20), &status);
    long stopped = ms_since(t0);
    int flood = attacker.result();
    close(ready[0]);
    close(ready[1]);
    if (flood == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
    EXPECT_EQ(flood, 0) << "10: could not open; 11: pipe; 12: the flooding connection was not ended";
    EXPECT_EQ(st, 7) << "another client is served";
    EXPECT_LT(answered, 2500) << "ms another client waited for the one that does not read";
    ASSERT_TRUE(ended) << "SIGTERM did not end the server";
    EXPECT_LT(stopped, 2500) << "ms SIGTERM took to end the server";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What <nto/registered.h> tells follows the server: its paths are listed
// and alive while it runs, with its pid, a new server's registration is told
// from the old one, and nothing is left once it has gone, where its
// connections are no longer alive either.
TEST_F(Proc, RegisteredPathsAndLivenessFollowTheServer) {
    auto listed = [](const char *path, unsigned long *id) {
        nto_registered_path list[32];
        int n = nto_registered_list(list, 32);
        EXPECT_GE(n, 0) << strerror(errno);
        for (int i = 0; i < n && i < 32; ++i) {
            if (strcmp(list[i].path, path) != 0) continue;
            if (id) *id = list[i].id;
            return true;
        }
        return false;
    };
    EXPECT_FALSE(listed("/dev/demo/reg", nullptr)) << "before any server";
    EXPECT_EQ(nto_registered_alive("/dev/demo/reg"), 0);
    unsigned long first_id = 0, second_id = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first server" : "second server on the same path");
        Child c;
        ASSERT_TRUE(start(c, "/dev/demo/reg"));
        EXPECT_TRUE(listed("/dev/demo/reg", round == 0 ? &first_id : &second_id));
        EXPECT_EQ(nto_registered_alive("/dev/demo/reg"), 1);
        EXPECT_EQ(nto_registered_server("/dev/demo/reg"), c.pid());
        {
            // The same through nto-run, for scripts: one line per named path registered.
            Child q;
            ASSERT_TRUE(q.start({NTO_RUN_BIN, "--registered", "/dev/demo/reg", "/dev/demo/none"}, ns_.name()));
            int st = 0;
            ASSERT_TRUE(q.wait_exit(std::chrono::seconds(10), &st));
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << q.err();
            EXPECT_EQ(q.out().rfind("/dev/demo/reg " + std::to_string(c.pid()) + " ", 0), 0u) << q.out();
            EXPECT_EQ(q.out_lines().size(), 1u) << q.out();
        }
        int fd = nto_open_registered("/dev/demo/reg", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(nto_connection_alive(fd), 1) << "while the server runs";
        c.kill_now();
        EXPECT_TRUE(testsupport::wait_until([&] { return nto_connection_alive(fd) == 0; },
                                            std::chrono::seconds(5)))
            << "once the server has gone";
        close(fd);
        EXPECT_FALSE(listed("/dev/demo/reg", nullptr)) << "after the server has gone";
        EXPECT_EQ(nto_registered_alive("/dev/demo/reg"), 0);
        EXPECT_EQ(nto_registered_server("/dev/demo/reg"), -1);
        Child q;
        ASSERT_TRUE(q.start({NTO_RUN_BIN, "--registered", "/dev/demo/reg"}, ns_.name()));
        int st = 0;
        ASSERT_TRUE(q.wait_exit(std::chrono::seconds(10), &st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "nothing registered: " << q.out() << q.err();
    }
    EXPECT_NE(first_id, second_id) << "a new registration is told from the last";
}

TEST_F(Proc, DeadServerFailsTheNextCallWithoutSigpipe) {
    struct Case {
        int sig;
        const char *what;
    } cases[] = {{SIGKILL, "killed"}, {SIGTERM, "stopped"}};
    for (const Case &k : cases) {
        Child c;
        ASSERT_TRUE(start(c)) << k.what;
        int fd = open("/dev/demo", O_RDWR);
        ASSERT_GE(fd, 0);
        c.signal(k.sig);
        if (k.sig == SIGTERM) c.signal(SIGUSR1);
        int st;
        ASSERT_TRUE(c.wait_exit(std::chrono::seconds(5), &st));
        struct Op {
            const char *name;
            long (*call)(int);
        } ops[] = {
            {"read", [](int f) -> long { char b[4]; return read(f, b, 4); }},
            {"write", [](int f) -> long { return write(f, "x", 1); }},
            {"MsgSend", [](int f) -> long { demo_msg m = make_msg(DEMO_STATUS); return MsgSend(f, &m, sizeof m, nullptr, 0); }},
        };
        for (const Op &op : ops) {
            errno = 0;
            EXPECT_EQ(op.call(fd), -1) << op.name << " after the server was " << k.what;
            EXPECT_TRUE(errno == EBADF || errno == ESRCH) << op.name << ": errno " << errno;
        }
        close(fd);
    }
}

TEST_F(Proc, ServerDyingMidRequestFailsThatRequest) {
    Child c;
    ASSERT_TRUE(start(c));
    int fd = open("/dev/demo", O_RDWR);
    ASSERT_GE(fd, 0);
    pid_t killer = fork();
    if (killer == 0) {
        // Once the server has the request in hand.
        c.wait_out("slow request: ", std::chrono::seconds(10));
        kill(c.pid(), SIGKILL);
        _exit(0);
    }
    demo_msg m = make_msg(DEMO_SLOW, 5000);
    errno = 0;
    EXPECT_EQ(MsgSend(fd, &m, sizeof m, nullptr, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the server died while the request was in progress";
    waitpid(killer, nullptr, 0);
    close(fd);
}

TEST_F(Proc, OneLiveServerPerPathAndThePathFreesOnDeath) {
    Child first;
    ASSERT_TRUE(start(first));
    Child second;
    ASSERT_TRUE(second.start({DEMO_RM_BIN, "/dev/demo"}, ns_.name()));
    int st;
    ASSERT_TRUE(second.wait_exit(std::chrono::seconds(5), &st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(second.err().find("resmgr_attach: Address already in use"), std::string::npos) << second.err();
    EXPECT_TRUE(first.running()) << "the first server is untouched";

    first.kill_now();
    Child third;
    EXPECT_TRUE(start(third)) << "the path is free again after SIGKILL of its server";
}

TEST_F(Proc, ServerOutOfDescriptorsRefusesOnlyNewOpens) {
    Child c;
    // (The server keeps about a dozen descriptors of its own: its epoll sets
    // and wake-ups, the listening socket and its record, the spare; under the
    // emulator, the emulator's own count against the same limit, and a
    // sanitizer's runtime may hold a few. The limit leaves room for them all
    // and still ends well before the client's.)
    ASSERT_TRUE(c.start({"/usr/bin/prlimit", "--nofile=64:64", DEMO_RM_BIN, "/dev/demo"}, ns_.name()));
    ASSERT_TRUE(testsupport::wait_until([] {
        int fd = open("/dev/demo", O_RDONLY);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }, std::chrono::seconds(5)));
    std::vector<int> fds;
    int refused_errno = 0;
    for (int i = 0; i < 200; ++i) {
        int fd = open("/dev/demo", O_RDONLY);
        if (fd < 0) {
            refused_errno = errno;
            break;
        }
        fds.push_back(fd);
    }
    ASSERT_FALSE(fds.empty()) << "the first open failed: " << strerror(refused_errno);
    EXPECT_EQ(refused_errno, EMFILE) << "an open past the server's limit fails cleanly";
    char buf[4];
    EXPECT_EQ(read(fds.front(), buf, sizeof buf), 4) << "clients it has are still served";
    for (int fd : fds) close(fd);
    EXPECT_TRUE(testsupport::wait_until([] {
        int fd = open("/dev/demo", O_RDONLY);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }, std::chrono::seconds(5))) << "opens work again once descriptors are free";
    EXPECT_TRUE(c.running());
}

TEST_F(Proc, OpenChecksTheClientsCredentials) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
    // A server and its client of one user other than root (nobody), the
    // device root's (no owner given): the others' bits decide. Root passes
    // whatever they say.
    struct Case {
        unsigned mode;
        int flags;
        int expect;  // 0 or the errno
        const char *what;
    } cases[] = {
        {0600, O_RDONLY, EACCES, "owner-only, other user reads"},
        {0600, O_WRONLY, EACCES, "owner-only, other user writes"},
        {0644, O_RDONLY, 0, "others may read"},
        {0644, O_WRONLY, EACCES, "others may not write"},
        {0666, O_RDWR, 0, "everyone reads and writes"},
        {0622, O_RDWR, EACCES, "read and write needs both bits"},
    };
    for (const Case &k : cases) {
        unsigned mode = k.mode;
        int flags = k.flags;
        int r = testsupport::run_as_nobody([mode, flags] {
            hosttest::ThreadServer server("/dev/demo", mode);
            if (!server.running()) return 100;
            int fd = open("/dev/demo", flags);
            if (fd >= 0) close(fd);
            return fd >= 0 ? 0 : errno;
        });
        if (r == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
        EXPECT_EQ(r, k.expect) << k.what << " (100: the server did not start)";
        char m[8];
        snprintf(m, sizeof m, "%o", k.mode);
        Child c;
        ASSERT_TRUE(start(c, "/dev/demo", m)) << k.what;
        int fd = open("/dev/demo", k.flags);
        EXPECT_GE(fd, 0) << k.what << ": root always passes";
        if (fd >= 0) close(fd);
    }
}

// Raw connections that do not speak the protocol.
class Malformed : public ::testing::Test {
protected:
    Malformed() : ns_(testsupport::unique_namespace("bad")), server_("/dev/demo") {}
    int raw_connect() { return rawframe::connect_path("/dev/demo"); }
    // true when the server closed the connection (recv sees the end).
    static bool dropped(int fd) { return rawframe::dropped(fd, 5000); }
    // The test just sent on fd what the server must not take: it ends that
    // connection (fd is closed here) and goes on serving good.
    static void expect_dropped_alone(int fd, int good, const char *what) {
        EXPECT_TRUE(dropped(fd)) << what << ": the server ends that connection";
        ::close(fd);
        char buf[4];
        EXPECT_EQ(read(good, buf, sizeof buf), 4) << what << ": other connections carry on";
        lseek(good, 0, SEEK_SET);
    }
    testsupport::ScopedNamespace ns_;
    ThreadServer server_;
};

TEST_F(Malformed, BadFramesDropOnlyThatConnection) {
    int good = open("/dev/demo", O_RDWR);
    ASSERT_GE(good, 0);
    std::vector<unsigned char> oversized(nto::kFrameMax + 100, 0);
    nto::FrameHdr unknown = nto::make_send(0, 0, 0);
    unknown.kind = 77;
    unsigned char eight[8] = {};
    struct _io_read rd = {_IO_READ, 0, 64, 0, 0};
    std::vector<unsigned char> frames[] = {
        rawframe::frame_bytes(nto::make_send(0, 100, 0)),
        rawframe::frame_bytes(unknown),
        rawframe::frame_bytes(nto::make_read_data(0)),
        rawframe::frame_bytes(nto::make_send(0, 4, 0), eight, sizeof eight),  // says 4 bytes, sends 8
        rawframe::send_bytes_of(&rd, sizeof rd, 64),
    };
    struct Case {
        const void *data;
        size_t len;
        const char *what;
    } cases[] = {
        {"abc", 3, "shorter than a frame header"},
        {oversized.data(), oversized.size(), "larger than any frame"},
        {frames[1].data(), frames[1].size(), "unknown frame kind"},
        {frames[2].data(), frames[2].size(), "data nobody asked for"},
        {frames[0].data(), frames[0].size(), "a message that never comes"},
        {frames[3].data(), frames[3].size(), "more bytes than it claims"},
        {frames[4].data(), frames[4].size(), "a read before any open"},
    };
    for (const Case &c : cases) {
        int fd = raw_connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.data, c.len, MSG_NOSIGNAL), (ssize_t)c.len) << c.what;
        expect_dropped_alone(fd, good, c.what);
    }
    close(good);
}

// Frames that are well formed but not allowed in the connection's state
// end that connection too.
TEST_F(Malformed, FramesOutOfTurnDropOnlyThatConnection) {
    int good = open("/dev/demo", O_RDWR);
    ASSERT_GE(good, 0);
    std::vector<unsigned char> open_msg = rawframe::open_message("/dev/demo", O_RDWR);
    demo_msg later = make_msg(DEMO_LATER), status = make_msg(DEMO_STATUS, 1);
    unsigned char event[sizeof(struct nto_sigevent)] = {};
    struct Case {
        const char *what;
        bool open_first;
        std::vector<std::vector<unsigned char>> frames;  // sent one after the other, no answer awaited
    } cases[] = {
        {"a second request while the first waits for its reply", true,
         {rawframe::send_bytes_of(&later, sizeof later), rawframe::send_bytes_of(&status, sizeof status)}},
        {"an event registration before any open", false,
         {rawframe::frame_bytes(nto::make_event_reg(0), event, sizeof event)}},
    };
    for (const Case &c : cases) {
        int fd = raw_connect();
        ASSERT_GE(fd, 0);
        if (c.open_first) {
            ASSERT_TRUE(rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size())));
            long st = -2;
            ASSERT_EQ(rawframe::settle(fd, 5000, &st), 1) << c.what;
            ASSERT_EQ(st, 0) << c.what;
        }
        for (const std::vector<unsigned char> &f : c.frames) ASSERT_TRUE(rawframe::send_bytes(fd, f)) << c.what;
        expect_dropped_alone(fd, good, c.what);
    }
    close(good);
}

TEST_F(Malformed, ClientDyingMidWriteLeavesTheServerServing) {
    int good = open("/dev/demo", O_RDWR);
    ASSERT_GE(good, 0);
    // A child sends a write that claims 1 MiB, then dies while the server
    // asks it for the rest.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open("/dev/demo", O_WRONLY);
        if (fd < 0) _exit(1);
        struct _io_write w = {_IO_WRITE, 0, 1u << 20, 0, 0};
        rawframe::send_bytes(fd, rawframe::frame_bytes(nto::make_send(0, sizeof w + (1u << 20), 0), &w, sizeof w));
        char buf[64];
        recv(fd, buf, sizeof buf, 0);  // the server's request for data
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    char buf[4];
    EXPECT_EQ(read(good, buf, sizeof buf), 4) << "the server is still serving";
    close(good);
}

}  // namespace
