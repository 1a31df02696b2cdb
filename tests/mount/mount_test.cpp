// nto-mount seen from outside: programs that know nothing of the host layer
// open the mounted files by path and reach the servers, one open one server
// open, one write one message, the servers' own access rules and errors.
#include <gtest/gtest.h>
#include <nto/registered.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <thread>

#include "fan_service.h"
#include "proc.h"
#include "raw_client.h"

using namespace std::chrono_literals;
using testsupport::Child;

namespace {

// The reason FUSE cannot be used on this machine, or "" when it can.
std::string fuse_unusable() {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + strerror(errno);
    ::close(fd);
    return "";
}

bool mounted_at(const std::string &dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string f[5];
        for (std::string &s : f) ls >> s;
        if (f[4] == dir && line.find(" - fuse.nto-mount ") != std::string::npos) return true;
    }
    return false;
}

// Starts nto-mount with args and waits for it to report its mount. "" when it
// is mounted; otherwise why not. *skip is set when FUSE mounting is not
// permitted here (as opposed to nto-mount failing).
std::string start_bridge(Child &bridge, const std::vector<std::string> &args, const std::string &ns, bool *skip) {
    *skip = false;
    std::vector<std::string> argv = {NTO_MOUNT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!bridge.start(argv, ns)) return "cannot start nto-mount";
    bool up = testsupport::wait_until(
        [&] { return bridge.out().find(" at ") != std::string::npos || !bridge.running(); }, 10s);
    if (up && bridge.running()) return "";
    std::string err = bridge.err();
    *skip = err.find("FUSE is not usable") != std::string::npos || err.find("mounting not permitted") != std::string::npos;
    return "nto-mount did not mount: " + err;
}

void stop_bridge(Child &bridge, const std::string &dir) {
    if (bridge.running()) {
        bridge.signal(SIGTERM);
        int st;
        bridge.wait_exit(10s, &st);
    }
    if (mounted_at(dir)) umount2(dir.c_str(), MNT_DETACH);
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int run_to_exit(Child &c, const std::vector<std::string> &argv, const std::string &ns) {
    if (!c.start(argv, ns)) return -1;
    int st = 0;
    if (!c.wait_exit(20s, &st)) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The GPIO server and the fan service in one namespace, the whole namespace
// mounted on a directory that every user may enter.
class MountedSession : public ::testing::Test {
protected:
    MountedSession() : fan_("mnt") {}

    void SetUp() override {
        std::string why = fuse_unusable();
        if (!why.empty()) GTEST_SKIP() << "FUSE tests skipped: " << why;
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        mnt_ = dir_.file("m");
        ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
        ASSERT_TRUE(sim_.start(fan_.ns())) << sim_.proc().err();
        ASSERT_TRUE(fan_.start()) << fan_.proc().err();
        bool skip = false;
        why = start_bridge(bridge_, {mnt_}, fan_.ns(), &skip);
        if (skip) GTEST_SKIP() << "FUSE tests skipped: mounting is not permitted here: " << why;
        ASSERT_EQ(why, "");
    }

    void TearDown() override { stop_bridge(bridge_, mnt_); }

    std::string dev() const { return mnt_ + "/dev/veltor0"; }

    testsupport::TempDir dir_;
    std::string mnt_;
    fantest::FanService fan_;
    fantest::GpioSim sim_;
    Child bridge_;
};

struct Program {
    const char *what;
    std::vector<std::string> argv;  // "@" stands for the device's path
    const char *freq;               // the frequency its command sets
};

TEST_F(MountedSession, ProgramsThatKnowNothingOfTheHostLayerDriveTheFan) {
    std::vector<Program> programs = {
        {"a plain shell", {"/bin/sh", "-c", "echo 'pwm 21 0.5' > \"$0\" && cat \"$0\"", "@"}, "21"},
        {"python3's open()",
         {PYTHON3_BIN, "-c", "import sys\nopen(sys.argv[1], 'w').write('pwm 22 0.5')\nprint(open(sys.argv[1]).read(), end='')",
          "@"},
         "22"},
        {"a C program using fopen/fprintf", {FAN_CLIENT_BIN, "@", "pwm 23 0.5"}, "23"},
    };
    if (*FAN_CLIENT_STATIC_BIN)
        programs.push_back({"a statically linked program", {FAN_CLIENT_STATIC_BIN, "@", "pwm 24 0.5"}, "24"});
    else
        std::cout << "note: no static libc here, the statically linked client is not built\n";
    for (Program &p : programs) {
        for (std::string &a : p.argv)
            if (a == "@") a = dev();
        fan_.new_output();
        Child c;
        ASSERT_EQ(run_to_exit(c, p.argv, fan_.ns()), 0) << p.what << " failed: " << c.err();
        std::string echo = std::string("set mode=pwm freq=") + p.freq + ".00 duty=0.50\n";
        EXPECT_TRUE(testsupport::wait_until([&] { return fan_.proc().out().find(echo) != std::string::npos; }, 5s))
            << p.what << ": the service never printed " << echo;
        EXPECT_EQ(fantest::status_field(c.out(), "freq_hz"), std::string(p.freq) + ".000")
            << p.what << " read back: " << c.out();
        EXPECT_EQ(fantest::status_field(c.out(), "duty"), "0.500") << p.what;
    }
}

TEST_F(MountedSession, EachOpenHasItsOwnOffsetAndLseekReachesTheServer) {
    int a = ::open(dev().c_str(), O_RDONLY);
    int b = ::open(dev().c_str(), O_RDONLY);
    ASSERT_GE(a, 0) << strerror(errno);
    ASSERT_GE(b, 0) << strerror(errno);
    char head[10];
    ASSERT_EQ(::read(a, head, sizeof head), (ssize_t)sizeof head);
    EXPECT_EQ(std::string(head, 9), "fan_mode=");
    std::string whole_b = fantest::read_to_eof(b);
    EXPECT_EQ(whole_b.rfind("fan_mode=pwm\n", 0), 0u) << "the second open did not start at 0: " << whole_b;
    std::string rest_a = fantest::read_to_eof(a);
    EXPECT_EQ(rest_a.rfind("wm\nfreq_hz=", 0), 0u) << "the first open did not go on from byte 10: " << rest_a;
    EXPECT_EQ(::lseek(a, 0, SEEK_SET), 0);
    std::string again = fantest::read_to_eof(a);
    EXPECT_EQ(again.rfind("fan_mode=pwm\n", 0), 0u) << "lseek to 0 did not reach the server: " << again;
    ::close(a);
    ::close(b);
}

TEST_F(MountedSession, EachWriteIsOneMessageWithExactlyItsBytes) {
    // A valid command padded to the size: one message sets the mode once; a
    // write split in two would show a second, unknown command.
    for (size_t size : {size_t(11), size_t(4096), size_t(65536), size_t(131072)}) {
        std::string bytes = "pwm 11 0.5 ";
        bytes.resize(size, 'x');
        int fd = ::open(dev().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        fan_.new_output();
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)size) << size << " bytes";
        ::close(fd);
        // The service handles one message at a time: what it printed before
        // the echo of a later "hold" is all that this write did.
        ASSERT_EQ(fantest::send_bytes("hold"), 4);
        std::string out;
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return (out += fan_.new_output()).find("set mode=hold\n") != std::string::npos; }, 5s));
        out.erase(out.find("set mode=hold\n"));
        EXPECT_EQ(out, "set mode=pwm freq=11.00 duty=0.50\n") << "a write of " << size << " bytes";
    }
}

TEST_F(MountedSession, NamesAndAttributesComeLiveFromTheServers) {
    EXPECT_EQ(names_in(mnt_ + "/dev"), (std::vector<std::string>{"gpio", "veltor0"}));
    EXPECT_EQ(names_in(mnt_ + "/dev/gpio"), (std::vector<std::string>{"msg", "sim", "thermal"}));
    struct stat st;
    ASSERT_EQ(stat(dev().c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "the fan device's own mode";
    ASSERT_EQ(stat((mnt_ + "/dev/gpio/msg").c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the GPIO server's default mode";
    EXPECT_EQ(st.st_uid, getuid());

    // A name nobody registered can be neither opened nor made.
    std::string nope = mnt_ + "/dev/veltor1";
    EXPECT_EQ(::open(nope.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(stat(nope.c_str(), &st), 0) << "a file was left behind";
}

TEST_F(MountedSession, ServerErrorsPassThrough) {
    int fd = ::open((mnt_ + "/dev/gpio/sim").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    const char bad[] = "frobnicate 3\n";
    EXPECT_EQ(::write(fd, bad, sizeof bad - 1), -1);
    EXPECT_EQ(errno, EINVAL) << "the control device refuses an unknown word with EINVAL";
    ::close(fd);
}

TEST_F(MountedSession, AServerThatStopsGoesAndOneThatStartsComes) {
    int fd = ::open(dev().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    fan_.proc().signal(SIGTERM);
    int st;
    ASSERT_TRUE(fan_.proc().wait_exit(10s, &st));
    char buf[128];
    EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO) << "a read on the gone server's open";
    EXPECT_EQ(::write(fd, "off", 3), -1);
    EXPECT_EQ(errno, EIO) << "a write on the gone server's open";
    struct stat sb;
    EXPECT_EQ(::fstat(fd, &sb), -1);
    EXPECT_EQ(errno, EIO) << "an fstat on the gone server's open";
    ::close(fd);
    // (The kernel hands the bridge a close a little after close() returns.)
    EXPECT_TRUE(testsupport::wait_until([&] { return ::stat(dev().c_str(), &sb) == -1 && errno == ENOENT; }, 5s))
        << "a stat by path once nothing serves it and nothing is open";
    EXPECT_EQ(::open(dev().c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT) << "a new open once nothing serves the path";
    EXPECT_EQ(names_in(mnt_ + "/dev"), (std::vector<std::string>{"gpio"}));

    Child again;
    ASSERT_TRUE(again.start({VELTOR_RM_BIN}, fan_.ns()));
    ASSERT_TRUE(again.wait_out("l293d_init ok\n", 10s)) << again.err();
    std::string status;
    int fd2 = ::open(dev().c_str(), O_RDONLY);
    ASSERT_GE(fd2, 0) << "the restarted service does not show: " << strerror(errno);
    status = fantest::read_to_eof(fd2);
    ::close(fd2);
    EXPECT_EQ(fantest::status_field(status, "freq_hz"), "50.000") << status;
}

// A server of the namespace that takes every connection and never answers
// (a bare listener of this test) holds up no call of the bridge for longer
// than the bridge's bound: a stat of its path answers at once from the
// namespace's directory (no lookup asks a server), an open of it ends with
// EIO (where it used to wait for ever), a long listing of its directory
// ends, and the fan's device is served while the silent server still holds
// every connection it took.
TEST_F(MountedSession, ASilentServerHoldsUpNoCallOfTheBridge) {
    int lsn;
    {
        testsupport::ScopedNamespace scope(fan_.ns());
        lsn = rawframe::listen_path("/dev/silent");
    }
    ASSERT_GE(lsn, 0) << strerror(errno);
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread taker([&] {
        std::vector<int> held;
        while (!stop) {
            pollfd p = {lsn, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int c = accept(lsn, nullptr, nullptr);
            if (c >= 0) held.push_back(c);
            taken = (int)held.size();
        }
        for (int c : held) ::close(c);
    });
    const std::string silent = mnt_ + "/dev/silent";
    struct stat st;
    EXPECT_EQ(::stat(silent.c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(taken, 0) << "a stat connected to the server";
    constexpr int kWaiting = 1;
    std::atomic<int> open_result{kWaiting};
    std::thread opener([&] {
        int fd = ::open(silent.c_str(), O_RDONLY);
        open_result = fd >= 0 ? 0 : -errno;
        if (fd >= 0) ::close(fd);
    });
    // The bridge is waiting on the silent server now.
    EXPECT_TRUE(testsupport::wait_until([&] { return taken > 0 || open_result != kWaiting; }, 10s));
    int fd = ::open(dev().c_str(), O_RDONLY);
    std::string status = fd >= 0 ? fantest::read_to_eof(fd) : "";
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(fantest::status_field(status, "freq_hz"), "50.000") << "the fan's device, meanwhile: " << status;
    bool ended = testsupport::wait_until([&] { return open_result != kWaiting; }, 20s);
    if (!ended) bridge_.kill_now();  // so that the open returns
    opener.join();
    EXPECT_TRUE(ended) << "an open of the silent server's path waits for ever";
    EXPECT_EQ(open_result, -EIO) << "an open of the silent server's path";

    std::vector<std::string> names = names_in(mnt_ + "/dev");
    EXPECT_NE(std::find(names.begin(), names.end(), "silent"), names.end()) << "a listing shows it";
    Child ls;
    int r = run_to_exit(ls, {"/bin/ls", "-l", mnt_ + "/dev"}, fan_.ns());
    EXPECT_NE(r, -1) << "ls -l of the directory did not end";
    EXPECT_NE(ls.out().find("veltor0"), std::string::npos) << ls.out() << ls.err();

    stop = true;
    taker.join();
    ::close(lsn);
}

TEST_F(MountedSession, AnUnprivilegedUserGetsNoMoreThanTheServerAllows) {
    const std::string msg = mnt_ + "/dev/gpio/msg", sim = mnt_ + "/dev/gpio/sim", dev_path = dev();
    int r = testsupport::run_as_nobody([&] {
        // The GPIO server's paths are 0600 and its user's alone.
        for (const std::string &p : {msg, sim})
            for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
                int fd = ::open(p.c_str(), flags);
                if (fd >= 0 || errno != EACCES) return 10 + flags;
            }
        if (access(sim.c_str(), W_OK) == 0) return 20;
        // The fan device is 0666: open to everyone.
        int fd = ::open(dev_path.c_str(), O_WRONLY);
        if (fd < 0) return 30;
        if (::write(fd, "off", 3) != 3) return 31;
        ::close(fd);
        return 0;
    });
    EXPECT_EQ(r, 0) << "10+flags: a GPIO path let nobody in; 20: access() said yes; 30/31: the 0666 device was refused";
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return fan_.proc().out().find("set mode=off\n") != std::string::npos; }, 5s))
        << "nobody's write to the fan did not arrive";
}

// EN's high times (ms) in the trace of pid's requests between two moments.
std::vector<double> en_highs(const std::vector<fantest::TraceRec> &recs, uint64_t from, uint64_t to) {
    std::vector<double> highs;
    uint64_t rose = 0;
    for (const fantest::TraceRec &r : recs) {
        if (r.t_ns < from || r.t_ns > to || r.request != "RPI_GPIO_WRITE" || r.pin != 22) continue;
        if (r.value == 1) rose = r.t_ns;
        else if (rose) highs.push_back((double)(r.t_ns - rose) / 1e6), rose = 0;
    }
    return highs;
}

// Every entry below dir, looked at as ls -lR does.
long walk(const std::string &dir) {
    long n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        ++n;
        if (S_ISDIR(st.st_mode)) n += walk(p);
    }
    closedir(d);
    return n;
}

// Another user's traffic through the bridge cannot disturb the motor: the
// user nobody, from several processes at once for a few seconds each, floods
// the fan's mirrored device with stat, access, open and close, or walks the
// whole tree, while the service runs at 200 Hz, duty 0.05. Before each flood
// the motor runs undisturbed for as long: the flood makes no more cycles late
// than that run did (with an allowance of two for a machine whose every core
// is busy, where a rare cycle is late with no flood at all), EN's high times
// stay within the spread of the undisturbed runs (a generous bound), and
// root's own read of the status is served meanwhile. A flood that misses
// these bounds is measured once more, and fails when it misses them again.
TEST_F(MountedSession, AnotherUsersFloodsThroughTheBridgeLeaveTheMotorsTimingAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    if (!getpwnam("nobody")) GTEST_SKIP() << "this machine has no user nobody";
    ASSERT_EQ(fantest::send_bytes("pwm 200 0.05"), 12);
    auto cycles = [] { return fantest::field_ul(fantest::read_status(), "cycle_count"); };
    auto late = [] { return fantest::field_ul(fantest::read_status(), "late_count"); };
    unsigned long c0 = cycles();
    ASSERT_TRUE(testsupport::wait_until([&] { return cycles() >= c0 + 20; }, 10s)) << "the fan does not run";

    const std::string dev_path = dev(), root = mnt_;
    struct Flood {
        const char *what;
        std::function<bool()> call;
    } floods[] = {
        {"stat", [&] { struct stat st; return ::stat(dev_path.c_str(), &st) == 0; }},
        {"access", [&] { return ::access(dev_path.c_str(), R_OK | W_OK) == 0; }},
        {"open and close", [&] {
             int fd = ::open(dev_path.c_str(), O_RDONLY);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"a walk of the tree", [&] { return walk(root) >= 3; }},
    };
    constexpr int kProcesses = 6;
    constexpr auto kFor = std::chrono::seconds(2);
    constexpr unsigned long kCycles = 400;  // 2 s at 200 Hz
    // One undisturbed run and one flood of f after it; "" when the flood kept
    // within the bounds, else what it did, with the figures of both runs.
    // calm_max: the longest EN high of every undisturbed run so far.
    double calm_max = 0;
    auto measure = [&](const Flood &f, std::string *verdict) {
        unsigned long calm_before = late(), calm_from = cycles();
        uint64_t t0 = fantest::mono_ns();
        ASSERT_TRUE(testsupport::wait_until([&] { return cycles() >= calm_from + kCycles; }, 30s));
        uint64_t t1 = fantest::mono_ns();
        unsigned long calm_late = late() - calm_before;
        std::vector<double> calm = en_highs(sim_.requests_from(fan_.proc().pid()), t0, t1);
        ASSERT_GE(calm.size(), 100u) << "the fan did not run";
        calm_max = std::max(calm_max, *std::max_element(calm.begin(), calm.end()));

        unsigned long late_before = late();
        uint64_t from = fantest::mono_ns();
        // The processes are forked one after the other from this one thread
        // (a child forked while another thread holds a lock would find it
        // held for ever).
        std::vector<std::unique_ptr<testsupport::ForkedBody>> kids;
        for (int i = 0; i < kProcesses; ++i) {
            kids.emplace_back(new testsupport::ForkedBody(testsupport::ChildAs::kNobody, [&] {
                long ok = 0;
                auto end = std::chrono::steady_clock::now() + kFor;
                while (std::chrono::steady_clock::now() < end) ok += f.call() ? 1 : 0;
                return ok > 0 ? 0 : 1;
            }));
            ASSERT_GT(kids.back()->pid(), 0) << strerror(errno);
        }
        // Root's own status read while the flood runs.
        std::string status = fantest::read_status();
        std::vector<int> results;
        for (auto &kid : kids) results.push_back(kid->result());
        uint64_t to = fantest::mono_ns();
        for (int r : results) {
            if (r == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
            EXPECT_EQ(r, 0) << "a flooding process's calls all failed";
        }
        EXPECT_EQ(fantest::status_field(status, "fan_mode"), "pwm") << status;
        unsigned long flood_late = late() - late_before;
        std::vector<double> highs = en_highs(sim_.requests_from(fan_.proc().pid()), from, to);
        ASSERT_GE(highs.size(), 100u) << "the fan did not run through the flood";
        double worst = *std::max_element(highs.begin(), highs.end());
        std::ostringstream out;
        if (flood_late > calm_late + 2)
            out << "late cycles: " << flood_late << " in the flood, " << calm_late << " undisturbed just before; ";
        if (worst > 3 * calm_max + 2.0)
            out << "EN stayed high " << worst << " ms (undisturbed: at most " << calm_max << " ms); ";
        *verdict = out.str();
    };
    for (const Flood &f : floods) {
        SCOPED_TRACE(f.what);
        // A flood that misses its bounds is measured once more, with a new
        // undisturbed run before it: a machine whose every core is busy now
        // and then holds up even a real-time thread for a few milliseconds
        // (the hypervisor takes the core), flood or none, while a flood that
        // disturbs the motor does so every time.
        std::string first, second;
        measure(f, &first);
        if (HasFatalFailure() || IsSkipped()) return;
        if (first.empty()) continue;
        measure(f, &second);
        if (HasFatalFailure() || IsSkipped()) return;
        EXPECT_EQ(second, "") << "the flood missed its bounds twice; the first time: " << first;
    }
}

// The bridge's own life: stopping, being killed, and mounting one path.
class MountLife : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = fuse_unusable();
        if (!why.empty()) GTEST_SKIP() << "FUSE tests skipped: " << why;
        ns_ = testsupport::unique_namespace("mntlife");
        path_ = dir_.file("dev0");
    }
    void TearDown() override {
        for (Child &b : bridges_) stop_bridge(b, mnt_.empty() ? path_ : mnt_);
    }

    // A bridge of its own for every start, so no output of an earlier one is
    // taken for this one's.
    Child &new_bridge() { return bridges_.emplace_back(); }

    // mnt_: a new directory to mount on.
    void make_mount_point() {
        mnt_ = dir_.file("m");
        ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0) << strerror(errno);
    }

    // A new bridge started with args and mounted; null when it did not
    // mount, the test then marked skipped (mounting is not permitted here)
    // or failed, for it to end at once.
    Child *mounted(const std::vector<std::string> &args) {
        bool skip = false;
        Child &b = new_bridge();
        std::string why = start_bridge(b, args, ns_, &skip);
        if (skip) {
            [&] { GTEST_SKIP() << "FUSE tests skipped: mounting is not permitted here: " << why; }();
            return nullptr;
        }
        if (!why.empty()) {
            ADD_FAILURE() << why;
            return nullptr;
        }
        return &b;
    }

    // A demo server at path_ (it serves DEMO_TEXT-like bytes on read).
    void start_server() {
        ASSERT_TRUE(server_.start({DEMO_RM_BIN, path_, "0666"}, ns_));
        testsupport::ScopedNamespace scope(ns_);
        ASSERT_TRUE(testsupport::wait_until([&] { return names_visible(); }, 5s));
    }
    bool names_visible() {
        testsupport::ScopedNamespace scope(ns_);
        // Registered, whatever file may lie at the same path.
        int fd = nto_open_registered(path_.c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    testsupport::TempDir dir_;
    std::string ns_, path_, mnt_;
    Child server_;
    std::list<Child> bridges_;
};

TEST_F(MountLife, SigtermUnmountsAndAKilledBridgeIsClearedByTheNextOne) {
    start_server();
    ASSERT_NO_FATAL_FAILURE(make_mount_point());
    Child *bridge = mounted({mnt_});
    if (!bridge) return;
    std::string rel = path_.substr(1);  // the path below the mount
    EXPECT_EQ(testsupport::read_file(mnt_ + "/" + rel).substr(0, 10), "0123456789");

    bridge->signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(bridge->wait_exit(10s, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << bridge->err();
    EXPECT_FALSE(mounted_at(mnt_)) << "SIGTERM left the mount";
    EXPECT_TRUE(names_in(mnt_).empty());

    Child *killed = mounted({mnt_});
    if (!killed) return;
    killed->kill_now();
    struct stat sb;
    EXPECT_NE(stat(mnt_.c_str(), &sb), 0);
    EXPECT_EQ(errno, ENOTCONN) << "a killed bridge should leave a stale mount for this test to mean anything";

    Child *third = mounted({mnt_});
    if (!third) return;
    EXPECT_NE(third->err().find("cleared the stale mount at " + mnt_), std::string::npos) << bridge->err();
    EXPECT_EQ(testsupport::read_file(mnt_ + "/" + rel).substr(0, 10), "0123456789");
}

// The bridge is the one door for other users, and every open handle costs
// it a descriptor: one user (nobody) opening a 0666 device until refused
// takes only its share of a bridge held to 256 descriptors, is told EMFILE,
// and root's open goes on working.
TEST_F(MountLife, OneUserCannotTakeTheBridgesDescriptors) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    start_server();
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(make_mount_point());
    Child &bridge = new_bridge();
    ASSERT_TRUE(bridge.start({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$1\"", NTO_MOUNT_BIN, mnt_}, ns_));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return bridge.out().find(" at ") != std::string::npos || !bridge.running(); }, 10s));
    if (!bridge.running()) GTEST_SKIP() << "FUSE tests skipped: the bridge did not mount: " << bridge.err();
    const std::string file = mnt_ + path_;
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    testsupport::ForkedBody nobody(testsupport::ChildAs::kNobody, [&] {
        ::close(report[0]);
        ::close(go[1]);
        std::vector<int> held;
        long err = 0;
        for (int i = 0; i < 1000; ++i) {
            int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0) {
                err = errno;
                break;
            }
            held.push_back(fd);
        }
        long got[2] = {(long)held.size(), err};
        if (write(report[1], got, sizeof got) != (ssize_t)sizeof got) return 1;
        char c;
        while (read(go[0], &c, 1) > 0) {
        }
        return 0;
    });
    ::close(report[1]);  // the child's ends: a child that ends early reports nothing
    ::close(go[0]);
    long got[2] = {-1, -1};
    pollfd p = {report[0], POLLIN, 0};
    bool reported = poll(&p, 1, 60000) == 1 && read(report[0], got, sizeof got) == (ssize_t)sizeof got;
    std::string status = reported ? testsupport::read_file(file) : "";
    ::close(go[1]);
    int result = nobody.result();
    ::close(report[0]);
    if (result == 99) GTEST_SKIP() << "cannot drop to the user nobody here";
    ASSERT_TRUE(reported) << "nobody's opens did not end";
    EXPECT_GT(got[0], 0) << "nobody may open the 0666 device";
    EXPECT_LT(got[0], 200) << "nobody took (nearly) every descriptor of the bridge";
    EXPECT_EQ(got[1], EMFILE) << "nobody is told it holds as many as one caller may";
    EXPECT_EQ(status.substr(0, 10), "0123456789") << "root's read while nobody holds its share";
}

// The kernel sends a file's release only after its last close; a bridge
// stopped before that still holds the open, and must not leave it behind (an
// AddressSanitizer build reports the leak and fails the exit status).
TEST_F(MountLife, StoppedWhileAFileIsOpenItExitsCleanly) {
    start_server();
    ASSERT_NO_FATAL_FAILURE(make_mount_point());
    Child *bridge = mounted({mnt_});
    if (!bridge) return;
    int fd = ::open((mnt_ + "/" + path_.substr(1)).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buf[10];
    EXPECT_EQ(::read(fd, buf, sizeof buf), 10);

    bridge->signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(bridge->wait_exit(10s, &st));
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << bridge->err();
    EXPECT_FALSE(mounted_at(mnt_)) << "SIGTERM left the mount";
}

// A second bridge is refused on a live one's mount, also when it is given a
// symbolic link to it, and the refusal names the namespace holding it.
TEST_F(MountLife, ASecondBridgeOnALiveMountIsRefusedThroughASymlinkToo) {
    start_server();
    ASSERT_NO_FATAL_FAILURE(make_mount_point());
    const std::string link = dir_.file("link");
    ASSERT_EQ(symlink(mnt_.c_str(), link.c_str()), 0) << strerror(errno);
    Child *bridge = mounted({mnt_});
    if (!bridge) return;
    for (const std::string &place : {mnt_, link}) {
        SCOPED_TRACE(place);
        Child second;
        EXPECT_EQ(run_to_exit(second, {NTO_MOUNT_BIN, place}, ns_), 1);
        EXPECT_NE(second.err().find("already has a running nto-mount on it (namespace " + ns_ + ")"),
                  std::string::npos) << second.err();
    }
    EXPECT_TRUE(bridge->running());
    std::string rel = path_.substr(1);
    EXPECT_EQ(testsupport::read_file(mnt_ + "/" + rel).substr(0, 10), "0123456789") << "the first bridge is undisturbed";
}

TEST_F(MountLife, AtPathShowsOnePathThereAndRemovesItsFileAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "--at needs root";
    start_server();
    Child *bridge = mounted({"--at", path_});
    if (!bridge) return;
    // This process's own opens would go to the server directly; a shell's go
    // to the file.
    Child cat;
    ASSERT_EQ(run_to_exit(cat, {"/bin/sh", "-c", "head -c 10 \"$0\"", path_}, "elsewhere"), 0) << cat.err();
    EXPECT_EQ(cat.out(), "0123456789");
    Child busy;
    EXPECT_EQ(run_to_exit(busy, {NTO_MOUNT_BIN, "--at", path_}, ns_), 1);
    EXPECT_NE(busy.err().find("(namespace " + ns_ + ", pid " + std::to_string(bridge->pid()) + ")"), std::string::npos)
        << "a second --at names the bridge holding the path: " << busy.err();

    bridge->signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(bridge->wait_exit(10s, &st));
    struct stat sb;
    EXPECT_NE(lstat(path_.c_str(), &sb), 0) << "the mount file was left behind";
    EXPECT_EQ(errno, ENOENT);

    // Killed, then started again: the stale mount is cleared and its own
    // file taken over.
    Child *killed = mounted({"--at", path_});
    if (!killed) return;
    killed->kill_now();
    Child *third = mounted({"--at", path_});
    if (!third) return;
    EXPECT_NE(third->err().find("cleared the stale mount at " + path_), std::string::npos) << third->err();
    Child cat2;
    ASSERT_EQ(run_to_exit(cat2, {"/bin/sh", "-c", "head -c 10 \"$0\"", path_}, "elsewhere"), 0) << cat2.err();
    EXPECT_EQ(cat2.out(), "0123456789");
}

// The documented clean-up after a killed --at bridge (a lazy unmount, as
// fusermount3 -uz does) leaves the file it made; the next --at knows it for
// its own, takes it over and removes it when it ends.
TEST_F(MountLife, AtPathTakesOverItsOwnFileLeftAfterAKillAndAnUnmount) {
    if (geteuid() != 0) GTEST_SKIP() << "--at needs root";
    start_server();
    Child *killed = mounted({"--at", path_});
    if (!killed) return;
    killed->kill_now();
    ASSERT_EQ(umount2(path_.c_str(), MNT_DETACH), 0) << strerror(errno);
    struct stat sb;
    ASSERT_EQ(lstat(path_.c_str(), &sb), 0) << "the file made for the mount should be left for this test to mean anything";
    Child *next = mounted({"--at", path_});
    if (!next) return;
    Child cat;
    ASSERT_EQ(run_to_exit(cat, {"/bin/sh", "-c", "head -c 10 \"$0\"", path_}, "elsewhere"), 0) << cat.err();
    EXPECT_EQ(cat.out(), "0123456789");
    next->signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(next->wait_exit(10s, &st));
    EXPECT_NE(lstat(path_.c_str(), &sb), 0) << "the taken-over file was left behind";
}

// Nothing registered at the path: refused, naming the namespace and what is
// registered in it; no file is made and nothing mounted.
TEST_F(MountLife, AtPathRefusesAPathNothingRegisters) {
    if (geteuid() != 0) GTEST_SKIP() << "--at needs root";
    Child none;
    EXPECT_EQ(run_to_exit(none, {NTO_MOUNT_BIN, "--at", path_}, ns_), 1);
    EXPECT_NE(none.err().find("nothing is registered at " + path_ + " in namespace " + ns_ +
                              " (registered there: nothing)"), std::string::npos) << none.err();
    start_server();
    const std::string other = path_ + "x";
    Child wrong;
    EXPECT_EQ(run_to_exit(wrong, {NTO_MOUNT_BIN, "--at", other}, ns_), 1);
    EXPECT_NE(wrong.err().find("(registered there: " + path_ + " (pid " + std::to_string(server_.pid()) + "))"),
              std::string::npos) << wrong.err();
    struct stat sb;
    EXPECT_NE(lstat(other.c_str(), &sb), 0) << "a file was made for a refused mount";
    EXPECT_FALSE(mounted_at(other));
}

TEST_F(MountLife, AtPathNeverCoversAFileItDidNotMake) {
    if (geteuid() != 0) GTEST_SKIP() << "--at needs root";
    {
        std::ofstream f(path_);
        f << "keep me\n";
    }
    start_server();
    Child c;
    EXPECT_EQ(run_to_exit(c, {NTO_MOUNT_BIN, "--at", path_}, ns_), 1);
    EXPECT_NE(c.err().find("exists and was not made by nto-mount"), std::string::npos) << c.err();
    EXPECT_EQ(testsupport::read_file(path_), "keep me\n");
    EXPECT_FALSE(mounted_at(path_));
}

}  // namespace

namespace {

// run.sh mounts only the paths below /dev; before any server runs there the
// mount is an empty directory, and a server that starts shows in it at once.
TEST_F(MountLife, MirrorOfAPrefixIsADirectoryBeforeAnythingIsRegistered) {
    ASSERT_NO_FATAL_FAILURE(make_mount_point());
    Child *bridge = mounted({"--root", dir_.path(), mnt_});
    if (!bridge) return;
    struct stat st;
    ASSERT_EQ(stat(mnt_.c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(names_in(mnt_).empty());
    start_server();
    EXPECT_EQ(names_in(mnt_), (std::vector<std::string>{"dev0"}));
    EXPECT_EQ(testsupport::read_file(mnt_ + "/dev0").substr(0, 10), "0123456789");
}

}  // namespace

namespace {

// A server killed outright leaves its socket in the namespace's directory;
// the bridge, which asks no server when it looks a path up, does not show it
// (nobody holds its registration any more), and a new server of the path
// shows again.
TEST_F(MountLife, AKilledServersLeftoverIsNotShown) {
    start_server();
    ASSERT_NO_FATAL_FAILURE(make_mount_point());
    Child *bridge = mounted({mnt_});
    if (!bridge) return;
    const std::string rel = path_.substr(1), file = mnt_ + "/" + rel;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << strerror(errno);
    server_.kill_now();
    EXPECT_TRUE(testsupport::wait_until([&] { return stat(file.c_str(), &st) != 0 && errno == ENOENT; }, 5s))
        << "the killed server's path is still shown";
    std::string parent = mnt_ + "/" + rel.substr(0, rel.rfind('/'));
    EXPECT_TRUE(names_in(parent).empty()) << "a listing shows the killed server's path";
    {
        testsupport::ScopedNamespace scope(ns_);
        EXPECT_EQ(nto_registered_alive(path_.c_str()), 0);
    }
    Child again;
    ASSERT_TRUE(again.start({DEMO_RM_BIN, path_, "0666"}, ns_));
    EXPECT_TRUE(testsupport::wait_until([&] { return stat(file.c_str(), &st) == 0; }, 5s))
        << "a new server of the path does not show";
    EXPECT_EQ(testsupport::read_file(file).substr(0, 10), "0123456789");
}

}  // namespace
