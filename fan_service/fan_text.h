// The device's texts and the values they carry, the one home of both for the
// service and for veltor_check: the command line taken from one write, the
// status text rendered from the fan state and parsed back, the mode names and
// the command limits.
#ifndef VELTOR_FAN_TEXT_H
#define VELTOR_FAN_TEXT_H

#include <stddef.h>
#include <stdint.h>

// The device the service publishes.
#define FAN_DEVICE_PATH "/dev/veltor0"

// The three modes, and the words the status and the commands name them by.
typedef enum { FAN_PWM, FAN_HOLD, FAN_OFF } fan_mode_t;
#define FAN_MODE_PWM "pwm"
#define FAN_MODE_HOLD "hold"
#define FAN_MODE_OFF "off"

// The word of a mode; "?" for a value that is none of the three.
const char *fan_mode_name(fan_mode_t mode);

// A pwm command's frequency and duty are clamped to these.
#define FAN_FREQ_MIN_HZ 1.0
#define FAN_FREQ_MAX_HZ 200.0
#define FAN_DUTY_MIN 0.05
#define FAN_DUTY_MAX 0.95

// The setting at start and after "reset".
#define FAN_START_FREQ_HZ 50.0
#define FAN_START_DUTY 0.3

// What the fan should do, and how the control loop has been doing.
typedef struct {
    fan_mode_t mode;
    double freq_hz;             // FAN_FREQ_MIN_HZ to FAN_FREQ_MAX_HZ
    double duty;                // FAN_DUTY_MIN to FAN_DUTY_MAX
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

// A buffer of this size holds any status text and its NUL.
#define STATUS_MAX 512

// Render the status text of s into buf (size at least 1). Returns the length
// of the text left in buf: size - 1 when it had to be cut, 0 when formatting
// failed.
int render_status(const fan_state_t *s, char *buf, size_t size);

// The inverse of render_status: the six key=value lines in their order, each
// ending in a line feed and nothing after them; the mode one of the three,
// frequency and duty within the limits, the counts unsigned decimal numbers
// with late_count at most cycle_count, max_cycle_ms finite and not negative.
// 0 with *s filled, or -1 with the first fault in why ("line 2, freq_hz=0.5,
// is out of range"; why_size at least 1).
int parse_status(const char *text, fan_state_t *s, char *why, size_t why_size);

#endif
