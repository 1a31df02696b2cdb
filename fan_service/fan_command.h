// fan_command: the command interpreter. One command line and the fan state
// it finds give the new state and the line(s) the service prints for it;
// nothing else is read or written, so it is tested and fuzzed directly.
#ifndef VELTOR_FAN_COMMAND_H
#define VELTOR_FAN_COMMAND_H

#include <stddef.h>

#include "fan_text.h"

// A buffer of this size holds any reply and its NUL: an unknown command's
// echo with every one of its COMMAND_MAX bytes shown as \x and two hex digits,
// or a pwm line and its note on the values clamped.
#define FAN_REPLY_MAX 640

// Interpret line (a command line as command_finish() leaves it) against
// *state: *next (which may be state itself) gets the new state, reply (size
// at least FAN_REPLY_MAX) the text to print, every line of it ending in a line
// feed. Returns the reply's length.
//   "pwm F D"      mode pwm, F clamped to FAN_FREQ_MIN_HZ..FAN_FREQ_MAX_HZ and D
//                  to FAN_DUTY_MIN..FAN_DUTY_MAX: "set mode=pwm freq=%.2f
//                  duty=%.2f", then, when a value was clamped, a second line
//                  "note: freq 0 clamped to 1" (the value as written)
//   "hold", "on"   "set mode=hold"
//   "off"          "set mode=off"
//   "reset"        the start setting, the statistics cleared: "reset"
//   anything else  the state unchanged: "unknown command: [...]", every byte
//                  but printable ASCII, the line feed and the tab as \x and
//                  two hex digits
size_t fan_command(const fan_state_t *state, const char *line, fan_state_t *next, char *reply, size_t size);

#endif
