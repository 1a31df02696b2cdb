// veltor_check: says whether the fan service works on this board. It checks
// the device and its commands through /dev/veltor0, reads the three bridge
// pins back through the GPIO server, and measures the PWM waveform on EN from
// the server's edge events. A waveform row's period and duty must be what a
// fan user would call right, with room for a loaded board (and for the GPIO
// round trips and timer wake-ups measured here); whether the service's sleeps
// end on the clock tick is told from where its EN edges fall against the tick,
// a signature that load does not fake.
//
// One thread. Every call that waits for another party is bounded by a
// timeout on the call itself (TimerTimeout() before it); a party that did not
// answer in time is not asked again. It never drives a pin, and leaves the
// fan in the mode, frequency and duty it found, also when SIGINT, SIGTERM or
// SIGHUP ends it part-way, or its output can no longer be written.
//
// Exit status: 0 every check passed, 1 a check failed (or the run was
// interrupted), 2 it could not run at all.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/neutrino.h>
#include <sys/rpi_gpio.h>
// The stand-in's namespace, which the first line names; the target has one
// path space.
#if !defined(__QNX__) && !defined(__QNXNTO__)
#include <nto/registered.h>
#endif

#include <rpi_gpio.h>

#include "fan_text.h"
#include "fan_timer.h"
#include "l293d_driver.h"

// A request (to the device or the GPIO server) that gets no answer within
// this long fails its check; the party that did not answer is not asked again.
#define ANSWER_MS 3000.0
// How long the control thread may take to show a new mode on the pins: one
// iteration, at most a second at 1 Hz, with room for a loaded board.
#define PINS_SETTLE_MS 2000.0
// A pin state counts once every read for this long shows it: longer than a
// period of the pins check's PWM and than an iteration in hold or off.
#define PINS_STABLE_MS 60.0

// The measure check: round trips and short sleeps timed back to back, and how
// long edge events must be seen to arrive.
#define ROUND_TRIPS 50
#define WAKE_SLEEPS 20
#define WAKE_SLEEP_MS 0.25
#define PROBE_MS 300.0
// Each waveform setting is measured for at least this long and this many
// periods.
#define WINDOW_MIN_MS 1000.0
#define WINDOW_MIN_PERIODS 30.0

// The pass bounds of a waveform row, for what a fan user sees; a period 20 %
// off, a duty off by 0.1 or inverted, a pin that never moves fail them.
// Nothing makes a period short: each cycle sleeps its on- and off-time from
// the moment it calls, so the 2 % below is for measuring error alone. Above,
// a cycle also waits for four GPIO exchanges and two wake-ups: the median
// period may run 10 % long, plus four round trips and two wake-ups as measured
// here. The duty (median high time over median period) may read up to 0.03
// low (the two edges' pulses arrive after exchanges of their own) and 0.08
// high (the high time also holds a wake-up and an exchange). At most a tenth
// of the cycles may be late (longer than FAN_LATE_FACTOR periods).
#define PERIOD_SHORT 0.98
#define PERIOD_LONG 1.10
#define DUTY_LOW 0.03
#define DUTY_HIGH 0.08
#define LATE_SHARE 0.10

// The timer verdict, on each row whose on-time is shorter than the clock tick
// (a tick-bound service's on-times there last to the next tick). Each kind of
// EN edge (rising, falling) gets the mean resultant length of its phases on
// the tick: near 0 when the edges fall at every phase, near 1 when they gather
// at one. At or above PHASE_GATHERED (with PHASE_MIN_EDGES of each kind; edges
// spread at random reach it with a chance of about exp(-n * 0.09)) the row is
// measured again with the period a third of a tick longer: a high-resolution
// service whose period was a whole number of ticks by chance spreads its edges
// there, a tick-bound one still gathers them.
#define PHASE_GATHERED 0.30
#define PHASE_MIN_EDGES 50
#define PHASE_NUDGE_TICKS (1.0 / 3.0)
// A turn in radians (M_PI is not in every C library's strict mode).
#define TURN 6.283185307179586

// Pulse values of the two event registrations on EN (their code is 0; the
// check's own timer, the service's kind, sends FAN_TIMER_PULSE_CODE). From the
// measure check on, the check runs at FAN_CHECK_PRIORITY, just above the
// service's control thread, so a pulse is stamped as soon as it arrives.
#define EVENT_ID_RISING 1
#define EVENT_ID_FALLING 2

#define MAX_EDGES 8192
#define MAX_CHECKS 32

static const int g_pins[3] = {L293D_PIN_EN, L293D_PIN_IN1, L293D_PIN_IN2};
static const char *const g_pin_names[3] = {"EN", "IN1", "IN2"};

// One level change of EN, stamped with the monotonic clock on its pulse's
// arrival.
typedef struct {
    double t_ms;
    int rising;
} edge_t;

// What a window gave: periods from a rising edge to the next, with the
// falling edge between them.
typedef struct {
    int cycles;
    int left_out;  // periods between rising edges not measured (an edge missed)
    double median_period_ms;
    double worst_period_ms;
    double median_high_ms;
    int late;      // periods longer than FAN_LATE_FACTOR times the one commanded
    int rises;     // rising and falling edges, and how they gather on the tick
    int falls;
    double gather_rise;
    double gather_fall;
} wave_t;

static volatile sig_atomic_t g_stop = 0;
static volatile sig_atomic_t g_stop_signal = 0;
// Standard output can no longer be written (a pipe whose reader has gone):
// the run ends as on a stop signal, the fan put back, nothing more printed.
static int g_output_gone = 0;

// A party the check asks: the device or the GPIO server.
typedef struct {
    const char *path;
    int gone;  // stopped answering: not asked again
} party_t;

static party_t g_dev = {FAN_DEVICE_PATH, 0};
static party_t g_gpio = {RPI_GPIO_PATH, 0};
static int g_dev_fd = -1;
static char g_why[200];  // why the last request failed

// The check's timer and its channel, which the edge events arrive on too.
static fan_timer_t g_timer = FAN_TIMER_NONE;
static char g_tick_bound[160];  // why the timer is not high-resolution ("": it is)

// The measure check's outcome: 0 not yet made, 1 passed, -1 failed; and the
// GPIO round trip it measured, one exchange right after another.
static int g_measured = 0;
static double g_round_trip_us = 0.0;
// The check's own timer wake-up, as measured; the clock tick (0: unknown).
static double g_wake_us = 0.0;
static double g_tick_ms = 0.0;

static edge_t g_edges[MAX_EDGES];
static double g_periods[MAX_EDGES];
static double g_highs[MAX_EDGES];

static int g_checks = 0;
static int g_failed = 0;
static char g_failed_names[MAX_CHECKS][48];
static int g_option_reset = 0;

static void handle_stop(int signo)
{
    g_stop_signal = signo;
    g_stop = 1;
}

static const char *stop_signal_name(int signo)
{
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// Every line goes out at once; one that cannot ends the run.
static void out_flush(void)
{
    if (g_output_gone) return;
    if (fflush(stdout) == EOF || ferror(stdout)) {
        g_output_gone = 1;
        g_stop = 1;
    }
}

static double now_ms(void)
{
    return fan_now_ms();
}

// Wait ms milliseconds, or less when a stop signal comes (1 then), in
// sleeps on CLOCK_MONOTONIC, which setting the time of day does not move.
static int wait_ms(double ms)
{
    double end = now_ms() + ms;

    while (!g_stop) {
        double left = end - now_ms();
        if (left <= 0.0) return 0;
        if (left > 20.0) left = 20.0;
        struct timespec ts = {0, (long)(left * 1000000.0)};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
    }
    return 1;
}

// Bound this thread's next message call (its send and its wait for the
// reply, or its receive) to ms milliseconds: it then fails with ETIMEDOUT.
static void bound_next_call(int states, double ms)
{
    struct sigevent unblock;
    uint64_t ns = (uint64_t)(ms * 1000000.0);

    SIGEV_UNBLOCK_INIT(&unblock);
    TimerTimeout(CLOCK_MONOTONIC, states, &unblock, &ns, NULL);
}

// Before each request to p: 1, its answer bounded; 0 (g_why) when p stopped
// answering earlier.
static int ask(party_t *p)
{
    if (p->gone) {
        snprintf(g_why, sizeof g_why, "not asked: %s stopped answering earlier", p->path);
        return 0;
    }
    bound_next_call(_NTO_TIMEOUT_SEND | _NTO_TIMEOUT_REPLY, ANSWER_MS);
    return 1;
}

static void report(int ok, const char *name, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// One check's line: PASS or FAIL, its name, its figures.
static void report(int ok, const char *name, const char *fmt, ...)
{
    va_list ap;

    g_checks++;
    if (!ok) {
        if (g_failed < MAX_CHECKS) snprintf(g_failed_names[g_failed], sizeof g_failed_names[0], "%s", name);
        g_failed++;
    }
    if (g_output_gone) return;
    printf("%s %s: ", ok ? "PASS" : "FAIL", name);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    out_flush();
}

// "errno 5 (Input/output error)" for the errno err.
static const char *errno_text(int err)
{
    static char text[96];

    snprintf(text, sizeof text, "errno %d (%s)", err, strerror(err));
    return text;
}

static double median(double *v, int n)
{
    return fan_median(v, n);
}

// ---- the device ----

// A request to p failed with errno: g_why says what failed, or that p did
// not answer in time (then it is not asked again). -1.
static int failed(party_t *p, const char *what)
{
    int err = errno;

    if (err == ETIMEDOUT) {
        p->gone = 1;
        snprintf(g_why, sizeof g_why, "no answer from %s within %.0f s", p->path, ANSWER_MS / 1000.0);
    } else {
        snprintf(g_why, sizeof g_why, "%s failed: %s", what, errno_text(err));
    }
    return -1;
}

static int dev_write(const char *line)
{
    char what[80];

    if (!ask(&g_dev)) return -1;
    ssize_t n = write(g_dev_fd, line, strlen(line));
    if (n == (ssize_t)strlen(line)) return 0;
    if (n != -1) errno = EIO;
    snprintf(what, sizeof what, "write of '%s'", line);
    return failed(&g_dev, what);
}

// One read from the start: the whole text of one rendering, parsed. 0, or -1
// with the reason in g_why.
static int dev_status(fan_state_t *s)
{
    char text[STATUS_MAX];
    char why[128];

    if (!ask(&g_dev)) return -1;
    if (lseek(g_dev_fd, 0, SEEK_SET) != 0) return failed(&g_dev, "reading the status");
    if (!ask(&g_dev)) return -1;
    ssize_t n = read(g_dev_fd, text, sizeof text - 1);
    if (n < 0) return failed(&g_dev, "reading the status");
    text[n] = '\0';
    if (parse_status(text, s, why, sizeof why) != 0) {
        snprintf(g_why, sizeof g_why, "the status %s", why);
        return -1;
    }
    return 0;
}

// Equal as the status renders them (three decimals).
static int same_setting(const fan_state_t *a, const char *mode, double freq, double duty)
{
    return strcmp(fan_mode_name(a->mode), mode) == 0 && fabs(a->freq_hz - freq) < 0.0005 && fabs(a->duty - duty) < 0.0005;
}

// Write a command and check the mode, frequency and duty it leaves.
static void check_command(const char *name, const char *line, const char *mode, double freq, double duty)
{
    fan_state_t s;

    if (dev_write(line) != 0 || dev_status(&s) != 0) {
        report(0, name, "%s", g_why);
    } else if (!same_setting(&s, mode, freq, duty)) {
        report(0, name, "'%s' reads back fan_mode=%s freq_hz=%.3f duty=%.3f; expected fan_mode=%s freq_hz=%.3f "
               "duty=%.3f", line, fan_mode_name(s.mode), s.freq_hz, s.duty, mode, freq,
               duty);
    } else {
        report(1, name, "'%s' reads back fan_mode=%s freq_hz=%.3f duty=%.3f", line, fan_mode_name(s.mode), s.freq_hz,
               s.duty);
    }
}

// The clamp first: the others keep its frequency and duty.
static void check_commands(void)
{
    static const char *const commands[4][3] = {{"command clamp", "pwm 1000 2", FAN_MODE_PWM},
                                               {"command hold", "hold", FAN_MODE_HOLD},
                                               {"command off", "off", FAN_MODE_OFF},
                                               {"command on", "on", FAN_MODE_HOLD}};
    static const char *const unknown = "veltor_check: no such command";
    fan_state_t before;
    fan_state_t after;

    for (int i = 0; i < 4 && !g_stop; ++i)
        check_command(commands[i][0], commands[i][1], commands[i][2], FAN_FREQ_MAX_HZ, FAN_DUTY_MAX);
    if (g_stop) return;

    if (dev_status(&before) != 0 || dev_write(unknown) != 0 || dev_status(&after) != 0) {
        report(0, "command unknown", "%s", g_why);
    } else if (!same_setting(&after, fan_mode_name(before.mode), before.freq_hz, before.duty)) {
        report(0, "command unknown", "'%s' changed the fan to fan_mode=%s freq_hz=%.3f duty=%.3f", unknown,
               fan_mode_name(after.mode), after.freq_hz, after.duty);
    } else {
        report(1, "command unknown", "'%s' changed nothing (fan_mode=%s freq_hz=%.3f duty=%.3f)", unknown,
               fan_mode_name(after.mode), after.freq_hz, after.duty);
    }
    if (g_stop || !g_option_reset) return;

    // From hold, the control thread counts nothing until its next iteration,
    // so right after the reset at most a cycle or two can have been counted.
    if (dev_write("reset") != 0 || dev_status(&after) != 0) {
        report(0, "command reset", "%s", g_why);
    } else if (!same_setting(&after, FAN_MODE_PWM, FAN_START_FREQ_HZ, FAN_START_DUTY) || after.late_count != 0 ||
               after.cycle_count > 5) {
        report(0, "command reset", "reads back fan_mode=%s freq_hz=%.3f duty=%.3f cycle_count=%lu late_count=%lu; "
               "expected fan_mode=%s freq_hz=%.3f duty=%.3f and the statistics cleared", fan_mode_name(after.mode),
               after.freq_hz, after.duty, after.cycle_count, after.late_count, FAN_MODE_PWM, FAN_START_FREQ_HZ, FAN_START_DUTY);
    } else {
        report(1, "command reset", "reads back fan_mode=%s freq_hz=%.3f duty=%.3f cycle_count=%lu late_count=0",
               fan_mode_name(after.mode), after.freq_hz, after.duty, after.cycle_count);
    }
}

// ---- the pins ----

// A GPIO call that returned ret: 0, or -1 with g_why (the client library
// leaves errno as the failed exchange set it).
static int gpio_done(int ret, const char *call, int pin)
{
    char what[80];

    if (ret == 0) return 0;
    snprintf(what, sizeof what, "%s(%d) ret=%d", call, pin, ret);
    return failed(&g_gpio, what);
}

// The pin's level, 0 or 1; -1 with the reason in g_why.
static int gpio_level(int pin)
{
    unsigned level;

    if (!ask(&g_gpio) || gpio_done(rpi_gpio_input(pin, &level), "rpi_gpio_input", pin) != 0) return -1;
    return level == GPIO_HIGH;
}

// A pin wanted at either level, and one wanted to toggle (EN in pwm): to
// change level at least twice (one change is a pin set once and stuck).
#define PIN_EITHER -1
#define PIN_TOGGLES 2

// Command the mode, then read EN, IN1 and IN2 until every read for
// PINS_STABLE_MS has shown the levels wanted (and a toggling pin has moved
// twice since they began to), or the settle time has passed.
static void check_pins(const char *name, const char *line, const int want[3])
{
    int seen[3] = {-1, -1, -1};
    // How often each pin changed level since the wanted levels began to
    // show, and in the whole check.
    int moves[3] = {0, 0, 0};
    int moves_all[3] = {0, 0, 0};
    int stable = 0;
    double since = -1.0;
    char shown[64] = "";
    char wanted[64] = "";

    if (dev_write(line) != 0) {
        report(0, name, "%s", g_why);
        return;
    }
    double end = now_ms() + PINS_SETTLE_MS + PINS_STABLE_MS;
    while (!stable && !g_stop) {
        double t = now_ms();
        int match = 1;
        for (int i = 0; i < 3; ++i) {
            int before = seen[i];
            seen[i] = gpio_level(g_pins[i]);
            if (seen[i] == -1) {
                report(0, name, "%s", g_why);
                return;
            }
            if ((want[i] == 0 || want[i] == 1) && seen[i] != want[i]) match = 0;
            if (before != -1 && seen[i] != before) {
                moves[i]++;
                moves_all[i]++;
            }
        }
        if (!match) {
            since = -1.0;
        } else if (since < 0.0) {
            since = t;
            memset(moves, 0, sizeof moves);
        }
        stable = since >= 0.0 && now_ms() - since >= PINS_STABLE_MS;
        for (int i = 0; i < 3; ++i)
            if (want[i] == PIN_TOGGLES && moves[i] < 2) stable = 0;
        if (!stable && now_ms() >= end) break;
        wait_ms(1.0);
    }
    if (g_stop) return;
    for (int i = 0; i < 3; ++i) {
        if (want[i] == PIN_EITHER) continue;
        size_t n = strlen(shown);
        if (want[i] == PIN_TOGGLES && (since >= 0.0 ? moves[i] : moves_all[i]) >= 2)
            snprintf(shown + n, sizeof shown - n, "%s%s toggling", n ? " " : "", g_pin_names[i]);
        else if (want[i] == PIN_TOGGLES)
            snprintf(shown + n, sizeof shown - n, "%s%s=%d stuck", n ? " " : "", g_pin_names[i], seen[i]);
        else
            snprintf(shown + n, sizeof shown - n, "%s%s=%d", n ? " " : "", g_pin_names[i], seen[i]);
        n = strlen(wanted);
        if (want[i] == PIN_TOGGLES)
            snprintf(wanted + n, sizeof wanted - n, "%s%s toggling", n ? " " : "", g_pin_names[i]);
        else
            snprintf(wanted + n, sizeof wanted - n, "%s%s=%d", n ? " " : "", g_pin_names[i], want[i]);
    }
    if (stable) report(1, name, "%s", shown);
    else report(0, name, "%s %.1f s after '%s'; expected %s", shown, PINS_SETTLE_MS / 1000.0, line, wanted);
}

static void check_pin_functions(void)
{
    char wrong[96] = "";

    for (int i = 0; i < 3; ++i) {
        unsigned function;
        const char *not_output = NULL;
        int ret = ask(&g_gpio) ? rpi_gpio_get_setup(g_pins[i], &function) : -2;
        // -4: the server reports a function the client does not take, one
        // of the alternate functions.
        if (ret == -4) {
            not_output = "an alternate function";
        } else if (ret != 0) {
            if (!g_gpio.gone) gpio_done(ret, "rpi_gpio_get_setup", g_pins[i]);
            report(0, "pins function", "%s", g_why);
            return;
        } else if (function != GPIO_OUT) {
            not_output = "an input";
        }
        if (not_output != NULL) {
            size_t n = strlen(wrong);
            snprintf(wrong + n, sizeof wrong - n, "%s%s %s", n ? ", " : "", g_pin_names[i], not_output);
        }
    }
    if (wrong[0] != '\0') report(0, "pins function", "%s; expected EN, IN1 and IN2 outputs", wrong);
    else report(1, "pins function", "EN, IN1 and IN2 are outputs");
}

// Each mode after one that shows on the pins differently (the commands
// check left the fan in hold): off lowers IN1, pwm raises it again and
// toggles EN, hold keeps EN high.
static void check_all_pins(void)
{
    static const int off[3] = {0, 0, 0};
    static const int pwm[3] = {PIN_TOGGLES, 1, 0};
    static const int hold[3] = {1, 1, 0};

    check_pins("pins off", FAN_MODE_OFF, off);
    if (g_stop) return;
    check_pins("pins pwm", "pwm 50 0.5", pwm);
    if (g_stop) return;
    check_pins("pins hold", FAN_MODE_HOLD, hold);
    if (g_stop) return;
    check_pin_functions();
}

// ---- measuring ----

// The channel, and on it a timer as the service's. A timer whose tolerance is
// refused still works, on the clock tick: g_tick_bound says so. 0, or -1 with
// the reason in g_why.
static int start_timer(void)
{
    const char *call = "";

    if (fan_timer_setup(&g_timer, FAN_CHECK_PRIORITY, &call) == 0) return 0;
    if (g_timer.made) {
        snprintf(g_tick_bound, sizeof g_tick_bound, "timer_settime refused the tolerance of %d us: %s",
                 FAN_TIMER_TOLERANCE_NS / 1000, errno_text(errno));
        return 0;
    }
    snprintf(g_why, sizeof g_why, "%s%s failed: %s", strcmp(call, "timer_create") == 0 ? "no timer of its own: " : "",
             call, errno_text(errno));
    return -1;
}

// Sleep ms on the timer, as the service sleeps (edge pulses that come
// meanwhile are dropped). The wake-up in microseconds (how much later than
// asked the sleep ended), or -1 on a stop signal or a failure (g_why).
static double timer_sleep_us(double ms)
{
    double end = now_ms() + ms;

    if (fan_timer_sleep_ms(&g_timer, ms) == -1) {
        if (errno != EINTR) snprintf(g_why, sizeof g_why, "its timer failed: %s", errno_text(errno));
        return -1.0;
    }
    return (now_ms() - end) * 1000.0;
}

// Collect the edges that arrive for ms milliseconds (or until a stop
// signal). Their count, or -1 with the reason in g_why.
static int collect_edges(double ms)
{
    struct _pulse pulse;
    double end = now_ms() + ms;
    int n = 0;

    while (!g_stop) {
        double left = end - now_ms();
        if (left <= 0.0) break;
        // In slices, so a stop signal that lands just before a receive
        // begins is seen soon.
        bound_next_call(_NTO_TIMEOUT_RECEIVE, left < 50.0 ? left : 50.0);
        if (MsgReceivePulse(g_timer.chid, &pulse, sizeof pulse, NULL) == -1) {
            if (errno == ETIMEDOUT || errno == EINTR) continue;
            snprintf(g_why, sizeof g_why, "MsgReceivePulse failed: %s", errno_text(errno));
            return -1;
        }
        // Stamped on arrival: the server sends the pulse as the level changes.
        double t = now_ms();
        int id = pulse.value.sival_int;
        if (pulse.code != 0 || (id != EVENT_ID_RISING && id != EVENT_ID_FALLING) || n == MAX_EDGES) continue;
        g_edges[n].t_ms = t;
        g_edges[n].rising = id == EVENT_ID_RISING;
        n++;
    }
    return n;
}

static int count_edges(int n, int rising)
{
    int count = 0;

    for (int i = 0; i < n; ++i) count += g_edges[i].rising == rising;
    return count;
}

// The mean resultant length of the phases on the tick of the edges of one
// kind: 0 to 1, how closely they gather at one phase; their count in *count.
static double gathering(int n, int rising, int *count)
{
    double c = 0.0;
    double s = 0.0;
    int k = 0;

    for (int i = 0; i < n && g_tick_ms > 0.0; ++i) {
        if (g_edges[i].rising != rising) continue;
        double phase = TURN * fmod(g_edges[i].t_ms, g_tick_ms) / g_tick_ms;
        c += cos(phase);
        s += sin(phase);
        k++;
    }
    *count = k;
    return k > 0 ? hypot(c, s) / k : 0.0;
}

// Periods from a rising edge to the next, with the falling edge between
// them; where an edge is missing (two changes to the same level) that
// stretch is left out. period_ms is the one commanded.
static void analyse(int n, double period_ms, wave_t *wave)
{
    int count = 0;

    wave->worst_period_ms = 0.0;
    wave->late = 0;
    for (int i = 0; i + 2 < n; ++i) {
        if (!g_edges[i].rising || g_edges[i + 1].rising || !g_edges[i + 2].rising) continue;
        g_periods[count] = g_edges[i + 2].t_ms - g_edges[i].t_ms;
        g_highs[count] = g_edges[i + 1].t_ms - g_edges[i].t_ms;
        wave->worst_period_ms = fmax(wave->worst_period_ms, g_periods[count]);
        if (g_periods[count] > FAN_LATE_FACTOR * period_ms) wave->late++;
        count++;
    }
    int rises = count_edges(n, 1);
    wave->cycles = count;
    wave->left_out = rises > count + 1 ? rises - count - 1 : 0;
    wave->median_period_ms = median(g_periods, count);
    wave->median_high_ms = median(g_highs, count);
    wave->gather_rise = gathering(n, 1, &wave->rises);
    wave->gather_fall = gathering(n, 0, &wave->falls);
}

// The measure check, with the fan running PWM: edge events on EN (pulses of
// both edges arrive), the timer high-resolution, and the figures the bounds
// are made of. 0 when measuring can go on.
static int check_measure(void)
{
    static const unsigned kinds[2] = {GPIO_RISING, GPIO_FALLING};
    static const unsigned ids[2] = {EVENT_ID_RISING, EVENT_ID_FALLING};
    double times[ROUND_TRIPS > WAKE_SLEEPS ? ROUND_TRIPS : WAKE_SLEEPS];
    struct _clockperiod tick = {0, 0};
    char priority[64] = "";

    struct sched_param param = {};
    param.sched_priority = FAN_CHECK_PRIORITY;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) != 0)
        snprintf(priority, sizeof priority, "; priority %d not granted, measured at its own",
                 FAN_CHECK_PRIORITY);
    if (start_timer() != 0) {
        report(0, "measure", "%s", g_why);
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        if (!ask(&g_gpio) || gpio_done(rpi_gpio_add_event_detect(L293D_PIN_EN, g_timer.coid, kinds[i], ids[i]),
                                       "rpi_gpio_add_event_detect", L293D_PIN_EN) != 0) {
            report(0, "measure", "no edge events on GPIO %d: %s", L293D_PIN_EN, g_why);
            return -1;
        }
    }

    // A pulse's own latency cannot be seen from here; a GPIO round trip
    // bounds the time from the change to its pulse's arrival.
    for (int i = 0; i < ROUND_TRIPS; ++i) {
        double before = now_ms();
        if (gpio_level(L293D_PIN_EN) == -1) {
            report(0, "measure", "%s", g_why);
            return -1;
        }
        times[i] = (now_ms() - before) * 1000.0;
    }
    g_round_trip_us = median(times, ROUND_TRIPS);
    for (int i = 0; i < WAKE_SLEEPS; ++i) {
        times[i] = timer_sleep_us(WAKE_SLEEP_MS);
        if (times[i] < 0.0) {
            if (g_stop) return -1;
            report(0, "measure", "%s", g_why);
            return -1;
        }
    }
    double wake_us = median(times, WAKE_SLEEPS);
    g_wake_us = wake_us;

    int n = collect_edges(PROBE_MS);
    if (g_stop) return -1;
    int rising = n > 0 ? count_edges(n, 1) : 0;
    int falling = n > 0 ? n - rising : 0;
    if (n < 0 || rising < 2 || falling < 2) {
        report(0, "measure", "no edge events on GPIO %d: in %.1f s of PWM %d pulses of rising and %d of falling "
               "edges arrived%s%s", L293D_PIN_EN, PROBE_MS / 1000.0, rising, falling, n < 0 ? "; " : "",
               n < 0 ? g_why : "");
        return -1;
    }
    // A sleep that ends on the tick wakes most of a tick late: bounds made of
    // such wake-ups would pass a service whose sleeps do the same.
    if (ClockPeriod(CLOCK_MONOTONIC, NULL, &tick, 0) == 0) g_tick_ms = tick.nsec / 1000000.0;
    if (g_tick_bound[0] == '\0' && tick.nsec > 0 && wake_us * 1000.0 >= tick.nsec / 2.0)
        snprintf(g_tick_bound, sizeof g_tick_bound, "its sleeps of %.2f ms wake %.0f us late, on the %.0f us clock "
                 "tick", WAKE_SLEEP_MS, wake_us, tick.nsec / 1000.0);
    if (g_tick_bound[0] != '\0') {
        report(0, "measure", "its own timer is tick-bound (%s): no bounds can be measured; GPIO round trip %.0f us",
               g_tick_bound, g_round_trip_us);
        return -1;
    }
    report(1, "measure", "edge events on GPIO %d (pulses on a channel of its own); GPIO round trip %.0f us "
           "(median of %d), timer wake-up %.0f us (median of %d sleeps of %.2f ms, tolerance %d us)%s",
           L293D_PIN_EN, g_round_trip_us, ROUND_TRIPS, wake_us, WAKE_SLEEPS, WAKE_SLEEP_MS, FAN_TIMER_TOLERANCE_NS / 1000,
           priority);
    return 0;
}

// Command a setting and give the service time to take it up: the cycle in
// progress ends at the old setting, and the first one at the new setting may
// have begun before the command, so both are left out. Once the edge events
// are registered, the wait receives (and drops) them: a pulse left queued
// would be stamped when the window takes it, not when it came. 0, or 1 when
// the row ends here (reported, or a stop signal).
static int take_up(const char *name, double freq, double duty, double *prev_period_ms)
{
    char line[48];
    double period = 1000.0 / freq;

    snprintf(line, sizeof line, "pwm %g %g", freq, duty);
    if (dev_write(line) != 0) {
        report(0, name, "%s", g_why);
        return 1;
    }
    double wait = *prev_period_ms + 2.0 * period + 50.0;
    if (g_timer.chid == -1 ? wait_ms(wait) : (collect_edges(wait) < 0 || g_stop)) {
        if (!g_stop) report(0, name, "not measured: %s", g_why);
        return 1;
    }
    *prev_period_ms = period;
    return 0;
}

// EN's edges for a window of at least WINDOW_MIN_PERIODS periods, analysed.
// 0, or 1 when the row ends here (reported, or a stop signal).
static int measure_window(const char *name, double period, wave_t *wave)
{
    double window = WINDOW_MIN_PERIODS * period;

    if (window < WINDOW_MIN_MS) window = WINDOW_MIN_MS;
    int n = collect_edges(window);
    if (g_stop) return 1;
    if (n < 0) {
        report(0, name, "not measured: %s", g_why);
        return 1;
    }
    analyse(n, period, wave);
    return 0;
}

// The timer verdict of a row (see PHASE_GATHERED): 1 when the service's sleeps
// are high-resolution or the row does not judge them, 0 when they end on the
// tick; what it saw in text. Measures the nudged setting when it must.
static int judge_timer(const char *name, double freq, double duty, const wave_t *wave, double *prev_period_ms,
                       char *text, size_t size, int *ended)
{
    double period = 1000.0 / freq;
    double gathered = fmax(wave->gather_rise, wave->gather_fall);
    wave_t nudged;

    *ended = 0;
    text[0] = '\0';
    if (!(g_tick_ms > 0.0) || period * duty >= g_tick_ms) return 1;
    if (wave->rises < PHASE_MIN_EDGES || wave->falls < PHASE_MIN_EDGES) {
        snprintf(text, size, "; too few edges (%d rising, %d falling) to judge the timer", wave->rises, wave->falls);
        return 1;
    }
    size_t n = (size_t)snprintf(text, size, "; edges on the %.3f ms tick gather %.2f rising, %.2f falling (%d, %d "
                                "edges; tick-bound at %.2f or more)", g_tick_ms, wave->gather_rise,
                                wave->gather_fall, wave->rises, wave->falls, PHASE_GATHERED);
    if (gathered < PHASE_GATHERED || n >= size) return 1;

    double nudged_freq = 1000.0 / (period + PHASE_NUDGE_TICKS * g_tick_ms);
    if (nudged_freq < FAN_FREQ_MIN_HZ) {
        snprintf(text + n, size - n, "; the tick is too long to measure again");
        return 0;
    }
    if (take_up(name, nudged_freq, duty, prev_period_ms) || measure_window(name, 1000.0 / nudged_freq, &nudged)) {
        *ended = 1;
        return 0;
    }
    double again = fmax(nudged.gather_rise, nudged.gather_fall);
    snprintf(text + n, size - n, "; at %.1f Hz %.2f rising, %.2f falling: %s", nudged_freq, nudged.gather_rise,
             nudged.gather_fall, again >= PHASE_GATHERED ? "its sleeps end on the clock tick"
                                                         : "a period of whole ticks by chance, not the tick");
    return again < PHASE_GATHERED;
}

// One waveform row: command the setting, let the service take it up, then
// measure EN for a window of a few dozen periods. A row whose figures miss
// their bounds on a first try is not reported but returns 0, for the caller
// to measure it once more; 1 otherwise.
static int check_wave(double freq, double duty, double *prev_period_ms, int first_try)
{
    char name[48];
    char figures[300];
    char allowed[200];
    char timer[300];
    char wrong[64] = "";
    double period = 1000.0 / freq;
    fan_state_t before;
    fan_state_t after;
    wave_t wave;
    int ended;

    snprintf(name, sizeof name, "waveform %g Hz / %g", freq, duty);
    if (g_measured == -1) {
        report(0, name, "not measured (see measure)");
        return 1;
    }
    if (take_up(name, freq, duty, prev_period_ms)) return 1;
    if (g_measured == 0) {
        g_measured = check_measure() == 0 ? 1 : -1;
        if (g_stop) return 1;
        if (g_measured == -1) {
            report(0, name, "not measured (see measure)");
            return 1;
        }
    }
    if (dev_status(&before) != 0) {
        report(0, name, "%s", g_why);
        return 1;
    }
    if (measure_window(name, period, &wave)) return 1;
    if (dev_status(&after) != 0) {
        report(0, name, "%s", g_why);
        return 1;
    }

    double period_max = period * PERIOD_LONG + (4.0 * g_round_trip_us + 2.0 * g_wake_us) / 1000.0;
    double seen_duty = wave.cycles ? wave.median_high_ms / wave.median_period_ms : 0.0;
    int late_max = (int)(LATE_SHARE * wave.cycles);
    char left_out[64] = "";
    if (wave.left_out > 0) snprintf(left_out, sizeof left_out, " (%d left out: an edge missed)", wave.left_out);
    snprintf(figures, sizeof figures, "%.2f Hz duty %.3f, median period %.3f ms, worst %.3f ms, median high %.3f ms, "
             "%d cycles%s, %d late (the service counted %lu)", wave.cycles ? 1000.0 / wave.median_period_ms : 0.0,
             seen_duty, wave.median_period_ms, wave.worst_period_ms, wave.median_high_ms, wave.cycles, left_out,
             wave.late, after.late_count >= before.late_count ? after.late_count - before.late_count : 0UL);
    snprintf(allowed, sizeof allowed, "allowed period %.3f to %.3f ms (%.0f %% long, 4 round trips of %.0f us, 2 "
             "wake-ups of %.0f us), duty %.3f to %.3f, at most %d late", period * PERIOD_SHORT, period_max,
             (PERIOD_LONG - 1.0) * 100.0, g_round_trip_us, g_wake_us, duty - DUTY_LOW, duty + DUTY_HIGH, late_max);
    double expected = fmax(WINDOW_MIN_MS, WINDOW_MIN_PERIODS * period) / period;
    if (wave.cycles < 5 || wave.cycles < expected / 2.0) {
        report(0, name, "%s; expected about %.0f cycles in %.1f s", figures, expected,
               expected * period / 1000.0);
        return 1;
    }
    int timer_ok = judge_timer(name, freq, duty, &wave, prev_period_ms, timer, sizeof timer, &ended);
    if (ended) return 1;
    if (wave.median_period_ms < period * PERIOD_SHORT || wave.median_period_ms > period_max)
        strcat(wrong, ", period");
    if (seen_duty < duty - DUTY_LOW || seen_duty > duty + DUTY_HIGH) strcat(wrong, ", duty");
    if (wave.late > late_max) strcat(wrong, ", late cycles");
    if (!timer_ok) strcat(wrong, ", timer");
    if (wrong[0] != '\0' && first_try) {
        // Another program's burst on a small board can stretch one window
        // past its bounds; a fault of the service shows in both tries.
        if (!g_output_gone) printf("again %s: %s; %s%s; wrong: %s\n", name, figures, allowed, timer, wrong + 2);
        out_flush();
        return 0;
    }
    report(wrong[0] == '\0', name, "%s; %s%s%s%s", figures, allowed, timer, wrong[0] ? "; wrong: " : "",
           wrong[0] ? wrong + 2 : "");
    return 1;
}

static void check_waveform(void)
{
    static const double rows[4][2] = {{200.0, 0.05}, {200.0, 0.5}, {50.0, 0.3}, {10.0, 0.95}};
    // The pins check left the fan in hold, whose iterations last 50 ms.
    double prev_period_ms = 50.0;

    for (int i = 0; i < 4 && !g_stop; ++i) {
        if (check_wave(rows[i][0], rows[i][1], &prev_period_ms, 1) == 0 && !g_stop)
            check_wave(rows[i][0], rows[i][1], &prev_period_ms, 0);
    }
}

// ---- putting the fan back ----

// The setting found: frequency and duty first (as the status showed them, to
// three decimals), then hold or off where that was the mode. 1 when the
// status shows it back.
static int restore(const fan_state_t *found)
{
    char line[64];
    fan_state_t s;

    snprintf(line, sizeof line, "pwm %.3f %.3f", found->freq_hz, found->duty);
    if (dev_write(line) != 0 || (found->mode != FAN_PWM && dev_write(fan_mode_name(found->mode)) != 0) ||
        dev_status(&s) != 0) {
        report(0, "restore", "%s; the fan may not be as found (fan_mode=%s freq_hz=%.3f duty=%.3f)", g_why,
               fan_mode_name(found->mode), found->freq_hz, found->duty);
        return 0;
    }
    if (!same_setting(&s, fan_mode_name(found->mode), found->freq_hz, found->duty)) {
        report(0, "restore", "fan_mode=%s freq_hz=%.3f duty=%.3f; found fan_mode=%s freq_hz=%.3f duty=%.3f",
               fan_mode_name(s.mode), s.freq_hz, s.duty, fan_mode_name(found->mode), found->freq_hz, found->duty);
        return 0;
    }
    report(1, "restore", "fan_mode=%s freq_hz=%.3f duty=%.3f as found", fan_mode_name(s.mode), s.freq_hz, s.duty);
    return 1;
}

// ---- the run ----

static void usage(FILE *to)
{
    fprintf(to,
            "usage: veltor_check [--reset] [--help]\n"
            "Checks that the fan service works on this board: %s (status and commands), the\n"
            "bridge pins EN, IN1, IN2 (GPIO %d, %d, %d) read through %s, and the PWM\n"
            "waveform on EN at 200 Hz / 0.05, 200 Hz / 0.5, 50 Hz / 0.3 and 10 Hz / 0.95: period\n"
            "and duty within bounds a fan user would accept on a loaded board, and at 200 Hz /\n"
            "0.05 whether the service's sleeps end on the clock tick, from how EN's edges fall\n"
            "against the tick.\n"
            "Run it with the service running. It only reads the pins, and puts the fan back in\n"
            "the mode, frequency and duty it found, also on SIGINT, SIGTERM or SIGHUP and when its\n"
            "output is closed. Its first line names what it checks; then one line per check,\n"
            "PASS or FAIL, then a summary.\n"
            "  --reset    also check the reset command (it clears the service's statistics)\n"
            "  --help     this text\n"
            "Exit status: 0 every check passed; 1 a check failed, or the run was interrupted;\n"
            "2 it could not run (no device, or no GPIO server).\n",
            FAN_DEVICE_PATH, L293D_PIN_EN, L293D_PIN_IN1, L293D_PIN_IN2, RPI_GPIO_PATH);
}

// Its connections closed (each close a message, bounded too) and its timer
// gone; a party that stopped answering is not asked even that.
static int finish(int code)
{
    out_flush();
    fan_timer_release(&g_timer);
    if (g_dev_fd != -1 && ask(&g_dev)) close(g_dev_fd);
    return code;
}

// Which device, and on the stand-in in which namespace: a check from
// another session's terminal names the session it reached.
static void say_what_is_checked(void)
{
#if !defined(__QNX__) && !defined(__QNXNTO__)
    char ns[80];

    if (nto_namespace_name(ns, sizeof ns) != 0) snprintf(ns, sizeof ns, "(none: NTO_NAMESPACE is no namespace name)");
    printf("veltor_check: checking %s and %s in namespace %s\n", FAN_DEVICE_PATH, RPI_GPIO_PATH, ns);
#else
    printf("veltor_check: checking %s and %s\n", FAN_DEVICE_PATH, RPI_GPIO_PATH);
#endif
    out_flush();
}

static int cannot_run(const char *path, const char *why)
{
    printf("veltor_check: cannot run: %s: %s\n", path, why);
    return finish(2);
}

int main(int argc, char **argv)
{
    struct sigaction sa;
    fan_state_t found;
    unsigned function;

    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--reset") == 0) {
            g_option_reset = 1;
        } else if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "veltor_check: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // Without SA_RESTART: a stop signal also ends a sleep or a receive in
    // progress.
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handle_stop;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    // A closing terminal ends the run as the other two do, the fan put back.
    sigaction(SIGHUP, &sa, NULL);
    // A reader that goes away (veltor_check | head -3) is a failed write,
    // which ends the run the same way, not a signal that kills it.
    signal(SIGPIPE, SIG_IGN);

    say_what_is_checked();

    // Nothing is changed before both the device and the GPIO server answer.
    ask(&g_dev);
    g_dev_fd = open(FAN_DEVICE_PATH, O_RDWR);
    if (g_dev_fd == -1) {
        failed(&g_dev, "open for reading and writing");
        return cannot_run(FAN_DEVICE_PATH, g_why);
    }
    // The client library opens its connection on the first request (-1: the
    // open failed).
    ask(&g_gpio);
    int ret = rpi_gpio_get_setup(L293D_PIN_EN, &function);
    if (ret == -1 || (ret != 0 && errno == ETIMEDOUT)) {
        failed(&g_gpio, "open");
        return cannot_run(RPI_GPIO_PATH, g_why);
    }

    // 1. The device; its status is also what the fan goes back to.
    if (dev_status(&found) != 0) {
        report(0, "device", "%s opens for reading and writing, but %s", FAN_DEVICE_PATH, g_why);
        printf("veltor_check: 1 check, 0 passed, 1 failed: device (nothing else checked: without the status the "
               "fan could not be put back)\n");
        return finish(1);
    }
    report(1, "device", "%s opens for reading and writing; status fan_mode=%s freq_hz=%.3f duty=%.3f "
           "cycle_count=%lu late_count=%lu max_cycle_ms=%.3f", FAN_DEVICE_PATH, fan_mode_name(found.mode), found.freq_hz,
           found.duty, found.cycle_count, found.late_count, found.max_cycle_ms);

    // 2. to 4. Commands, pins, waveform; a stop signal ends them early.
    if (!g_stop) check_commands();
    if (!g_stop) check_all_pins();
    if (!g_stop) check_waveform();

    // 5. The fan as found, then the events unregistered: closing the
    // connection to the GPIO server ends its registrations.
    int restored = restore(&found);
    if (ask(&g_gpio)) rpi_gpio_cleanup();

    if (g_output_gone) return finish(1);
    if (g_stop_signal != 0) {
        printf("veltor_check: interrupted by %s: %d checks run, %d passed, %d failed; the fan is %s\n",
               stop_signal_name(g_stop_signal), g_checks, g_checks - g_failed, g_failed,
               restored ? "as found" : "NOT as found");
        return finish(1);
    }
    printf("veltor_check: %d checks, %d passed, %d failed", g_checks, g_checks - g_failed, g_failed);
    for (int i = 0; i < g_failed && i < MAX_CHECKS; ++i) printf("%s %s", i ? "," : ":", g_failed_names[i]);
    printf("\n");
    return finish(g_failed > 0 ? 1 : 0);
}
