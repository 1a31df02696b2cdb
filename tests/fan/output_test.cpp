// The service's standard output into a FIFO that nobody reads (a paused
// terminal, a console held by XOFF, a stuck log pipe): the device, the control
// loop and a stop go on; the lines that did not fit are dropped and counted,
// and once the FIFO is read again the count is said in one line.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fan_service.h"

using namespace fantest;
using namespace std::chrono_literals;

namespace {

// The smallest pipe Linux makes: a few dozen lines fill it.
constexpr int kPipeBytes = 4096;
constexpr int kFlood = 300;

// The read end of a FIFO, held open but read only when the test says so.
struct Fifo {
    testsupport::TempDir dir;
    std::string path = dir.file("out");
    int fd = -1;
    std::string text;  // everything read so far

    bool open_it() {
        if (mkfifo(path.c_str(), 0600) != 0) return false;
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        return fd >= 0 && fcntl(fd, F_SETPIPE_SZ, kPipeBytes) >= kPipeBytes;
    }
    ~Fifo() {
        if (fd >= 0) close(fd);
    }
    // Read what is there now; false at end of file (no writer left).
    bool read_some() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, size_t(n));
                continue;
            }
            return !(n == 0);
        }
    }
    // Read until text holds what, within the bound.
    bool read_until(const std::string &what, std::chrono::milliseconds bound) {
        return testsupport::wait_until(
            [&] {
                read_some();
                return text.find(what) != std::string::npos;
            },
            bound);
    }
};

std::string flood_line(int i) {
    char head[32];
    snprintf(head, sizeof head, "flood %04d ", i);
    std::string line = head;
    line.resize(127, 'x');
    return line;
}

// Run body on a thread of its own; false when it has not returned within the
// bound (the thread is then left to the service's end, which the caller
// brings about).
bool finishes_within(std::function<void()> body, std::chrono::milliseconds bound, std::thread *t) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    *t = std::thread([body, done] {
        body();
        *done = true;
    });
    return testsupport::wait_until([&] { return done->load(); }, bound);
}

struct StalledBench {
    std::string ns = testsupport::unique_namespace("stall");
    testsupport::ScopedNamespace scope{ns};
    GpioSim sim;
    testsupport::Child svc;
    Fifo fifo;

    ::testing::AssertionResult start() {
        if (!fifo.open_it()) return ::testing::AssertionFailure() << "no FIFO: " << strerror(errno);
        if (!sim.start(ns)) return ::testing::AssertionFailure() << "the GPIO server did not start";
        svc.stdout_to(fifo.path);
        if (!svc.start({VELTOR_RM_BIN}, ns)) return ::testing::AssertionFailure() << "veltor_rm did not start";
        if (!fifo.read_until("l293d_init ok\n", 5s) || !fifo.read_until("veltor_rm started: /dev/veltor0\n", 5s))
            return ::testing::AssertionFailure() << "no start-up lines: " << fifo.text << svc.err();
        return ::testing::AssertionSuccess();
    }
    std::vector<TraceRec> trace() { return sim.requests_from(svc.pid()); }
    // Send hold, then the flood of unknown lines; every write must return.
    ::testing::AssertionResult stall() {
        std::thread t;
        bool ok = finishes_within(
            [] {
                send_bytes("hold");
                for (int i = 0; i < kFlood; ++i) send_bytes(flood_line(i));
            },
            20s, &t);
        if (!ok) {
            svc.kill_now();
            t.join();
            return ::testing::AssertionFailure() << "the device's writes stopped returning";
        }
        t.join();
        return ::testing::AssertionSuccess();
    }
    bool wait_pattern(const std::string &pattern, size_t from) {
        return testsupport::wait_until(
            [&] { return short_forms(trace(), from).find(pattern) != std::string::npos; }, 5s);
    }
};

TEST(StalledOutput, TheDeviceAndTheMotorGoOnAndTheDropsAreCounted) {
    StalledBench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.sim.wait_requests(b.svc.pid(), 6 + 4, 5s));
    ASSERT_TRUE(b.stall());

    // Output has been stalled for all of the flood: the device still answers
    // and a command still reaches the pins.
    EXPECT_EQ(status_field(read_status(), "fan_mode"), "hold");
    size_t from = b.trace().size();
    ASSERT_EQ(send_bytes("off"), 3);
    EXPECT_EQ(status_field(read_status(), "fan_mode"), "off");
    EXPECT_TRUE(b.wait_pattern("22L 27L 17L", from)) << "off never reached the pins: " << short_forms(b.trace(), from);

    // Read again: what was in the ring comes, then the count of the rest.
    ASSERT_TRUE(b.fifo.read_until(" output lines dropped while output was stalled\n", 5s)) << b.fifo.text;
    std::vector<std::string> lines = testsupport::split_lines(b.fifo.text);
    unsigned long dropped = 0;
    int flood_seen = 0, off_seen = 0, warnings = 0, last = -1;
    for (const std::string &l : lines) {
        if (sscanf(l.c_str(), "warning: %lu output lines dropped while output was stalled", &dropped) == 1) ++warnings;
        int i = -1;
        if (sscanf(l.c_str(), "unknown command: [flood %d ", &i) == 1) {
            EXPECT_GT(i, last) << "echoes out of order";
            last = i;
            ++flood_seen;
        }
        if (l == "set mode=off") ++off_seen;
    }
    EXPECT_EQ(warnings, 1) << "one warning for one stall";
    EXPECT_GT(dropped, 0u) << "a flood this size cannot fit";
    EXPECT_EQ(flood_seen + off_seen + long(dropped), kFlood + 1) << "each echo was written or counted";
    EXPECT_GT(flood_seen, 0);

    // Once output flows, lines come through again as they are put.
    ASSERT_EQ(send_bytes("hold"), 4);
    EXPECT_TRUE(b.fifo.read_until("set mode=hold\n", 5s)) << "output flows again";

    b.svc.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(b.svc.wait_exit(5s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// A stop while a write to the stalled output is blocked: the process ends in
// time, and with the pins low.
TEST(StalledOutput, AStopEndsTheProcessWhileAWriteIsBlocked) {
    StalledBench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.sim.wait_requests(b.svc.pid(), 6 + 4, 5s));
    ASSERT_TRUE(b.stall());
    size_t from = b.trace().size();
    ASSERT_TRUE(b.wait_pattern("27H 17L 22H", from)) << "hold drives the motor";

    auto t0 = std::chrono::steady_clock::now();
    b.svc.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(b.svc.wait_exit(10s, &status)) << "the stop did not end the process";
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, kStopBoundS) << "the process took " << took << " s to end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    b.sim.proc().signal(SIGTERM);
    ASSERT_TRUE(b.sim.proc().wait_exit(10s, &status));
    std::map<int, long> last;
    for (const TraceRec &r : b.trace())
        if (r.request == "RPI_GPIO_WRITE" && r.result == "OK") last[r.pin] = r.value;
    for (int pin : {22, 27, 17}) EXPECT_EQ(last[pin], 0) << "pin " << pin << " left high";
}

}  // namespace
