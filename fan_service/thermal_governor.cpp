/*
 * Turns sensor text into fan commands and writes and reads the log that records them. A sample
 * passes from thermal_parse_sample to thermal_decide, which weighs sensor failure first, then the
 * critical temperature, then the stop and start pair and the curve, and leaves the command in
 * force in the caller's thermal_state_t. More cooling takes effect at once; less has to pass the
 * hysteresis and the delay. thermal_start has to run before the first decision, and the same state
 * goes into each later one. The option parsers and the log reader share one strict number syntax,
 * and a logged curve is read back through the option's own parser.
 */
#include "thermal_governor.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fan_text.h"

// A Pi 4 in a closed case idles near 45 °C and its firmware throttles at
// 80 °C: the fan stops below 45 and starts again above 50, runs from 30 % at
// 50 °C to full PWM at 70, and holds fully on from 80 until the die is back
// below 77.
const thermal_settings_t thermal_defaults = {
    {{50.0, 0.30}, {60.0, 0.55}, {70.0, 0.95}},
    3,
    1, 45.0, 50.0,
    3.0,
    10.0,
    1, 80.0,
    1.0,
    FAN_START_FREQ_HZ,
    10.0,
    5.0,
};

// Indexed by thermal_why_t, so the strings must stand in the order of the enum; a reason added
// there without a string here would leave a null entry.
static const char *const g_why_names[THERMAL_WHY_COUNT] = {
    "curve",         "stop",          "start",       "hysteresis held", "delay running", "delay elapsed",
    "critical",      "critical over", "sensor bad",  "sensor failed",   "sensor back",
};

const char *thermal_why_name(thermal_why_t why)
{
    // The cast keeps the test for negative values meaningful even where the enum's underlying type
    // is unsigned.
    if ((int)why < 0 || why >= THERMAL_WHY_COUNT) return "?";
    return g_why_names[why];
}

const char *thermal_sample_name(thermal_sample_t s)
{
    switch (s) {
    case THERMAL_SAMPLE_OK: return "ok";
    case THERMAL_SAMPLE_UNREADABLE: return "unreadable";
    case THERMAL_SAMPLE_GARBAGE: return "not a temperature";
    case THERMAL_SAMPLE_OUT_OF_RANGE: return "out of range";
    }
    return "?";
}

// Reads millidegrees by hand because the text has no terminating NUL: "48250\n" gives 48.25 and
// "-5000" gives -5.0. On any result but THERMAL_SAMPLE_OK, *temp_c is left as it was.
thermal_sample_t thermal_parse_sample(const char *text, size_t n, double *temp_c)
{
    size_t i = 0;
    int negative = 0;
    long mc = 0;
    int digits = 0;

    // This has to come first, since the next test reads text[0].
    if (n == 0) return THERMAL_SAMPLE_UNREADABLE;
    if (text[i] == '-') {
        negative = 1;
        ++i;
    }
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Nine digits are far beyond any range a sensor reads; more is no
        // temperature.
        if (++digits > 9) return THERMAL_SAMPLE_GARBAGE;
        // Nine digits at most, 999999999, still fit a 32-bit long, so this cannot overflow.
        mc = mc * 10 + (text[i] - '0');
    }
    if (digits == 0) return THERMAL_SAMPLE_GARBAGE;
    if (i < n && text[i] == '\n') ++i;
    // Anything left over, such as a second line feed, a space or a decimal point, makes the whole
    // text garbage.
    if (i != n) return THERMAL_SAMPLE_GARBAGE;
    double c = (negative ? -mc : mc) / 1000.0;
    if (c < THERMAL_VALID_MIN_C || c > THERMAL_VALID_MAX_C) return THERMAL_SAMPLE_OUT_OF_RANGE;
    *temp_c = c;
    return THERMAL_SAMPLE_OK;
}

void thermal_start(thermal_state_t *st)
{
    // Zero also clears the latches and both running times, so nothing from an earlier run can hold
    // back the first command.
    memset(st, 0, sizeof *st);
    st->cmd.kind = THERMAL_NONE;
}

// Needs at least one point and strictly rising temperatures, as thermal_parse_curve ensures; two
// equal ones could make the division below divide by zero.
double thermal_curve_duty(const thermal_settings_t *set, double temp_c)
{
    const thermal_point_t *c = set->curve;
    int n = set->points;
    double d;

    if (temp_c <= c[0].temp_c) {
        d = c[0].duty;
    } else if (temp_c >= c[n - 1].temp_c) {
        d = c[n - 1].duty;
    } else {
        // The search needs no bound: temp_c is below the last point here, so the loop stops there
        // at the latest.
        int i = 1;
        while (c[i].temp_c < temp_c) ++i;
        // With the default curve, 56.3 °C lies 0.63 of the way from 50 to 60, which gives 0.30 +
        // 0.63 * 0.25 = 0.4575, rounded below to 0.46.
        double f = (temp_c - c[i - 1].temp_c) / (c[i].temp_c - c[i - 1].temp_c);
        d = c[i - 1].duty + f * (c[i].duty - c[i - 1].duty);
    }
    return floor(d / THERMAL_DUTY_STEP + 0.5) * THERMAL_DUTY_STEP;
}

// Commands in the order of the cooling they give: off, pwm by duty, hold.
static double cooling(const thermal_cmd_t *c)
{
    if (c->kind == THERMAL_OFF) return 0.0;
    // Any number above every duty would do; 2.0 ranks hold above even a duty of 1.
    if (c->kind == THERMAL_HOLD) return 2.0;
    return c->duty;
}

// Duties count as equal within half a step, so rounding noise in two values meant as 0.46 does not
// pass for a new command.
static int same_cmd(const thermal_cmd_t *a, const thermal_cmd_t *b)
{
    if (a->kind != b->kind) return 0;
    return a->kind != THERMAL_PWM || fabs(a->duty - b->duty) < THERMAL_DUTY_STEP / 2;
}

static thermal_cmd_t make_cmd(thermal_kind_t kind, double duty)
{
    thermal_cmd_t c;

    c.kind = kind;
    c.duty = kind == THERMAL_PWM ? duty : 0.0;
    return c;
}

// Put want in force: the duty it sets is remembered with the temperature
// that set it.
static void take(thermal_state_t *st, const thermal_cmd_t *want, double temp_c)
{
    // The critical and fail-safe holds set st->cmd directly and leave set_temp_c and stopped
    // alone. That works because leaving either hold sets at_once, which comes through here and
    // renews both.
    st->cmd = *want;
    st->set_temp_c = temp_c;
    st->stopped = want->kind == THERMAL_OFF;
    st->lower_pending = 0;
}

// Each path sets d.why and ends at out, where the command is copied from the state. A path that
// only keeps the present command therefore leaves st->cmd untouched.
thermal_decision_t thermal_decide(const thermal_settings_t *set, thermal_state_t *st, thermal_sample_t sample,
                                  double temp_c, double now_s)
{
    thermal_decision_t d;
    thermal_cmd_t before = st->cmd;
    thermal_cmd_t hold = make_cmd(THERMAL_HOLD, 0.0);
    int at_once = 0;

    if (sample != THERMAL_SAMPLE_OK) {
        if (!st->bad_run) {
            // Only the first failure of a run sets the time; setting it on each one would keep the
            // fail-safe from ever coming due.
            st->bad_run = 1;
            st->bad_since_s = now_s;
        }
        // A failed sensor stays failed until a good sample arrives. With the default 5 s, samples
        // bad from second 100 on keep the old command until 105, when the fan goes to hold.
        if (st->failed) {
            d.why = THERMAL_WHY_SENSOR_FAILED;
        } else if (now_s - st->bad_since_s >= set->failsafe_s) {
            st->failed = 1;
            st->cmd = hold;
            st->lower_pending = 0;
            d.why = THERMAL_WHY_SENSOR_FAILED;
        } else {
            d.why = THERMAL_WHY_SENSOR_BAD;
        }
        goto out;
    }
    // One good sample ends the run, so scattered failures do not add up to a fail-safe.
    st->bad_run = 0;

    if (set->has_crit) {
        if (temp_c >= set->crit_c) {
            st->critical = 1;
            // The sensor is evidently readable again. Were this left set, the next bad sample
            // would count as failed without a new fail-safe time.
            st->failed = 0;
            st->cmd = hold;
            st->lower_pending = 0;
            d.why = THERMAL_WHY_CRITICAL;
            goto out;
        }
        if (st->critical) {
            // The hold outlasts the critical temperature by the hysteresis: with 80 and 3 it goes
            // on at 77.0 and ends just below.
            if (temp_c >= set->crit_c - set->hyst_c) {
                st->failed = 0;
                d.why = THERMAL_WHY_CRITICAL;
                goto out;
            }
            st->critical = 0;
            // Leaving a hold skips hysteresis and delay, as set_temp_c still belongs to a command
            // from before the hold.
            at_once = 1;
            d.why = THERMAL_WHY_CRITICAL_OVER;
        }
    }
    if (st->failed) {
        st->failed = 0;
        at_once = 1;
        // Replaces "critical over" when the sensor also failed during a critical hold.
        d.why = THERMAL_WHY_SENSOR_BACK;
    }
    if (before.kind == THERMAL_NONE) at_once = 1;

    {
        // What this temperature calls for, and the reason it would give.
        thermal_cmd_t want = make_cmd(THERMAL_PWM, thermal_curve_duty(set, temp_c));
        // These two live in an inner block because C++ forbids a goto to jump past their
        // initialisation into their scope, and the exits above do jump to out.
        thermal_why_t why = THERMAL_WHY_CURVE;
        if (set->has_onoff) {
            // Between off_c and on_c the past decides: at 47 with 45:50 a stopped fan stays off
            // and a running one follows the curve. With at_once the old stop is ignored, so a
            // first sample of 47 runs the fan.
            if (st->stopped && !at_once) {
                if (temp_c > set->on_c) why = THERMAL_WHY_START;
                else want = make_cmd(THERMAL_OFF, 0.0), why = THERMAL_WHY_STOP;
            } else if (temp_c < set->off_c) {
                want = make_cmd(THERMAL_OFF, 0.0);
                why = THERMAL_WHY_STOP;
            }
        }

        if (at_once) {
            // Only the first command takes its reason from the curve or the stop; after a hold
            // d.why already says which hold ended.
            if (before.kind == THERMAL_NONE) d.why = why;
            take(st, &want, temp_c);
            goto out;
        }
        // From here st->cmd is pwm or off, since a hold or an empty command was dealt with under
        // at_once. The margin absorbs rounding between equal duties.
        if (cooling(&want) > cooling(&st->cmd) + 1e-9) {
            take(st, &want, temp_c);
            d.why = why;
            goto out;
        }
        if (same_cmd(&want, &st->cmd)) {
            // The lower command has to be called for without a break; a return to the present duty
            // makes the next delay start from zero.
            st->lower_pending = 0;
            d.why = why;
            goto out;
        }
        // Lower: a lower duty only once the temperature has fallen the
        // hysteresis below the one that set the current duty (the stop has
        // its own pair of temperatures), then only after the delay.
        if (want.kind == THERMAL_PWM && st->cmd.kind == THERMAL_PWM && temp_c > st->set_temp_c - set->hyst_c) {
            // With the defaults, 0.55 set at 60 °C is held at 58, where the curve gives 0.50,
            // because 58 is above 57. At 56 the curve's 0.45 may go on to the delay.
            st->lower_pending = 0;
            d.why = THERMAL_WHY_HYST_HELD;
            goto out;
        }
        if (set->delay_s > 0.0) {
            if (!st->lower_pending) {
                st->lower_pending = 1;
                st->lower_since_s = now_s;
            }
            // The sample that starts the delay always waits. What is taken at the end is what the
            // latest temperature calls for, not what started the delay.
            if (now_s - st->lower_since_s < set->delay_s) {
                d.why = THERMAL_WHY_DELAY_WAIT;
                goto out;
            }
            // A stop keeps its own reason even when it had to wait.
            if (why == THERMAL_WHY_CURVE) why = THERMAL_WHY_DELAY_ELAPSED;
        }
        take(st, &want, temp_c);
        d.why = why;
    }

out:
    d.cmd = st->cmd;
    // Compared with the command at entry, so a new reason alone, such as a hold passing from
    // critical to sensor failed, is no change.
    d.changed = !same_cmd(&before, &st->cmd);
    return d;
}

// The result is snprintf's, so a value of size or more means the line was cut. The frequency
// matters for pwm alone.
int thermal_command_line(const thermal_cmd_t *cmd, double freq_hz, char *buf, size_t size)
{
    switch (cmd->kind) {
    case THERMAL_PWM: return snprintf(buf, size, "pwm %.2f %.2f", freq_hz, cmd->duty);
    case THERMAL_HOLD: return snprintf(buf, size, FAN_MODE_HOLD);
    case THERMAL_OFF: return snprintf(buf, size, FAN_MODE_OFF);
    case THERMAL_NONE: break;
    }
    return snprintf(buf, size, "-");
}

// A plain decimal number at text, up to the first byte not part of it: an
// optional '-', digits, optionally '.' and digits. Its length, 0 when there
// is none (no exponents, hexadecimal, infinities or NaN).
static size_t number_length(const char *text)
{
    size_t i = 0;
    size_t digits = 0;

    if (text[i] == '-') ++i;
    while (text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (text[i] == '.') {
        ++i;
        while (text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // The limit also bounds the length: 15 digits, a sign and a point make 17 bytes, which fits
    // parse_pair's buffer. Forms such as ".5" and "5." pass.
    if (digits == 0 || digits > 15) return 0;
    return i;
}

int thermal_parse_number(const char *text, double min, double max, double *out)
{
    size_t n = number_length(text);
    double v;

    // The number must fill the whole text, so "5s" and "1e3" are refused before strtod could
    // accept a part or an exponent.
    if (n == 0 || text[n] != '\0') return -1;
    v = strtod(text, NULL);
    if (!(v >= min && v <= max)) return -1;
    *out = v;
    return 0;
}

// One "A:B" pair from *p, *p moved past it. 0 or -1.
static int parse_pair(const char **p, double *a, double *b)
{
    char num[32];
    size_t n = number_length(*p);

    if (n == 0 || n >= sizeof num || (*p)[n] != ':') return -1;
    // strtod gets a copy cut to the checked length; on the original text it could read on into an
    // exponent that number_length refused.
    memcpy(num, *p, n);
    num[n] = '\0';
    *a = strtod(num, NULL);
    *p += n + 1;
    n = number_length(*p);
    if (n == 0 || n >= sizeof num) return -1;
    memcpy(num, *p, n);
    num[n] = '\0';
    *b = strtod(num, NULL);
    *p += n;
    return 0;
}

// Points collect in a local array and reach set only when the whole text is valid, so a refused
// option leaves the earlier curve intact.
int thermal_parse_curve(const char *text, thermal_settings_t *set, char *why, size_t why_size)
{
    thermal_point_t pts[THERMAL_CURVE_MAX];
    int n = 0;
    const char *p = text;

    for (;;) {
        double t, d;
        if (n == THERMAL_CURVE_MAX) {
            snprintf(why, why_size, "-c takes at most %d points", THERMAL_CURVE_MAX);
            return -1;
        }
        // A trailing comma fails here too, as the next round finds no pair after it.
        if (parse_pair(&p, &t, &d) != 0 || (*p != ',' && *p != '\0')) {
            snprintf(why, why_size, "-c takes points TEMP:DUTY separated by commas, such as 50:0.3,70:0.95");
            return -1;
        }
        if (t < THERMAL_VALID_MIN_C || t > THERMAL_VALID_MAX_C) {
            snprintf(why, why_size, "-c: %g is outside %g to %g C", t, THERMAL_VALID_MIN_C, THERMAL_VALID_MAX_C);
            return -1;
        }
        // The slack lets a duty written exactly at a limit pass despite binary rounding.
        if (d < FAN_DUTY_MIN - 1e-9 || d > FAN_DUTY_MAX + 1e-9) {
            snprintf(why, why_size, "-c: duty %g is outside %.2f to %.2f", d, FAN_DUTY_MIN, FAN_DUTY_MAX);
            return -1;
        }
        if (n > 0 && t <= pts[n - 1].temp_c) {
            snprintf(why, why_size, "-c: the temperatures must rise: %g after %g", t, pts[n - 1].temp_c);
            return -1;
        }
        // Equal duties are allowed and make a flat stretch; a falling one would cool less as the
        // die gets hotter.
        if (n > 0 && d < pts[n - 1].duty) {
            snprintf(why, why_size, "-c: the duties must not fall: %g after %g", d, pts[n - 1].duty);
            return -1;
        }
        pts[n].temp_c = t;
        pts[n].duty = d;
        ++n;
        if (*p == '\0') break;
        ++p;
    }
    if (n < 2) {
        snprintf(why, why_size, "-c takes two points or more");
        return -1;
    }
    memcpy(set->curve, pts, sizeof pts[0] * (size_t)n);
    set->points = n;
    return 0;
}

int thermal_parse_onoff(const char *text, thermal_settings_t *set, char *why, size_t why_size)
{
    const char *p = text;
    double off, on;

    if (strcmp(text, "none") == 0) {
        set->has_onoff = 0;
        return 0;
    }
    if (parse_pair(&p, &off, &on) != 0 || *p != '\0') {
        snprintf(why, why_size, "-o takes OFF:ON in degrees, such as 45:50, or none");
        return -1;
    }
    // One bound for each is enough, because the check that off lies below on covers the other two.
    if (off < THERMAL_VALID_MIN_C || on > THERMAL_VALID_MAX_C) {
        snprintf(why, why_size, "-o: the temperatures must lie within %g to %g C", THERMAL_VALID_MIN_C,
                 THERMAL_VALID_MAX_C);
        return -1;
    }
    if (off >= on) {
        snprintf(why, why_size, "-o: the stop temperature %g must be below the start temperature %g", off, on);
        return -1;
    }
    set->has_onoff = 1;
    set->off_c = off;
    set->on_c = on;
    return 0;
}

int thermal_check_settings(const thermal_settings_t *set, char *why, size_t why_size)
{
    // Otherwise a stopped fan would always meet the critical hold before its start temperature.
    if (set->has_crit && set->has_onoff && set->on_c >= set->crit_c) {
        snprintf(why, why_size, "the start temperature %g must be below the critical one %g", set->on_c, set->crit_c);
        return -1;
    }
    // Otherwise the hold would come before the curve could rise above its first duty.
    if (set->has_crit && set->crit_c <= set->curve[0].temp_c) {
        snprintf(why, why_size, "the critical temperature %g must lie above the curve's first point %g", set->crit_c,
                 set->curve[0].temp_c);
        return -1;
    }
    return 0;
}

// n counts as snprintf does, including text that did not fit. It is tested before each size - n,
// which would wrap round to a huge size; a result of size or more means the header was cut.
int thermal_log_header(const thermal_settings_t *set, char *buf, size_t size)
{
    size_t n = (size_t)snprintf(buf, size, "# veltor_thermal curve=");
    char part[64];

    for (int i = 0; i < set->points && n < size; ++i) {
        snprintf(part, sizeof part, "%s%g:%.2f", i ? "," : "", set->curve[i].temp_c, set->curve[i].duty);
        n += (size_t)snprintf(buf + n, size - n, "%s", part);
    }
    if (n >= size) return (int)n;
    if (set->has_onoff) snprintf(part, sizeof part, " off=%.1f on=%.1f", set->off_c, set->on_c);
    else snprintf(part, sizeof part, " off=- on=-");
    n += (size_t)snprintf(buf + n, size - n, "%s hyst=%.1f delay=%.1f", part, set->hyst_c, set->delay_s);
    if (n >= size) return (int)n;
    if (set->has_crit) snprintf(part, sizeof part, " crit=%.1f", set->crit_c);
    else snprintf(part, sizeof part, " crit=-");
    n += (size_t)snprintf(buf + n, size - n, "%s freq=%.2f interval=%.3f\n", part, set->freq_hz, set->interval_s);
    return (int)n;
}

int thermal_log_line(double t_s, thermal_sample_t sample, double temp_c, const thermal_cmd_t *cmd,
                     thermal_why_t why, char *buf, size_t size)
{
    char temp[32] = "-";
    char command[32];

    // A failed sample logs "-", so temp_c is not read then. A full line looks like "12.000 48.250
    // pwm 0.35 curve".
    if (sample == THERMAL_SAMPLE_OK) snprintf(temp, sizeof temp, "%.3f", temp_c);
    if (cmd->kind == THERMAL_PWM) snprintf(command, sizeof command, "pwm %.2f", cmd->duty);
    else snprintf(command, sizeof command, "%s", cmd->kind == THERMAL_HOLD ? FAN_MODE_HOLD
                                                 : cmd->kind == THERMAL_OFF ? FAN_MODE_OFF : "-");
    return snprintf(buf, size, "%.3f %s %s %s\n", t_s, temp, command, thermal_why_name(why));
}

// The number after "key=" in line, or -1 when absent or "-".
static int header_value(const char *line, const char *key, double *v)
{
    const char *p = strstr(line, key);

    if (p == NULL) return -1;
    p += strlen(key);
    // A value logged as "-" has no digits and so counts as absent.
    if (number_length(p) == 0) return -1;
    *v = strtod(p, NULL);
    return 0;
}

// The refresh and fail-safe times are not in the header, so set keeps the caller's values for
// them.
int thermal_log_parse(const char *line, thermal_settings_t *set, thermal_log_row_t *row)
{
    if (strncmp(line, "# veltor_thermal ", 17) == 0) {
        const char *c = strstr(line, " curve=");
        char curve[512];
        char why[128];
        size_t n;
        if (c == NULL) return 0;
        c += 7;
        n = strcspn(c, " \n");
        if (n >= sizeof curve) return 0;
        memcpy(curve, c, n);
        curve[n] = '\0';
        if (thermal_parse_curve(curve, set, why, sizeof why) != 0) return 0;
        // Both temperatures must be present, though off_c may be written even when on_c is
        // missing.
        set->has_onoff = header_value(line, " off=", &set->off_c) == 0 && header_value(line, " on=", &set->on_c) == 0;
        set->has_crit = header_value(line, " crit=", &set->crit_c) == 0;
        if (header_value(line, " hyst=", &set->hyst_c) != 0) set->hyst_c = 0.0;
        if (header_value(line, " delay=", &set->delay_s) != 0) set->delay_s = 0.0;
        if (header_value(line, " freq=", &set->freq_hz) != 0) set->freq_hz = FAN_START_FREQ_HZ;
        if (header_value(line, " interval=", &set->interval_s) != 0) set->interval_s = 1.0;
        return 1;
    }

    char temp[32], kind[16];
    double duty = 0.0;
    int used = 0;
    // The widths leave room for the NUL in each buffer, and %n is not counted in the result, hence
    // 3. It marks where a pwm line's duty follows.
    if (sscanf(line, "%lf %31s %15s%n", &row->t_s, temp, kind, &used) != 3) return 0;
    row->has_temp = strcmp(temp, "-") != 0;
    row->temp_c = row->has_temp ? strtod(temp, NULL) : 0.0;
    if (strcmp(kind, "pwm") == 0) {
        if (sscanf(line + used, "%lf", &duty) != 1) return 0;
        row->cmd = make_cmd(THERMAL_PWM, duty);
    } else if (strcmp(kind, FAN_MODE_HOLD) == 0) {
        row->cmd = make_cmd(THERMAL_HOLD, 0.0);
    } else if (strcmp(kind, FAN_MODE_OFF) == 0) {
        row->cmd = make_cmd(THERMAL_OFF, 0.0);
    } else {
        // Covers the "-" of a line logged before any command, and any unknown word as well.
        row->cmd = make_cmd(THERMAL_NONE, 0.0);
    }
    return 2;
}
