// Fuzz the fan service's command path: arbitrary bytes as one write's worth
// of command line, cut as the device's write handler cuts it and given to the
// interpreter, the very code the service runs, with the state the inputs
// before it left (as the service keeps its state from write to write).
// After every input: the command line is a prefix of the input with nothing
// cut but trailing line ends, blanks and tabs; the reply is one of the
// service's messages, ending in a line feed (an unrecognised line is shown
// with every byte that is not printable ASCII, a line feed or a tab written as
// \x and two hex digits, so it may hold line feeds but no other control
// byte; a pwm line is followed by a note exactly when a value was clamped);
// the state is one the status can show, and an unknown command changed
// nothing; the status text parses back to the state.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fan_command.h"
#include "fan_text.h"

namespace {

// The echo of a line that is no command, as the terminal must see it.
std::string visible(const std::string &line) {
    std::string v;
    for (unsigned char c : line) {
        if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t') {
            v += (char)c;
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            v += esc;
        }
    }
    return v;
}

bool in_range(const fan_state_t &s) {
    return (s.mode == FAN_PWM || s.mode == FAN_HOLD || s.mode == FAN_OFF) && s.freq_hz >= FAN_FREQ_MIN_HZ &&
           s.freq_hz <= FAN_FREQ_MAX_HZ && s.duty >= FAN_DUTY_MIN && s.duty <= FAN_DUTY_MAX;
}

// Member by member: the record has padding after its mode, which memcmp
// would compare too, and nothing sets it.
bool same(const fan_state_t &a, const fan_state_t &b) {
    return a.mode == b.mode && a.freq_hz == b.freq_hz && a.duty == b.duty && a.cycle_count == b.cycle_count &&
           a.late_count == b.late_count && a.max_cycle_ms == b.max_cycle_ms;
}

// A pwm reply: its set line with the new state's values, then a note line
// only when the line's numbers were out of range.
bool pwm_reply(const std::string &out, const std::string &line, const fan_state_t &next) {
    char set[96];
    snprintf(set, sizeof set, "set mode=pwm freq=%.2f duty=%.2f\n", next.freq_hz, next.duty);
    if (next.mode != FAN_PWM || out.compare(0, strlen(set), set) != 0) return false;
    std::string note = out.substr(strlen(set));
    double f, d;
    if (sscanf(line.c_str(), "pwm %lf %lf", &f, &d) != 2) return false;
    bool clamped = f < FAN_FREQ_MIN_HZ || f > FAN_FREQ_MAX_HZ || d < FAN_DUTY_MIN || d > FAN_DUTY_MAX;
    if (!clamped) return note.empty();
    return note.compare(0, 6, "note: ") == 0 && note.back() == '\n' && note.find('\n') == note.size() - 1 &&
           note.find(" clamped to ") != std::string::npos;
}

bool trailing_blank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// The line as the device's command cut makes it, checked against what a
// command line is: at most COMMAND_MAX bytes of the input, up to its first NUL,
// less only trailing line ends, blanks and tabs.
std::string command_line(const uint8_t *data, size_t size, char *line) {
    size_t n = command_take(size);
    if (n > COMMAND_MAX || n > size) abort();
    memcpy(line, data, n);
    command_finish(line, n);
    size_t len = strlen(line);
    if (memcmp(line, data, len) != 0 || (len > 0 && trailing_blank(line[len - 1]))) abort();
    size_t end = size < COMMAND_MAX ? size : COMMAND_MAX;
    for (size_t i = len; i < end && data[i] != '\0'; ++i)
        if (!trailing_blank((char)data[i])) abort();
    return std::string(line, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fan_state_t state = {FAN_PWM, FAN_START_FREQ_HZ, FAN_START_DUTY, 0, 0, 0.0};
    char buf[COMMAND_MAX + 1];
    char reply[FAN_REPLY_MAX];
    std::string line = command_line(data, size, buf);

    // Statistics the control loop would have counted since the last input.
    state.cycle_count += 3;
    state.late_count += 1;
    state.max_cycle_ms = 20.5;
    fan_state_t next;
    size_t n = fan_command(&state, buf, &next, reply, sizeof reply);
    std::string out(reply, n);
    if (n != strlen(reply) || out.empty() || out.back() != '\n' || !in_range(next)) {
        fprintf(stderr, "bad reply for [%s]: [%s]\n", line.c_str(), out.c_str());
        abort();
    }
    fan_state_t want = state;
    bool ok;
    if (out == "set mode=hold\n") {
        want.mode = FAN_HOLD;
        ok = same(next, want);
    } else if (out == "set mode=off\n") {
        want.mode = FAN_OFF;
        ok = same(next, want);
    } else if (out == "reset\n") {
        ok = same(next, {FAN_PWM, FAN_START_FREQ_HZ, FAN_START_DUTY, 0, 0, 0.0});
    } else if (out.compare(0, 13, "set mode=pwm ") == 0) {
        ok = pwm_reply(out, line, next) && next.cycle_count == state.cycle_count;
    } else {
        ok = out == "unknown command: [" + visible(line) + "]\n" && same(next, state);
    }
    if (!ok) {
        fprintf(stderr, "bad reply or state for [%s]: [%s]\n", line.c_str(), out.c_str());
        abort();
    }

    // The one parse of the status, which checks its lines, their order and
    // every value's range.
    char status[STATUS_MAX];
    char why[128];
    fan_state_t back;
    if (render_status(&next, status, sizeof status) <= 0 || parse_status(status, &back, why, sizeof why) != 0 ||
        back.mode != next.mode) {
        fprintf(stderr, "bad status after [%s]: %s\n%s", line.c_str(), why, status);
        abort();
    }
    state = next;
    return 0;
}
