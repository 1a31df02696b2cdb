// veltor_check: says whether the fan service works on this board. It checks
// the device and its commands through /dev/veltor0, reads the three bridge
// pins back through the GPIO server, and measures the PWM waveform on EN from
// the server's edge events. The bounds a waveform row must keep come from what
// it measures here: a GPIO round trip and a wake-up of a high-resolution timer
// of its own, the two things every PWM cycle of the service waits for.
//
// One thread. Every call that waits for another party is bounded by a
// timeout on the call itself (TimerTimeout() before it); a party that did not
// answer in time is not asked again. It never drives a pin, and leaves the
// fan in the mode, frequency and duty it found, also when SIGINT or SIGTERM
// ends it part-way.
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
// Before and after each row's window, cycles of the service's own shape (a
// sleep of the on-time, a GPIO exchange, a sleep of the off-time, an
// exchange) time what the service's cycles wait for at that setting: a long
// sleep wakes later than a short one on many boards, and an exchange after a
// sleep costs more than one right after another. As many as fit in
// PROBE_MS, from 3 to PROBE_CYCLES.
#define PROBE_CYCLES 40
// Each waveform setting is measured for at least this long and this many
// periods.
#define WINDOW_MIN_MS 1000.0
#define WINDOW_MIN_PERIODS 30.0

// The pass bounds of a waveform row. Nothing makes a period short: each cycle
// sleeps its on- and off-time from the moment it calls, so the 2 % below is
// for measuring error alone (and 2 % of the period below the on-time for the
// high time). Above, a cycle waits for four GPIO exchanges and two wake-ups
// and its high time for one of each: the allowance is those, as measured
// around the row's window (the larger of before and after), times this
// margin: room for the spread between those few cycles and the service's
// during the window.
#define PERIOD_SHORT 0.98
#define ALLOWANCE_MARGIN 1.5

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
} wave_t;

static volatile sig_atomic_t g_stop = 0;
static volatile sig_atomic_t g_stop_signal = 0;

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
    printf("%s %s: ", ok ? "PASS" : "FAIL", name);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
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

// Command the mode, then read EN, IN1 and IN2 until every read for
// PINS_STABLE_MS has shown the levels wanted (-1: either), or the settle time
// has passed.
static void check_pins(const char *name, const char *line, const int want[3])
{
    int seen[3] = {-1, -1, -1};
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
            seen[i] = gpio_level(g_pins[i]);
            if (seen[i] == -1) {
                report(0, name, "%s", g_why);
                return;
            }
            if (want[i] != -1 && seen[i] != want[i]) match = 0;
        }
        if (!match) since = -1.0;
        else if (since < 0.0) since = t;
        stable = since >= 0.0 && now_ms() - since >= PINS_STABLE_MS;
        if (!stable && now_ms() >= end) break;
        wait_ms(1.0);
    }
    if (g_stop) return;
    for (int i = 0; i < 3; ++i) {
        if (want[i] == -1) continue;
        size_t n = strlen(shown);
        snprintf(shown + n, sizeof shown - n, "%s%s=%d", n ? " " : "", g_pin_names[i], seen[i]);
        n = strlen(wanted);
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
    static const int pwm[3] = {-1, 1, 0};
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

// Periods from a rising edge to the next, with the falling edge between
// them; where an edge is missing (two changes to the same level) that
// stretch is left out.
static void analyse(int n, wave_t *wave)
{
    int count = 0;

    wave->worst_period_ms = 0.0;
    for (int i = 0; i + 2 < n; ++i) {
        if (!g_edges[i].rising || g_edges[i + 1].rising || !g_edges[i + 2].rising) continue;
        g_periods[count] = g_edges[i + 2].t_ms - g_edges[i].t_ms;
        g_highs[count] = g_edges[i + 1].t_ms - g_edges[i].t_ms;
        wave->worst_period_ms = fmax(wave->worst_period_ms, g_periods[count]);
        count++;
    }
    int rises = count_edges(n, 1);
    wave->cycles = count;
    wave->left_out = rises > count + 1 ? rises - count - 1 : 0;
    wave->median_period_ms = median(g_periods, count);
    wave->median_high_ms = median(g_highs, count);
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
    ClockPeriod(CLOCK_MONOTONIC, NULL, &tick, 0);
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

// What a cycle of the service waits for at one setting, in microseconds
// (medians): the wake-up from its on-time sleep and the exchange after it (EN
// low), the wake-up from its off-time sleep and the exchange after it (IN1),
// and an exchange right after another (IN2, then EN high).
typedef struct {
    double wake_on_us;
    double after_on_us;
    double wake_off_us;
    double after_off_us;
    double exchange_us;
} cost_t;

// Cycles of the service's shape at this setting; each figure is kept when it
// is larger than the one *cost has. 0, or -1 (g_why).
static int probe_cycles(double on_ms, double off_ms, cost_t *cost)
{
    double wakes[2][PROBE_CYCLES];
    double exchanges[2][PROBE_CYCLES];
    int cycles = (int)(PROBE_MS / (on_ms + off_ms));

    if (cycles < 3) cycles = 3;
    if (cycles > PROBE_CYCLES) cycles = PROBE_CYCLES;
    for (int i = 0; i < 2 * cycles; ++i) {
        double wake = timer_sleep_us(i % 2 ? off_ms : on_ms);
        if (wake < 0.0) return -1;
        wakes[i % 2][i / 2] = wake;
        double before = now_ms();
        if (gpio_level(L293D_PIN_EN) == -1) return -1;
        exchanges[i % 2][i / 2] = (now_ms() - before) * 1000.0;
    }
    cost->wake_on_us = fmax(cost->wake_on_us, median(wakes[0], cycles));
    cost->after_on_us = fmax(cost->after_on_us, median(exchanges[0], cycles));
    cost->wake_off_us = fmax(cost->wake_off_us, median(wakes[1], cycles));
    cost->after_off_us = fmax(cost->after_off_us, median(exchanges[1], cycles));
    cost->exchange_us = g_round_trip_us;
    return 0;
}

// One waveform row: command the setting, let the service take it up, time
// cycles of its shape, then measure EN for a window of a few dozen periods.
// A row whose figures miss their bounds on a first try is not reported but
// returns 0, for the caller to measure it once more; 1 otherwise.
static int check_wave(double freq, double duty, double *prev_period_ms, int first_try)
{
    char name[48];
    char line[48];
    char figures[300];
    char allowed[200];
    double period = 1000.0 / freq;
    double on = period * duty;
    double window = WINDOW_MIN_PERIODS * period;
    cost_t cost = {0.0, 0.0, 0.0, 0.0, 0.0};
    fan_state_t before;
    fan_state_t after;
    wave_t wave;

    if (window < WINDOW_MIN_MS) window = WINDOW_MIN_MS;
    snprintf(name, sizeof name, "waveform %g Hz / %g", freq, duty);
    snprintf(line, sizeof line, "pwm %g %g", freq, duty);
    if (g_measured == -1) {
        report(0, name, "not measured (see measure)");
        return 1;
    }
    if (dev_write(line) != 0) {
        report(0, name, "%s", g_why);
        return 1;
    }
    // The cycle in progress ends at the old setting, and the first one at the
    // new setting may have begun before the command: both are left out.
    if (wait_ms(*prev_period_ms + 2.0 * period + 50.0)) return 1;
    *prev_period_ms = period;
    if (g_measured == 0) {
        g_measured = check_measure() == 0 ? 1 : -1;
        if (g_stop) return 1;
        if (g_measured == -1) {
            report(0, name, "not measured (see measure)");
            return 1;
        }
    }
    if (probe_cycles(on, period - on, &cost) != 0) {
        if (!g_stop) report(0, name, "not measured: %s", g_why);
        return 1;
    }
    if (dev_status(&before) != 0) {
        report(0, name, "%s", g_why);
        return 1;
    }
    int n = collect_edges(window);
    if (g_stop) return 1;
    if (n < 0) {
        report(0, name, "not measured: %s", g_why);
        return 1;
    }
    if (dev_status(&after) != 0) {
        report(0, name, "%s", g_why);
        return 1;
    }
    analyse(n, &wave);
    if (probe_cycles(on, period - on, &cost) != 0) {
        if (!g_stop) report(0, name, "not measured: %s", g_why);
        return 1;
    }

    double exchanges_us = cost.after_off_us + 2.0 * cost.exchange_us + cost.after_on_us;
    double period_max = period + ALLOWANCE_MARGIN * (exchanges_us + cost.wake_on_us + cost.wake_off_us) / 1000.0;
    double high_min = on - (1.0 - PERIOD_SHORT) * period;
    double high_max = on + ALLOWANCE_MARGIN * (cost.after_on_us + cost.wake_on_us) / 1000.0;
    char left_out[64] = "";
    if (wave.left_out > 0) snprintf(left_out, sizeof left_out, " (%d left out: an edge missed)", wave.left_out);
    snprintf(figures, sizeof figures, "%.2f Hz duty %.3f, median period %.3f ms, worst %.3f ms, median high %.3f ms, "
             "%d cycles%s, %lu late", wave.cycles ? 1000.0 / wave.median_period_ms : 0.0,
             wave.cycles ? wave.median_high_ms / wave.median_period_ms : 0.0, wave.median_period_ms,
             wave.worst_period_ms, wave.median_high_ms, wave.cycles, left_out,
             after.late_count >= before.late_count ? after.late_count - before.late_count : 0UL);
    snprintf(allowed, sizeof allowed, "allowed period %.3f to %.3f ms (4 exchanges of %.0f, %.0f, %.0f and %.0f us, "
             "2 wake-ups of %.0f and %.0f us), high %.3f to %.3f ms (the last exchange and the first wake-up)",
             period * PERIOD_SHORT, period_max, cost.after_off_us, cost.exchange_us, cost.exchange_us,
             cost.after_on_us, cost.wake_off_us, cost.wake_on_us, high_min, high_max);
    double expected = window / period;
    if (wave.cycles < 5 || wave.cycles < expected / 2.0) {
        report(0, name, "%s; expected about %.0f cycles in %.1f s", figures, expected, window / 1000.0);
        return 1;
    }
    int ok = wave.median_period_ms >= period * PERIOD_SHORT && wave.median_period_ms <= period_max &&
             wave.median_high_ms >= high_min && wave.median_high_ms <= high_max;
    if (!ok && first_try) {
        // Another program's burst on a small board can stretch one window a
        // little past bounds measured just around it; a fault of the service
        // (sleeps on the tick, a slow bridge) shows in both tries.
        printf("again %s: %s; %s\n", name, figures, allowed);
        fflush(stdout);
        return 0;
    }
    report(ok, name, "%s; %s", figures, allowed);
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
            "waveform on EN at 200 Hz / 0.05, 200 Hz / 0.5, 50 Hz / 0.3 and 10 Hz / 0.95, its\n"
            "bounds made of a GPIO round trip and a timer wake-up as measured on this board.\n"
            "Run it with the service running. It only reads the pins, and puts the fan back in\n"
            "the mode, frequency and duty it found, also on SIGINT or SIGTERM. It prints one line\n"
            "per check, PASS or FAIL, then a summary.\n"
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
    fflush(stdout);
    fan_timer_release(&g_timer);
    if (g_dev_fd != -1 && ask(&g_dev)) close(g_dev_fd);
    return code;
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

    if (g_stop_signal != 0) {
        printf("veltor_check: interrupted by %s: %d checks run, %d passed, %d failed; the fan is %s\n",
               g_stop_signal == SIGINT ? "SIGINT" : "SIGTERM", g_checks, g_checks - g_failed, g_failed,
               restored ? "as found" : "NOT as found");
        return finish(1);
    }
    printf("veltor_check: %d checks, %d passed, %d failed", g_checks, g_checks - g_failed, g_failed);
    for (int i = 0; i < g_failed && i < MAX_CHECKS; ++i) printf("%s %s", i ? "," : ":", g_failed_names[i]);
    printf("\n");
    return finish(g_failed > 0 ? 1 : 0);
}
