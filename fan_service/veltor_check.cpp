// veltor_check: says whether the fan service works on this board. It checks
// the device and its commands through /dev/veltor0, reads the three bridge
// pins back through the GPIO server, and measures the PWM waveform on EN
// through the GPIO server: from edge events where the server delivers them,
// else by reading the level as fast as the server answers. It never drives a
// pin, bounds every wait, and leaves the fan in the mode, frequency and duty
// it found, also when SIGINT or SIGTERM ends it part-way.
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
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/neutrino.h>
#include <sys/rpi_gpio.h>

#include <rpi_gpio.h>

#define DEVICE_PATH "/dev/veltor0"

#define PIN_EN 22
#define PIN_IN1 27
#define PIN_IN2 17

// A request (to the device or the GPIO server) that gets no answer within
// this long fails its check; the party that did not answer is not asked again.
#define ANSWER_MS 3000.0
// How long the control thread may take to show a new mode on the pins: one
// iteration, at most a second at 1 Hz, with room for a loaded board.
#define PINS_SETTLE_MS 2000.0
// A pin state counts once every read for this long shows it: longer than a
// period of the pins check's PWM and than an iteration in hold or off.
#define PINS_STABLE_MS 60.0
// Round trips timed to give the resolution of edge events.
#define ROUND_TRIPS 50
// The probe that tells whether the server delivers edge events.
#define PROBE_MS 300.0
#define PROBE_CHANGES 4
// Each waveform setting is measured for at least this long and this many
// periods.
#define WINDOW_MIN_MS 1000.0
#define WINDOW_MIN_PERIODS 30.0
// Pass bounds of a waveform row: the duty within 0.02 of the commanded one,
// the median period from 2 % short to 10 % long (the service sleeps relative
// to the moment it calls, so its periods run a little long).
#define DUTY_TOLERANCE 0.02
#define PERIOD_SHORT 0.98
#define PERIOD_LONG 1.10

// Pulse values of the two event registrations on EN.
#define EVENT_ID_RISING 1
#define EVENT_ID_FALLING 2
// The pulse receiver runs just above the service's control thread (60), so an
// edge is stamped as soon as its pulse arrives; it runs only for a moment per
// pulse.
#define RECEIVER_PRIORITY 61

// A level read this many times the mean interval after the one before (and at
// least GAP_MIN_MS) came late.
#define GAP_READS 8.0
#define GAP_MIN_MS 0.1

#define MAX_EDGES 8192
#define MAX_CHECKS 32

// The status of the device, as its six lines give it.
typedef struct {
    char mode[16];
    double freq_hz;
    double duty;
    unsigned long cycle_count;
    unsigned long late_count;
    double max_cycle_ms;
} status_t;

// What a worker thread can be asked to do.
typedef enum {
    JOB_DEV_OPEN,
    JOB_DEV_READ,
    JOB_DEV_WRITE,
    JOB_GPIO_INPUT,
    JOB_GPIO_GET_SETUP,
    JOB_GPIO_ADD_EVENT,
    JOB_GPIO_ROUND_TRIPS,
    JOB_GPIO_SAMPLE,
    JOB_GPIO_CLEANUP,
    JOB_QUIT,
} job_kind_t;

// One job for a worker: what to do, and what came of it.
typedef struct {
    job_kind_t kind;
    int pin;
    unsigned arg;           // event bits; or the changes after which sampling ends (0: none)
    unsigned event_id;
    const char *text;       // the line to write
    double until_ms;        // sampling ends then
    double gap_ms;          // a gap in the level reads that may hide a pulse (0: none)
    int ret;
    int err;
    unsigned out;           // the level, the function, or the changes sampled
    char buf[512];          // the status read
    double round_trip_us;   // median of the round trips
    unsigned long samples;  // level reads made
    double sample_us;       // mean time per level read
} job_t;

// A thread that makes the blocking calls to one party (the device, or the GPIO
// server) while the main thread waits for it with a bound. A worker whose job
// got no answer in time is stuck: the main thread never waits for it again.
// The job passes between them under the lock only, so a stuck worker that
// gets its answer late touches nothing the main thread uses.
typedef struct {
    const char *path;
    pthread_t tid;
    int running;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int posted;
    int done;
    int stuck;
    job_t job;
} worker_t;

// One level change of EN, stamped with the monotonic clock: level 0 or 1;
// 2 or 3 for a change to 0 or 1 stamped too coarsely; -1 for a gap in the
// level reads that may hide a change.
typedef struct {
    double t_ms;
    int level;
} edge_t;

// What one measuring window gave.
typedef struct {
    int cycles;        // periods measured
    int left_out;      // periods between rising edges not measured
    double median_period_ms;
    double worst_period_ms;
    double duty;
} wave_t;

typedef enum { MEASURE_NONE, MEASURE_EVENTS, MEASURE_LEVELS } measure_t;

// Who may add edges to the window being collected: nobody, the pulse
// receiver or the level sampler. Only one, so a late pulse never mixes into
// a window of level reads.
typedef enum { COLLECT_NONE, COLLECT_PULSES, COLLECT_LEVELS } collect_t;

static volatile sig_atomic_t g_stop = 0;
static volatile sig_atomic_t g_stop_signal = 0;

static worker_t g_dev;
static worker_t g_gpio;
static int g_dev_fd = -1;

// Edges of the window being measured, appended by the collector it names.
static pthread_mutex_t g_edge_lock = PTHREAD_MUTEX_INITIALIZER;
static edge_t g_edges[MAX_EDGES];
static int g_edge_count = 0;
static collect_t g_collecting = COLLECT_NONE;
static edge_t g_window[MAX_EDGES];
static double g_periods[MAX_EDGES];
static double g_duties[MAX_EDGES];

// The pulse channel and its receiver.
static int g_chid = -1;
static int g_coid = -1;
static pthread_t g_receiver;
static int g_receiver_running = 0;
static volatile int g_receiver_quit = 0;
static volatile int g_receiver_done = 0;
// Pulses received: [0] rising, [1] falling.
static unsigned long g_pulses[2] = {0, 0};

static int g_checks = 0;
static int g_failed = 0;
static char g_failed_names[MAX_CHECKS][48];
static int g_option_reset = 0;
static int g_option_levels = 0;

static void handle_stop(int signo)
{
    __atomic_store_n(&g_stop_signal, signo, __ATOMIC_RELAXED);
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
}

// Only there to end the pulse receiver's wait with EINTR.
static void handle_wake(int signo)
{
    (void)signo;
}

static int stopping(void)
{
    return __atomic_load_n(&g_stop, __ATOMIC_RELAXED);
}

static double now_ms(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1000000.0;
}

static void sleep_ms(double ms)
{
    struct timespec ts;

    if (!(ms > 0.0)) return;
    ts.tv_sec = (time_t)(ms / 1000.0);
    ts.tv_nsec = (long)((ms - ts.tv_sec * 1000.0) * 1000000.0);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
}

// Wait ms milliseconds, or less when a stop signal comes. 1 when it came.
static int wait_ms(double ms)
{
    double end = now_ms() + ms;

    while (!stopping()) {
        double left = end - now_ms();
        if (left <= 0.0) return 0;
        sleep_ms(left < 20.0 ? left : 20.0);
    }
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

// ---- workers ----

static void add_edge(collect_t from, double t_ms, int level)
{
    pthread_mutex_lock(&g_edge_lock);
    if (g_collecting == from && g_edge_count < MAX_EDGES) {
        g_edges[g_edge_count].t_ms = t_ms;
        g_edges[g_edge_count].level = level;
        g_edge_count++;
    }
    pthread_mutex_unlock(&g_edge_lock);
}

// Read EN as fast as the server answers until the worker's until_ms, a stop
// signal, or a failed read; a change is stamped halfway between the read that
// last showed the old level and the one that first showed the new level.
// With limit above 0 it ends early once that many changes were seen.
// A change seen only by a read that came much later than usual (the sampler
// was kept from running) is stamped too coarsely: it is kept as an uncertain
// edge (level 2 or 3), which keeps its periods out of the figures. A gap
// longer than half the shortest pulse of the setting (the worker's gap_ms)
// may hide a whole pulse: a gap mark (level -1) does the same for the
// periods around it.
static void sample_levels(job_t *w)
{
    double start = now_ms();
    double t_prev = 0.0;
    double after = start;
    int prev = -1;
    unsigned changes = 0;
    unsigned level;

    w->samples = 0;
    w->ret = 0;
    while (!stopping() && after < w->until_ms) {
        double before = now_ms();
        w->ret = rpi_gpio_input(w->pin, &level);
        after = now_ms();
        if (w->ret != 0) {
            w->err = errno;
            break;
        }
        w->samples++;
        // The level held at some moment between sending and the reply.
        double t = (before + after) / 2.0;
        double mean_ms = (after - start) / (double)w->samples;
        int gap = w->gap_ms > 0.0 && t - t_prev > w->gap_ms;
        int late = gap || (w->samples > 16 && t - t_prev > GAP_READS * mean_ms && t - t_prev > GAP_MIN_MS);
        int now_level = level == GPIO_HIGH;
        if (prev != -1 && now_level == prev && gap) add_edge(COLLECT_LEVELS, t_prev, -1);
        if (prev != -1 && now_level != prev) {
            add_edge(COLLECT_LEVELS, (t_prev + t) / 2.0, late ? now_level + 2 : now_level);
            changes++;
            if (w->arg > 0 && changes >= w->arg) break;
        }
        prev = now_level;
        t_prev = t;
    }
    w->out = changes;
    w->sample_us = w->samples > 0 ? (now_ms() - start) * 1000.0 / (double)w->samples : 0.0;
}

static void sort_doubles(double *v, int n)
{
    for (int i = 1; i < n; ++i) {
        double x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

static double median(double *v, int n)
{
    if (n == 0) return 0.0;
    sort_doubles(v, n);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

static void run_job_body(job_t *w)
{
    ssize_t n;

    errno = 0;
    switch (w->kind) {
    case JOB_DEV_OPEN:
        g_dev_fd = open(DEVICE_PATH, O_RDWR);
        w->ret = g_dev_fd == -1 ? -1 : 0;
        w->err = errno;
        break;
    case JOB_DEV_READ:
        // One read from the start: the whole text of one rendering.
        w->buf[0] = '\0';
        w->ret = -1;
        if (lseek(g_dev_fd, 0, SEEK_SET) == 0) {
            n = read(g_dev_fd, w->buf, sizeof w->buf - 1);
            if (n >= 0) {
                w->buf[n] = '\0';
                w->ret = 0;
            }
        }
        w->err = errno;
        break;
    case JOB_DEV_WRITE:
        n = write(g_dev_fd, w->text, strlen(w->text));
        w->ret = n == (ssize_t)strlen(w->text) ? 0 : -1;
        w->err = n == -1 ? errno : EIO;
        break;
    case JOB_GPIO_INPUT:
        w->ret = rpi_gpio_input(w->pin, &w->out);
        w->err = errno;
        break;
    case JOB_GPIO_GET_SETUP:
        w->ret = rpi_gpio_get_setup(w->pin, &w->out);
        w->err = errno;
        break;
    case JOB_GPIO_ADD_EVENT:
        w->ret = rpi_gpio_add_event_detect(w->pin, g_coid, w->arg, w->event_id);
        w->err = errno;
        break;
    case JOB_GPIO_ROUND_TRIPS: {
        double times[ROUND_TRIPS];
        int i;
        for (i = 0; i < ROUND_TRIPS; ++i) {
            double before = now_ms();
            w->ret = rpi_gpio_input(w->pin, &w->out);
            if (w->ret != 0) {
                w->err = errno;
                break;
            }
            times[i] = (now_ms() - before) * 1000.0;
        }
        w->round_trip_us = median(times, i);
        break;
    }
    case JOB_GPIO_SAMPLE:
        sample_levels(w);
        break;
    case JOB_GPIO_CLEANUP:
        w->ret = rpi_gpio_cleanup();
        w->err = errno;
        break;
    case JOB_QUIT:
        break;
    }
}

static void *worker_main(void *arg)
{
    worker_t *w = (worker_t *)arg;

    pthread_mutex_lock(&w->lock);
    for (;;) {
        while (!w->posted) pthread_cond_wait(&w->cond, &w->lock);
        w->posted = 0;
        job_t job = w->job;
        if (job.kind == JOB_QUIT) break;
        pthread_mutex_unlock(&w->lock);
        run_job_body(&job);
        pthread_mutex_lock(&w->lock);
        w->job = job;
        w->done = 1;
        pthread_cond_broadcast(&w->cond);
    }
    w->done = 1;
    pthread_cond_broadcast(&w->cond);
    pthread_mutex_unlock(&w->lock);
    return NULL;
}

// The main thread's waits are timed on the monotonic clock, which setting the
// time of day does not move.
static int start_worker(worker_t *w, const char *path)
{
    pthread_condattr_t attr;

    w->path = path;
    pthread_mutex_init(&w->lock, NULL);
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (pthread_create(&w->tid, NULL, worker_main, w) != 0) return -1;
    w->running = 1;
    return 0;
}

// Hand the worker the job and wait for it for at most timeout_ms. 0 when it
// ran, its results in *job; -1 when no answer came in time, the reason in why
// (when given).
static int run_job(worker_t *w, job_t *job, double timeout_ms, char *why, size_t why_size)
{
    struct timespec until;
    time_t seconds = (time_t)(timeout_ms / 1000.0);
    long ns;
    int result = 0;

    if (w->stuck) {
        if (why) snprintf(why, why_size, "not asked: %s stopped answering earlier", w->path);
        return -1;
    }
    clock_gettime(CLOCK_MONOTONIC, &until);
    ns = until.tv_nsec + (long)((timeout_ms - (double)seconds * 1000.0) * 1000000.0);
    until.tv_sec += seconds + ns / 1000000000L;
    until.tv_nsec = ns % 1000000000L;
    pthread_mutex_lock(&w->lock);
    w->job = *job;
    w->done = 0;
    w->posted = 1;
    pthread_cond_broadcast(&w->cond);
    while (!w->done) {
        if (pthread_cond_timedwait(&w->cond, &w->lock, &until) == ETIMEDOUT && !w->done) {
            w->stuck = 1;
            result = -1;
            break;
        }
    }
    if (result == 0) *job = w->job;
    pthread_mutex_unlock(&w->lock);
    if (result != 0 && why) snprintf(why, why_size, "no answer from %s within %.0f s", w->path, timeout_ms / 1000.0);
    return result;
}

static void stop_worker(worker_t *w)
{
    job_t job;

    if (!w->running || w->stuck) return;
    memset(&job, 0, sizeof job);
    job.kind = JOB_QUIT;
    run_job(w, &job, ANSWER_MS, NULL, 0);
    pthread_join(w->tid, NULL);
    w->running = 0;
}

// ---- the device ----

// Why the last device or GPIO call failed, for a check's line.
static char g_dev_why[160];
static char g_gpio_why[160];

// A job of the kind, for the pin, with nothing else set.
static job_t new_job(job_kind_t kind, int pin)
{
    job_t job;

    memset(&job, 0, sizeof job);
    job.kind = kind;
    job.pin = pin;
    return job;
}

static int dev_write(const char *line)
{
    job_t job = new_job(JOB_DEV_WRITE, 0);

    job.text = line;
    if (run_job(&g_dev, &job, ANSWER_MS, g_dev_why, sizeof g_dev_why) != 0) return -1;
    if (job.ret != 0) {
        snprintf(g_dev_why, sizeof g_dev_why, "write of '%s' failed: %s", line, errno_text(job.err));
        return -1;
    }
    return 0;
}

// Check text against the status format: six key=value lines in their order,
// each value in range. 0 and *s filled, or -1 with the first fault in why.
static int parse_status(const char *text, status_t *s, char *why, size_t why_size)
{
    static const char *const keys[6] = {"fan_mode", "freq_hz", "duty", "cycle_count", "late_count", "max_cycle_ms"};
    const char *p = text;
    char value[64];

    for (int i = 0; i < 6; ++i) {
        size_t klen = strlen(keys[i]);
        const char *nl = strchr(p, '\n');
        if (nl == NULL) {
            snprintf(why, why_size, "line %d missing (expected %s=...)", i + 1, keys[i]);
            return -1;
        }
        size_t line_len = (size_t)(nl - p);
        if (line_len <= klen || strncmp(p, keys[i], klen) != 0 || p[klen] != '=') {
            snprintf(why, why_size, "line %d is '%.*s', expected %s=...", i + 1, (int)line_len, p, keys[i]);
            return -1;
        }
        size_t vlen = line_len - klen - 1;
        if (vlen >= sizeof value) vlen = sizeof value - 1;
        memcpy(value, p + klen + 1, vlen);
        value[vlen] = '\0';
        p = nl + 1;

        char *end = value;
        int ok = 1;
        errno = 0;
        switch (i) {
        case 0:
            ok = strcmp(value, "pwm") == 0 || strcmp(value, "hold") == 0 || strcmp(value, "off") == 0;
            if (ok) snprintf(s->mode, sizeof s->mode, "%.15s", value);
            break;
        case 1:
            s->freq_hz = strtod(value, &end);
            ok = end != value && *end == '\0' && s->freq_hz >= 1.0 && s->freq_hz <= 200.0;
            break;
        case 2:
            s->duty = strtod(value, &end);
            ok = end != value && *end == '\0' && s->duty >= 0.05 && s->duty <= 0.95;
            break;
        case 3:
            s->cycle_count = strtoul(value, &end, 10);
            ok = value[0] >= '0' && value[0] <= '9' && *end == '\0' && errno == 0;
            break;
        case 4:
            s->late_count = strtoul(value, &end, 10);
            ok = value[0] >= '0' && value[0] <= '9' && *end == '\0' && errno == 0 &&
                 s->late_count <= s->cycle_count;
            break;
        case 5:
            s->max_cycle_ms = strtod(value, &end);
            ok = end != value && *end == '\0' && s->max_cycle_ms >= 0.0 && isfinite(s->max_cycle_ms);
            break;
        }
        if (!ok) {
            snprintf(why, why_size, "line %d, %s=%s, is out of range", i + 1, keys[i], value);
            return -1;
        }
    }
    if (*p != '\0') {
        snprintf(why, why_size, "has more than six lines");
        return -1;
    }
    return 0;
}

// Read and parse the status. 0, or -1 with the reason in g_dev_why.
static int dev_status(status_t *s)
{
    char why[128];
    job_t job = new_job(JOB_DEV_READ, 0);

    if (run_job(&g_dev, &job, ANSWER_MS, g_dev_why, sizeof g_dev_why) != 0) return -1;
    if (job.ret != 0) {
        snprintf(g_dev_why, sizeof g_dev_why, "reading the status failed: %s", errno_text(job.err));
        return -1;
    }
    if (parse_status(job.buf, s, why, sizeof why) != 0) {
        snprintf(g_dev_why, sizeof g_dev_why, "the status %s", why);
        return -1;
    }
    return 0;
}

// Equal as the status renders them (three decimals).
static int same_setting(const status_t *a, const char *mode, double freq, double duty)
{
    return strcmp(a->mode, mode) == 0 && fabs(a->freq_hz - freq) < 0.0005 && fabs(a->duty - duty) < 0.0005;
}

// Write a command and check the mode, frequency and duty it leaves.
static void check_command(const char *name, const char *line, const char *mode, double freq, double duty)
{
    status_t s;

    if (dev_write(line) != 0 || dev_status(&s) != 0) {
        report(0, name, "%s", g_dev_why);
        return;
    }
    if (!same_setting(&s, mode, freq, duty)) {
        report(0, name, "'%s' reads back fan_mode=%s freq_hz=%.3f duty=%.3f; expected fan_mode=%s freq_hz=%.3f "
               "duty=%.3f", line, s.mode, s.freq_hz, s.duty, mode, freq, duty);
        return;
    }
    report(1, name, "'%s' reads back fan_mode=%s freq_hz=%.3f duty=%.3f", line, s.mode, s.freq_hz, s.duty);
}

static void check_commands(void)
{
    static const char *const unknown = "veltor_check: no such command";
    status_t before;
    status_t after;

    check_command("command clamp", "pwm 1000 2", "pwm", 200.0, 0.95);
    if (stopping()) return;
    check_command("command hold", "hold", "hold", 200.0, 0.95);
    if (stopping()) return;
    check_command("command off", "off", "off", 200.0, 0.95);
    if (stopping()) return;
    check_command("command on", "on", "hold", 200.0, 0.95);
    if (stopping()) return;

    if (dev_status(&before) != 0 || dev_write(unknown) != 0 || dev_status(&after) != 0) {
        report(0, "command unknown", "%s", g_dev_why);
    } else if (!same_setting(&after, before.mode, before.freq_hz, before.duty)) {
        report(0, "command unknown", "'%s' changed the fan to fan_mode=%s freq_hz=%.3f duty=%.3f", unknown,
               after.mode, after.freq_hz, after.duty);
    } else {
        report(1, "command unknown", "'%s' changed nothing (fan_mode=%s freq_hz=%.3f duty=%.3f)", unknown,
               after.mode, after.freq_hz, after.duty);
    }
    if (stopping() || !g_option_reset) return;

    // From hold, the control thread counts nothing until its next iteration,
    // so right after the reset at most a cycle or two can have been counted.
    if (dev_write("reset") != 0 || dev_status(&after) != 0) {
        report(0, "command reset", "%s", g_dev_why);
    } else if (!same_setting(&after, "pwm", 50.0, 0.3) || after.late_count != 0 || after.cycle_count > 5) {
        report(0, "command reset", "reads back fan_mode=%s freq_hz=%.3f duty=%.3f cycle_count=%lu late_count=%lu; "
               "expected fan_mode=pwm freq_hz=50.000 duty=0.300 and the statistics cleared",
               after.mode, after.freq_hz, after.duty, after.cycle_count, after.late_count);
    } else {
        report(1, "command reset", "reads back fan_mode=pwm freq_hz=50.000 duty=0.300 cycle_count=%lu late_count=0",
               after.cycle_count);
    }
}

// ---- the pins ----

// Read the pin's level: 0 with *level, or -1 with the reason in g_gpio_why.
static int gpio_read_level(int pin, unsigned *level)
{
    job_t job = new_job(JOB_GPIO_INPUT, pin);

    if (run_job(&g_gpio, &job, ANSWER_MS, g_gpio_why, sizeof g_gpio_why) != 0) return -1;
    if (job.ret != 0) {
        snprintf(g_gpio_why, sizeof g_gpio_why, "rpi_gpio_input(%d) failed ret=%d %s", pin, job.ret,
                 errno_text(job.err));
        return -1;
    }
    *level = job.out;
    return 0;
}

// Command the mode, then read EN, IN1 and IN2 until every read for
// PINS_STABLE_MS has shown the levels wanted (-1: either), or the settle time
// has passed.
static void check_pins(const char *name, const char *line, const int want[3])
{
    static const int pins[3] = {PIN_EN, PIN_IN1, PIN_IN2};
    static const char *const labels[3] = {"EN", "IN1", "IN2"};
    int seen[3] = {-1, -1, -1};
    int stable = 0;
    double since = -1.0;
    char shown[64] = "";
    char wanted[64] = "";

    if (dev_write(line) != 0) {
        report(0, name, "%s", g_dev_why);
        return;
    }
    double end = now_ms() + PINS_SETTLE_MS + PINS_STABLE_MS;
    while (!stable && !stopping()) {
        double t = now_ms();
        int match = 1;
        for (int i = 0; i < 3; ++i) {
            unsigned level;
            if (gpio_read_level(pins[i], &level) != 0) {
                report(0, name, "%s", g_gpio_why);
                return;
            }
            seen[i] = level == GPIO_HIGH;
            if (want[i] != -1 && seen[i] != want[i]) match = 0;
        }
        if (!match) since = -1.0;
        else if (since < 0.0) since = t;
        stable = since >= 0.0 && now_ms() - since >= PINS_STABLE_MS;
        if (!stable && now_ms() >= end) break;
        sleep_ms(1.0);
    }
    if (stopping()) return;
    for (int i = 0; i < 3; ++i) {
        if (want[i] == -1) continue;
        size_t n = strlen(shown);
        snprintf(shown + n, sizeof shown - n, "%s%s=%d", n ? " " : "", labels[i], seen[i]);
        n = strlen(wanted);
        snprintf(wanted + n, sizeof wanted - n, "%s%s=%d", n ? " " : "", labels[i], want[i]);
    }
    if (stable) report(1, name, "%s", shown);
    else report(0, name, "%s %.1f s after '%s'; expected %s", shown, PINS_SETTLE_MS / 1000.0, line, wanted);
}

static void check_pin_functions(void)
{
    static const int pins[3] = {PIN_EN, PIN_IN1, PIN_IN2};
    static const char *const labels[3] = {"EN", "IN1", "IN2"};
    char wrong[96] = "";

    for (int i = 0; i < 3; ++i) {
        job_t job = new_job(JOB_GPIO_GET_SETUP, pins[i]);
        const char *function = NULL;
        if (run_job(&g_gpio, &job, ANSWER_MS, g_gpio_why, sizeof g_gpio_why) != 0) {
            report(0, "pins function", "%s", g_gpio_why);
            return;
        }
        // -4: the server reports a function the client does not take, one
        // of the alternate functions.
        if (job.ret == -4) function = "an alternate function";
        else if (job.ret == 0 && job.out != GPIO_OUT) function = "an input";
        else if (job.ret != 0) {
            report(0, "pins function", "rpi_gpio_get_setup(%d) failed ret=%d %s", pins[i], job.ret,
                   errno_text(job.err));
            return;
        }
        if (function != NULL) {
            size_t n = strlen(wrong);
            snprintf(wrong + n, sizeof wrong - n, "%s%s %s", n ? ", " : "", labels[i], function);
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

    check_pins("pins off", "off", off);
    if (stopping()) return;
    check_pins("pins pwm", "pwm 50 0.5", pwm);
    if (stopping()) return;
    check_pins("pins hold", "hold", hold);
    if (stopping()) return;
    check_pin_functions();
}

// ---- the waveform ----

static void *receiver_main(void *arg)
{
    sigset_t wake;
    struct _pulse pulse;

    (void)arg;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &wake, NULL);
    while (!__atomic_load_n(&g_receiver_quit, __ATOMIC_ACQUIRE)) {
        if (MsgReceivePulse(g_chid, &pulse, sizeof pulse, NULL) == -1) {
            if (errno == EINTR) continue;
            break;
        }
        // Stamped on arrival: the server sends the pulse as the level changes.
        double t = now_ms();
        int id = pulse.value.sival_int;
        if (id != EVENT_ID_RISING && id != EVENT_ID_FALLING) continue;
        __atomic_add_fetch(&g_pulses[id == EVENT_ID_RISING ? 0 : 1], 1, __ATOMIC_RELAXED);
        add_edge(COLLECT_PULSES, t, id == EVENT_ID_RISING);
    }
    __atomic_store_n(&g_receiver_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

// A private channel for the pulses, its receiver at RECEIVER_PRIORITY (at the
// default scheduling where that is not permitted). 0, or -1 with why.
static int start_receiver(char *why, size_t why_size)
{
    pthread_attr_t attr;
    struct sched_param param;
    sigset_t stop_signals;
    sigset_t old_mask;
    int ret;

    g_chid = ChannelCreate(_NTO_CHF_PRIVATE);
    if (g_chid == -1) {
        snprintf(why, why_size, "ChannelCreate failed: %s", errno_text(errno));
        return -1;
    }
    // Node 0 is this node; pid 0 this process.
    g_coid = ConnectAttach(0, 0, g_chid, _NTO_SIDE_CHANNEL, 0);
    if (g_coid == -1) {
        snprintf(why, why_size, "ConnectAttach failed: %s", errno_text(errno));
        return -1;
    }
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    memset(&param, 0, sizeof param);
    param.sched_priority = RECEIVER_PRIORITY;
    pthread_attr_setschedparam(&attr, &param);
    // The stop signals stay the main thread's.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
    ret = pthread_create(&g_receiver, &attr, receiver_main, NULL);
    pthread_attr_destroy(&attr);
    if (ret != 0) ret = pthread_create(&g_receiver, NULL, receiver_main, NULL);
    pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
    if (ret != 0) {
        snprintf(why, why_size, "no pulse receiver thread: %s", errno_text(ret));
        return -1;
    }
    g_receiver_running = 1;
    return 0;
}

// The wake signal ends the receiver's wait with EINTR; it is sent again until
// the receiver has ended, since one may land just before the wait begins.
static void stop_receiver(void)
{
    double end = now_ms() + ANSWER_MS;

    if (g_receiver_running) {
        __atomic_store_n(&g_receiver_quit, 1, __ATOMIC_RELEASE);
        while (!__atomic_load_n(&g_receiver_done, __ATOMIC_ACQUIRE) && now_ms() < end) {
            pthread_kill(g_receiver, SIGUSR1);
            sleep_ms(2.0);
        }
        if (__atomic_load_n(&g_receiver_done, __ATOMIC_ACQUIRE)) {
            pthread_join(g_receiver, NULL);
            g_receiver_running = 0;
        }
    }
    if (g_receiver_running) return;
    if (g_coid != -1) ConnectDetach(g_coid);
    if (g_chid != -1) ChannelDestroy(g_chid);
    g_coid = -1;
    g_chid = -1;
}

static void start_collecting(collect_t from)
{
    pthread_mutex_lock(&g_edge_lock);
    g_edge_count = 0;
    g_collecting = from;
    pthread_mutex_unlock(&g_edge_lock);
}

// Stop collecting; the edges go to g_window. Their count.
static int stop_collecting(void)
{
    int n;

    pthread_mutex_lock(&g_edge_lock);
    g_collecting = COLLECT_NONE;
    n = g_edge_count;
    memcpy(g_window, g_edges, (size_t)n * sizeof g_edges[0]);
    pthread_mutex_unlock(&g_edge_lock);
    return n;
}

// Periods from a rising edge to the next, with the falling edge between them;
// where an edge is missing (two changes to the same level) or the sampling
// had a gap, that stretch is left out.
static void analyse(int n, wave_t *wave)
{
    int count = 0;
    int rises = 0;
    double worst = 0.0;

    for (int i = 0; i < n; ++i)
        if (g_window[i].level == 1 || g_window[i].level == 3) rises++;
    for (int i = 0; i + 2 < n; ++i) {
        if (g_window[i].level != 1 || g_window[i + 1].level != 0 || g_window[i + 2].level != 1) continue;
        double period = g_window[i + 2].t_ms - g_window[i].t_ms;
        double high = g_window[i + 1].t_ms - g_window[i].t_ms;
        if (!(period > 0.0)) continue;
        g_periods[count] = period;
        g_duties[count] = high / period;
        if (period > worst) worst = period;
        count++;
    }
    wave->cycles = count;
    wave->left_out = rises > count + 1 ? rises - count - 1 : 0;
    wave->worst_period_ms = worst;
    wave->median_period_ms = median(g_periods, count);
    wave->duty = median(g_duties, count);
}

// Ask for pulses on the rising and on the falling edges of EN, told apart by
// their values. 0, or -1 with why.
static int register_events(char *why, size_t why_size)
{
    static const unsigned kinds[2] = {GPIO_RISING, GPIO_FALLING};
    static const unsigned ids[2] = {EVENT_ID_RISING, EVENT_ID_FALLING};

    if (start_receiver(why, why_size) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        job_t job = new_job(JOB_GPIO_ADD_EVENT, PIN_EN);
        job.arg = kinds[i];
        job.event_id = ids[i];
        if (run_job(&g_gpio, &job, ANSWER_MS, why, why_size) != 0) return -1;
        if (job.ret != 0) {
            snprintf(why, why_size, "rpi_gpio_add_event_detect(%d) failed ret=%d %s", PIN_EN, job.ret,
                     errno_text(job.err));
            return -1;
        }
    }
    return 0;
}

// Read EN for up to ms (ending early after limit changes when limit is above
// 0), collecting its changes; pulse_ms is the shortest pulse expected (0:
// none). 0 with the results in *job, or -1 with the reason in g_gpio_why.
static int sample_en(double ms, unsigned limit, double pulse_ms, job_t *job)
{
    *job = new_job(JOB_GPIO_SAMPLE, PIN_EN);
    job->arg = limit;
    job->gap_ms = pulse_ms / 2.0;
    job->until_ms = now_ms() + ms;
    if (run_job(&g_gpio, job, ms + ANSWER_MS, g_gpio_why, sizeof g_gpio_why) != 0) return -1;
    if (job->ret != 0) {
        snprintf(g_gpio_why, sizeof g_gpio_why, "rpi_gpio_input(%d) failed ret=%d %s", PIN_EN, job->ret,
                 errno_text(job->err));
        return -1;
    }
    return 0;
}

// How the waveform is measured, and the resolution that gives.
static measure_t g_measure = MEASURE_NONE;
static double g_resolution_us = 0.0;
static char g_measure_why[420];

static void measure_failed(const char *events_why)
{
    if (events_why)
        snprintf(g_measure_why, sizeof g_measure_why, "no edge events (%s), no level reads (%s)", events_why,
                 g_gpio_why);
    else
        snprintf(g_measure_why, sizeof g_measure_why, "%s", g_gpio_why);
    report(0, "measure", "neither edge events nor level reads of GPIO %d: %s", PIN_EN, g_measure_why);
}

// Decide how to measure, with the fan running a PWM setting: edge events
// when the server delivers them (pulses of both edges arrive while EN
// changes), else level reads. The "measure" line says which, and the
// resolution it gives.
static void choose_measure(int events_registered, const char *no_events_why)
{
    char why[200];
    job_t job;

    if (events_registered) {
        unsigned long rising = __atomic_load_n(&g_pulses[0], __ATOMIC_RELAXED);
        unsigned long falling = __atomic_load_n(&g_pulses[1], __ATOMIC_RELAXED);
        start_collecting(COLLECT_LEVELS);
        int sampled = sample_en(PROBE_MS, PROBE_CHANGES, 0.0, &job);
        stop_collecting();
        unsigned changes = sampled == 0 ? job.out : 0;
        // The pulses of the last changes seen may still be on their way.
        wait_ms(20.0);
        rising = __atomic_load_n(&g_pulses[0], __ATOMIC_RELAXED) - rising;
        falling = __atomic_load_n(&g_pulses[1], __ATOMIC_RELAXED) - falling;
        int both = rising > 0 && falling > 0;
        if (both || (sampled == 0 && changes < 2)) {
            // A pulse's own latency cannot be seen from here; a GPIO round
            // trip bounds the time from the change to its pulse's arrival.
            job = new_job(JOB_GPIO_ROUND_TRIPS, PIN_EN);
            if (run_job(&g_gpio, &job, ANSWER_MS, g_gpio_why, sizeof g_gpio_why) != 0) {
                measure_failed(NULL);
                return;
            }
            if (job.ret != 0) {
                snprintf(g_gpio_why, sizeof g_gpio_why, "rpi_gpio_input(%d) failed ret=%d %s", PIN_EN, job.ret,
                         errno_text(job.err));
                measure_failed(NULL);
                return;
            }
            g_resolution_us = job.round_trip_us;
            g_measure = MEASURE_EVENTS;
            report(1, "measure", "edge events on GPIO %d (pulses on a channel of its own), resolution %.0f us "
                   "(one GPIO round trip)%s", PIN_EN, g_resolution_us,
                   both ? "" : "; EN did not change during the probe");
            return;
        }
        if (sampled != 0) {
            measure_failed(NULL);
            return;
        }
        snprintf(why, sizeof why, "while EN changed %u times the server sent %lu pulses of rising and %lu of falling "
                 "edges", changes, rising, falling);
    } else {
        snprintf(why, sizeof why, "%s", no_events_why);
    }
    // A short run of reads shows that they work, and how fast.
    start_collecting(COLLECT_LEVELS);
    int sampled = sample_en(50.0, 0, 0.0, &job);
    stop_collecting();
    if (sampled != 0) {
        measure_failed(why);
        return;
    }
    g_measure = MEASURE_LEVELS;
    g_resolution_us = job.sample_us;
    report(1, "measure", "level reads of GPIO %d as fast as the server answers (%s), resolution about %.0f us "
           "(one read)", PIN_EN, why, g_resolution_us);
}

// One waveform row: command the setting, let the service take it up, then
// measure EN for a window of a few dozen periods.
static void check_wave(double freq, double duty, double *prev_period_ms, int events_registered,
                       const char *no_events_why)
{
    char name[48];
    char line[48];
    char figures[300];
    double period = 1000.0 / freq;
    double window = WINDOW_MIN_PERIODS * period;
    double resolution;
    status_t before;
    status_t after;
    wave_t wave;
    int n;

    if (window < WINDOW_MIN_MS) window = WINDOW_MIN_MS;
    snprintf(name, sizeof name, "waveform %g Hz / %g", freq, duty);
    snprintf(line, sizeof line, "pwm %g %g", freq, duty);
    if (g_measure == MEASURE_NONE && g_measure_why[0] != '\0') {
        report(0, name, "not measured (see measure)");
        return;
    }
    if (dev_write(line) != 0) {
        report(0, name, "%s", g_dev_why);
        return;
    }
    // The cycle in progress ends at the old setting, and the first one at the
    // new setting may have begun before the command: both are left out.
    if (wait_ms(*prev_period_ms + 2.0 * period + 50.0)) return;
    *prev_period_ms = period;
    if (g_measure == MEASURE_NONE) {
        choose_measure(events_registered, no_events_why);
        if (g_measure == MEASURE_NONE) {
            report(0, name, "not measured (see measure)");
            return;
        }
        if (stopping()) return;
    }

    if (dev_status(&before) != 0) {
        report(0, name, "%s", g_dev_why);
        return;
    }
    if (g_measure == MEASURE_EVENTS) {
        start_collecting(COLLECT_PULSES);
        int stopped = wait_ms(window);
        n = stop_collecting();
        if (stopped) return;
        resolution = g_resolution_us;
    } else {
        job_t job;
        start_collecting(COLLECT_LEVELS);
        int sampled = sample_en(window, 0, period * (duty < 0.5 ? duty : 1.0 - duty), &job);
        n = stop_collecting();
        if (stopping()) return;
        if (sampled != 0) {
            report(0, name, "not measured: %s", g_gpio_why);
            return;
        }
        resolution = job.sample_us;
    }
    if (dev_status(&after) != 0) {
        report(0, name, "%s", g_dev_why);
        return;
    }
    analyse(n, &wave);

    double expected = window / period;
    char left_out[64] = "";
    if (wave.left_out > 0) snprintf(left_out, sizeof left_out, " (%d left out: an edge missed or seen late)", wave.left_out);
    snprintf(figures, sizeof figures, "%.2f Hz duty %.3f, median period %.3f ms, worst %.3f ms, %d cycles%s, "
             "%lu late, resolution %.0f us", wave.cycles ? 1000.0 / wave.median_period_ms : 0.0, wave.duty,
             wave.median_period_ms, wave.worst_period_ms, wave.cycles, left_out,
             after.late_count >= before.late_count ? after.late_count - before.late_count : 0UL, resolution);
    if (wave.cycles < 5 || wave.cycles < expected / 2.0) {
        report(0, name, "%s; expected about %.0f cycles in %.1f s", figures, expected, window / 1000.0);
        return;
    }
    int duty_ok = fabs(wave.duty - duty) <= DUTY_TOLERANCE;
    int period_ok = wave.median_period_ms >= period * PERIOD_SHORT && wave.median_period_ms <= period * PERIOD_LONG;
    if (duty_ok && period_ok)
        report(1, name, "%s", figures);
    else
        report(0, name, "%s; expected duty %.3f to %.3f and median period %.3f to %.3f ms", figures,
               duty - DUTY_TOLERANCE, duty + DUTY_TOLERANCE, period * PERIOD_SHORT, period * PERIOD_LONG);
}

static void check_waveform(void)
{
    static const double rows[4][2] = {{200.0, 0.05}, {200.0, 0.5}, {50.0, 0.3}, {10.0, 0.95}};
    char no_events_why[200] = "";
    int events_registered = 0;
    // The pins check left the fan in hold, whose iterations last 50 ms.
    double prev_period_ms = 50.0;

    if (g_option_levels) snprintf(no_events_why, sizeof no_events_why, "asked for with --levels");
    else events_registered = register_events(no_events_why, sizeof no_events_why) == 0;
    for (int i = 0; i < 4 && !stopping(); ++i)
        check_wave(rows[i][0], rows[i][1], &prev_period_ms, events_registered, no_events_why);
}

// ---- putting the fan back ----

// The setting found: frequency and duty first (as the status showed them, to
// three decimals), then hold or off where that was the mode. 1 when the
// status shows it back.
static int restore(const status_t *found)
{
    char line[64];
    status_t s;

    snprintf(line, sizeof line, "pwm %.3f %.3f", found->freq_hz, found->duty);
    if (dev_write(line) != 0 || (strcmp(found->mode, "pwm") != 0 && dev_write(found->mode) != 0) ||
        dev_status(&s) != 0) {
        report(0, "restore", "%s; the fan may not be as found (fan_mode=%s freq_hz=%.3f duty=%.3f)", g_dev_why,
               found->mode, found->freq_hz, found->duty);
        return 0;
    }
    if (!same_setting(&s, found->mode, found->freq_hz, found->duty)) {
        report(0, "restore", "fan_mode=%s freq_hz=%.3f duty=%.3f; found fan_mode=%s freq_hz=%.3f duty=%.3f", s.mode,
               s.freq_hz, s.duty, found->mode, found->freq_hz, found->duty);
        return 0;
    }
    report(1, "restore", "fan_mode=%s freq_hz=%.3f duty=%.3f as found", s.mode, s.freq_hz, s.duty);
    return 1;
}

// ---- the run ----

static void usage(FILE *to)
{
    fprintf(to,
            "usage: veltor_check [--reset] [--levels] [--help]\n"
            "Checks that the fan service works on this board: %s (status and commands), the\n"
            "bridge pins EN, IN1, IN2 (GPIO %d, %d, %d) read through %s, and the PWM\n"
            "waveform on EN at 200 Hz / 0.05, 200 Hz / 0.5, 50 Hz / 0.3 and 10 Hz / 0.95.\n"
            "Run it with the service running. It only reads the pins, and puts the fan back in\n"
            "the mode, frequency and duty it found, also on SIGINT or SIGTERM. It prints one line\n"
            "per check, PASS or FAIL, then a summary.\n"
            "  --reset    also check the reset command (it clears the service's statistics)\n"
            "  --levels   measure the waveform by reading EN's level, even where the GPIO\n"
            "             server delivers edge events\n"
            "  --help     this text\n"
            "Exit status: 0 every check passed; 1 a check failed, or the run was interrupted;\n"
            "2 it could not run (no device, or no GPIO server).\n",
            DEVICE_PATH, PIN_EN, PIN_IN1, PIN_IN2, RPI_GPIO_PATH);
}

// A worker that never got its answer cannot be joined; the process then ends
// at once, its output flushed.
static int finish(int code)
{
    stop_worker(&g_dev);
    stop_worker(&g_gpio);
    fflush(stdout);
    if (g_dev.stuck || g_gpio.stuck) _exit(code);
    if (g_dev_fd != -1) close(g_dev_fd);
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
    sigset_t blocked;
    status_t found;
    char why[160];

    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--reset") == 0) {
            g_option_reset = 1;
        } else if (strcmp(argv[i], "--levels") == 0) {
            g_option_levels = 1;
        } else if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "veltor_check: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // Without SA_RESTART: a stop signal also ends a sleep in progress.
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handle_stop;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sa.sa_handler = handle_wake;
    sigaction(SIGUSR1, &sa, NULL);

    // The stop signals are the main thread's, which puts the fan back: every
    // thread started from here has them blocked, and only the pulse receiver
    // takes the wake signal.
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, NULL);
    int started = start_worker(&g_dev, DEVICE_PATH) == 0 && start_worker(&g_gpio, RPI_GPIO_PATH) == 0;
    sigdelset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &blocked, NULL);
    if (!started) return cannot_run("veltor_check", "no worker thread");

    // Nothing is changed before both the device and the GPIO server answer.
    job_t job = new_job(JOB_DEV_OPEN, 0);
    if (run_job(&g_dev, &job, ANSWER_MS, why, sizeof why) != 0) return cannot_run(DEVICE_PATH, why);
    if (job.ret != 0) {
        snprintf(why, sizeof why, "open for reading and writing failed: %s", errno_text(job.err));
        return cannot_run(DEVICE_PATH, why);
    }
    job = new_job(JOB_GPIO_GET_SETUP, PIN_EN);
    if (run_job(&g_gpio, &job, ANSWER_MS, why, sizeof why) != 0) return cannot_run(RPI_GPIO_PATH, why);
    if (job.ret == -1) {
        snprintf(why, sizeof why, "open failed: %s", errno_text(job.err));
        return cannot_run(RPI_GPIO_PATH, why);
    }

    // 1. The device; its status is also what the fan goes back to.
    if (dev_status(&found) != 0) {
        report(0, "device", "%s opens for reading and writing, but %s", DEVICE_PATH, g_dev_why);
        printf("veltor_check: 1 check, 0 passed, 1 failed: device (nothing else checked: without the status the "
               "fan could not be put back)\n");
        return finish(1);
    }
    report(1, "device", "%s opens for reading and writing; status fan_mode=%s freq_hz=%.3f duty=%.3f "
           "cycle_count=%lu late_count=%lu max_cycle_ms=%.3f", DEVICE_PATH, found.mode, found.freq_hz, found.duty,
           found.cycle_count, found.late_count, found.max_cycle_ms);

    // 2. to 4. Commands, pins, waveform; a stop signal ends them early.
    if (!stopping()) check_commands();
    if (!stopping()) check_all_pins();
    if (!stopping()) check_waveform();

    // 5. The fan as found, then the events unregistered: closing the
    // connection to the GPIO server ends its registrations.
    int restored = restore(&found);
    job = new_job(JOB_GPIO_CLEANUP, 0);
    run_job(&g_gpio, &job, ANSWER_MS, NULL, 0);
    stop_receiver();

    int signo = __atomic_load_n(&g_stop_signal, __ATOMIC_RELAXED);
    if (signo != 0) {
        printf("veltor_check: interrupted by %s: %d checks run, %d passed, %d failed; the fan is %s\n",
               signo == SIGINT ? "SIGINT" : "SIGTERM", g_checks, g_checks - g_failed, g_failed,
               restored ? "as found" : "NOT as found");
        return finish(1);
    }
    printf("veltor_check: %d checks, %d passed, %d failed", g_checks, g_checks - g_failed, g_failed);
    for (int i = 0; i < g_failed && i < MAX_CHECKS; ++i) printf("%s %s", i ? "," : ":", g_failed_names[i]);
    printf("\n");
    return finish(g_failed > 0 ? 1 : 0);
}
