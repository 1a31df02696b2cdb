// The host layer's one boundary between users: a namespace is a directory
// only its user can enter. Each test is an attack by the unprivileged user
// nobody on root's servers, channels and timers, refused by the kernel at
// connect, bind, sendto or listing; a directory that someone else prepared
// is refused with a message that says what to do; and inside the directory
// the layer binds no abstract name at all.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nto/registered.h>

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
        child_.reset(new testsupport::ForkedBody(testsupport::ChildAs::kNobody, [&] {
            ::close(report_[0]);
            ::close(go_[1]);
            return body(report_[1], go_[0]);
        }));
        // Only the child keeps these: a body that never ran reports nothing.
        ::close(report_[1]);
        ::close(go_[0]);
        report_[1] = go_[0] = -1;
    }
    ~AsNobody() {
        finish();
        if (report_[0] >= 0) ::close(report_[0]);
    }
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
        if (child_) {
            result_ = child_->result();
            child_.reset();
        }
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
    std::unique_ptr<testsupport::ForkedBody> child_;
};

std::string namespace_dir() {
    char buf[sizeof(sockaddr_un::sun_path)];
    return nto_namespace_dir(buf, sizeof buf) == 0 ? buf : "";
}

sockaddr_un unix_address(const std::string &path, socklen_t *len) {
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(a.sun_path) + 1);
    return a;
}

// 0 when the call worked, else its errno: what another user gets.
int connect_to(const std::string &path) {
    socklen_t len;
    sockaddr_un a = unix_address(path, &len);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int r = connect(s, reinterpret_cast<sockaddr *>(&a), len) == 0 ? 0 : errno;
    ::close(s);
    return r;
}

int bind_at(const std::string &path, int type) {
    socklen_t len;
    sockaddr_un a = unix_address(path, &len);
    int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    int r = bind(s, reinterpret_cast<sockaddr *>(&a), len) == 0 ? 0 : errno;
    ::close(s);
    return r;
}

int send_junk(const std::string &path) {
    socklen_t len;
    sockaddr_un a = unix_address(path, &len);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char junk[16] = "junk";
    int r = sendto(s, junk, sizeof junk, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), len) >= 0 ? 0 : errno;
    ::close(s);
    return r;
}

int list_dir(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return errno;
    closedir(d);
    return 0;
}

// The name a process's channel had before: "\0nto:<namespace>:#chan:<pid>:<chid>".
sockaddr_un old_channel_name(pid_t pid, int chid, socklen_t *len) {
    char ns[128];
    nto_namespace_name(ns, sizeof ns);
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "nto:%s:#chan:%d:%d", ns, (int)pid, chid);
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + (size_t)n);
    return a;
}

// The code of the next pulse the channel takes.
int next_code(int chid) {
    struct _pulse p;
    memset(&p, 0, sizeof p);
    return MsgReceivePulse(chid, &p, sizeof p, nullptr) == 0 ? p.code : -1;
}

// ---- the door: connect, bind, sendto, listing -------------------------------

// Root's server on /dev/demo and a public channel; nobody tries every way
// in that names used to give: connecting to the path as an open does (also to
// get a connection to pass on, as a pid-reuse attack would), binding the
// path's name and the name of root's next channel, sending to that channel,
// listing the namespace, and making a namespace directory of root's before
// root does. Each is refused by the kernel; root's server, channel and new
// namespace work all the same. nobody's own namespace of the same name is
// nobody's alone: root's open never reaches the server nobody puts there.
TEST(TrustDoor, AnotherUserIsRefusedAtTheDirectory) {
    SKIP_UNLESS_ROOT();
    testsupport::ScopedNamespace scope(testsupport::unique_namespace("door"));
    ThreadServer demo("/dev/demo");
    ASSERT_TRUE(demo.running());
    const std::string dir = namespace_dir();
    ASSERT_FALSE(dir.empty());
    sockaddr_un path_addr;
    socklen_t path_len;
    ASSERT_TRUE(nto::path_address("/dev/demo", &path_addr, &path_len));
    const std::string demo_sock = path_addr.sun_path;
    int chid = ChannelCreate(0);
    ASSERT_GE(chid, 0);
    sockaddr_un chan;
    socklen_t chan_len;
    ASSERT_TRUE(nto::channel_address(getpid(), chid, &chan, &chan_len));
    const std::string chan_sock = chan.sun_path;
    int next_fd = dup(0);
    ASSERT_GE(next_fd, 0);
    ::close(next_fd);  // the chid root's next channel gets
    ASSERT_TRUE(nto::channel_address(getpid(), next_fd, &chan, &chan_len));
    const std::string next_chan = chan.sun_path;
    const std::string fresh_ns = dir.substr(0, dir.rfind('/') + 1) + testsupport::unique_namespace("door-new");

    struct Case {
        const char *what;
        std::function<int()> attack;
    } cases[] = {
        {"connect to root's /dev/demo, as an open does", [&] { return connect_to(demo_sock); }},
        {"connect for a connection to pass on (pid reuse)", [&] { return connect_to(demo_sock); }},
        {"bind root's registered path's name", [&] { return bind_at(dir + "/%2Fdev%2Fother", SOCK_SEQPACKET); }},
        {"bind the name of root's next channel", [&] { return bind_at(next_chan, SOCK_DGRAM); }},
        {"send a datagram to root's channel", [&] { return send_junk(chan_sock); }},
        {"list root's namespace", [&] { return list_dir(dir); }},
        {"make a namespace directory of root's first", [&] { return mkdir(fresh_ns.c_str(), 0777) == 0 ? 0 : errno; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::function<int()> attack = k.attack;
        int r = testsupport::run_as_nobody([&] { return attack(); });
        if (r == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
        EXPECT_EQ(r, EACCES) << strerror(r);
    }

    // nobody's own namespace of this name: a server of nobody's at /dev/demo2.
    AsNobody nobody([](int report, int go) {
        int lsn = rawframe::listen_path("/dev/demo2");
        AsNobody::report(report, lsn >= 0 ? 1 : -errno);
        AsNobody::wait_go(go);
        pollfd p = {lsn, POLLIN, 0};
        return lsn >= 0 && poll(&p, 1, 0) == 1 ? 1 : 0;  // 1: a connection reached it
    });
    long listened = nobody.next();
    if (listened == -1000 && nobody.finish() == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
    EXPECT_EQ(listened, 1) << "nobody serves in its own namespace";
    EXPECT_EQ(open("/dev/demo2", O_RDWR), -1) << "root's open reached nobody's server";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nobody.finish(), 0) << "a connection of root's reached nobody's socket";

    // Root goes on: its server serves, its channels take pulses, its new
    // namespace is made.
    int fd = open("/dev/demo", O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buf[64];
    EXPECT_EQ(read(fd, buf, sizeof buf), (ssize_t)strlen(DEMO_TEXT));
    close(fd);
    int chid2 = ChannelCreate(0);
    ASSERT_GE(chid2, 0) << strerror(errno);
    int coid = ConnectAttach(0, 0, chid2, _NTO_SIDE_CHANNEL, 0);
    ASSERT_GE(coid, 0);
    ASSERT_EQ(nto::send_pulse(coid, 4, 0, 10), 0);
    EXPECT_EQ(next_code(chid2), 4);
    ConnectDetach(coid);
    ChannelDestroy(chid2);
    ChannelDestroy(chid);
    {
        testsupport::ScopedNamespace fresh(fresh_ns.substr(fresh_ns.rfind('/') + 1));
        ThreadServer other("/dev/demo");
        EXPECT_TRUE(other.running()) << "root's new namespace";
    }
}

// ---- timers and channels cannot be flooded ---------------------------------

// The control loop's timer: a private channel and a timer every 2 ms. nobody
// sends junk to every socket name of the layer it can find (the abstract
// names channels had, /proc/net/unix's names of root's namespace) as fast as
// it can; none takes a datagram, and root's timer pulses keep coming.
TEST(TrustTimers, AFloodFromAnotherUserLosesNoTimerPulse) {
    SKIP_UNLESS_ROOT();
    testsupport::ScopedNamespace scope(testsupport::unique_namespace("flood"));
    int chid = ChannelCreate(_NTO_CHF_PRIVATE);
    ASSERT_GE(chid, 0);
    int coid = ConnectAttach(0, 0, chid, _NTO_SIDE_CHANNEL, 0);
    ASSERT_GE(coid, 0);
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, coid, 10, 9, 0);
    timer_t timer;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0) << strerror(errno);
    const pid_t me = getpid();
    const std::string dir = namespace_dir();
    AsNobody nobody([&](int report, int go) {
        std::vector<std::pair<sockaddr_un, socklen_t>> targets;
        for (int c = 0; c < 64; ++c) {
            socklen_t len;
            sockaddr_un a = old_channel_name(me, c, &len);
            targets.push_back({a, len});
        }
        std::ifstream unix_table("/proc/net/unix");
        std::string line;
        while (std::getline(unix_table, line)) {
            size_t at = line.find(dir);
            if (at == std::string::npos) continue;
            socklen_t len;
            targets.push_back({unix_address(line.substr(at), &len), len});
        }
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        long taken = 0;
        char junk[16] = "junk";
        for (int round = 0; round < 200; ++round)
            for (auto &t : targets)
                if (sendto(s, junk, sizeof junk, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&t.first), t.second) >= 0)
                    ++taken;
        AsNobody::report(report, (long)targets.size());
        AsNobody::report(report, taken);
        AsNobody::wait_go(go);
        return 0;
    });
    struct itimerspec every = {{0, 2000000}, {0, 2000000}};
    ASSERT_EQ(timer_settime(timer, 0, &every, nullptr), 0);
    long targets = nobody.next();
    if (targets == -1000 && nobody.finish() == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
    EXPECT_GE(targets, 64) << "the names nobody tried";
    EXPECT_EQ(nobody.next(), 0) << "datagrams of nobody's that a socket took";
    EXPECT_EQ(nobody.finish(), 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(next_code(chid), 9) << "timer pulse " << i;
    timer_delete(timer);
    ConnectDetach(coid);
    ChannelDestroy(chid);
}

// Every socket of a session: a server and its client, public and private
// channels, a timer, a registered event. None of this process's sockets has
// an abstract name (/proc/net/unix shows each bound socket's name by inode).
TEST(TrustNames, NoSocketOfTheLayerHasAnAbstractName) {
    testsupport::ScopedNamespace scope(testsupport::unique_namespace("abstract"));
    ThreadServer demo("/dev/demo");
    ASSERT_TRUE(demo.running());
    int fd = open("/dev/demo", O_RDWR);
    ASSERT_GE(fd, 0);
    int pub = ChannelCreate(0), priv = ChannelCreate(_NTO_CHF_PRIVATE);
    ASSERT_GE(pub, 0);
    ASSERT_GE(priv, 0);
    int pub_coid = ConnectAttach(0, 0, pub, _NTO_SIDE_CHANNEL, 0);
    int priv_coid = ConnectAttach(0, 0, priv, _NTO_SIDE_CHANNEL, 0);
    ASSERT_GE(pub_coid, 0);
    ASSERT_GE(priv_coid, 0);
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, priv_coid, 10, 2, 0);
    ASSERT_EQ(MsgRegisterEvent(&ev, fd), 0) << strerror(errno);
    timer_t timer;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);

    std::set<std::string> mine;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char target[64];
            ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            std::string t = target;
            if (t.rfind("socket:[", 0) == 0) mine.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    EXPECT_GE(mine.size(), 6u) << "the session's sockets";
    std::ifstream unix_table("/proc/net/unix");
    std::string line;
    std::getline(unix_table, line);  // the heading
    int named = 0;
    while (std::getline(unix_table, line)) {
        std::istringstream f(line);
        std::string num, refs, proto, flags, type, st, inode, name;
        f >> num >> refs >> proto >> flags >> type >> st >> inode >> name;
        if (!mine.count(inode)) continue;
        EXPECT_NE(name.rfind("@", 0), 0u) << "socket " << inode << " has the abstract name " << name;
        if (!name.empty()) ++named;
    }
    EXPECT_GE(named, 2) << "the path's and the public channel's names, in the directory";
    timer_delete(timer);
    close(fd);
    ConnectDetach(pub_coid);
    ConnectDetach(priv_coid);
    ChannelDestroy(pub);
    ChannelDestroy(priv);
}

// ---- a directory someone else prepared --------------------------------------

// What a root server says when its namespace's directories are not root's
// own private ones (NTO_RUNTIME_DIR names the base): it refuses to register
// there, naming the path, its owner and mode and what to do; and a client
// in that namespace never reaches a socket there.
TEST(TrustDirectory, APreparedDirectoryIsRefusedWithWhatToDo) {
    SKIP_UNLESS_ROOT();
    testsupport::TempDir scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 01777), 0);  // a /tmp of its own
    const std::string ns = testsupport::unique_namespace("premade");
    struct Case {
        const char *what;
        std::string base;  // what NTO_RUNTIME_DIR names
        std::string refused;
        const char *owner, *mode;
        std::function<bool()> prepare;
    };
    const std::string b1 = scratch.file("by-nobody"), b2 = scratch.file("link"), b3 = scratch.file("open"),
                      b4 = scratch.file("inner");
    const std::string real_dir = scratch.file("real");
    Case cases[] = {
        {"nobody made the base first", b1, b1, "uid 65534;", "mode 0700)",
         [&] {
             return testsupport::run_as_nobody([&] {
                 if (mkdir(b1.c_str(), 0700) != 0 || mkdir((b1 + "/" + ns).c_str(), 0700) != 0) return 1;
                 // A socket waiting for root's clients.
                 return bind_at(b1 + "/" + ns + "/%2Fdev%2Fdemo", SOCK_SEQPACKET) == 0 ? 0 : 2;
             }) == 0;
         }},
        {"the base is a symlink", b2, b2, "uid 0;", "mode 0777)",
         [&] { return mkdir(real_dir.c_str(), 0700) == 0 && symlink(real_dir.c_str(), b2.c_str()) == 0; }},
        {"the base lets others in", b3, b3, "uid 0;", "mode 0755)",
         [&] { return mkdir(b3.c_str(), 0755) == 0 && chmod(b3.c_str(), 0755) == 0; }},
        {"nobody owns the namespace's own directory", b4, b4 + "/" + ns, "uid 65534;", "mode 0700)",
         [&] {
             return mkdir(b4.c_str(), 0700) == 0 && mkdir((b4 + "/" + ns).c_str(), 0700) == 0 &&
                    chown((b4 + "/" + ns).c_str(), 65534, 65534) == 0;
         }},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        bool ready = k.prepare();
        if (!ready && std::string(k.what).find("nobody made") == 0) GTEST_SKIP() << "cannot act as nobody here";
        ASSERT_TRUE(ready) << "preparing: " << strerror(errno);
        testsupport::Child server;
        ASSERT_TRUE(server.start({DEMO_RM_BIN, "/dev/demo"}, ns, {"NTO_RUNTIME_DIR=" + k.base}));
        int st = 0;
        ASSERT_TRUE(server.wait_exit(std::chrono::seconds(20), &st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st;
        std::string err = server.err();
        EXPECT_NE(err.find("namespace " + ns + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(" " + k.refused + " (owner "), std::string::npos) << err;
        EXPECT_NE(err.find(k.owner), std::string::npos) << err;
        EXPECT_NE(err.find(k.mode), std::string::npos) << err;
        EXPECT_NE(err.find("rm -r " + k.refused), std::string::npos) << "what to do: " << err;
        EXPECT_NE(err.find("resmgr_attach: Permission denied"), std::string::npos) << err;
        // A client of that namespace finds nothing there, not even nobody's
        // waiting socket.
        testsupport::Child client;
        ASSERT_TRUE(client.start({NTO_RUN_BIN, "cat", "/dev/demo"}, ns, {"NTO_RUNTIME_DIR=" + k.base}));
        ASSERT_TRUE(client.wait_exit(std::chrono::seconds(20), &st));
        EXPECT_NE(client.err().find("No such file or directory"), std::string::npos) << client.err();
    }
}

// ---- event registrations -----------------------------------------------------

// Register event (of the pulse kind) over raw connection fd, passing pass
// (-1: nothing) as the connection its pulse goes on; the reply's errno.
int raw_register(int fd, int pass, int code) {
    struct nto_sigevent ev;
    memset(&ev, 0, sizeof ev);
    SIGEV_PULSE_INIT(&ev, 0, 10, code, 0);
    unsigned char rec[nto::kEventRecordMax];
    size_t n = nto::make_event_record(ev, rec);
    if (nto::send_frame(fd, nto::make_event_reg(0), rec, n, nullptr, 0, pass) != 0) return -1;
    long status = 0;
    int err = 0;
    return rawframe::settle(fd, 5000, &status, &err) == 1 ? err : -1;
}

// A registration brings the connection its pulse goes on: without one, or
// with a descriptor that is no datagram socket, it is refused.
TEST(TrustEvents, ARegistrationCarriesTheConnectionItsPulseGoesOn) {
    testsupport::ScopedNamespace scope(testsupport::unique_namespace("evconn"));
    ThreadServer demo("/dev/demo");
    ASSERT_TRUE(demo.running());
    int fd = rawframe::connect_path("/dev/demo");
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> open_msg = rawframe::open_message("/dev/demo", O_RDWR);
    ASSERT_TRUE(rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size())));
    ASSERT_EQ(rawframe::settle(fd, 5000), 1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int chid = ChannelCreate(_NTO_CHF_PRIVATE);
    int coid = ConnectAttach(0, 0, chid, _NTO_SIDE_CHANNEL, 0);
    ASSERT_GE(coid, 0);
    EXPECT_EQ(raw_register(fd, -1, 1), EINVAL) << "no connection passed";
    EXPECT_EQ(raw_register(fd, p[0], 2), EINVAL) << "a pipe passed";
    EXPECT_EQ(raw_register(fd, coid, 3), 0) << "a connection to a channel passed";
    ::close(p[0]);
    ::close(p[1]);
    ::close(fd);
    ConnectDetach(coid);
    ChannelDestroy(chid);
}

// The descriptors (and so the sockets) of this process.
int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// One connection registers distinct events until it is refused: refused
// with EAGAIN at the bound, the same event again still taken; a new
// connection starts with none, and an event registered there is delivered.
// What a connection's registrations hold (a descriptor each, here in this
// process's server) is given back when it ends.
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
    const int before = open_fds();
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
        EXPECT_GE(open_fds(), before + 64) << "the server holds one connection per registration";
        close(fd);
        EXPECT_TRUE(testsupport::wait_until([&] { return open_fds() == before; }, std::chrono::seconds(10)))
            << "descriptors after the connection ended: " << open_fds() << ", before it: " << before;
    }
    ConnectDetach(coid);
    ChannelDestroy(chid);
}

}  // namespace
