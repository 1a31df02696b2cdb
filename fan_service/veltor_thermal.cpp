// veltor_thermal: the fan follows the board's temperature. A client of the
// fan service like any other: once per interval it reads a sensor, lets the
// governor (thermal_governor.cpp) decide, and writes the command to
// /dev/veltor0 when it changes, and again once per refresh period, so that a
// restarted service, or one watching for a dead governor (veltor_rm -w),
// hears from it. One line per decision on standard output; with -l a log of
// every sample for plotting.
//
// One thread. Every call to another party (the device, a registered sensor)
// is bounded by a timeout on the call itself. On SIGINT, SIGTERM or SIGHUP it
// commands hold before it exits, so a governor that stops leaves the board
// cooled.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sys/neutrino.h>

#include "bcm2711_sensor.h"
#include "fan_text.h"
#include "thermal_governor.h"

// A device or sensor that does not answer within this long counts as failed.
#define ANSWER_MS 2000.0
// The log is bounded like the GPIO trace: a file that would pass this size is
// kept as FILE.1 and a new one begins.
#define LOG_MAX_BYTES (1024L * 1024L)
#define SENSOR_BUILTIN "bcm2711"

static volatile sig_atomic_t g_stop = 0;

static thermal_settings_t g_set;
static const char *g_sensor = NULL;  // a path, or NULL for the built-in sensor
static int g_keep = 0;               // -K: leave the fan as it is on exit

static const char *g_log_path = NULL;
static char g_log_old[PATH_MAX];
static int g_log_fd = -1;
static long g_log_size = 0;

static void handle_signal(int signo)
{
    g_stop = signo;
}

static void usage(FILE *to)
{
    const thermal_settings_t *d = &thermal_defaults;

    fprintf(to,
            "usage: veltor_thermal [-h] [-s SENSOR] [-c T:D,T:D,...] [-o OFF:ON|none] [-H DEG] [-d SEC]\n"
            "                      [-t CRIT|none] [-i SEC] [-f HZ] [-r SEC] [-F SEC] [-l FILE] [-K]\n"
            "Drives the fan at " FAN_DEVICE_PATH " from a temperature.\n"
            "  -s SENSOR  a path whose read gives millidegrees Celsius (a Linux thermal zone's\n"
            "             temp, a plain file, the stand-in's /dev/gpio/thermal), or " SENSOR_BUILTIN "\n"
            "             (the default: the Pi 4's own, on the target only; needs\n"
            "             PROCMGR_AID_MEM_PHYS unless root)\n"
            "  -c CURVE   points TEMP:DUTY, 2 to %d, temperatures rising, duties %.2f to %.2f\n"
            "             not falling; interpolated between, flat beyond (default %g:%.2f,%g:%.2f,%g:%.2f)\n"
            "  -o OFF:ON  off below OFF C, started again only above ON C (default %g:%g)\n"
            "  -H DEG     hysteresis on the way down: a lower duty once the temperature is DEG below\n"
            "             the one that set the current duty (default %g; 0 off)\n"
            "  -d SEC     slow-down delay: a lower command once called for for SEC (default %g; 0 off)\n"
            "  -t CRIT    hold (fully on) at or above CRIT C, until below CRIT minus -H (default %g)\n"
            "  -i SEC     sampling interval, fractions allowed (default %g)\n"
            "  -f HZ      PWM frequency commanded, %g to %g (default %g)\n"
            "  -r SEC     refresh: the command again every SEC (default %g); pair it with\n"
            "             veltor_rm -w of two or three refreshes (-w 30 for the default)\n"
            "  -F SEC     fail-safe: hold once the sensor has failed for SEC (default %g)\n"
            "  -l FILE    log every sample (seconds, C, command, why), kept to %ld KiB with FILE.1\n"
            "  -K         on SIGINT, SIGTERM or SIGHUP leave the fan as it is (default: hold)\n"
            "  -h         this text\n",
            THERMAL_CURVE_MAX, FAN_DUTY_MIN, FAN_DUTY_MAX, d->curve[0].temp_c, d->curve[0].duty,
            d->curve[1].temp_c, d->curve[1].duty, d->curve[2].temp_c, d->curve[2].duty, d->off_c, d->on_c,
            d->hyst_c, d->delay_s, d->crit_c, d->interval_s, FAN_FREQ_MIN_HZ, FAN_FREQ_MAX_HZ, d->freq_hz,
            d->refresh_s, d->failsafe_s, LOG_MAX_BYTES / 1024);
}

static double now_s(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Bound this thread's next message call (its send and its wait for the
// reply) to ANSWER_MS: it then fails with ETIMEDOUT.
static void bound_next_call(void)
{
    struct sigevent unblock;
    uint64_t ns = (uint64_t)(ANSWER_MS * 1000000.0);

    SIGEV_UNBLOCK_INIT(&unblock);
    TimerTimeout(CLOCK_MONOTONIC, _NTO_TIMEOUT_SEND | _NTO_TIMEOUT_REPLY, &unblock, &ns, NULL);
}

static thermal_sample_t read_sensor(double *temp_c)
{
    char text[64];
    ssize_t n;
    int fd;

    if (g_sensor == NULL) {
        long mc;
        if (bcm2711_temp_mc(bcm2711_read(), &mc) != 0) return THERMAL_SAMPLE_UNREADABLE;
        snprintf(text, sizeof text, "%ld", mc);
        return thermal_parse_sample(text, strlen(text), temp_c);
    }
    // Afresh every time: a sensor file replaced meanwhile, or a sensor
    // server restarted, is read as it is now.
    bound_next_call();
    fd = open(g_sensor, O_RDONLY);
    if (fd == -1) return THERMAL_SAMPLE_UNREADABLE;
    bound_next_call();
    n = read(fd, text, sizeof text);
    bound_next_call();
    close(fd);
    if (n <= 0) return THERMAL_SAMPLE_UNREADABLE;
    if (n == (ssize_t)sizeof text) return THERMAL_SAMPLE_GARBAGE;
    return thermal_parse_sample(text, (size_t)n, temp_c);
}

// Write line to the device on an open of its own: a service restarted since
// the last command is reached as it is now. 0, or -1 with errno.
static int send_command(const char *line)
{
    size_t len = strlen(line);
    ssize_t n;
    int fd, err;

    bound_next_call();
    fd = open(FAN_DEVICE_PATH, O_WRONLY);
    if (fd == -1) return -1;
    bound_next_call();
    n = write(fd, line, len);
    err = n == (ssize_t)len ? 0 : n == -1 ? errno : EIO;
    bound_next_call();
    close(fd);
    errno = err;
    return err ? -1 : 0;
}

static void log_write(const char *text, size_t len);

// Begin a log file at the path: an earlier one is kept as FILE.1.
static int log_begin(void)
{
    char header[512];
    struct stat sb;

    if (stat(g_log_path, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0) rename(g_log_path, g_log_old);
    g_log_fd = open(g_log_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (g_log_fd == -1) return -1;
    g_log_size = 0;
    int n = thermal_log_header(&g_set, header, sizeof header);
    if (n > 0 && (size_t)n < sizeof header) log_write(header, (size_t)n);
    return 0;
}

static void log_write(const char *text, size_t len)
{
    if (g_log_fd == -1) return;
    if (g_log_size > 0 && g_log_size + (long)len > LOG_MAX_BYTES) {
        close(g_log_fd);
        g_log_fd = -1;
        if (log_begin() != 0) {
            perror("veltor_thermal: log");
            return;
        }
    }
    if (write(g_log_fd, text, len) == (ssize_t)len) g_log_size += (long)len;
}

// "62.400 C" or "sensor unreadable" for a sample.
static const char *sample_text(thermal_sample_t sample, double temp_c)
{
    static char text[48];

    if (sample == THERMAL_SAMPLE_OK) snprintf(text, sizeof text, "%.3f C", temp_c);
    else snprintf(text, sizeof text, "sensor %s", thermal_sample_name(sample));
    return text;
}

// The reasons that keep a command in force while something is pending.
static int waits(thermal_why_t why)
{
    return why == THERMAL_WHY_HYST_HELD || why == THERMAL_WHY_DELAY_WAIT || why == THERMAL_WHY_SENSOR_BAD ||
           why == THERMAL_WHY_CRITICAL;
}

static void say(thermal_sample_t sample, double temp_c, const char *command, const char *why)
{
    printf("thermal: %s -> %s (%s)\n", sample_text(sample, temp_c), command, why);
    fflush(stdout);
}

// The option value as a number in range, or the program ends (exit 1) with
// what the option takes.
static double number_option(int opt, const char *text, double min, double max, const char *what)
{
    double v;

    if (thermal_parse_number(text, min, max, &v) == 0) return v;
    fprintf(stderr, "veltor_thermal: -%c takes %s from %g to %g, not '%s'\n", opt, what, min, max, text);
    usage(stderr);
    exit(1);
}

static void refuse(const char *why)
{
    fprintf(stderr, "veltor_thermal: %s\n", why);
    usage(stderr);
    exit(1);
}

int main(int argc, char *argv[])
{
    char why[256];
    int opt;

    g_set = thermal_defaults;
    // Options first: a bad one ends the program before the device is touched.
    while ((opt = getopt(argc, argv, "hs:c:o:H:d:t:i:f:r:F:l:K")) != -1) {
        switch (opt) {
        case 'h': usage(stdout); return 0;
        case 's':
            if (strchr(optarg, '/') != NULL) {
                g_sensor = optarg;
            } else if (strcmp(optarg, SENSOR_BUILTIN) == 0) {
                g_sensor = NULL;
            } else {
                snprintf(why, sizeof why, "unknown sensor '%.64s': a path (with a /) or " SENSOR_BUILTIN, optarg);
                refuse(why);
            }
            break;
        case 'c':
            if (thermal_parse_curve(optarg, &g_set, why, sizeof why) != 0) refuse(why);
            break;
        case 'o':
            if (thermal_parse_onoff(optarg, &g_set, why, sizeof why) != 0) refuse(why);
            break;
        case 'H': g_set.hyst_c = number_option(opt, optarg, 0.0, 50.0, "degrees"); break;
        case 'd': g_set.delay_s = number_option(opt, optarg, 0.0, 3600.0, "seconds"); break;
        case 't':
            g_set.has_crit = strcmp(optarg, "none") != 0;
            if (g_set.has_crit) g_set.crit_c = number_option(opt, optarg, 0.0, THERMAL_VALID_MAX_C, "degrees");
            break;
        case 'i': g_set.interval_s = number_option(opt, optarg, 0.01, 3600.0, "seconds"); break;
        case 'f': g_set.freq_hz = number_option(opt, optarg, FAN_FREQ_MIN_HZ, FAN_FREQ_MAX_HZ, "Hz"); break;
        case 'r': g_set.refresh_s = number_option(opt, optarg, 0.1, 3600.0, "seconds"); break;
        case 'F': g_set.failsafe_s = number_option(opt, optarg, 0.0, 3600.0, "seconds"); break;
        case 'l': g_log_path = optarg; break;
        case 'K': g_keep = 1; break;
        default:
            // getopt has named the option.
            usage(stderr);
            return 1;
        }
    }
    if (optind < argc) {
        snprintf(why, sizeof why, "unexpected operand %.64s", argv[optind]);
        refuse(why);
    }
    if (thermal_check_settings(&g_set, why, sizeof why) != 0) refuse(why);
    if (g_sensor == NULL && bcm2711_open(why, sizeof why) != 0) {
        fprintf(stderr, "veltor_thermal: %s\n", why);
        return 1;
    }
    if (g_log_path != NULL) {
        if (snprintf(g_log_old, sizeof g_log_old, "%s.1", g_log_path) >= (int)sizeof g_log_old) refuse("-l: path too long");
        if (log_begin() != 0) {
            fprintf(stderr, "veltor_thermal: -l %s: %s\n", g_log_path, strerror(errno));
            return 1;
        }
    }

    // No SA_RESTART: a signal ends the sleep between samples at once.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handle_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    {
        char header[512];
        thermal_log_header(&g_set, header, sizeof header);
        printf("veltor_thermal started: sensor=%s %s", g_sensor ? g_sensor : SENSOR_BUILTIN, header + 17);
        fflush(stdout);
    }

    thermal_state_t st;
    const double t0 = now_s();
    double next = 0.0;
    double last_sent = 0.0;
    int device_down = 0;
    int said = 0;
    thermal_why_t last_said = THERMAL_WHY_CURVE;
    char line[64];
    char text[128];

    thermal_start(&st);
    while (!g_stop) {
        double t = now_s() - t0;
        double temp_c = 0.0;
        thermal_sample_t sample = read_sensor(&temp_c);
        thermal_decision_t d = thermal_decide(&g_set, &st, sample, temp_c, t);

        thermal_command_line(&d.cmd, g_set.freq_hz, line, sizeof line);
        // One line per decision: a new command, or the first sample of a
        // wait that holds one back (hysteresis, delay, a failing sensor, the
        // critical hold).
        if (d.changed || !said || (waits(d.why) && d.why != last_said)) {
            say(sample, temp_c, line, thermal_why_name(d.why));
            said = 1;
            last_said = d.why;
        }
        int n = thermal_log_line(t, sample, temp_c, &d.cmd, d.why, text, sizeof text);
        if (n > 0 && (size_t)n < sizeof text) log_write(text, (size_t)n);

        if (d.cmd.kind != THERMAL_NONE && (d.changed || device_down || t - last_sent >= g_set.refresh_s)) {
            if (send_command(line) == 0) {
                // A restarted service starts at its own setting: it has had
                // the current command again now.
                if (device_down) say(sample, temp_c, line, "device back");
                device_down = 0;
                last_sent = t;
            } else if (!device_down) {
                printf("thermal: %s: %s: trying again every %g s\n", FAN_DEVICE_PATH, strerror(errno),
                       g_set.interval_s);
                fflush(stdout);
                device_down = 1;
            }
        }

        // The next sample on the interval's grid; one missed (a slow sensor,
        // a stopped process) is not made up.
        next += g_set.interval_s;
        if (next < now_s() - t0) next = now_s() - t0;
        double at = t0 + next;
        struct timespec ts;
        ts.tv_sec = (time_t)at;
        ts.tv_nsec = (long)((at - (double)ts.tv_sec) * 1e9);
        while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
        }
    }

    const char *name = g_stop == SIGINT ? "SIGINT" : g_stop == SIGTERM ? "SIGTERM" : "SIGHUP";
    if (g_keep) {
        printf("thermal: stopping on %s: the fan left as it is\n", name);
    } else if (send_command(FAN_MODE_HOLD) == 0) {
        printf("thermal: stopping on %s: hold\n", name);
    } else {
        printf("thermal: stopping on %s: hold not sent: %s: %s\n", name, FAN_DEVICE_PATH, strerror(errno));
    }
    fflush(stdout);
    if (g_log_fd != -1) close(g_log_fd);
    return 0;
}
