// Priority inheritance through message passing: the demo resource manager's
// handlers record their own thread's scheduling (as the kernel reports it),
// and requests from client threads at chosen schedulings must be handled at
// those; a pulse is received at its event's priority; without the privilege
// the server says so once and serves at its own priority.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "host_fixture.h"
#include "emulator.h"
#include "raw_client.h"

using namespace hosttest;
using testsupport::Child;

namespace {

struct Sched {
    int policy;
    int prio;
};

const Sched kOther = {SCHED_OTHER, 0};

bool operator==(const Sched &a, const Sched &b) { return a.policy == b.policy && a.prio == b.prio; }

std::string name(const Sched &s) {
    if (s.policy == SCHED_RR) return "SCHED_RR " + std::to_string(s.prio);
    if (s.policy == SCHED_FIFO) return "SCHED_FIFO " + std::to_string(s.prio);
    if (s.policy == SCHED_OTHER) return "SCHED_OTHER";
    return "policy " + std::to_string(s.policy) + " prio " + std::to_string(s.prio);
}

// A thread's scheduling as the kernel has it (tid 0: the calling thread).
Sched sched_of(pid_t tid) {
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    int policy = sched_getscheduler(tid);
    if (policy < 0 || sched_getparam(tid, &sp) != 0) return {-1, -1};
    return {policy & ~SCHED_RESET_ON_FORK, sp.sched_priority};
}

bool set_mine(const Sched &s) {
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = s.prio;
    return pthread_setschedparam(pthread_self(), s.policy, &sp) == 0;
}

// Real-time scheduling up to priority 60 is allowed to this process.
bool rt_allowed() {
    bool ok = false;
    std::thread([&] { ok = set_mine({SCHED_RR, 60}); }).join();
    return ok;
}

#define SKIP_WITHOUT_RT()                                                                              \
    if (!rt_allowed())                                                                                 \
    GTEST_SKIP() << "real-time scheduling is not permitted here (needs root, CAP_SYS_NICE or "      \
                    "RLIMIT_RTPRIO >= 60); CI runs these as root"

struct Log {
    long tid = -1;
    std::vector<demo_sched_rec> recs;
};

// The handlers' records since the last query; false when the query failed.
bool query_log(int fd, Log *log) {
    demo_msg m = make_msg(DEMO_SCHED_LOG);
    demo_sched_rec buf[DEMO_SCHED_LOG_MAX];
    memset(buf, 0, sizeof buf);
    long st = MsgSend(fd, &m, sizeof m, buf, sizeof buf);
    if (st <= 0) return false;
    log->tid = st;
    for (const demo_sched_rec &r : buf)
        if (r.op[0]) log->recs.push_back(r);
    return true;
}

bool has_op(const Log &log, const char *op) {
    for (const demo_sched_rec &r : log.recs)
        if (strcmp(r.op, op) == 0) return true;
    return false;
}

// The demo server as a process, and a connection of this test for queries
// (opened once, so no other open or close shows in the records).
struct DemoServer {
    Child proc;
    int query_fd = -1;
    pid_t tid = -1;  // its serving thread

    ::testing::AssertionResult start(const std::string &ns, const std::vector<std::string> &env,
                                     const char *mode = "666") {
        if (!proc.start({DEMO_RM_BIN, "/dev/demo", mode, "sigaction"}, ns, env))
            return ::testing::AssertionFailure() << "cannot start the demo server";
        bool up = testsupport::wait_until(
            [&] { return (query_fd = open("/dev/demo", O_RDWR)) >= 0 || !proc.running(); },
            std::chrono::seconds(5));
        if (!up || query_fd < 0)
            return ::testing::AssertionFailure() << "the demo server does not serve: " << proc.err();
        Log first;
        if (!query_log(query_fd, &first)) return ::testing::AssertionFailure() << "no log: " << strerror(errno);
        tid = (pid_t)first.tid;
        return ::testing::AssertionSuccess();
    }
    ~DemoServer() {
        if (query_fd >= 0) close(query_fd);
    }
};

class Inheritance : public ::testing::Test {
protected:
    Inheritance() : ns_(testsupport::unique_namespace("prio")) {}
    testsupport::ScopedNamespace ns_;
};

// Every kind of request from one client thread at the given scheduling; the
// last message is followed by a look at the server thread, which keeps the
// priority it served at while it waits.
struct ClientRun {
    bool ok = false;
    std::string failed;
    Sched server_after_reply = {-1, -1};
};

ClientRun run_client(const Sched &at, pid_t server_tid, const Sched &server_after) {
    ClientRun run;
    std::thread([&] {
        if (!set_mine(at)) {
            run.failed = "cannot run the client at " + name(at);
            return;
        }
        int fd = open("/dev/demo", O_RDWR);
        if (fd < 0) {
            run.failed = std::string("open: ") + strerror(errno);
            return;
        }
        char text[64];
        std::vector<unsigned char> big(40000, 0x5A);  // more than one frame: the handler asks for the rest
        struct stat st;
        std::vector<unsigned char> echo(3000, 0x11), back(3000, 0);
        demo_msg hdr = make_msg(DEMO_ECHO);
        memcpy(echo.data(), &hdr, sizeof hdr);
        if (read(fd, text, sizeof text) != 36) run.failed = "read";
        else if (write(fd, big.data(), big.size()) != (ssize_t)big.size()) run.failed = "write";
        else if (lseek(fd, 0, SEEK_SET) != 0) run.failed = "lseek";
        else if (fstat(fd, &st) != 0) run.failed = "fstat";
        else if (MsgSend(fd, echo.data(), echo.size(), back.data(), back.size()) != 3000 || back != echo)
            run.failed = "MsgSend echo";
        if (run.failed.empty()) {
            testsupport::wait_until([&] { return sched_of(server_tid) == server_after; }, std::chrono::seconds(5));
            run.server_after_reply = sched_of(server_tid);
        }
        if (close(fd) != 0 && run.failed.empty()) run.failed = "close";
        run.ok = run.failed.empty();
    }).join();
    return run;
}

TEST_F(Inheritance, RequestsAreHandledAtTheSendersScheduling) {
    SKIP_WITHOUT_RT();
    struct Case {
        const char *what;
        std::vector<std::string> env;
        Sched client, served, server_own;
    } cases[] = {
        {"RR 30 client", {}, {SCHED_RR, 30}, {SCHED_RR, 30}, kOther},
        {"RR 60 client", {}, {SCHED_RR, 60}, {SCHED_RR, 60}, kOther},
        {"FIFO 45 client", {}, {SCHED_FIFO, 45}, {SCHED_FIFO, 45}, kOther},
        {"SCHED_OTHER client", {}, kOther, kOther, kOther},
        {"RR 60 client, inheritance off", {"NTO_PRIORITY_INHERIT=0"}, {SCHED_RR, 60}, kOther, kOther},
        {"SCHED_OTHER client, RR 20 server", {"DEMO_RM_OWN_RR=20"}, kOther, {SCHED_RR, 20}, {SCHED_RR, 20}},
        {"RR 60 client, RR 20 server", {"DEMO_RM_OWN_RR=20"}, {SCHED_RR, 60}, {SCHED_RR, 60}, {SCHED_RR, 20}},
        {"RR 10 client, RR 20 server", {"DEMO_RM_OWN_RR=20"}, {SCHED_RR, 10}, {SCHED_RR, 10}, {SCHED_RR, 20}},
        // The sender's priority but not its policy.
        {"FIFO 45 client, RR 20 server", {"DEMO_RM_OWN_RR=20"}, {SCHED_FIFO, 45}, {SCHED_RR, 45}, {SCHED_RR, 20}},
        {"FIFO 10 client, RR 20 server", {"DEMO_RM_OWN_RR=20"}, {SCHED_FIFO, 10}, {SCHED_RR, 10}, {SCHED_RR, 20}},
        {"RR 80 client, privileged server", {}, {SCHED_RR, 80}, {SCHED_RR, 80}, kOther},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DemoServer server;
        ASSERT_TRUE(server.start(ns_.name(), c.env));
        EXPECT_EQ(name(sched_of(server.tid)), name(c.server_own)) << "the server thread's own scheduling";

        ClientRun run = run_client(c.client, server.tid, c.served);
        ASSERT_TRUE(run.ok) << run.failed;
        EXPECT_EQ(name(run.server_after_reply), name(c.served))
            << "the server thread keeps the priority it served at once it waits again";

        // The close is handled when the server sees the connection end.
        Log log;
        testsupport::wait_until([&] { return query_log(server.query_fd, &log) && has_op(log, "close"); },
                                std::chrono::seconds(5));
        std::string ops;
        for (const demo_sched_rec &r : log.recs) {
            ops += std::string(r.op) + " ";
            EXPECT_EQ(name({r.policy_in, r.prio_in}), name(c.served)) << r.op << " handler, as it began";
            EXPECT_EQ(name({r.policy_out, r.prio_out}), name(c.served))
                << r.op << " handler, after its resmgr_msgread/resmgr_msgwrite";
        }
        EXPECT_EQ(ops, "open read write lseek stat msg close ") << "one record per request";
    }
}

// The server thread's own scheduling is the kernel's: a change the program
// made with the system call itself (which glibc's copy does not see) is what
// a normal sender is served at after a real-time one.
TEST_F(Inheritance, OwnSchedulingIsTheKernels) {
    SKIP_WITHOUT_RT();
    DemoServer server;
    ASSERT_TRUE(server.start(ns_.name(), {"DEMO_RM_OWN_RR=20"}));
    ASSERT_EQ(name(sched_of(server.tid)), name({SCHED_RR, 20}));
    demo_msg m = make_msg(DEMO_SELF_OTHER);
    ASSERT_EQ(MsgSend(server.query_fd, &m, sizeof m, nullptr, 0), 0) << strerror(errno);
    ASSERT_EQ(name(sched_of(server.tid)), name(kOther));
    std::string failed;
    std::thread([&] {
        if (!set_mine({SCHED_RR, 30})) {
            failed = "cannot run the client at RR 30";
            return;
        }
        int fd = open("/dev/demo", O_RDWR);  // a new connection: served at RR 30, no lend before it
        char text[64];
        if (fd < 0 || read(fd, text, sizeof text) != 36) failed = "open and read";
        if (fd >= 0) close(fd);
    }).join();
    ASSERT_EQ(failed, "");
    // The log's query comes from this SCHED_OTHER thread.
    Log log;
    ASSERT_TRUE(testsupport::wait_until([&] { return query_log(server.query_fd, &log) && has_op(log, "close"); },
                                        std::chrono::seconds(5)));
    EXPECT_EQ(name(sched_of(server.tid)), name(kOther))
        << "a normal request is served at the thread's own SCHED_OTHER, not at its first RR 20";
}

// Replacing a connection's fd with dup2 closes it, as close() does: its
// close is handled at the replacing thread's scheduling.
TEST_F(Inheritance, ReplacingAnFdIsAClose) {
    SKIP_WITHOUT_RT();
    DemoServer server;
    ASSERT_TRUE(server.start(ns_.name(), {}));
    std::string failed;
    std::thread([&] {
        if (!set_mine({SCHED_RR, 30})) {
            failed = "cannot run the client at RR 30";
            return;
        }
        int fd = open("/dev/demo", O_RDWR);
        int null_fd = open("/dev/null", O_RDONLY);
        if (fd < 0 || null_fd < 0) {
            failed = "open";
            return;
        }
        if (dup2(null_fd, fd) != fd) failed = "dup2";
        close(null_fd);
        close(fd);
    }).join();
    ASSERT_EQ(failed, "");
    Log log;
    ASSERT_TRUE(testsupport::wait_until([&] { return query_log(server.query_fd, &log) && has_op(log, "close"); },
                                        std::chrono::seconds(5)));
    for (const demo_sched_rec &r : log.recs) {
        if (strcmp(r.op, "close") != 0) continue;
        EXPECT_EQ(name({r.policy_in, r.prio_in}), name({SCHED_RR, 30})) << "the close of the replaced fd";
    }
}

// A real-time request waiting behind a busy server thread raises that thread
// at once (the client lends it its scheduling before it sends, so that the
// thread also wakes at it): a slow request from a SCHED_OTHER client finishes
// at RR 60, as a Neutrino server thread runs at the priority of the highest
// client blocked on it.
TEST_F(Inheritance, WaitingRequestRaisesTheBusyServerThread) {
    SKIP_WITHOUT_RT();
    DemoServer server;
    ASSERT_TRUE(server.start(ns_.name(), {}));
    std::string wchan = "/proc/" + std::to_string(server.proc.pid()) + "/task/" + std::to_string(server.tid) + "/wchan";
    if (!testsupport::wait_until([&] { return testsupport::read_file(wchan).find("epoll") != std::string::npos; },
                                 std::chrono::seconds(2)))
        GTEST_SKIP() << "cannot tell where the server thread waits (" << wchan << ")";

    int slow_fd = open("/dev/demo", O_RDWR);
    ASSERT_GE(slow_fd, 0);
    std::atomic<int> go{0};
    long rt_status = -1;
    std::thread rt([&] {
        if (!set_mine({SCHED_RR, 60})) return;
        int fd = open("/dev/demo", O_RDWR);  // its reply names the server's receiving thread
        while (!go) usleep(1000);
        demo_msg m = make_msg(DEMO_STATUS, 6);
        rt_status = MsgSend(fd, &m, sizeof m, nullptr, 0);
        close(fd);
    });
    Log primed;
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return query_log(server.query_fd, &primed) && primed.recs.size() == 2; }, std::chrono::seconds(5)))
        << "both clients' opens";
    std::thread slow([&] {
        demo_msg m = make_msg(DEMO_SLOW, 1500);
        EXPECT_EQ(MsgSend(slow_fd, &m, sizeof m, nullptr, 0), 0);
    });
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return testsupport::read_file(wchan).find("nanosleep") != std::string::npos; }, std::chrono::seconds(5)))
        << "the server thread never began the slow request";
    go = 1;
    slow.join();
    rt.join();
    EXPECT_EQ(rt_status, 6);
    EXPECT_EQ(name(sched_of(server.tid)), "SCHED_RR 60") << "the server thread keeps its last sender's priority";
    Log log;
    ASSERT_TRUE(query_log(server.query_fd, &log));
    ASSERT_GE(log.recs.size(), 2u);
    EXPECT_EQ(name({log.recs[0].policy_in, log.recs[0].prio_in}), "SCHED_OTHER") << "the slow request began";
    EXPECT_EQ(name({log.recs[0].policy_out, log.recs[0].prio_out}), "SCHED_RR 60")
        << "the slow request ended while an RR 60 request waited";
    EXPECT_EQ(name({log.recs[1].policy_in, log.recs[1].prio_in}), "SCHED_RR 60") << "the waiting request";
    close(slow_fd);
}

// A client thread that receives pulses on a channel of its own.
TEST_F(Inheritance, PulseIsReceivedAtItsEventsPriority) {
    SKIP_WITHOUT_RT();
    DemoServer server;
    ASSERT_TRUE(server.start(ns_.name(), {}));
    struct Case {
        int priority;
        Sched received;
    } cases[] = {
        {40, {SCHED_RR, 40}},
        {SIGEV_PULSE_PRIO_INHERIT, kOther},  // at the receiver's own priority
        {25, {SCHED_RR, 25}},
        {SIGEV_PULSE_PRIO_INHERIT, kOther},
    };
    std::thread([&] {
        int chid = ChannelCreate(0);
        int coid = ConnectAttach(ND_LOCAL_NODE, 0, chid, _NTO_SIDE_CHANNEL, 0);
        int fd = open("/dev/demo", O_RDWR);
        ASSERT_GE(chid, 0);
        ASSERT_GE(coid, 0);
        ASSERT_GE(fd, 0);
        for (const Case &c : cases) {
            SCOPED_TRACE("pulse priority " + std::to_string(c.priority));
            struct nto_sigevent ev;
            memset(&ev, 0, sizeof ev);
            SIGEV_PULSE_INIT(&ev, coid, c.priority, 3, 77u);
            ASSERT_EQ(MsgRegisterEvent(&ev, fd), 0) << strerror(errno);
            demo_msg m = make_msg(DEMO_PULSE);
            memcpy(m.event, &ev, sizeof ev);
            ASSERT_EQ(MsgSend(fd, &m, sizeof m, nullptr, 0), 0) << strerror(errno);
            struct _pulse p;
            ASSERT_EQ(MsgReceivePulse(chid, &p, sizeof p, nullptr), 0) << strerror(errno);
            EXPECT_EQ(p.code, 3);
            EXPECT_EQ(name(sched_of(0)), name(c.received)) << "the receiving thread while it handles the pulse";
        }
        close(fd);
        ConnectDetach(coid);
        ChannelDestroy(chid);
    }).join();
}

// A demo server at path (0666) run by a child of this test that has given up
// CAP_SYS_NICE (the priority ability), until stop() ends it with SIGTERM;
// with no_rtprio its RLIMIT_RTPRIO is 0. The child executes the demo server
// program (a server starts threads, which a forked child of this
// multi-threaded test should not). up tells whether it came up, fd is then a
// connection to it; result is its exit status (10: set-up failed, 1:
// registration failed, 12: could not execute it, 99: could not give up the
// ability).
struct UnprivilegedServer {
    int fd = -1;
    int result = -1;
    bool up = false;
    std::vector<std::string> words;
    std::vector<char *> argv;
    testsupport::ForkedBody child;

    UnprivilegedServer(const std::string &path, const std::string &err_file, bool no_rtprio)
        : words(testsupport::with_emulator({DEMO_RM_BIN, path, "0666", "sigaction"})),
          argv(argv_of(words)),
          child(testsupport::ChildAs::kWithoutSysNice,
                [this, no_rtprio] {
                    if (no_rtprio) {
                        rlimit none = {0, 0};
                        if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return 10;
                    }
                    execvp(argv[0], argv.data());
                    return 12;
                },
                err_file) {
        up = child.pid() > 0 && testsupport::wait_until([&] { return (fd = open(path.c_str(), O_RDWR)) >= 0; },
                                                         std::chrono::seconds(5));
    }
    static std::vector<char *> argv_of(std::vector<std::string> &words) {
        std::vector<char *> v;
        for (std::string &w : words) v.push_back(&w[0]);
        v.push_back(nullptr);
        return v;
    }
    void stop() {
        if (child.pid() > 0) kill(child.pid(), SIGTERM);
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
        result = child.result();
    }
    ~UnprivilegedServer() { stop(); }
};

// A server without CAP_SYS_NICE and with RLIMIT_RTPRIO 0 (a child of this
// test) serves an RR 60 client at its own SCHED_OTHER, and says so once.
TEST(InheritanceUnprivileged, ServesAtItsOwnPriorityAndSaysSoOnce) {
    SKIP_WITHOUT_RT();
    testsupport::ScopedNamespace ns(testsupport::unique_namespace("prio-unpriv"));
    const std::string path = "/dev/demo";
    testsupport::TempDir dir;
    std::string err_file = dir.file("stderr");
    UnprivilegedServer srv(path, err_file, true);
    Log log;
    bool served = true;
    if (srv.up) {
        std::thread([&] {
            if (!set_mine({SCHED_RR, 60})) return;
            for (int i = 0; i < 3; ++i) {
                demo_msg m = make_msg(DEMO_STATUS, 5);
                served = served && MsgSend(srv.fd, &m, sizeof m, nullptr, 0) == 5;
            }
            query_log(srv.fd, &log);
        }).join();
    }
    srv.stop();
    if (srv.result == 99) GTEST_SKIP() << "cannot give up CAP_SYS_NICE here";
    ASSERT_TRUE(srv.up) << "the unprivileged server does not serve: " << testsupport::read_file(err_file);
    EXPECT_EQ(srv.result, 0) << "10: set-up failed; 1: registration failed; 12: not executed";
    EXPECT_TRUE(served) << "the requests are answered all the same";
    EXPECT_EQ(log.recs.size(), 4u) << "one record for the open and one per message";
    for (const demo_sched_rec &r : log.recs) {
        EXPECT_EQ(name({r.policy_in, r.prio_in}), "SCHED_OTHER") << r.op << " handler, as it began";
        EXPECT_EQ(name({r.policy_out, r.prio_out}), "SCHED_OTHER") << r.op << " handler, as it ended";
    }
    std::string err = testsupport::read_file(err_file);
    std::vector<std::string> notes;
    for (const std::string &l : testsupport::split_lines(err))
        if (l.rfind("nto_host:", 0) == 0) notes.push_back(l);
    ASSERT_EQ(notes.size(), 1u) << "one note, however many requests: " << err;
    EXPECT_NE(notes[0].find("SCHED_RR 60"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("CAP_SYS_NICE"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("RLIMIT_RTPRIO 0"), std::string::npos) << notes[0];
}

// A server without the privilege, but allowed every real-time priority by
// RLIMIT_RTPRIO 99 (a child of this test without CAP_SYS_NICE), takes a
// sender's priority above 63 as 63, the highest one unprivileged threads may
// use, and one below it as it is.
TEST(InheritanceUnprivileged, PrivilegedPriorityIsHeldToTheHighestUnprivilegedOne) {
    SKIP_WITHOUT_RT();
    testsupport::ScopedNamespace ns(testsupport::unique_namespace("prio-clamp"));
    const std::string path = "/dev/demo";
    testsupport::TempDir dir;
    std::string err_file = dir.file("stderr");
    rlimit saved, all = {99, 99};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &saved), 0);
    if (setrlimit(RLIMIT_RTPRIO, &all) != 0)  // for the child to inherit
        GTEST_SKIP() << "cannot raise RLIMIT_RTPRIO here (needs CAP_SYS_RESOURCE): " << strerror(errno);
    UnprivilegedServer srv(path, err_file, false);
    struct {
        Sched client, served;
    } cases[] = {{{SCHED_RR, 80}, {SCHED_RR, 63}}, {{SCHED_FIFO, 99}, {SCHED_FIFO, 63}}, {{SCHED_RR, 40}, {SCHED_RR, 40}}};
    std::vector<Log> logs(3);
    bool served = true;
    if (srv.up) {
        for (size_t i = 0; i < 3; ++i)
            std::thread([&] {
                if (!set_mine(cases[i].client)) return;
                demo_msg m = make_msg(DEMO_STATUS, 5);
                served = served && MsgSend(srv.fd, &m, sizeof m, nullptr, 0) == 5;
                query_log(srv.fd, &logs[i]);
            }).join();
    }
    srv.stop();
    setrlimit(RLIMIT_RTPRIO, &saved);
    if (srv.result == 99) GTEST_SKIP() << "cannot give up CAP_SYS_NICE here";
    ASSERT_TRUE(srv.up) << "the unprivileged server does not serve: " << testsupport::read_file(err_file);
    EXPECT_EQ(srv.result, 0) << "1: registration failed; 12: not executed";
    EXPECT_TRUE(served) << "the requests are answered";
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("client " + name(cases[i].client));
        const demo_sched_rec *msg = nullptr;
        for (const demo_sched_rec &r : logs[i].recs)
            if (strcmp(r.op, "msg") == 0) msg = &r;
        ASSERT_NE(msg, nullptr) << "no record of the message";
        EXPECT_EQ(name({msg->policy_in, msg->prio_in}), name(cases[i].served));
    }
    EXPECT_EQ(testsupport::read_file(err_file).find("nto_host:"), std::string::npos)
        << "nothing was refused: " << testsupport::read_file(err_file);
}

// Whether thread tid sleeps in its wait for work (epoll), as /proc says.
bool waits_for_work(pid_t tid) {
    std::string dir = "/proc/" + std::to_string(tid) + "/";
    std::string stat = testsupport::read_file(dir + "stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
    std::string wchan = testsupport::read_file(dir + "wchan");
    return wchan.empty() || wchan == "0" || wchan.find("epoll") != std::string::npos;
}

// A server thread takes its next sender's priority whatever moved it
// meanwhile: a real-time client killed between its lend and its request, or
// another process's sched_setscheduler. An RR 30 request that follows is
// served at RR 30 (in the thread's own policy when that is a real-time one),
// a normal one after it at the thread's own, and the thread waits at that.
TEST_F(Inheritance, TheNextSenderSetsThePriorityWhateverMovedIt) {
    SKIP_WITHOUT_RT();
    struct Case {
        const char *what;
        std::vector<std::string> env;
        Sched own, forced;
    } cases[] = {
        {"SCHED_OTHER server raised to FIFO 99", {}, kOther, {SCHED_FIFO, 99}},
        {"RR 20 server raised to FIFO 99", {"DEMO_RM_OWN_RR=20"}, {SCHED_RR, 20}, {SCHED_FIFO, 99}},
        {"RR 20 server lowered to SCHED_OTHER", {"DEMO_RM_OWN_RR=20"}, {SCHED_RR, 20}, kOther},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DemoServer server;
        ASSERT_TRUE(server.start(ns_.name(), c.env));
        ASSERT_TRUE(testsupport::wait_until([&] { return waits_for_work(server.tid); }, std::chrono::seconds(5)))
            << "the server thread does not go to its wait";
        pid_t mover = fork();
        ASSERT_GE(mover, 0);
        if (mover == 0) {
            struct sched_param sp;
            memset(&sp, 0, sizeof sp);
            sp.sched_priority = c.forced.prio;
            _exit(sched_setscheduler(server.tid, c.forced.policy, &sp) == 0 ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(mover, &st, 0), mover);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "could not move the server thread";
        ASSERT_EQ(name(sched_of(server.tid)), name(c.forced));
        bool sent = false;
        std::thread([&] {
            demo_msg m = make_msg(DEMO_STATUS, 5);
            sent = set_mine({SCHED_RR, 30}) && MsgSend(server.query_fd, &m, sizeof m, nullptr, 0) == 5;
        }).join();
        ASSERT_TRUE(sent) << "the RR 30 request";
        demo_msg m = make_msg(DEMO_STATUS, 5);
        ASSERT_EQ(MsgSend(server.query_fd, &m, sizeof m, nullptr, 0), 5) << strerror(errno);
        Log log;
        ASSERT_TRUE(query_log(server.query_fd, &log));
        ASSERT_EQ(log.recs.size(), 2u);
        Sched rr30 = {c.own.policy == SCHED_OTHER ? SCHED_RR : c.own.policy, 30};
        EXPECT_EQ(name({log.recs[0].policy_in, log.recs[0].prio_in}), name(rr30)) << "the RR 30 request";
        EXPECT_EQ(name({log.recs[1].policy_in, log.recs[1].prio_in}), name(c.own)) << "the normal request";
        EXPECT_TRUE(testsupport::wait_until([&] { return sched_of(server.tid) == c.own; }, std::chrono::seconds(5)))
            << "the server thread waits at " << name(sched_of(server.tid)) << ", not at its own " << name(c.own);
    }
}

}  // namespace
