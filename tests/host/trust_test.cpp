// The host layer's trust boundaries between users, each tested as the attack
// it stops, made by the unprivileged user nobody against root's servers and
// clients: taking a path's name, being lent a client's real-time scheduling,
// forging pulses, aiming a server's pulses elsewhere, piling up event
// registrations, and holding every connection a server can take.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "host_fixture.h"
#include "raw_client.h"

namespace {

using hosttest::make_msg;
using hosttest::ThreadServer;

#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user"

// A body run as nobody alongside the test: it reports numbers to the test
// and, when it has done its part, waits until the test lets it go.
class AsNobody {
public:
    using Body = std::function<int(int report_fd, int go_fd)>;
    explicit AsNobody(const Body &body) {
        if (pipe(report_) != 0 || pipe(go_) != 0) return;
        thread_ = std::thread([this, body] {
            result_ = testsupport::run_as_nobody([&] {
                ::close(report_[0]);
                ::close(go_[1]);
                return body(report_[1], go_[0]);
            });
            ::close(report_[1]);  // a body that never ran reports nothing
        });
    }
    ~AsNobody() { finish(); }
    // The next number the body reported; -1000 when it ended without one.
    long next() {
        long v;
        pollfd p = {report_[0], POLLIN, 0};
        if (poll(&p, 1, 20000) != 1 || read(report_[0], &v, sizeof v) != (ssize_t)sizeof v) return -1000;
        return v;
    }
    // Let the body go; its result (99: could not become nobody).
    int finish() {
        if (go_[1] >= 0) {
            ::close(go_[1]);
            go_[1] = -1;
        }
        if (thread_.joinable()) thread_.join();
        return result_;
    }

    static void report(int fd, long v) {
        if (write(fd, &v, sizeof v) != (ssize_t)sizeof v) _exit(98);
    }
    static void wait_go(int fd) {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
    }

private:
    int report_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    int result_ = -1;
    std::thread thread_;
};

// Remove a namespace's directory (or one moved aside) and what is in it.
void remove_dir(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

void remove_namespace(const std::string &ns) {
    std::string base = "nto-" + ns;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, base.c_str()) == 0 || strncmp(e->d_name, (base + ".untrusted").c_str(), base.size() + 10) == 0)
                remove_dir(std::string("/tmp/") + e->d_name);
        closedir(d);
    }
}

std::string read_all(int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
}

// ---- who may register a path, and whom a client talks to ----------------

// What the host layer itself never lets another user do: make the
// namespace's directory (this process's NTO_NAMESPACE) and bind path there.
int squat(const char *path) {
    sockaddr_un addr;
    socklen_t len;
    if (!nto::path_address(path, &addr, &len)) return -1;
    std::string dir(addr.sun_path, strrchr(addr.sun_path, '/') - addr.sun_path);
    if (mkdir(dir.c_str(), 0755) != 0) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 16) != 0) return -1;
    chmod(addr.sun_path, 0666);
    return fd;
}

// nobody tries to take /dev/demo before root's server registers it, and to
// pass for a server of root's: in root's named namespace, in a named one it
// made itself, and in the per-user namespace of a user other than itself.
TEST(TrustNames, AnotherUserCannotTakeAPathOrPassForItsServer) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char *what;
        std::string ns;
        bool root_first;      // root's namespace exists before nobody comes
        bool nobody_listens;  // nobody gets a socket at the path
        bool root_registers;  // root's server then registers the path
        bool by_hand;         // nobody makes the directory and binds itself
    } cases[] = {
        {"root's named namespace", testsupport::unique_namespace("trust-root"), true, false, true, false},
        {"a named namespace nobody made", testsupport::unique_namespace("trust-nobody"), false, true, false, false},
        {"another user's namespace, made by nobody", "uid" + std::to_string(4000000 + getpid() % 100000), false,
         true, true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        testsupport::ScopedNamespace scope(k.ns);
        std::unique_ptr<ThreadServer> first;
        if (k.root_first) {
            first.reset(new ThreadServer("/dev/first"));
            ASSERT_TRUE(first->running());
        }
        bool by_hand = k.by_hand;
        AsNobody nobody([by_hand](int report, int go) {
            int lsn = by_hand ? squat("/dev/demo") : rawframe::listen_path("/dev/demo");
            AsNobody::report(report, lsn >= 0 ? 1 : -errno);
            AsNobody::wait_go(go);
            if (lsn < 0) return 0;
            pollfd p = {lsn, POLLIN, 0};
            return poll(&p, 1, 0) == 1 ? 1 : 0;  // 1: a connection reached it
        });
        long listened = nobody.next();
        if (listened == -1000 && nobody.finish() == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
        EXPECT_EQ(listened == 1, k.nobody_listens) << "nobody's listen: " << listened;
        if (!k.nobody_listens) {
            EXPECT_EQ(listened, -EACCES);
        }

        // Root's open, which must not wait on nobody's socket: should it, it
        // ends when nobody lets its socket go.
        std::atomic<int> opened{0};
        int fd = -2, err = 0;
        std::thread opener([&] {
            fd = open("/dev/demo", O_RDWR);
            err = errno;
            opened = 1;
        });
        bool returned = testsupport::wait_until([&] { return opened.load() == 1; }, std::chrono::seconds(10));
        EXPECT_TRUE(returned) << "root's open waited on nobody's socket";
        if (!returned) nobody.finish();
        opener.join();
        EXPECT_EQ(fd, -1) << "root's open reached nobody's socket";
        EXPECT_EQ(err, ENOENT);
        if (fd >= 0) close(fd);
        {
            ThreadServer demo("/dev/demo");
            EXPECT_EQ(demo.running(), k.root_registers);
            if (k.root_registers) {
                fd = open("/dev/demo", O_RDONLY);
                EXPECT_GE(fd, 0) << strerror(errno);
                if (fd >= 0) {
                    EXPECT_EQ(read_all(fd), DEMO_TEXT) << "root's open is served by root's server";
                    close(fd);
                }
            }
        }
        EXPECT_EQ(nobody.finish(), 0) << "a connection of root's reached nobody's socket";
        first.reset();
        remove_namespace(k.ns);
    }
}

// ---- a lend reaches only a server of root's or the lender's own user ----

// A bare server that names its own receiving thread in every reply, as a
// server would to be lent its clients' scheduling. 1 when its thread ran
// at a real-time policy as it took a request, 0 when never, -1 on failure.
int serve_naming_itself(int lsn) {
    pollfd p = {lsn, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    int c = accept(lsn, nullptr, nullptr);
    if (c < 0) return -1;
    pid_t self = (pid_t)syscall(SYS_gettid);
    int lent = 0;
    std::vector<unsigned char> buf;
    for (;;) {
        nto::Frame in;
        nto::SendFrame req;
        if (rawframe::recv_frame(c, buf, &in, 10000) != 1) break;
        if (!nto::parse_send(in, &req)) continue;
        if (sched_getscheduler(0) != SCHED_OTHER) lent = 1;
        if (nto::send_frame(c, nto::make_reply(0, 0, self, 0)) != 0) break;
    }
    ::close(c);
    return lent;
}

bool rt_allowed() {
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = 30;
    bool ok = false;
    std::thread([&] { ok = pthread_setschedparam(pthread_self(), SCHED_RR, &sp) == 0; }).join();
    return ok;
}

// An RR 30 client of root's sends three messages to a server that names its
// own thread: root's own server's thread is lent RR 30, nobody's never.
TEST(TrustLend, ARootClientLendsNothingToAnotherUsersServer) {
    SKIP_UNLESS_ROOT();
    if (!rt_allowed()) GTEST_SKIP() << "real-time scheduling is not permitted here";
    struct Case {
        const char *what;
        bool as_nobody;
        int lent;
    } cases[] = {{"root's server", false, 1}, {"nobody's server, in nobody's namespace", true, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string path = "/dev/" + testsupport::unique_namespace("lend");
        testsupport::ScopedNamespace scope(k.as_nobody ? "uid65534" : testsupport::unique_namespace("lend"));
        int lent = -1;
        std::thread server;
        std::unique_ptr<AsNobody> nobody;
        if (k.as_nobody) {
            nobody.reset(new AsNobody([&path](int report, int) {
                int lsn = rawframe::listen_path(path.c_str());
                AsNobody::report(report, lsn >= 0 ? 1 : -errno);
                int r = lsn >= 0 ? serve_naming_itself(lsn) : -1;
                if (lsn >= 0) nto::unlisten_registered(path.c_str());
                return r + 10;
            }));
            long up = nobody->next();
            if (up == -1000 && nobody->finish() == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
            ASSERT_EQ(up, 1);
        } else {
            int lsn = rawframe::listen_path(path.c_str());
            ASSERT_GE(lsn, 0) << strerror(errno);
            server = std::thread([&, lsn] {
                lent = serve_naming_itself(lsn);
                nto::unlisten_registered(path.c_str());
                ::close(lsn);
            });
        }
        int sent = 0;
        std::thread client([&] {
            sched_param sp;
            memset(&sp, 0, sizeof sp);
            sp.sched_priority = 30;
            if (pthread_setschedparam(pthread_self(), SCHED_RR, &sp) != 0) return;
            int fd = open(path.c_str(), O_RDWR);
            if (fd < 0) return;
            char msg[16] = {}, reply[16];
            for (int i = 0; i < 3; ++i)
                if (MsgSend(fd, msg, sizeof msg, reply, sizeof reply) == 0) ++sent;
            close(fd);
        });
        client.join();
        if (k.as_nobody) lent = nobody->finish() - 10;
        else server.join();
        EXPECT_EQ(sent, 3) << "the server answered every message";
        EXPECT_EQ(lent, k.lent) << "1: the server's thread ran at the client's RR 30";
    }
}

// ---- pulses ----------------------------------------------------------------

// A forged pulse, straight to a channel's address, as any process can send
// one.
void forge_pulse(pid_t owner, int chid) {
    sockaddr_un to;
    socklen_t len;
    if (!nto::channel_address(owner, chid, &to, &len)) _exit(3);
    nto::PulseWire w = nto::make_pulse(7, 0xBAD, 99);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (s < 0 || sendto(s, &w, sizeof w, 0, reinterpret_cast<sockaddr *>(&to), len) != (ssize_t)sizeof w) _exit(4);
    ::close(s);
}

// The code of the next pulse the channel takes.
int next_code(int chid) {
    struct _pulse p;
    memset(&p, 0, sizeof p);
    return MsgReceivePulse(chid, &p, sizeof p, nullptr) == 0 ? p.code : -1;
}

// Forged pulses of nobody's and of another root process go unseen; the
// channel's own process's pulses (as its timers send them) and those of a
// server it registered an event with arrive.
TEST(TrustPulses, AChannelTakesPulsesOnlyFromItsOwnProcessAndItsServers) {
    SKIP_UNLESS_ROOT();
    std::string ns = testsupport::unique_namespace("pulse");
    testsupport::ScopedNamespace scope(ns);
    int chid = ChannelCreate(0);
    ASSERT_GE(chid, 0);
    pid_t me = getpid();
    sockaddr_un own;
    socklen_t own_len;
    ASSERT_TRUE(nto::channel_address(me, chid, &own, &own_len));
    nto::PulseTarget self_target = {own, own_len};

    // nobody's forgery, then one from another root process.
    int r = testsupport::run_as_nobody([&] {
        forge_pulse(me, chid);
        return 0;
    });
    if (r == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
    ASSERT_EQ(r, 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        forge_pulse(me, chid);
        _exit(0);
    }
    int st;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The process's own pulse comes after both forgeries, and is the first
    // one taken.
    ASSERT_EQ(nto::send_pulse(self_target, 1, 0, 10), 0);
    EXPECT_EQ(next_code(chid), 1) << "a forged pulse (code 7) was taken";

    // A server process the channel registered an event with.
    testsupport::Child server;
    ASSERT_TRUE(server.start({DEMO_RM_BIN, "/dev/demo", "666"}, ns));
    int fd = -1;
    ASSERT_TRUE(testsupport::wait_until([&] { return (fd = open("/dev/demo", O_RDWR)) >= 0; },
                                        std::chrono::seconds(5)));
    int coid = ConnectAttach(0, 0, chid, _NTO_SIDE_CHANNEL, 0);
    ASSERT_GE(coid, 0);
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, coid, 10, 3, 0x33);
    ASSERT_EQ(MsgRegisterEvent(&ev, fd), 0) << strerror(errno);
    demo_msg m = make_msg(DEMO_PULSE);
    memcpy(m.event, &ev, sizeof ev);
    ASSERT_EQ(MsgSend(fd, &m, sizeof m, nullptr, 0), 0) << strerror(errno);
    EXPECT_EQ(next_code(chid), 3) << "the registered server's pulse";
    close(fd);
    ConnectDetach(coid);
    ChannelDestroy(chid);
}

// ---- event registrations -----------------------------------------------------

// Register event (of the pulse kind) with its pulse going to address to, over
// raw connection fd; the reply's errno (0: taken).
int raw_register(int fd, const sockaddr_un &to, socklen_t len, int code) {
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, 0, 10, code, 0);
    unsigned char rec[nto::kEventRecordMax];
    size_t n = nto::make_event_record(ev, to, len, rec);
    if (!rawframe::send_bytes(fd, rawframe::frame_bytes(nto::make_event_reg(0), rec, n))) return -1;
    long status = 0;
    int err = 0;
    return rawframe::settle(fd, 5000, &status, &err) == 1 ? err : -1;
}

// Ask the demo server to deliver that event to this client.
void raw_ask_pulse(int fd, int code) {
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, 0, 10, code, 0);
    demo_msg m = make_msg(DEMO_PULSE);
    memcpy(m.event, &ev, sizeof ev);
    rawframe::send_bytes(fd, rawframe::send_bytes_of(&m, sizeof m));
    rawframe::settle(fd, 5000);
}

bool has_datagram(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// nobody, a client of root's 0666 device, registers events whose pulses are
// to go to a channel of root's and to a root-owned 0600 socket (which nobody
// may not send to itself), and asks the server to deliver them: both are
// refused, nothing arrives there; its own channel is taken.
TEST(TrustEvents, ARegistrationNamesOnlyTheClientsOwnChannel) {
    SKIP_UNLESS_ROOT();
    testsupport::ScopedNamespace scope(testsupport::unique_namespace("evreg"));
    ThreadServer demo("/dev/demo");
    ASSERT_TRUE(demo.running());
    int root_chid = ChannelCreate(0);
    ASSERT_GE(root_chid, 0);
    sockaddr_un root_chan;
    socklen_t root_chan_len;
    ASSERT_TRUE(nto::channel_address(getpid(), root_chid, &root_chan, &root_chan_len));
    testsupport::TempDir dir;
    sockaddr_un file_sock;
    memset(&file_sock, 0, sizeof file_sock);
    file_sock.sun_family = AF_UNIX;
    snprintf(file_sock.sun_path, sizeof file_sock.sun_path, "%s/root.sock", dir.path().c_str());
    socklen_t file_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(file_sock.sun_path) + 1);
    int file_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(file_fd, reinterpret_cast<sockaddr *>(&file_sock), file_len), 0);
    chmod(file_sock.sun_path, 0600);
    chmod(dir.path().c_str(), 0755);

    AsNobody nobody([&](int report, int) {
        int fd = rawframe::connect_path("/dev/demo");
        if (fd < 0) return 1;
        std::vector<unsigned char> open_msg = rawframe::open_message("/dev/demo", O_RDWR);
        if (!rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size()))) return 2;
        int st = rawframe::settle(fd, 5000);
        if (st != 1) return 10 + st;
        int own = ChannelCreate(0);
        sockaddr_un own_chan;
        socklen_t own_len;
        if (own < 0 || !nto::channel_address(getpid(), own, &own_chan, &own_len)) return 3;
        AsNobody::report(report, raw_register(fd, root_chan, root_chan_len, 1));
        AsNobody::report(report, raw_register(fd, file_sock, file_len, 2));
        AsNobody::report(report, raw_register(fd, own_chan, own_len, 3));
        for (int code = 1; code <= 3; ++code) raw_ask_pulse(fd, code);
        AsNobody::report(report, has_datagram(own) ? 1 : 0);
        return 0;
    });
    long to_root = nobody.next();
    if (to_root == -1000 && nobody.finish() == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
    EXPECT_EQ(to_root, EINVAL) << "a registration naming root's channel";
    EXPECT_EQ(nobody.next(), EINVAL) << "a registration naming root's 0600 socket";
    EXPECT_EQ(nobody.next(), 0) << "a registration naming the client's own channel";
    EXPECT_EQ(nobody.next(), 1) << "the client's own pulse arrived";
    EXPECT_EQ(nobody.finish(), 0);
    EXPECT_FALSE(has_datagram(root_chid)) << "the server sent to root's channel";
    EXPECT_FALSE(has_datagram(file_fd)) << "the server sent to root's 0600 socket";
    ::close(file_fd);
    ChannelDestroy(root_chid);
}

// One connection registers distinct events until it is refused: refused
// with EAGAIN at the bound, the same event again still taken; a new
// connection starts with none, and an event registered there is delivered.
TEST(TrustEvents, RegistrationsAreBoundedPerConnection) {
    testsupport::ScopedNamespace scope(testsupport::unique_namespace("evbound"));
    ThreadServer demo("/dev/demo");
    ASSERT_TRUE(demo.running());
    int chid = ChannelCreate(0);
    ASSERT_GE(chid, 0);
    int coid = ConnectAttach(0, 0, chid, _NTO_SIDE_CHANNEL, 0);
    ASSERT_GE(coid, 0);
    auto event = [&](int i) {
        struct nto_sigevent ev;
        memset(&ev, 0, sizeof ev);
        SIGEV_PULSE_INIT(&ev, coid, 10, 5, i);
        return ev;
    };
    const int tries = 10000;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first connection" : "the next connection");
        int fd = open("/dev/demo", O_RDWR);
        ASSERT_GE(fd, 0);
        int taken = 0, err = 0;
        for (int i = 0; i < tries; ++i) {
            struct nto_sigevent ev = event(i);
            if (MsgRegisterEvent(&ev, fd) != 0) {
                err = errno;
                break;
            }
            ++taken;
        }
        EXPECT_EQ(taken, 64) << "the bound the README gives";
        EXPECT_EQ(err, EAGAIN);
        struct nto_sigevent again = event(0);
        EXPECT_EQ(MsgRegisterEvent(&again, fd), 0) << "the same event again is no further one";
        demo_msg m = make_msg(DEMO_PULSE);
        memcpy(m.event, &again, sizeof again);
        EXPECT_EQ(MsgSend(fd, &m, sizeof m, nullptr, 0), 0) << strerror(errno);
        EXPECT_EQ(next_code(chid), 5);
        close(fd);
    }
    ConnectDetach(coid);
    ChannelDestroy(chid);
}

// ---- connections -------------------------------------------------------------

// A server with 128 descriptors: nobody opens its 0666 device until refused
// and holds all it got; root still opens it and is served.
TEST(TrustConnections, OneUserCannotTakeEveryConnection) {
    SKIP_UNLESS_ROOT();
    testsupport::ScopedNamespace scope(testsupport::unique_namespace("conns"));
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        rlimit few = {128, 128};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(10);
        static std::atomic<int> stop{0};
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) { stop = 1; };
        sigaction(SIGTERM, &sa, nullptr);
        _exit(demo_rm_run("/dev/demo", 0666, &stop, nullptr) == 0 ? 0 : 11);
    }
    bool up = testsupport::wait_until(
        [] {
            int fd = open("/dev/demo", O_RDONLY);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        std::chrono::seconds(5));
    if (up) {
        AsNobody nobody([](int report, int go) {
            std::vector<int> held;
            int err = 0;
            for (int i = 0; i < 1000; ++i) {
                int fd = open("/dev/demo", O_RDWR);
                if (fd < 0) {
                    err = errno;
                    break;
                }
                held.push_back(fd);
            }
            AsNobody::report(report, (long)held.size());
            AsNobody::report(report, err);
            AsNobody::wait_go(go);
            return 0;
        });
        long got = nobody.next();
        if (got == -1000 && nobody.finish() == 99) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            GTEST_SKIP() << "cannot drop to the user nobody here";
        }
        long err = nobody.next();
        EXPECT_GT(got, 0);
        EXPECT_LT(got, 128) << "nobody took every descriptor";
        EXPECT_EQ(err, EAGAIN) << "nobody is told it holds as many as one user may";
        int fd = open("/dev/demo", O_RDONLY);
        EXPECT_GE(fd, 0) << "root's open while nobody holds its share: " << strerror(errno);
        if (fd >= 0) {
            EXPECT_EQ(read_all(fd), DEMO_TEXT);
            close(fd);
        }
        EXPECT_EQ(nobody.finish(), 0);
    }
    kill(server, SIGTERM);
    int st;
    waitpid(server, &st, 0);
    ASSERT_TRUE(up) << "the server did not start";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

}  // namespace
