// The fan service and the stand-in GPIO server under load, faults and access
// from other users, through the real processes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rpi_gpio.h>

#include "fan_service.h"
#include <sys/iomsg.h>

#include "raw_client.h"

using namespace fantest;
using testsupport::Child;

// An AddressSanitizer build: GCC says so with __SANITIZE_ADDRESS__, clang
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ROBUST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROBUST_UNDER_ASAN 1
#endif
#endif

namespace {

long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

// The six key=value lines of a status text, or an empty map when it is not one.
std::map<std::string, std::string> parse_status(const std::string &text) {
    static const char *keys[] = {"fan_mode", "freq_hz", "duty", "cycle_count", "late_count", "max_cycle_ms"};
    std::map<std::string, std::string> out;
    std::vector<std::string> lines = testsupport::split_lines(text);
    if (lines.size() != 6 || text.empty() || text.back() != '\n') return {};
    for (size_t i = 0; i < 6; ++i) {
        std::string prefix = std::string(keys[i]) + "=";
        if (lines[i].rfind(prefix, 0) != 0 || lines[i].size() == prefix.size()) return {};
        out[keys[i]] = lines[i].substr(prefix.size());
    }
    return out;
}

size_t count_lines(const std::string &text, const std::string &line) {
    size_t n = 0;
    for (const std::string &l : testsupport::split_lines(text))
        if (l == line) n++;
    return n;
}

// How many of the service's lines were dropped while its output could not
// keep up, as its warnings count them.
size_t dropped_lines(const std::string &text) {
    size_t n = 0;
    for (const std::string &l : testsupport::split_lines(text)) {
        unsigned long k = 0;
        if (sscanf(l.c_str(), "warning: %lu output lines dropped while output was stalled", &k) == 1) n += k;
    }
    return n;
}

// The three bridge pins end low: the last write of each of EN, IN1, IN2 in the
// trace is low, and the service's connection was closed after them.
// The server is stopped first, so its trace is complete.
void expect_pins_low(GpioSim &sim, pid_t pid, const char *what) {
    sim.proc().signal(SIGTERM);
    int st;
    ASSERT_TRUE(sim.proc().wait_exit(std::chrono::seconds(10), &st)) << what << ": the GPIO server did not stop";
    std::vector<TraceRec> recs = sim.requests_from(pid);
    std::map<int, long> last;
    for (const TraceRec &r : recs)
        if (r.request == "RPI_GPIO_WRITE" && r.result == "OK") last[r.pin] = r.value;
    for (int pin : {22, 27, 17}) {
        ASSERT_TRUE(last.count(pin)) << what << ": pin " << pin << " was never written";
        EXPECT_EQ(last[pin], 0) << what << ": pin " << pin << " is left high";
    }
    EXPECT_TRUE(sim.closed_last(pid)) << what << ": the GPIO connection was not closed after the last write";
}

void stop_cleanly(FanService &fan, GpioSim &sim, const char *what) {
    fan.proc().signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(fan.proc().wait_exit(std::chrono::seconds(10), &st)) << what << ": did not stop";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << what << ": exit status " << st;
    expect_pins_low(sim, fan.proc().pid(), what);
}

class Robust : public ::testing::Test {
protected:
    Robust() : fan_("rob") {}
    void SetUp() override {
        ASSERT_TRUE(sim_.start(fan_.ns()));
        ASSERT_TRUE(fan_.start());
        ASSERT_NE(fan_.proc().out().find("l293d_init ok"), std::string::npos) << fan_.proc().out();
    }
    FanService fan_;
    GpioSim sim_;
};

TEST_F(Robust, ManyClientsAtOnceWhileTheFanRunsAt200Hz) {
    ASSERT_EQ(send_bytes("pwm 200 0.5"), 11);
    constexpr int kClients = 256;
    const auto kRun = std::chrono::seconds(3);
    std::atomic<long> writes{0}, bad_writes{0}, bad_status{0}, open_failures{0};
    std::atomic<bool> go{false};
    long rss_start = rss_kib(fan_.proc().pid()), rss_warm = -1;
    std::vector<std::thread> clients;
    auto deadline = std::chrono::steady_clock::now() + kRun;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            while (!go) std::this_thread::yield();
            while (std::chrono::steady_clock::now() < deadline) {
                int fd = open(kDevice, O_RDWR);
                if (fd < 0) {
                    open_failures++;
                    continue;
                }
                if (write(fd, "pwm 200 0.5", 11) == 11)
                    writes++;
                else
                    bad_writes++;
                // One read with room for the whole text: a later read on the
                // same open may serve a slice of a newer rendering.
                char buf[512];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0 || parse_status(std::string(buf, (size_t)n)).empty()) bad_status++;
                close(fd);
            }
        });
    }
    go = true;
    // Warm once every client has had a few rounds (or the run is a third through).
    testsupport::wait_until([&] { return writes.load() >= 4 * kClients; }, std::chrono::seconds(1));
    rss_warm = rss_kib(fan_.proc().pid());
    for (auto &t : clients) t.join();
    long rss_end = rss_kib(fan_.proc().pid());

    EXPECT_EQ(bad_writes.load(), 0) << "every write is answered with its whole count";
    EXPECT_EQ(open_failures.load(), 0);
    EXPECT_EQ(bad_status.load(), 0) << "the status always parses";
    EXPECT_GT(writes.load(), kClients);
    // One echo per command written, nothing doubled, and nothing lost
    // unsaid: an echo that found the output ring full (a reader slower than
    // 256 writers) is counted in a dropped-lines warning instead.
    auto accounted = [&] {
        std::string out = fan_.proc().out();
        return count_lines(out, "set mode=pwm freq=200.00 duty=0.50") + dropped_lines(out);
    };
    ASSERT_TRUE(testsupport::wait_until([&] { return accounted() >= (size_t)writes + 1; }, std::chrono::seconds(10)))
        << accounted() << " echoes and dropped lines for " << writes + 1 << " commands";
    EXPECT_EQ(accounted(), (size_t)writes + 1);
#if !defined(ROBUST_UNDER_ASAN)
    // (AddressSanitizer holds freed memory back in quarantine, so resident
    // memory grows there by design.)
    EXPECT_LT(rss_end - rss_warm, 2048) << "memory grew under load: " << rss_warm << " -> " << rss_end << " KiB";
#endif
    std::map<std::string, std::string> st = parse_status(read_status());
    printf("load: %d clients, %ld writes in %lds; RSS %ld KiB at start, %ld after 1 s, %ld at end; "
           "cycle_count=%s late_count=%s max_cycle_ms=%s\n",
           kClients, writes.load(), (long)kRun.count(), rss_start, rss_warm, rss_end, st["cycle_count"].c_str(),
           st["late_count"].c_str(), st["max_cycle_ms"].c_str());
    stop_cleanly(fan_, sim_, "after the load");
}

TEST_F(Robust, AClientDyingMidRequest) {
    // The child sends a whole write request and dies before the reply.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(kDevice, O_WRONLY);
        if (fd < 0) _exit(1);
        struct {
            struct _io_write w;
            char data[4];
        } m = {{_IO_WRITE, 0, 4, 0, 0}, {'h', 'o', 'l', 'd'}};
        rawframe::send_bytes(fd, rawframe::send_bytes_of(&m, sizeof m));
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    ASSERT_EQ(send_bytes("off"), 3) << "the service still serves";
    EXPECT_TRUE(fan_.proc().wait_out("set mode=off\n", std::chrono::seconds(5)));
    stop_cleanly(fan_, sim_, "after a client died");
}

TEST_F(Robust, A16MiBWrite) {
    std::string big(16u << 20, 'x');
    memcpy(&big[0], "off\0", 4);
    int fd = open(kDevice, O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, big.data(), big.size()), (ssize_t)big.size()) << "the whole count is reported";
    close(fd);
    EXPECT_TRUE(fan_.proc().wait_out("set mode=off\n", std::chrono::seconds(5))) << "its first bytes were the command";
    EXPECT_EQ(parse_status(read_status())["fan_mode"], "off");
    stop_cleanly(fan_, sim_, "after a 16 MiB write");
}

TEST_F(Robust, AThousandIdleConnections) {
    testsupport::FdLimitAtLeast limit(1200);
    if (!limit.ok()) GTEST_SKIP() << "hard fd limit too low";
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = open(kDevice, O_RDONLY);
        ASSERT_GE(fd, 0) << "open " << i << ": " << strerror(errno);
        idle.push_back(fd);
    }
    EXPECT_EQ(send_bytes("hold"), 4) << "a new client is served beside 1000 idle ones";
    EXPECT_EQ(parse_status(read_status())["fan_mode"], "hold");
    EXPECT_EQ(parse_status(read_once(idle[500]))["fan_mode"], "hold") << "and so is an idle one";
    for (int fd : idle) close(fd);
    stop_cleanly(fan_, sim_, "with 1000 connections opened and closed");
}

TEST_F(Robust, ABurstOfStopSignals) {
    int fd = open(kDevice, O_RDONLY);  // a client connected at the time
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 100; ++i) fan_.proc().signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(fan_.proc().wait_exit(std::chrono::seconds(10), &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "exit status " << st;
    expect_pins_low(sim_, fan_.proc().pid(), "after 100 SIGTERMs");
    close(fd);
}

// The service started with a low descriptor limit: opens past it fail, the
// clients it has are served, and it stops cleanly.
TEST(RobustLimits, DescriptorLimitLowered) {
    FanService fan("roblim");
    GpioSim sim;
    ASSERT_TRUE(sim.start(fan.ns()));
    Child &c = fan.proc();
    ASSERT_TRUE(c.start({"/usr/bin/prlimit", "--nofile=24:24", VELTOR_RM_BIN}, fan.ns()));
    ASSERT_TRUE(c.wait_out("l293d_init ok\n", std::chrono::seconds(5))) << c.out() << c.err();
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
        int fd = open(kDevice, O_RDWR);
        if (fd < 0) {
            refused = errno;
            break;
        }
        fds.push_back(fd);
    }
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(refused, EMFILE) << "opens past the limit fail cleanly";
    EXPECT_EQ(write(fds.front(), "hold", 4), 4) << "clients it has are served";
    EXPECT_EQ(parse_status(read_once(fds.back()))["fan_mode"], "hold");
    for (int fd : fds) close(fd);
    EXPECT_TRUE(testsupport::wait_until([] { return send_bytes("off") == 3; }, std::chrono::seconds(5)))
        << "new opens work again";
    c.signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(c.wait_exit(std::chrono::seconds(10), &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    expect_pins_low(sim, c.pid(), "with the descriptor limit lowered");
}

// The GPIO server answering errors: at start-up the bridge set-up fails, is
// reported, and is tried again a second later, when the fan starts; while
// running, the failures are reported and the fan carries on once the server
// answers again.
TEST(RobustFaults, GpioServerAnsweringErrorsAtStart) {
    FanService fan("robfail");
    GpioSim sim;
    ASSERT_TRUE(sim.start(fan.ns()));
    ASSERT_TRUE(sim.control("fail 1"));  // the first request, EN's set-up
    ASSERT_TRUE(fan.start());
    std::string out = fan.proc().out();
    EXPECT_NE(out.find("rpi_gpio_setup failed: EN ret=-2\nl293d_init failed ret=-2\n"), std::string::npos) << out;
    EXPECT_NE(fan.proc().err().find("MsgSend: Input/output error\ngpio_send_msg(inout): Input/output error\n"),
              std::string::npos)
        << fan.proc().err();
    EXPECT_EQ(parse_status(read_status())["fan_mode"], "pwm") << "the device keeps serving";
    ASSERT_TRUE(fan.proc().wait_out("l293d_init ok\n", std::chrono::seconds(10))) << fan.proc().out();
    int pid = fan.proc().pid();
    ASSERT_TRUE(testsupport::wait_until([&] { return sim.requests_from(pid).size() >= 1 + 6; },
                                        std::chrono::seconds(5)));
    EXPECT_EQ(short_forms(sim.requests_from(pid), 0, 7), std::string("setup22 ") + kInit)
        << "the failed set-up, then the whole set-up again";
    fan.proc().signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(fan.proc().wait_exit(std::chrono::seconds(5), &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    sim.proc().signal(SIGTERM);
    ASSERT_TRUE(sim.proc().wait_exit(std::chrono::seconds(5), &st));
}

TEST_F(Robust, GpioServerAnsweringErrorsWhileRunning) {
    ASSERT_TRUE(sim_.control("fail 20"));
    ASSERT_TRUE(fan_.proc().wait_err("gpio_send_msg(level): Input/output error\n", std::chrono::seconds(5)))
        << "failed exchanges are reported: " << fan_.proc().err();
    EXPECT_NE(fan_.proc().err().find("MsgSend: Input/output error\ngpio_send_msg(level): Input/output error\n"),
              std::string::npos);
    long before = atol(parse_status(read_status())["cycle_count"].c_str());
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return atol(parse_status(read_status())["cycle_count"].c_str()) > before + 5; }, std::chrono::seconds(5)))
        << "the fan carries on";
    stop_cleanly(fan_, sim_, "after failed exchanges");
}

// Every line of the trace has its fields, and the VCD is a valid prefix: its
// header complete, then time marks that never go back and single-bit changes.
void check_files(const GpioSim &sim, bool complete, const char *what) {
    std::string trace = testsupport::read_file(sim.trace_path());
    ASSERT_FALSE(trace.empty()) << what;
    EXPECT_EQ(trace.back(), '\n') << what << ": the trace ends with a whole line";
    for (const std::string &line : testsupport::split_lines(trace)) {
        std::istringstream in(line);
        unsigned long long ns;
        int pid;
        std::string req, pin;
        ASSERT_TRUE(in >> ns >> pid >> req >> pin) << what << ": bad trace line: " << line;
        EXPECT_EQ(pin.rfind("pin=", 0), 0u) << line;
        EXPECT_NE(line.find(" result="), std::string::npos) << line;
        EXPECT_NE(line.find(" raw="), std::string::npos) << line;
    }
    std::string vcd = testsupport::read_file(sim.vcd_path());
    ASSERT_NE(vcd.find("$enddefinitions $end"), std::string::npos) << what << ": VCD header incomplete";
    std::vector<std::string> lines = testsupport::split_lines(vcd.substr(vcd.find("$enddefinitions $end")));
    long long last_t = -1;
    size_t changes = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        if (l.empty() || l[0] == '$' || l[0] == 'r') continue;  // 'r': the board's temperature
        if (l[0] == '#') {
            long long t = atoll(l.c_str() + 1);
            EXPECT_GE(t, last_t) << what << ": time goes back at line " << i;
            last_t = t;
        } else {
            ASSERT_TRUE((l[0] == '0' || l[0] == '1') && l.size() >= 2) << what << ": bad VCD line: " << l;
            changes++;
        }
    }
    EXPECT_GT(changes, 28u) << what << ": initial values and the fan's edges";
    if (complete) {
        EXPECT_EQ(vcd.back(), '\n') << what;
    }
}

TEST(RobustFiles, CompleteAfterSigtermValidPrefixAfterSigkill) {
    for (int sig : {SIGTERM, SIGKILL}) {
        FanService fan("robfiles");
        GpioSim sim;
        ASSERT_TRUE(sim.start(fan.ns()));
        ASSERT_TRUE(fan.start());
        // Past at least one flush: the fan's edges are in the VCD on disk.
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                size_t changes = 0;
                for (const std::string &l : testsupport::split_lines(testsupport::read_file(sim.vcd_path())))
                    changes += !l.empty() && (l[0] == '0' || l[0] == '1');
                return changes > 40 && !testsupport::read_file(sim.trace_path()).empty();
            },
            std::chrono::seconds(20)))
            << "the server wrote no fan edges to its files";
        fan.proc().kill_now();
        sim.proc().signal(sig);
        int st;
        ASSERT_TRUE(sim.proc().wait_exit(std::chrono::seconds(10), &st));
        check_files(sim, sig == SIGTERM, sig == SIGTERM ? "after SIGTERM" : "after SIGKILL");
    }
}

// Access from a user other than the servers' own: the namespace's
// directory keeps it out, so it finds nothing registered (it reaches the
// devices through the nto-mount bridge, which applies their permission bits:
// tests/mount).
using testsupport::run_as_nobody;

TEST_F(Robust, AnotherUserFindsNothingOutsideTheBridge) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
    int r = run_as_nobody([] {
        int fd = open(kDevice, O_RDWR);
        if (fd >= 0) return 1;
        return errno == ENOENT ? 0 : 2;
    });
    EXPECT_EQ(r, 0) << "1: an unprivileged user opened /dev/veltor0 past the directory";
}

// The permission bits the GPIO server gives its paths (the bridge applies
// them to other users): its owner's alone by default, everyone's with
// --mode 0666.
TEST(RobustAccess, TheGpioServerIsItsOwnersByDefault) {
    struct Case {
        std::vector<std::string> extra;
        unsigned mode;
        const char *what;
    } cases[] = {
        {{}, 0600, "default: owner only"},
        {{"--mode", "0666"}, 0666, "widened: everyone"},
    };
    for (const Case &k : cases) {
        std::string ns = testsupport::unique_namespace("robacc");
        testsupport::ScopedNamespace scope(ns);
        Child sim;
        std::vector<std::string> argv = {RPI_GPIO_SIM_BIN};
        argv.insert(argv.end(), k.extra.begin(), k.extra.end());
        ASSERT_TRUE(sim.start(argv, ns));
        ASSERT_TRUE(sim.wait_out("serving", std::chrono::seconds(5)));
        for (const char *path : {"/dev/gpio/msg", "/dev/gpio/sim"}) {
            int fd = open(path, O_RDONLY);
            ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & 0777, k.mode) << k.what << ": " << path;
            close(fd);
        }
    }
}

}  // namespace
