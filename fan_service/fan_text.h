// The device's two texts, private to veltor_rm: the command line taken from
// one write, and the status text rendered from the fan state.
#ifndef VELTOR_FAN_TEXT_H
#define VELTOR_FAN_TEXT_H

#include <stddef.h>
#include <stdint.h>

// What the fan should do, and how the control loop has been doing.
typedef struct {
    char mode[16];              // "pwm", "hold" or "off"
    double freq_hz;             // 1.0 to 200.0
    double duty;                // 0.05 to 0.95
    unsigned long cycle_count;  // PWM cycles since start or "reset"
    unsigned long late_count;   // cycles longer than 1.5 periods
    double max_cycle_ms;        // longest cycle measured
} fan_state_t;

// A command line is at most this many bytes of one write; its buffer holds
// one more, for the NUL.
#define COMMAND_MAX 127

// How many of a write's nbytes bytes make its command line.
size_t command_take(uint64_t nbytes);

// Finish the command line whose first got bytes (at most COMMAND_MAX) are in
// line: end it after them, then strip its trailing line feeds, carriage
// returns, blanks and tabs. A NUL among the bytes ends the line there.
void command_finish(char *line, size_t got);

// Render the status text of s into buf (size at least 1). Returns the length
// of the text left in buf: size - 1 when it had to be cut, 0 when formatting
// failed.
int render_status(const fan_state_t *s, char *buf, size_t size);

#endif
