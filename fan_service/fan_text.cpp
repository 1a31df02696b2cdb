// The command line taken from one write and the status text: the two texts
// the device exchanges with its clients.
#include "fan_text.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *fan_mode_name(fan_mode_t mode)
{
    switch (mode) {
    case FAN_PWM:
        return FAN_MODE_PWM;
    case FAN_HOLD:
        return FAN_MODE_HOLD;
    case FAN_OFF:
        return FAN_MODE_OFF;
    }
    // A value outside the enum ends up here, and mode_value() knows no such word, so a status text
    // carrying "?" is refused by parse_status() at its first line.
    return "?";
}

size_t command_take(uint64_t nbytes)
{
    // The comparison is made in 64 bits before the cast, so a huge count cannot wrap to a small
    // one where size_t is 32 bits: 0x100000005 gives 127, not 5.
    return nbytes < COMMAND_MAX ? (size_t)nbytes : COMMAND_MAX;
}

// Strip trailing line ends, blanks and tabs; leading white space and other
// control characters (vertical tab, form feed) stay and so spoil the match.
static void trim(char *s)
{
    size_t len = strlen(s);
    // len > 0 has to be tested first: for an empty or all-blank line s[len - 1] would otherwise
    // lie before the buffer.
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r' ||
                       s[len - 1] == ' ' || s[len - 1] == '\t')) {
        s[--len] = '\0';
    }
}

void command_finish(char *line, size_t got)
{
    // The NUL must be in place before trim(), which measures the line with strlen(). With got at
    // 127 it lands in the buffer's last byte.
    line[got] = '\0';
    trim(line);
}

int render_status(const fan_state_t *s, char *buf, size_t size)
{
    int n;

    n = snprintf(buf, size,
                 "fan_mode=%s\nfreq_hz=%.3f\nduty=%.3f\ncycle_count=%lu\n"
                 "late_count=%lu\nmax_cycle_ms=%.3f\n",
                 fan_mode_name(s->mode), s->freq_hz, s->duty, s->cycle_count, s->late_count,
                 s->max_cycle_ms);
    if (n < 0) return 0;
    // snprintf() returns the length the whole text needs, not what it stored, so a cut text is
    // reported as the size - 1 characters really in buf.
    if ((size_t)n >= size) return (int)(size - 1);
    return n;
}

// The status keys, in the order of their lines.
static const char *const status_keys[6] = {"fan_mode", "freq_hz", "duty", "cycle_count", "late_count",
                                           "max_cycle_ms"};

// The mode a status word names: 1 with *m set, or 0.
static int mode_value(const char *v, fan_mode_t *m)
{
    static const fan_mode_t modes[3] = {FAN_PWM, FAN_HOLD, FAN_OFF};

    for (int i = 0; i < 3; ++i) {
        if (strcmp(v, fan_mode_name(modes[i])) == 0) {
            *m = modes[i];
            return 1;
        }
    }
    return 0;
}

// A value as render_status writes it: digits first, the whole value used.
static int number_value(const char *v, double *x)
{
    char *end;

    // strtod() by itself would also take leading white space, a sign, "nan" and "inf"; asking for
    // a digit first refuses these and the empty value.
    if (v[0] < '0' || v[0] > '9') return 0;
    *x = strtod(v, &end);
    return *end == '\0';
}

static int count_value(const char *v, unsigned long *x)
{
    char *end;

    // Without this test strtoul() would accept "-1" and turn it into a huge count.
    if (v[0] < '0' || v[0] > '9') return 0;
    // Overflow shows only as ERANGE in errno, which a successful call does not reset, so it is
    // cleared beforehand.
    errno = 0;
    *x = strtoul(v, &end, 10);
    return *end == '\0' && errno == 0;
}

// Fields are stored in *s as their lines are read, so after a -1 it may hold a mix of new and old
// values.
int parse_status(const char *text, fan_state_t *s, char *why, size_t why_size)
{
    const char *p = text;
    char value[64];

    for (int i = 0; i < 6; ++i) {
        size_t klen = strlen(status_keys[i]);
        const char *nl = strchr(p, '\n');
        if (nl == NULL) {
            snprintf(why, why_size, "line %d missing (expected %s=...)", i + 1, status_keys[i]);
            return -1;
        }
        size_t line_len = (size_t)(nl - p);
        // A line longer than the key guarantees that p[klen] is still inside it. "duty=" passes
        // here and fails later on its empty value.
        if (line_len <= klen || strncmp(p, status_keys[i], klen) != 0 || p[klen] != '=') {
            snprintf(why, why_size, "line %d is '%.*s', expected %s=...", i + 1, (int)line_len, p,
                     status_keys[i]);
            return -1;
        }
        // For "duty=0.300" this is 10 - 4 - 1 = 5 characters.
        size_t vlen = line_len - klen - 1;
        if (vlen >= sizeof value) vlen = sizeof value - 1;
        memcpy(value, p + klen + 1, vlen);
        value[vlen] = '\0';
        p = nl + 1;

        int ok = 0;
        switch (i) {
        case 0:
            ok = mode_value(value, &s->mode);
            break;
        case 1:
            ok = number_value(value, &s->freq_hz) && s->freq_hz >= FAN_FREQ_MIN_HZ && s->freq_hz <= FAN_FREQ_MAX_HZ;
            break;
        case 2:
            ok = number_value(value, &s->duty) && s->duty >= FAN_DUTY_MIN && s->duty <= FAN_DUTY_MAX;
            break;
        case 3:
            ok = count_value(value, &s->cycle_count);
            break;
        case 4:
            ok = count_value(value, &s->late_count) && s->late_count <= s->cycle_count;
            break;
        case 5:
            // A value such as "1e999" starts with a digit but converts to infinity, hence the
            // extra test.
            ok = number_value(value, &s->max_cycle_ms) && isfinite(s->max_cycle_ms);
            break;
        }
        if (!ok) {
            snprintf(why, why_size, "line %d, %s=%s, is out of range", i + 1, status_keys[i], value);
            return -1;
        }
    }
    if (*p != '\0') {
        snprintf(why, why_size, "has more than six lines");
        return -1;
    }
    return 0;
}
