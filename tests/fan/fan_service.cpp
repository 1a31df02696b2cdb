/*
 * Runs the fan service and a GPIO server as child processes and turns what they print, render and
 * record into values a test can compare. A test builds a FanService, calls start(), and then uses
 * the free functions, which open the device anew or work on text already read. FanService keeps
 * one mark in the service's output that moves on as output is taken. GpioSim parses its trace file
 * again on each query.
 */
#include "fan_service.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>

namespace fantest {

const char *const kStartStatus =
    "fan_mode=pwm\nfreq_hz=50.000\nduty=0.300\ncycle_count=0\nlate_count=0\n"
    "max_cycle_ms=0.000\n";

// The status text has three decimals where the service's echo has two: 20 gives freq_hz=20.000.
std::string status_text(const std::string &mode, double freq, double duty) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "fan_mode=%s\nfreq_hz=%.3f\nduty=%.3f\ncycle_count=0\nlate_count=0\n"
             "max_cycle_ms=0.000\n",
             mode.c_str(), freq, duty);
    return buf;
}

// scope_ is built from ns_, so ns_ must stay declared before it. proc_ is declared after both and
// so is destroyed first, while scope_ still exists.
FanService::FanService(const std::string &tag)
    : ns_(testsupport::unique_namespace(tag)), scope_(ns_) {}

bool FanService::start(const std::vector<std::string> &extra_env, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {VELTOR_RM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.start(argv, ns_, extra_env)) return false;
    if (!proc_.wait_out("veltor_rm started: /dev/veltor0\n", 5s)) return false;
    // The control thread's start-up lines come first, so what follows is the
    // echo of the test's own commands.
    if (!testsupport::wait_until(
            [this] {
                // Either outcome ends the wait, so start() also succeeds after a failed bridge
                // set-up; a caller that needs the bridge must look for the ok line.
                std::string out = proc_.out();
                return out.find("l293d_init ok\n") != std::string::npos ||
                       out.find("l293d_init failed ret=") != std::string::npos;
            },
            5s))
        return false;
    // "failed ret=" can be seen before the rest of its line has arrived. Waiting for the line feed
    // keeps that rest out of the first new_output().
    if (!testsupport::wait_until([this] { return proc_.out().back() == '\n'; }, 5s)) return false;
    seen_ = proc_.out().size();
    return true;
}

std::string FanService::new_output() {
    std::string all = proc_.out();
    std::string fresh = all.size() > seen_ ? all.substr(seen_) : std::string();
    seen_ = all.size();
    return fresh;
}

std::string FanService::next_output() {
    // The result of the wait is ignored: after 5 s without a full line the caller gets what there
    // is, perhaps "", and its comparison fails.
    testsupport::wait_until(
        [this] {
            std::string all = proc_.out();
            return all.size() > seen_ && all.back() == '\n';
        },
        5s);
    return new_output();
}

ssize_t send_bytes(const std::string &bytes) {
    int fd = open(kDevice, O_WRONLY);
    if (fd < 0) return -1;
    ssize_t n = write(fd, bytes.data(), bytes.size());
    close(fd);
    return n;
}

std::string read_to_eof(int fd, size_t chunk) {
    std::string text;
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        // An error ends the loop like end of file, and the text so far is returned. chunk must not
        // be 0, as a 0-byte read looks like the end.
        if (n <= 0) break;
        text.append(buf.data(), size_t(n));
    }
    return text;
}

std::string read_once(int fd) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string read_status() {
    int fd = open(kDevice, O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << kDevice << " for reading";
        return "";
    }
    // A second read could meet a longer rendering (a PWM cycle that ended in
    // between adds digits) and append its tail, so the text is read once.
    std::string text = read_once(fd);
    close(fd);
    return text;
}

std::string status_field(const std::string &status, const std::string &key) {
    for (const std::string &line : testsupport::split_lines(status)) {
        // The "=" is part of the match, so the mere beginning of a longer key does not fit.
        // "cycle_count" on "cycle_count=0" skips 12 characters and gives "0".
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "";
}

}  // namespace fantest

namespace fantest {

std::string short_form(const TraceRec &r) {
    if (r.request == "RPI_GPIO_SET_SELECT") return "setup" + std::to_string(r.pin);
    if (r.request == "RPI_GPIO_WRITE") return std::to_string(r.pin) + (r.value == 1 ? "H" : "L");
    return r.request + ":" + std::to_string(r.pin);
}

std::string short_forms(const std::vector<TraceRec> &recs, size_t from, size_t count) {
    std::string s;
    // Compares i - from, because from + count would wrap with the default count: from = 1 would
    // give 0 and an empty result.
    for (size_t i = from; i < recs.size() && i - from < count; ++i) s += (s.empty() ? "" : " ") + short_form(recs[i]);
    return s;
}

bool GpioSim::start(const std::string &ns) {
    if (!proc_.start({RPI_GPIO_SIM_BIN, "--trace", trace_path(), "--vcd", vcd_path()}, ns)) return false;
    // Must be in force while the probe below runs, so that its open looks for the server in ns.
    testsupport::ScopedNamespace scope(ns);
    return testsupport::wait_until(
        [] {
            int fd = open("/dev/gpio/sim", O_RDONLY);
            if (fd < 0) return false;
            close(fd);
            return true;
        },
        5s);
}

// Expects time, pid and request, then key=value words in any order, split at single blanks.
// Unknown words are skipped, and absent keys keep the defaults of a fresh TraceRec, such as pin
// -1.
static bool parse_trace_line(const std::string &line, TraceRec *r) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        words.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    if (words.size() < 4) return false;
    r->t_ns = strtoull(words[0].c_str(), nullptr, 10);
    r->pid = atoi(words[1].c_str());
    r->request = words[2];
    for (size_t i = 3; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w.compare(0, 4, "pin=") == 0) r->pin = atoi(w.c_str() + 4);
        else if (w.compare(0, 6, "value=") == 0) r->value = atol(w.c_str() + 6);
        else if (w.compare(0, 7, "result=") == 0) r->result = w.substr(7);
        else if (w.compare(0, 6, "sched=") == 0) r->sched = w.substr(6);
    }
    return true;
}

std::vector<TraceRec> GpioSim::requests_from(int pid) const {
    std::vector<TraceRec> recs;
    // Complete lines, because the server may be in the middle of writing the last one.
    for (const std::string &line : testsupport::complete_lines(testsupport::read_file(trace_path()))) {
        TraceRec r;
        if (parse_trace_line(line, &r) && r.pid == pid && r.request != "CLOSE") recs.push_back(r);
    }
    return recs;
}

bool GpioSim::closed_last(int pid) const {
    bool closed = false;
    for (const std::string &line : testsupport::complete_lines(testsupport::read_file(trace_path()))) {
        TraceRec r;
        // The last line of this pid decides: a request after a CLOSE turns the answer false again.
        if (parse_trace_line(line, &r) && r.pid == pid) closed = r.request == "CLOSE";
    }
    return closed;
}

bool GpioSim::wait_requests(int pid, size_t n, std::chrono::milliseconds bound) const {
    return testsupport::wait_until([&] { return requests_from(pid).size() >= n; }, bound);
}

bool GpioSim::control(const std::string &line) {
    int fd = open("/dev/gpio/sim", O_WRONLY);
    if (fd < 0) return false;
    std::string text = line + "\n";
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

std::vector<std::pair<uint64_t, int>> vcd_changes(const std::string &vcd, const std::string &wire) {
    std::string id;
    std::vector<std::pair<uint64_t, int>> out;
    std::istringstream in(vcd);
    uint64_t now = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string w1, w2, w3, w4, w5;
        words >> w1 >> w2 >> w3 >> w4 >> w5;
        // "$var wire 1 ! gpio22 $end" sets id to "!"; then "#1500" sets the time and "1!" adds
        // {1500, 1}. Changes before the declaration are not recorded.
        if (w1 == "$var" && w5 == wire) id = w4;
        else if (!line.empty() && line[0] == '#') now = strtoull(line.c_str() + 1, nullptr, 10);
        else if (!id.empty() && (line[0] == '0' || line[0] == '1') && line.substr(1) == id)
            out.push_back({now, line[0] - '0'});
    }
    return out;
}

}  // namespace fantest

namespace fantest {

::testing::AssertionResult start_with_server(FanService &svc, GpioSim &sim, const std::vector<std::string> &env,
                                             const std::vector<std::string> &args) {
    // The service sets the bridge up as it starts, so the server has to be reachable before that.
    if (!sim.start(svc.ns()))
        return ::testing::AssertionFailure() << "the GPIO server did not start: " << sim.proc().out()
                                             << sim.proc().err();
    if (!svc.start(env, args) || svc.proc().out().find("l293d_init ok\n") == std::string::npos)
        return ::testing::AssertionFailure() << "the service did not start: " << svc.proc().out() << svc.proc().err();
    return ::testing::AssertionSuccess();
}

long find_pattern(const std::vector<TraceRec> &recs, const std::string &pattern, size_t from) {
    std::istringstream in(pattern);
    std::vector<std::string> want;
    for (std::string w; in >> w;) want.push_back(w);
    // Written as a sum because recs.size() - want.size() would wrap when there are fewer requests
    // than pattern words.
    for (size_t i = from; i + want.size() <= recs.size(); ++i) {
        size_t k = 0;
        while (k < want.size() && short_form(recs[i + k]) == want[k]) ++k;
        if (k == want.size()) return long(i);
    }
    return -1;
}

unsigned long field_ul(const std::string &status, const char *key) {
    // An absent field gives "" and so 0, which cannot be told from a real zero.
    return strtoul(status_field(status, key).c_str(), nullptr, 10);
}

double field_d(const std::string &status, const char *key) {
    return strtod(status_field(status, key).c_str(), nullptr);
}

uint64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::string sim_table() {
    int fd = open("/dev/gpio/sim", O_RDONLY);
    if (fd < 0) return "";
    std::string text = read_to_eof(fd);
    close(fd);
    return text;
}

}  // namespace fantest
