// The command line taken from one write and the status text: the two texts
// the device exchanges with its clients.
#include "fan_text.h"

#include <stdio.h>
#include <string.h>

size_t command_take(uint64_t nbytes)
{
    return nbytes < COMMAND_MAX ? (size_t)nbytes : COMMAND_MAX;
}

// Strip trailing line ends, blanks and tabs; leading white space and other
// control characters (vertical tab, form feed) stay and so spoil the match.
static void trim(char *s)
{
    size_t len = strlen(s);
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r' ||
                       s[len - 1] == ' ' || s[len - 1] == '\t')) {
        s[--len] = '\0';
    }
}

void command_finish(char *line, size_t got)
{
    line[got] = '\0';
    trim(line);
}

int render_status(const fan_state_t *s, char *buf, size_t size)
{
    int n;

    n = snprintf(buf, size,
                 "fan_mode=%s\nfreq_hz=%.3f\nduty=%.3f\ncycle_count=%lu\n"
                 "late_count=%lu\nmax_cycle_ms=%.3f\n",
                 s->mode, s->freq_hz, s->duty, s->cycle_count, s->late_count,
                 s->max_cycle_ms);
    if (n < 0) return 0;
    if ((size_t)n >= size) return (int)(size - 1);
    return n;
}
