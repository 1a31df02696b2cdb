// fan_command: the command interpreter (see fan_command.h).
#include "fan_command.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Format a line that is not a command so that it cannot act on the terminal
// showing the service's output (the device is writable by every local user):
// printable ASCII, the line feed and the tab as they are, every other byte as
// a visible escape, \x and two hex digits. Returns the length written to out
// (size at least 5 bytes more than the text needs: 4 per byte, then the NUL).
static size_t format_visible(char *out, size_t size, const char *s)
{
    size_t n = 0;

    for (; *s != '\0' && n + 5 <= size; ++s) {
        unsigned char c = (unsigned char)*s;
        if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t') {
            out[n++] = (char)c;
        } else {
            n += (size_t)snprintf(out + n, size - n, "\\x%02x", c);
        }
    }
    out[n] = '\0';
    return n;
}

// x brought into lo..hi (an infinity too); 1 when it had to be.
static int clamp(double *x, double lo, double hi)
{
    if (*x < lo) {
        *x = lo;
        return 1;
    }
    if (*x > hi) {
        *x = hi;
        return 1;
    }
    return 0;
}

// Appends ", " before all but the first note of a line. The value is shown as
// the command wrote it: only the characters the number scanner took, all
// printable.
static size_t note_clamp(char *reply, size_t size, size_t n, const char *what, const char *text, int len,
                         double to)
{
    int w = snprintf(reply + n, size - n, "%s%s %.*s clamped to %g", n ? ", " : "note: ", what, len, text, to);
    return w < 0 ? n : n + (size_t)w;
}

static size_t pwm_reply(char *reply, size_t size, const char *line, double f, double d, const int pos[4])
{
    char note[2 * (COMMAND_MAX + 32)];
    size_t n = 0;

    if (clamp(&f, FAN_FREQ_MIN_HZ, FAN_FREQ_MAX_HZ))
        n = note_clamp(note, sizeof note, n, "freq", line + pos[0], pos[1] - pos[0], f);
    if (clamp(&d, FAN_DUTY_MIN, FAN_DUTY_MAX))
        n = note_clamp(note, sizeof note, n, "duty", line + pos[2], pos[3] - pos[2], d);
    note[n] = '\0';
    int w = snprintf(reply, size, "set mode=pwm freq=%.2f duty=%.2f\n%s%s", f, d, note, n ? "\n" : "");
    if (w < 0) return 0;
    return (size_t)w < size ? (size_t)w : size - 1;
}

size_t fan_command(const fan_state_t *state, const char *line, fan_state_t *next, char *reply, size_t size)
{
    char shown[4 * COMMAND_MAX + 8];
    double f;
    double d;
    int pos[4] = {0, 0, 0, 0};
    int w;

    if (next != state) *next = *state;
    // The scanner accepts "nan"; a NaN passes every clamp and would leave the
    // control loop with no period to time, so such a line is not a command.
    if (sscanf(line, "pwm %n%lf%n %n%lf%n", &pos[0], &f, &pos[1], &pos[2], &d, &pos[3]) == 2 && !isnan(f) &&
        !isnan(d)) {
        size_t n = pwm_reply(reply, size, line, f, d, pos);
        clamp(&f, FAN_FREQ_MIN_HZ, FAN_FREQ_MAX_HZ);
        clamp(&d, FAN_DUTY_MIN, FAN_DUTY_MAX);
        next->mode = FAN_PWM;
        next->freq_hz = f;
        next->duty = d;
        return n;
    }
    if (strcmp(line, "hold") == 0 || strcmp(line, "on") == 0) {
        next->mode = FAN_HOLD;
        w = snprintf(reply, size, "set mode=hold\n");
    } else if (strcmp(line, FAN_MODE_OFF) == 0) {
        next->mode = FAN_OFF;
        w = snprintf(reply, size, "set mode=off\n");
    } else if (strcmp(line, "reset") == 0) {
        next->mode = FAN_PWM;
        next->freq_hz = FAN_START_FREQ_HZ;
        next->duty = FAN_START_DUTY;
        next->cycle_count = 0;
        next->late_count = 0;
        next->max_cycle_ms = 0.0;
        w = snprintf(reply, size, "reset\n");
    } else {
        format_visible(shown, sizeof shown, line);
        w = snprintf(reply, size, "unknown command: [%s]\n", shown);
    }
    if (w < 0) return 0;
    return (size_t)w < size ? (size_t)w : size - 1;
}
