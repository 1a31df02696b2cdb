// veltor_check run against a stand-in session (rpi_gpio_sim and veltor_rm in a
// namespace of their own): what it prints and exits with, the fan it leaves
// behind, what it asked the GPIO server (the trace), and its figures against
// the server's own waveform (the VCD).
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/neutrino.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "emulator.h"
#include "fan_service.h"

using namespace fantest;
using namespace std::chrono_literals;

namespace {

// A whole run, with every wait of the checker answered, takes about ten
// seconds; the bound leaves room for a loaded machine and an emulator.
constexpr auto kRunBound = 120s;

// The server and the service, running, the fan set by setup commands.
struct Session {
    FanService svc{"check"};
    GpioSim sim;

    ::testing::AssertionResult start(const std::vector<std::string> &svc_env = {}) {
        if (!sim.start(svc.ns()))
            return ::testing::AssertionFailure() << "the GPIO server did not start: " << sim.proc().err();
        if (!svc.start(svc_env) || svc.proc().out().find("l293d_init ok\n") == std::string::npos)
            return ::testing::AssertionFailure() << "the service did not start: " << svc.proc().out()
                                                 << svc.proc().err();
        return ::testing::AssertionSuccess();
    }
    // The status's mode, frequency and duty, as one line.
    std::string setting() {
        std::string s = read_status();
        return status_field(s, "fan_mode") + " " + status_field(s, "freq_hz") + " " + status_field(s, "duty");
    }
};

// One run of veltor_check in the session's namespace.
struct Check {
    testsupport::Child proc;
    int status = -1;

    bool start(const std::string &ns, const std::vector<std::string> &args = {},
               const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {VELTOR_CHECK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return proc.start(argv, ns, env);
    }
    // Its exit code once it ended within the bound, else -1.
    int wait(std::chrono::milliseconds bound = kRunBound) {
        if (!proc.wait_exit(bound, &status)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<std::string> lines() const { return proc.out_lines(); }
    // The first line that begins with prefix, or "".
    std::string line(const std::string &prefix) const {
        for (const std::string &l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) return l;
        return "";
    }
};

// The number after word in text (" duty 0.051" -> 0.051), NaN when absent.
double number_after(const std::string &text, const std::string &word) {
    size_t at = text.find(word);
    if (at == std::string::npos) return NAN;
    return strtod(text.c_str() + at + word.size(), nullptr);
}

// The two gathering figures after word ("gather 0.91 rising, 0.97 falling"):
// the larger, NaN when absent.
double gathering_after(const std::string &row, const std::string &word) {
    double rising = number_after(row, word);
    size_t at = row.find(word);
    if (at == std::string::npos) return NAN;
    double falling = number_after(row.substr(at), " rising, ");
    return std::max(rising, falling);
}

// The requests of process pid to the GPIO server, by name, connection ends
// left out.
std::map<std::string, int> request_counts(const GpioSim &sim, int pid) {
    std::map<std::string, int> counts;
    for (const TraceRec &r : sim.requests_from(pid)) counts[r.request]++;
    return counts;
}

// The number just before word in text ("187 cycles" -> 187), NaN when absent.
double number_before(const std::string &text, const std::string &word) {
    size_t at = text.find(word);
    if (at == std::string::npos) return NAN;
    size_t start = text.rfind(' ', at - 1);
    return strtod(text.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
}

// The events column of pin 22 in the server's table.
std::string en_events() {
    int fd = open("/dev/gpio/sim", O_RDONLY);
    if (fd < 0) return "?";
    std::string table = read_to_eof(fd);
    close(fd);
    for (const std::string &row : testsupport::split_lines(table)) {
        std::vector<std::string> cols;
        size_t at = 0;
        while (at < row.size()) {
            size_t sp = row.find_first_of(' ', at);
            if (sp == std::string::npos) sp = row.size();
            if (sp > at) cols.push_back(row.substr(at, sp - at));
            at = sp + 1;
        }
        if (cols.size() >= 6 && cols[0] == "22") return cols[5];
    }
    return "?";
}

// What the checker leaves behind in every run that got past its start: the
// fan as found, its connection to the GPIO server closed (which ends its
// event registrations), and no request of its own that drives a pin.
void expect_left_as_found(Session &s, Check &c, const std::string &found) {
    EXPECT_EQ(s.setting(), found) << "the fan is not as it was found\n" << c.proc.out();
    EXPECT_NE(c.line("PASS restore: "), "") << c.proc.out();
    // The server writes its trace a few times a second.
    EXPECT_TRUE(testsupport::wait_until([&] { return s.sim.closed_last(c.proc.pid()); }, 5s))
        << "the checker's GPIO connection was not closed last";
    EXPECT_EQ(en_events(), "0") << "event registrations on EN are left";
    for (const auto &[request, n] : request_counts(s.sim, c.proc.pid()))
        EXPECT_TRUE(request == "RPI_GPIO_READ" || request == "RPI_GPIO_GET_SELECT" || request == "RPI_GPIO_ADD_EVENT")
            << n << " requests " << request << ": the checker must only read pins";
}

int64_t tick_ns() {
    struct _clockperiod p = {0, 0};
    if (ClockPeriod(CLOCK_MONOTONIC, nullptr, &p, 0) != 0) return 0;
    return p.nsec;
}

TEST(VeltorCheck, HelpAndUnknownOptions) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool usage_on_stdout;
    } cases[] = {
        {{"--help"}, 0, true},           // the options, on standard output
        {{"--quick"}, 2, false},         // not an option: usage on standard error
        {{"--reset", "extra"}, 2, false},
    };
    for (const Case &k : cases) {
        Check c;
        ASSERT_TRUE(c.start(testsupport::unique_namespace("checkopt"), k.args));
        EXPECT_EQ(c.wait(30s), k.code) << k.args.back();
        std::string usage = k.usage_on_stdout ? c.proc.out() : c.proc.err();
        for (const char *option : {"--reset", "--help"})
            EXPECT_NE(usage.find(option), std::string::npos) << option << " missing from the usage for "
                                                             << k.args.back();
    }
}

// Nothing to check: it says which path is missing and its errno, exits 2, and
// changes nothing.
TEST(VeltorCheck, CannotRunWithoutTheDeviceOrTheGpioServer) {
    {
        GpioSim sim;
        std::string ns = testsupport::unique_namespace("checknodev");
        ASSERT_TRUE(sim.start(ns));
        Check c;
        ASSERT_TRUE(c.start(ns));
        EXPECT_EQ(c.wait(30s), 2) << c.proc.out();
        EXPECT_NE(c.line("veltor_check: cannot run: /dev/veltor0: "), "") << c.proc.out();
        EXPECT_NE(c.proc.out().find("errno 2 "), std::string::npos) << c.proc.out();
    }
    {
        FanService svc("checknogpio");
        ASSERT_TRUE(svc.start());
        std::string before = read_status();
        Check c;
        ASSERT_TRUE(c.start(svc.ns()));
        EXPECT_EQ(c.wait(30s), 2) << c.proc.out();
        EXPECT_NE(c.line("veltor_check: cannot run: /dev/gpio/msg: open failed: errno 2 "), "") << c.proc.out();
        EXPECT_EQ(c.lines().size(), 2u) << "no check runs: " << c.proc.out();
        EXPECT_EQ(c.lines().front(), "veltor_check: checking /dev/veltor0 and /dev/gpio/msg in namespace " + svc.ns());
        std::string after = read_status();
        EXPECT_EQ(status_field(after, "fan_mode") + status_field(after, "freq_hz") + status_field(after, "duty"),
                  status_field(before, "fan_mode") + status_field(before, "freq_hz") + status_field(before, "duty"));
    }
}

// Something else serves /dev/veltor0: the device check fails on its status,
// and the run stops there, since without the status the fan could not be put
// back; the GPIO server sees no more than the first read that finds it.
TEST(VeltorCheck, AnotherServerAtTheDevicePathStopsTheRun) {
    GpioSim sim;
    std::string ns = testsupport::unique_namespace("checkother");
    ASSERT_TRUE(sim.start(ns));
    testsupport::Child other;
    ASSERT_TRUE(other.start({DEMO_RM_BIN, kDevice}, ns));
    {
        testsupport::ScopedNamespace scope(ns);
        ASSERT_TRUE(testsupport::wait_until(
            [] {
                int fd = open(kDevice, O_RDONLY);
                if (fd >= 0) close(fd);
                return fd >= 0;
            },
            5s));
    }
    Check c;
    ASSERT_TRUE(c.start(ns));
    EXPECT_EQ(c.wait(30s), 1) << c.proc.out();
    std::vector<std::string> lines = c.lines();
    ASSERT_EQ(lines.size(), 3u) << c.proc.out();
    EXPECT_EQ(lines[0], "veltor_check: checking /dev/veltor0 and /dev/gpio/msg in namespace " + ns) << lines[0];
    EXPECT_EQ(lines[1].find("FAIL device: /dev/veltor0 opens for reading and writing, but the status line 1 "), 0u)
        << lines[1];
    EXPECT_EQ(lines[2].find("veltor_check: 1 check, 0 passed, 1 failed: device "), 0u) << lines[2];
    testsupport::wait_until([&] { return sim.closed_last(c.proc.pid()); }, 5s);
    EXPECT_EQ(short_forms(sim.requests_from(c.proc.pid())), "RPI_GPIO_GET_SELECT:22");
}

// Pins that are not as the service set them: the pin checks name the levels
// seen and expected, the function check the pin that is not an output.
TEST(VeltorCheck, PinsNotAsTheServiceSetThemFailTheirChecks) {
    struct Case {
        std::vector<std::string> controls;  // to the GPIO server, once the service runs
        std::vector<std::string> failing;   // the FAIL lines, as they begin
        std::vector<std::string> passing;
    } cases[] = {
        // IN2 made an input: its pull-down still shows it low.
        {{"func 17 in"},
         {"FAIL pins function: IN2 an input; expected EN, IN1 and IN2 outputs"},
         {"PASS pins off: ", "PASS pins pwm: EN toggling IN1=1 IN2=0", "PASS pins hold: "}},
        // ... and driven high from outside, as by another program or wiring.
        {{"func 17 in", "drive 17 high"},
         {"FAIL pins off: EN=0 IN1=0 IN2=1 2.0 s after 'off'; expected EN=0 IN1=0 IN2=0",
          "FAIL pins pwm: EN toggling IN1=1 IN2=1 2.0 s after 'pwm 50 0.5'; expected EN toggling IN1=1 IN2=0",
          "FAIL pins hold: EN=1 IN1=1 IN2=1 2.0 s after 'hold'; expected EN=1 IN1=1 IN2=0",
          "FAIL pins function: IN2 an input; "},
         {}},
        // IN1 in an alternate function: the service's writes do not show.
        {{"func 27 alt3"},
         {"FAIL pins pwm: EN toggling IN1=0 IN2=0 ", "FAIL pins hold: EN=1 IN1=0 IN2=0 ",
          "FAIL pins function: IN1 an alternate function; "},
         {"PASS pins off: "}},
    };
    for (const Case &k : cases) {
        Session s;
        ASSERT_TRUE(s.start());
        for (const std::string &control : k.controls) ASSERT_TRUE(s.sim.control(control)) << control;
        Check c;
        ASSERT_TRUE(c.start(s.svc.ns()));
        EXPECT_EQ(c.wait(), 1) << c.proc.out();
        for (const std::string &line : k.failing) EXPECT_NE(c.line(line), "") << line << "\n" << c.proc.out();
        for (const std::string &line : k.passing) EXPECT_NE(c.line(line), "") << line << "\n" << c.proc.out();
    }
}

// Every GPIO request refused: each pin check and the measuring fail at once
// with the server's errno, and the device checks and the restore still pass.
TEST(VeltorCheck, RefusedGpioRequestsFailTheirChecksWithTheErrno) {
    struct Case {
        const char *control;
        const char *errno_text;
    } cases[] = {
        {"fail 1000000", "errno 5 "},         // EIO, the server's default
        {"fail 1000000 EBUSY", "errno 16 "},  // the errno named
    };
    for (const Case &k : cases) {
        Session s;
        ASSERT_TRUE(s.start());
        ASSERT_EQ(send_bytes("pwm 37 0.42"), 11);
        std::string found = s.setting();
        ASSERT_TRUE(s.sim.control(k.control));
        Check c;
        ASSERT_TRUE(c.start(s.svc.ns()));
        ASSERT_EQ(c.wait(), 1) << k.control << "\n" << c.proc.out();
        for (const char *name : {"pins off", "pins pwm", "pins hold", "pins function", "measure"}) {
            std::string l = c.line(std::string("FAIL ") + name + ": ");
            EXPECT_NE(l.find(k.errno_text), std::string::npos) << name << " after " << k.control << "\n"
                                                               << c.proc.out();
        }
        EXPECT_NE(c.line("FAIL waveform 200 Hz / 0.05: not measured"), "") << c.proc.out();
        EXPECT_NE(c.line("PASS command clamp: "), "") << c.proc.out();
        EXPECT_NE(c.line("veltor_check: 16 checks, 7 passed, 9 failed: pins off, "), "") << c.proc.out();
        ASSERT_TRUE(s.sim.control("fail 0"));
        expect_left_as_found(s, c, found);
    }
}

// A GPIO server that stops answering part-way, having taken the check's
// request: a resource manager's channel keeps the sender blocked past its
// bound until the server answers, as on the target; once it does, the check
// goes on to its end and the fan is put back through the device.
TEST(VeltorCheck, AGpioServerThatStopsAnsweringHoldsTheCheckUntilItAnswers) {
    Session s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(send_bytes("pwm 41 0.33"), 11);
    std::string found = s.setting();
    Check c;
    ASSERT_TRUE(c.start(s.svc.ns()));
    // The pin checks come next and take a few hundred milliseconds at least.
    ASSERT_TRUE(c.proc.wait_out("PASS command unknown: ", 60s)) << c.proc.out();
    ASSERT_TRUE(s.sim.control("hang"));
    // The check's request is kept: it waits in its exchange.
    ASSERT_TRUE(testsupport::wait_until([] { return sim_table().find(" held=0 ") == std::string::npos; }, 60s))
        << sim_table();
    EXPECT_TRUE(c.proc.running()) << c.proc.out();
    ASSERT_TRUE(s.sim.control("resume"));
    int code = c.wait();
    EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << c.proc.out();
    EXPECT_EQ(s.setting(), found) << c.proc.out();
    EXPECT_NE(c.line("PASS restore: "), "") << c.proc.out();
}

// SIGINT or SIGTERM part-way: the checks end, the fan goes back to the mode,
// frequency and duty found, the events are unregistered, exit 1.
TEST(VeltorCheck, AStopSignalPartWayLeavesTheFanAsFound) {
    struct Case {
        std::vector<std::string> setup;  // commands that make the fan found
        const char *after;  // the line after which the signal comes (a row's, whatever its verdict: a
                            // sanitizer's build may miss the waveform rows' bounds)
        int sig;
        const char *name;
    } cases[] = {
        {{"pwm 37 0.42"}, " waveform 200 Hz / 0.05: ", SIGINT, "SIGINT"},
        {{"pwm 23 0.61", "hold"}, " measure: ", SIGTERM, "SIGTERM"},
        {{"pwm 11 0.77", "off"}, "PASS command clamp: ", SIGINT, "SIGINT"},
        {{"pwm 29 0.55"}, "veltor_check: checking ", SIGHUP, "SIGHUP"},
        {{"pwm 31 0.35", "hold"}, "PASS pins hold: ", SIGHUP, "SIGHUP"},
        {{"pwm 17 0.25"}, " waveform 200 Hz / 0.5: ", SIGTERM, "SIGTERM"},
    };
    for (const Case &k : cases) {
        Session s;
        ASSERT_TRUE(s.start());
        for (const std::string &cmd : k.setup) ASSERT_EQ(send_bytes(cmd), ssize_t(cmd.size()));
        std::string found = s.setting();
        Check c;
        ASSERT_TRUE(c.start(s.svc.ns()));
        ASSERT_TRUE(c.proc.wait_out(k.after, 60s)) << c.proc.out();
        c.proc.signal(k.sig);
        EXPECT_EQ(c.wait(), 1) << c.proc.out();
        std::string summary = c.lines().empty() ? "" : c.lines().back();
        EXPECT_EQ(summary.find(std::string("veltor_check: interrupted by ") + k.name + ": "), 0u) << c.proc.out();
        EXPECT_NE(summary.find("; the fan is as found"), std::string::npos) << summary;
        EXPECT_EQ(c.line("FAIL waveform 10 Hz / 0.95: "), "") << "the checks go on after " << k.name;
        EXPECT_EQ(c.line("PASS waveform 10 Hz / 0.95: "), "") << "the checks go on after " << k.name;
        expect_left_as_found(s, c, found);
    }
}

// Its output read by a program that stops reading (veltor_check | head -3):
// the first write that fails ends the run, the fan put back; the first line
// names the device and the namespace.
TEST(VeltorCheck, AClosedOutputEndsTheRunWithTheFanAsFound) {
    Session s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(send_bytes("pwm 43 0.44"), 11);
    std::string found = s.setting();
    testsupport::Child sh;
    // The check as this build runs it (under the emulator of a cross build).
    std::string run;
    for (const std::string &w : testsupport::emulator_words()) run += "'" + w + "' ";
    std::string cmd = run + "'" + VELTOR_CHECK_BIN + "' | head -3; echo \"status ${PIPESTATUS[0]}\"";
    ASSERT_TRUE(sh.start({"/bin/bash", "-c", cmd}, s.svc.ns()));
    int status = 0;
    ASSERT_TRUE(sh.wait_exit(kRunBound, &status)) << sh.out();
    std::vector<std::string> lines = sh.out_lines();
    ASSERT_EQ(lines.size(), 4u) << sh.out();
    EXPECT_EQ(lines[0], "veltor_check: checking /dev/veltor0 and /dev/gpio/msg in namespace " + s.svc.ns());
    EXPECT_EQ(lines[1].find("PASS device: "), 0u) << lines[1];
    EXPECT_EQ(lines[3], "status 1") << "it ended by itself, not by SIGPIPE (141)";
    EXPECT_EQ(s.setting(), found) << "the fan is not as it was found";
}

// A sanitizer's slowdown of the service is not the shipped timing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#ifndef UNDER_SANITIZER
#define UNDER_SANITIZER 0
#endif

// The service as shipped passes every check, with the fan left as found.
TEST(VeltorCheckTiming, TheServiceAsShippedPasses) {
    if (UNDER_SANITIZER) GTEST_SKIP() << "the waveform rows hold the shipped build's timing, not a sanitizer's";
    Session s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(send_bytes("pwm 37 0.42"), 11);
    std::string found = s.setting();
    ASSERT_EQ(found, "pwm 37.000 0.420");
    Check c;
    ASSERT_TRUE(c.start(s.svc.ns(), {"--reset"}));
    ASSERT_EQ(c.wait(), 0) << c.proc.out() << c.proc.err();
    std::vector<std::string> lines = c.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "veltor_check: checking /dev/veltor0 and /dev/gpio/msg in namespace " + s.svc.ns());
    for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].compare(0, 5, "PASS "), 0) << lines[i];
    EXPECT_EQ(lines.back(), "veltor_check: 17 checks, 17 passed, 0 failed");
    EXPECT_NE(c.line("PASS measure: edge events on GPIO 22 "), "") << "the stand-in delivers edge events";
    for (const char *row : {"200 Hz / 0.05", "200 Hz / 0.5", "50 Hz / 0.3", "10 Hz / 0.95"})
        EXPECT_NE(c.line(std::string("PASS waveform ") + row + ": ").find("; allowed period "), std::string::npos)
            << row << "\n" << c.proc.out();
    // The short on-time row judges the timer: its edges spread over the tick
    // (or, by chance on whole ticks, spread at the setting measured again).
    std::string shortest = c.line("PASS waveform 200 Hz / 0.05: ");
    EXPECT_NE(shortest.find("; edges on the 1.000 ms tick gather "), std::string::npos) << shortest;
    double gathered = gathering_after(shortest, " tick gather ");
    if (gathered >= 0.30) {
        EXPECT_LT(gathering_after(shortest, "; at 187.5 Hz "), 0.30) << shortest;
    }
    expect_left_as_found(s, c, found);
}

// Refused high-resolution sleeps leave the service on the 1 ms tick: its EN
// edges gather at one phase of the tick, at 200 Hz and at the setting a third
// of a tick longer, and the 200 Hz / 0.05 row fails on its timer verdict,
// whatever its period and duty came to.
TEST(VeltorCheckTiming, ATickBoundServiceFailsTheShortOnTime) {
    if (tick_ns() <= 1) GTEST_SKIP() << "the tick model is off in this environment";
    Session s;
    ASSERT_TRUE(s.start({"NTO_TIMER_TOLERANCE_DENY=1"}));
    ASSERT_EQ(send_bytes("pwm 37 0.42"), 11);
    std::string found = s.setting();
    Check c;
    ASSERT_TRUE(c.start(s.svc.ns()));
    ASSERT_EQ(c.wait(), 1) << c.proc.out();
    std::string row = c.line("FAIL waveform 200 Hz / 0.05: ");
    ASSERT_NE(row, "") << c.proc.out();
    EXPECT_NE(row.find("; edges on the 1.000 ms tick gather "), std::string::npos) << row;
    EXPECT_NE(row.find(" edges; tick-bound at 0.30 or more)"), std::string::npos) << row;
    EXPECT_GE(gathering_after(row, " tick gather "), 0.30) << row;
    EXPECT_GE(gathering_after(row, "; at 187.5 Hz "), 0.30) << row;
    EXPECT_NE(row.find(": its sleeps end on the clock tick; wrong: "), std::string::npos) << row;
    EXPECT_NE(row.find("timer"), std::string::npos) << row;
    EXPECT_NE(c.lines().back().find(": waveform 200 Hz / 0.05"), std::string::npos) << c.lines().back();
    expect_left_as_found(s, c, found);
}

// Services that drive EN wrong, each at the device path in a session of its
// own (all at once): each fails the rows its fault shows on, naming it.
TEST(VeltorCheckTiming, AServiceWithAFaultFailsOnItsOwnRow) {
    if (UNDER_SANITIZER) GTEST_SKIP() << "the waveform rows hold the shipped build's timing, not a sanitizer's";
    struct Case {
        const char *fault;
        std::vector<std::string> failing;  // FAIL lines as they begin, and what each must contain
        const char *reason;                // in each failing waveform row's "wrong: " list
        const char *not_reason;            // nor this one
        std::vector<std::string> passing;
        const char *shows;  // nullptr, or what the first failing row also says
    } cases[] = {
        {"period",
         {"FAIL waveform 200 Hz / 0.05: ", "FAIL waveform 200 Hz / 0.5: ", "FAIL waveform 50 Hz / 0.3: ",
          "FAIL waveform 10 Hz / 0.95: "},
         "period", "duty", {"PASS pins pwm: EN toggling IN1=1 IN2=0", "PASS measure: "}, nullptr},
        // A duty of 0.5 inverted is 0.5.
        {"duty", {"FAIL waveform 200 Hz / 0.05: ", "FAIL waveform 50 Hz / 0.3: ", "FAIL waveform 10 Hz / 0.95: "},
         "duty", "period", {"PASS pins pwm: EN toggling IN1=1 IN2=0", "PASS measure: "}, nullptr},
        {"en",
         {"FAIL pins pwm: EN=1 stuck IN1=1 IN2=0 2.0 s after 'pwm 50 0.5'; expected EN toggling IN1=1 IN2=0",
          "FAIL measure: no edge events on GPIO 22: ", "FAIL waveform 200 Hz / 0.05: not measured"},
         nullptr, nullptr, {"PASS pins off: ", "PASS pins hold: "}, nullptr},
        // High-resolution, but two ticks slower than commanded: at 200 Hz its
        // period is whole ticks and its edges gather on the tick; a third of a
        // tick longer they spread, so the timer is not what is wrong. (At
        // 50 Hz two ticks are 10 %, the bound's edge: that row may go either way.)
        {"whole", {"FAIL waveform 200 Hz / 0.05: ", "FAIL waveform 200 Hz / 0.5: "}, "period", "timer",
         {"PASS waveform 10 Hz / 0.95: "},
         ": a period of whole ticks by chance, not the tick; wrong: period"},
    };
    struct Run {
        GpioSim sim;
        testsupport::Child rm;
        Check check;
        std::string ns;
    };
    constexpr int kRuns = sizeof cases / sizeof cases[0];
    Run runs[kRuns];
    for (int i = 0; i < kRuns; ++i) {
        Run &r = runs[i];
        r.ns = testsupport::unique_namespace(std::string("fault") + cases[i].fault);
        ASSERT_TRUE(r.sim.start(r.ns)) << cases[i].fault;
        ASSERT_TRUE(r.rm.start({FAULT_RM_BIN, cases[i].fault}, r.ns));
        ASSERT_TRUE(r.rm.wait_out("fault_rm: l293d_init ok\n", 10s)) << r.rm.out() << r.rm.err();
    }
    for (Run &r : runs) ASSERT_TRUE(r.check.start(r.ns));
    for (int i = 0; i < kRuns; ++i) {
        const Case &k = cases[i];
        Check &c = runs[i].check;
        SCOPED_TRACE(k.fault);
        EXPECT_EQ(c.wait(), 1) << c.proc.out();
        for (const std::string &prefix : k.failing) {
            std::string row = c.line(prefix);
            EXPECT_NE(row, "") << prefix << "\n" << c.proc.out();
            if (k.reason == nullptr || row.compare(0, 14, "FAIL waveform ") != 0) continue;
            size_t wrong = row.find("; wrong: ");
            ASSERT_NE(wrong, std::string::npos) << row;
            EXPECT_NE(row.find(k.reason, wrong), std::string::npos) << row;
            EXPECT_EQ(row.find(k.not_reason, wrong), std::string::npos) << row;
        }
        for (const std::string &prefix : k.passing) EXPECT_NE(c.line(prefix), "") << prefix << "\n" << c.proc.out();
        if (k.shows != nullptr) {
            EXPECT_NE(c.line(k.failing[0]).find(k.shows), std::string::npos) << c.proc.out();
        }
    }
}

// The check's own timer on the tick: it cannot measure a wake-up, so the
// measure check fails and says so, and no row is measured, rather than bounds
// made of tick-bound wake-ups passing a tick-bound service.
TEST(VeltorCheck, ATickBoundCheckSaysSoAndMeasuresNothing) {
    if (tick_ns() <= 1) GTEST_SKIP() << "the tick model is off in this environment";
    Session s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(send_bytes("pwm 37 0.42"), 11);
    std::string found = s.setting();
    Check c;
    ASSERT_TRUE(c.start(s.svc.ns(), {}, {"NTO_TIMER_TOLERANCE_DENY=1"}));
    ASSERT_EQ(c.wait(), 1) << c.proc.out();
    EXPECT_NE(c.line("FAIL measure: its own timer is tick-bound (timer_settime refused the tolerance of 10 us: "
                     "errno 1 "), "") << c.proc.out();
    for (const char *row : {"200 Hz / 0.05", "200 Hz / 0.5", "50 Hz / 0.3", "10 Hz / 0.95"})
        EXPECT_NE(c.line(std::string("FAIL waveform ") + row + ": not measured (see measure)"), "") << row << "\n"
                                                                                                 << c.proc.out();
    EXPECT_NE(c.line("veltor_check: 16 checks, 11 passed, 5 failed: measure, waveform 200 Hz / 0.05, "), "")
        << c.proc.out();
    expect_left_as_found(s, c, found);
}

// Periods of EN in the server's waveform (rising edge to rising edge, with
// its falling edge), in order: (period, duty).
std::vector<std::pair<double, double>> vcd_periods(const std::string &vcd) {
    auto en = vcd_changes(vcd, "gpio22");
    std::vector<std::pair<double, double>> periods;
    for (size_t i = 0; i + 2 < en.size(); ++i)
        if (en[i].second == 1 && en[i + 1].second == 0 && en[i + 2].second == 1) {
            double period = double(en[i + 2].first - en[i].first) / 1000.0;
            periods.push_back({period, double(en[i + 1].first - en[i].first) / 1000.0 / period});
        }
    return periods;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? NAN : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The checker's figures against the server's VCD of the same run. For each
// row the checker's window held a stretch of the periods at that setting, as
// many as it counted (and left out), followed by the few it ran cycles of its
// own during, the status read and the cycle in progress at the next command;
// one such stretch has the median period and high time it reported, within
// its round trip (twice: both edges), the VCD's 1 us steps and the printed
// digits. A VCD period belongs to the row whose setting it is nearest, so a
// slow machine's long periods still count to their row.
TEST(VeltorCheckTiming, ItsFiguresAgreeWithTheServersWaveform) {
    struct Row {
        double freq, duty;
        const char *name;
    } rows[] = {{200, 0.05, "200 Hz / 0.05"}, {200, 0.5, "200 Hz / 0.5"}, {50, 0.3, "50 Hz / 0.3"},
                {10, 0.95, "10 Hz / 0.95"}};
    Session s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(send_bytes("pwm 37 0.42"), 11);
    Check c;
    ASSERT_TRUE(c.start(s.svc.ns()));
    c.wait();
    std::string measure = c.line("PASS measure: edge events on GPIO 22 ");
    ASSERT_NE(measure, "") << c.proc.out();
    double round_trip_us = number_after(measure, "GPIO round trip ");
    // The service stops first (EN low), then the server completes its VCD.
    s.svc.proc().signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(s.svc.proc().wait_exit(10s, &status));
    s.sim.proc().signal(SIGTERM);
    ASSERT_TRUE(s.sim.proc().wait_exit(10s, &status));
    auto periods = vcd_periods(testsupport::read_file(s.sim.vcd_path()));
    // The row each VCD period is nearest (the start's 37 Hz / 0.42 and the
    // pins check's 50 Hz / 0.5 are rows too, so they never join one).
    const double settings[6][2] = {{200, 0.05}, {200, 0.5}, {50, 0.3}, {10, 0.95}, {37, 0.42}, {50, 0.5}};
    auto nearest = [&](size_t i) {
        int best = 0;
        double best_d = 1e9;
        for (int k = 0; k < 6; ++k) {
            double d = std::abs(std::log(periods[i].first * settings[k][0] / 1000.0)) +
                       std::abs(periods[i].second - settings[k][1]);
            if (d < best_d) best = k, best_d = d;
        }
        return best;
    };

    for (int r = 0; r < 4; ++r) {
        const Row &row = rows[r];
        // A row that missed its bounds (a loaded machine) still has figures to compare.
        std::string line = c.line(std::string("PASS waveform ") + row.name + ": ");
        if (line.empty()) line = c.line(std::string("FAIL waveform ") + row.name + ": ");
        ASSERT_NE(line.find(" median high "), std::string::npos) << row.name << "\n" << c.proc.out();
        double median_ms = number_after(line, "median period ");
        double high_ms = number_after(line, "median high ");
        int cycles = int(number_before(line, " cycles"));
        ASSERT_GT(cycles, 0) << line;
        // Periods it left out (an edge missed) were in its window too.
        int window = cycles;
        if (line.find(" left out") != std::string::npos) window += int(number_after(line, " cycles ("));

        // The last stretch of this row's periods, a few odd ones between
        // them (a late wake-up) included.
        size_t last = periods.size();
        while (last > 0 && nearest(last - 1) != r) --last;
        ASSERT_GT(last, 0u) << "no period at " << row.name << " in the VCD";
        size_t first = last - 1;
        while (first > 0 && (nearest(first - 1) == r || (first > 1 && nearest(first - 2) == r) ||
                             (first > 2 && nearest(first - 3) == r)))
            --first;
        ASSERT_GE(last - first, size_t(window) + 1) << row.name << ": fewer periods in the VCD than the checker counted";
        double tolerance_ms = 2.0 * round_trip_us / 1000.0 + 0.002 + 0.0005;
        std::string tried;
        bool agrees = false;
        for (size_t after = 1; after <= 16 && after + size_t(window) <= last - first && !agrees; ++after) {
            std::vector<double> vcd_period, vcd_high;
            for (size_t i = last - after - size_t(window); i < last - after; ++i)
                vcd_period.push_back(periods[i].first), vcd_high.push_back(periods[i].first * periods[i].second);
            double p = median_of(vcd_period), h = median_of(vcd_high);
            agrees = std::abs(p - median_ms) <= tolerance_ms && std::abs(h - high_ms) <= tolerance_ms;
            if (after <= 3) tried += " median period " + std::to_string(p) + " ms, high " + std::to_string(h) + ";";
        }
        EXPECT_TRUE(agrees) << row.name << ": the checker says " << line << "\nthe VCD," << tried << "... allowed "
                            << tolerance_ms << " ms";
    }
}

}  // namespace
