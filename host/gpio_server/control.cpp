/*
 * Turns a line written to the control device into a change of the simulated board, the meter, the
 * thermal model or the injected faults, and renders their state as the status table. run_command
 * splits the line, checks the arguments and then acts; a first word it does not know itself is
 * offered to the thermal model. Faults is the state the functions share: run_command sets the fail
 * fields, injected_failure counts them down and render_table prints them. Hang, delay and resume
 * are only recorded here, so the caller has to act on hung, delay_us and CommandResult::resume.
 */
#include "control.h"

#include "trace.h"

#include <sys/rpi_gpio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace gpiosim {

namespace {

std::vector<std::string> split_words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// The words as they are echoed on standard output: printable ASCII as it is,
// any other byte as a visible \x escape, so no command written to the control
// device can act on the terminal that shows the echo. (Blanks, tabs and line
// ends never reach here: they separate the words.)
std::string visible(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            // c is unsigned, so byte 0xc3 prints as \xc3; a negative char would print as
            // \xffffffc3 and be cut short by buf.
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Takes decimal digits alone, so a sign or 0x is refused, and *out is written only on success. The
// limit of 12 characters keeps strtoull far from overflow; leading zeros count towards it and do
// not mean octal, so 010 is 10.
bool parse_uint(const std::string &word, uint64_t max, uint64_t *out) {
    if (word.empty() || word.size() > 12) return false;
    for (char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    uint64_t v = std::strtoull(word.c_str(), nullptr, 10);
    if (v > max) return false;
    *out = v;
    return true;
}

bool parse_pin(const std::string &word, int *pin) {
    uint64_t v;
    if (!parse_uint(word, kPinCount - 1, &v)) return false;
    *pin = static_cast<int>(v);
    return true;
}

CommandResult bad(const std::string &line, const std::string &reason) {
    CommandResult r;
    r.echo = "sim: bad command: " + line + " (" + reason + ")";
    return r;
}

CommandResult done(const std::string &line) {
    CommandResult r;
    r.ok = true;
    r.echo = "sim: " + line;
    return r;
}

}  // namespace

// Tries a number first, then a name. 0 is refused because it stands for no error. A number above
// 4095 goes on to the name search and fails there, since no errno name is made of digits.
bool parse_errno(const std::string &word, int *err) {
    uint64_t v;
    if (parse_uint(word, 4095, &v)) {
        if (v == 0) return false;
        *err = static_cast<int>(v);
        return true;
    }
    std::string upper;
    for (char c : word) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Numbers without a name give null and are passed over.
    for (int e = 1; e < 200; ++e) {
        const char *name = strerrorname_np(e);
        if (name && upper == name) {
            *err = e;
            return true;
        }
    }
    return false;
}

// Each branch here checks its words before it changes anything, so an argument it refuses leaves
// the board and the faults as they were. The limits in the messages are written out by hand and
// have to follow kPinCount, kMaxFailCount and kMaxDelayUs.
CommandResult run_command(Sim &sim, Faults &faults, const std::string &line, uint64_t now_ns) {
    std::vector<std::string> w = split_words(line);
    std::string text;
    // The echo is rebuilt from the words, so a run of blanks shrinks to one; the comparisons below
    // use the unescaped words in w.
    for (const auto &s : w) text += (text.empty() ? "" : " ") + s;
    text = visible(text);
    if (w.empty()) return bad(text, "empty");
    const std::string &cmd = w[0];
    int pin = 0;

    if (cmd == "drive") {
        if (w.size() != 3) return bad(text, "usage: drive <pin> high|low");
        if (!parse_pin(w[1], &pin)) return bad(text, "pin must be 0-27");
        Drive d;
        if (w[2] == "high" || w[2] == "1") d = Drive::high;
        else if (w[2] == "low" || w[2] == "0") d = Drive::low;
        else return bad(text, "level must be high or low");
        sim.board.set_drive(pin, d, now_ns);
        return done(text);
    }
    if (cmd == "release") {
        if (w.size() != 2) return bad(text, "usage: release <pin>");
        if (!parse_pin(w[1], &pin)) return bad(text, "pin must be 0-27");
        sim.board.set_drive(pin, Drive::none, now_ns);
        return done(text);
    }
    if (cmd == "func") {
        if (w.size() != 3) return bad(text, "usage: func <pin> <function>");
        if (!parse_pin(w[1], &pin)) return bad(text, "pin must be 0-27");
        uint32_t func;
        if (!parse_function(w[2], &func)) return bad(text, "function must be in, out, alt0-alt8, null or its code");
        sim.board.set_function(pin, func, now_ns);
        return done(text);
    }
    if (cmd == "fail") {
        uint64_t n;
        if (w.size() < 2 || w.size() > 4) return bad(text, "usage: fail <n> [errno] [current]");
        if (!parse_uint(w[1], kMaxFailCount, &n)) return bad(text, "n must be a count from 0 to 1000000");
        int err = EIO;
        bool scoped = w.back() == "current" && w.size() > 2;
        // Counts the words before a closing "current". "fail 3 EBUSY current" gives 3, so w[2] is
        // the errno; "fail 3 current" gives 2 and keeps EIO; "fail 3 EBUSY x" gives 4 and is
        // refused.
        size_t words = w.size() - (scoped ? 1 : 0);
        if (words == 4) return bad(text, "usage: fail <n> [errno] [current]");
        if (words == 3 && !parse_errno(w[2], &err)) return bad(text, "errno must be a name such as EBUSY or a number from 1 to 4095");
        // Replaces what was left of an earlier fail: counts do not add up, and "fail 0" switches
        // injection off.
        faults.fail_left = static_cast<int>(n);
        faults.fail_errno = err;
        faults.fail_scoped = scoped;
        // A copy taken now, so that connections added to clients later stay outside the scope.
        faults.fail_clients = scoped ? faults.clients : std::set<uint64_t>();
        return done(text);
    }
    if (cmd == "delay") {
        uint64_t us;
        if (w.size() != 2) return bad(text, "usage: delay <us>");
        if (!parse_uint(w[1], kMaxDelayUs, &us)) return bad(text, "delay must be 0-60000000 us");
        faults.delay_us = static_cast<uint32_t>(us);
        return done(text);
    }
    if (cmd == "hang" || cmd == "resume" || cmd == "clear") {
        if (w.size() != 1) return bad(text, "takes no argument");
        CommandResult r = done(text);
        if (cmd == "hang") faults.hung = true;
        if (cmd == "resume") {
            faults.hung = false;
            r.resume = true;
        }
        if (cmd == "clear") sim.meter.clear();
        return r;
    }
    bool thermal_ok = false;
    std::string reason;
    // The return value says whether the word belongs to the thermal model, thermal_ok whether it
    // was carried out; only a word nobody claims becomes an unknown command.
    if (sim.thermal.command(w, now_ns, &thermal_ok, &reason)) return thermal_ok ? done(text) : bad(text, reason);
    CommandResult r;
    r.echo = "sim: unknown command: " + text;
    return r;
}

// Call it once per request, as a true answer uses up one failure. A request from outside the scope
// passes without counting: with 2 left for client A, a request from B still leaves 2.
bool injected_failure(Faults &faults, uint64_t client) {
    if (faults.fail_left <= 0) return false;
    if (faults.fail_scoped && faults.fail_clients.count(client) == 0) return false;
    --faults.fail_left;
    return true;
}

std::string render_table(const Sim &sim, const Faults &faults, size_t held, size_t delayed, uint64_t now_ns) {
    std::string out;
    char buf[256];
    std::snprintf(buf, sizeof buf, "fail=%d%s errno=%s delay_us=%u hung=%s held=%zu delayed=%zu pulses=%llu\n",
                  faults.fail_left, faults.fail_left && faults.fail_scoped ? ",current" : "",
                  faults.fail_left ? result_name(faults.fail_errno).c_str() : "-",
                  faults.delay_us, faults.hung ? "yes" : "no", held, delayed,
                  static_cast<unsigned long long>(sim.pulses_sent));
    out += buf;
    out += "pin  func  level  pull  drive  events  rising  period_us  high_us  pwm\n";
    for (int p = 0; p < kPinCount; ++p) {
        const Pin &s = sim.board.pin(p);
        MeterReading m = sim.meter.reading(p, now_ns);
        int events = sim.events.count(p);
        if (!sim.board.changed_from_reset(p) && events == 0 && !m.toggled()) continue;
        const char *drive = s.drive == Drive::high ? "high" : s.drive == Drive::low ? "low" : "-";
        // The dashes stay for a pin that has no whole period measured or no PWM settings, so every
        // row keeps its columns.
        char period[32] = "-", high[32] = "-", pwm[96] = "-";
        if (m.periods) std::snprintf(period, sizeof period, "%.1f", m.period_us);
        if (m.periods) std::snprintf(high, sizeof high, "%.1f", m.high_us);
        if (s.pwm.setup || s.pwm.duty_set) {
            std::snprintf(pwm, sizeof pwm, "frequency=%u,range=%u,mode=%s,duty=%u", s.pwm.frequency, s.pwm.range,
                          s.pwm.mode == RPI_PWM_MODE_MS ? "ms" : "pwm", s.pwm.duty);
        }
        std::snprintf(buf, sizeof buf, "%-4d %-5s %-6d %-5s %-6s %-7d %-7llu %-10s %-8s %s\n", p,
                      function_name(s.func), s.level, pull_name(s.pull), drive, events,
                      static_cast<unsigned long long>(m.rising), period, high, pwm);
        out += buf;
    }
    out += "meter:\n";
    out += sim.meter.report(now_ns);
    out += sim.thermal.report(now_ns);
    return out;
}

}  // namespace gpiosim
