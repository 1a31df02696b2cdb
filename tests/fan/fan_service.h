// Test helpers for the fan service: start veltor_rm in a namespace of its own,
// send it commands and read its status through /dev/veltor0, and follow what it
// prints.
#ifndef TESTS_FAN_FAN_SERVICE_H
#define TESTS_FAN_FAN_SERVICE_H

#include <fcntl.h>
#include <unistd.h>

#include <stdint.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proc.h"

namespace fantest {

using namespace std::chrono_literals;

constexpr const char *kDevice = "/dev/veltor0";

// A stop ends the service within 3 s, whatever holds it up. A
// ThreadSanitizer build sleeps a second more in its exit (atexit_sleep_ms,
// looking for races at exit), which is the sanitizer's, not the service's.
#if defined(__SANITIZE_THREAD__)
#define FANTEST_EXIT_SLEEP_S 1.0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FANTEST_EXIT_SLEEP_S 1.0
#endif
#endif
#ifndef FANTEST_EXIT_SLEEP_S
#define FANTEST_EXIT_SLEEP_S 0.0
#endif
constexpr double kStopBoundS = 3.0 + FANTEST_EXIT_SLEEP_S;

// The status text for a state with no PWM cycles counted.
std::string status_text(const std::string &mode, double freq, double duty);

// The start-up status text, exactly.
extern const char *const kStartStatus;

// One veltor_rm process. The test process itself uses the same namespace, so
// its plain open/read/write calls reach the service.
class FanService {
public:
    explicit FanService(const std::string &tag);
    FanService(const FanService &) = delete;
    FanService &operator=(const FanService &) = delete;

    // Start the service (with the command-line options args) and wait until
    // it serves the device and its control thread has reported how the bridge
    // set-up went. False when it did not.
    bool start(const std::vector<std::string> &extra_env = {}, const std::vector<std::string> &args = {});

    const std::string &ns() const { return ns_; }
    testsupport::Child &proc() { return proc_; }

    // Standard output written since the last call (or since start()).
    std::string new_output();
    // The same once it holds a whole line (or more), waiting up to 5 s: the
    // service writes its lines from a thread of their own, so an echo may
    // come just after the write that caused it has returned.
    std::string next_output();

private:
    std::string ns_;
    testsupport::ScopedNamespace scope_;
    testsupport::Child proc_;
    size_t seen_ = 0;
};

// One write of bytes on a fresh write-only open; the write's result, or -1.
ssize_t send_bytes(const std::string &bytes);

// Read an open until end of file, chunk bytes at a time. Each read renders the
// text afresh, so the pieces may come from different renderings.
std::string read_to_eof(int fd, size_t chunk = 4096);

// One read with room for the whole status text: a single rendering of it.
std::string read_once(int fd);

// The whole status text, in one read from a fresh open ("" and a test failure
// when the device cannot be opened).
std::string read_status();

// The value of one key of the status text, or "" when absent.
std::string status_field(const std::string &status, const std::string &key);

// One request as the GPIO server's trace records it.
struct TraceRec {
    uint64_t t_ns = 0;
    int pid = 0;
    std::string request;  // "RPI_GPIO_WRITE", ...
    int pin = -1;
    long value = -1;
    std::string result;   // "OK" or an errno name
    std::string sched;    // the real-time scheduling it was carried out at ("rr60"), "" for a normal one
};

// A pin write in short form: "22H", "27L", or "setup22" for a function select.
std::string short_form(const TraceRec &r);

// The bridge's sequences in short form: its set-up (three outputs, then all
// low), the enable sequence (direction, then EN) and the stop (EN first).
constexpr const char *kInit = "setup22 setup27 setup17 22L 27L 17L";
constexpr const char *kEnable = "27H 17L 22H";
constexpr const char *kStop = "22L 27L 17L";

// The stand-in GPIO server, started in the namespace ns with a trace file and
// a waveform file in a directory of its own.
class GpioSim {
public:
    GpioSim() = default;
    GpioSim(const GpioSim &) = delete;
    GpioSim &operator=(const GpioSim &) = delete;

    bool start(const std::string &ns);
    testsupport::Child &proc() { return proc_; }
    std::string trace_path() const { return dir_.file("trace.txt"); }
    std::string vcd_path() const { return dir_.file("wave.vcd"); }

    // Requests from process pid recorded so far (connection ends left out).
    std::vector<TraceRec> requests_from(int pid) const;
    // True when the trace shows pid's connection ending after its last request.
    bool closed_last(int pid) const;
    // Wait until at least n requests from pid are in the trace.
    bool wait_requests(int pid, size_t n, std::chrono::milliseconds bound) const;

    // Send one line to the server's control device ("delay 10000", "hang", ...).
    bool control(const std::string &line);

private:
    testsupport::TempDir dir_;
    testsupport::Child proc_;
};

// The requests in short form, one string per request, separated by blanks.
std::string short_forms(const std::vector<TraceRec> &recs, size_t from = 0, size_t count = SIZE_MAX);

// Start the GPIO server in svc's namespace, then the service (with env and
// args); a success once the service has set the bridge up.
::testing::AssertionResult start_with_server(FanService &svc, GpioSim &sim, const std::vector<std::string> &env = {},
                                             const std::vector<std::string> &args = {});

// Where the first occurrence of pattern (short forms) begins at or after
// request from, or -1.
long find_pattern(const std::vector<TraceRec> &recs, const std::string &pattern, size_t from = 0);

// One status field as a number.
unsigned long field_ul(const std::string &status, const char *key);
double field_d(const std::string &status, const char *key);

// CLOCK_MONOTONIC in nanoseconds, the clock of the server's trace.
uint64_t mono_ns();

// The GPIO server's table, from its control device ("" when it cannot be
// opened).
std::string sim_table();

// Level changes of one wire ("gpio22") of a VCD file's text: (time in us, level).
std::vector<std::pair<uint64_t, int>> vcd_changes(const std::string &vcd, const std::string &wire);

}  // namespace fantest

#endif
