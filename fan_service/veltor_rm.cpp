// veltor_rm: the fan device service. Publishes /dev/veltor0, turns each line
// written to it into a change of the fan state, hands readers a status text of
// key=value lines, and runs the control thread that drives the fan motor by
// software PWM through the L293D bridge.
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
// <sys/iofunc.h> goes first: it gives the handler tables their OCB and handle
// types, which <sys/dispatch.h> (through <sys/resmgr.h>) would default to void.
#include <sys/iofunc.h>
#include <sys/dispatch.h>
#include <sys/neutrino.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fan_command.h"
#include "fan_output.h"
#include "fan_text.h"
#include "fan_timer.h"
#include "l293d_driver.h"

#include <rpi_gpio.h>

#define DEVICE_PATH FAN_DEVICE_PATH

// The kick from standstill (-k): its range in milliseconds, and the slice it
// is slept in so that a stop ends it at once.
#define KICK_MIN_MS 1
#define KICK_MAX_MS 5000
#define KICK_SLICE_MS 10.0
// The dead-man's switch (-w): its range in seconds.
#define WATCHDOG_MIN_S 1
#define WATCHDOG_MAX_S 3600
// The start-up check of the timer's resolution: a few sleeps of this length.
#define FAN_PROBE_SLEEP_MS 0.2
#define FAN_PROBE_SLEEPS 5

// The stop: main waits this long for the control thread to stop the motor,
// then stops it itself on a GPIO connection of its own, each exchange bounded,
// so that the process has ended within 3 s of the signal whatever the GPIO
// server does.
#define STOP_WAIT_MS 2000.0
#define STOP_EXCHANGE_MS 150
#define STOP_DEADLINE_MS 2900.0
#define STOP_DRAIN_MS 250.0
// The longest a wait for a client lasts before the receive loop looks at the
// stop flag again.
#define RECEIVE_WAKE_S 1

// The fan runs at 50 Hz and 30 % from the start, without any command.
static fan_state_t g_state = {FAN_PWM, FAN_START_FREQ_HZ, FAN_START_DUTY, 0, 0, 0.0};
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Set by the stop signals, polled by the receive loop and the control loop.
// Accessed with atomic operations because two threads look at it.
static volatile sig_atomic_t g_stop = 0;

// Set by the control thread as it ends, once the motor is off and the GPIO
// connection closed (or once it has given up at start-up).
static volatile int g_control_done = 0;
// Set with g_control_done when the motor is known to be off: the stop
// sequence went through, or the pins were never driven.
static volatile int g_motor_off = 0;

// The control thread's timer, its private channel and the connection its
// pulses come on. Used by the control thread only; not ready: the sleeps are
// on the clock tick.
static fan_timer_t g_timer = FAN_TIMER_NONE;

// The kick's length in milliseconds (-k), 0 for none. Set by main before the
// control thread starts, only read after.
static int g_kick_ms = 0;

// The dead-man's switch (-w), 0 for none: when no command has been written
// for this many seconds, the service commands itself hold, once, until the
// next command. Set by main before the control thread starts, only read
// after; the time of the last command and whether the switch has fired are
// under g_lock.
static int g_watchdog_s = 0;
static double g_last_command_ms = 0.0;
static int g_watchdog_fired = 0;

static resmgr_connect_funcs_t connect_funcs;
static resmgr_io_funcs_t io_funcs;
static iofunc_attr_t ioattr;

// The stop signals only set the flag. The receive loop looks at it whenever
// its wait ends: at once when the signal interrupts the wait, and at the
// latest RECEIVE_WAKE_S later when the signal came between the loop's test
// and the wait (the dispatch's timeout ends every wait that long).
static void handle_signal(int signo)
{
    (void)signo;
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
}

static int stop_requested(void)
{
    return __atomic_load_n(&g_stop, __ATOMIC_RELAXED);
}

// Interpret one command line. The reply is decided and formatted under the
// lock and written after it: the output may be stalled, and the control thread
// takes the same lock every cycle. Only the main thread echoes commands, so
// the echoes still come in the order the state changed.
static_assert(FAN_REPLY_MAX <= FAN_OUTPUT_LINE_MAX, "a reply is written as one output line");

static void apply_command(const char *line)
{
    char reply[FAN_REPLY_MAX];
    size_t n;

    pthread_mutex_lock(&g_lock);
    n = fan_command(&g_state, line, &g_state, reply, sizeof reply);
    g_last_command_ms = fan_now_ms();
    g_watchdog_fired = 0;
    pthread_mutex_unlock(&g_lock);
    fan_output_put(reply, n);
}

// Under g_lock: 1 when the switch fires now, with the state set to hold as
// the command would set it (no statistic changes).
static int watchdog_fires(void)
{
    char reply[FAN_REPLY_MAX];

    if (g_watchdog_s == 0 || g_watchdog_fired) return 0;
    if (fan_now_ms() - g_last_command_ms < g_watchdog_s * 1000.0) return 0;
    g_watchdog_fired = 1;
    fan_command(&g_state, FAN_MODE_HOLD, &g_state, reply, sizeof reply);
    return 1;
}

// Render a snapshot of the state. Returns the length of the text left in buf:
// size - 1 when it had to be cut, 0 when formatting failed.
static int build_status(char *buf, size_t size)
{
    fan_state_t s;

    pthread_mutex_lock(&g_lock);
    s = g_state;
    pthread_mutex_unlock(&g_lock);
    return render_status(&s, buf, size);
}

static double now_ms(void)
{
    return fan_now_ms();
}

static void tick_sleep_ms(double ms)
{
    fan_tick_sleep_ms(ms);
}

static void setup_timer(void)
{
    const char *call = "";

    if (fan_timer_setup(&g_timer, FAN_PRIORITY, &call) == 0) return;
    fan_output_printf("warning: high-resolution timer unavailable (%s) errno=%d: sleeping on the clock tick\n", call,
                      errno);
    fan_timer_release(&g_timer);
}

// The control thread's sleep: ms milliseconds from now on its timer, or on
// the clock tick when it has none. A pulse that never comes ends the sleep a
// little after its end; a failing timer sleeps the rest on the tick.
static void sleep_ms(double ms)
{
    fan_timer_sleep_ms(&g_timer, ms);
}

// Sleeps on a timer the kernel did not make high-resolution (a tolerance it
// took but ignored) end on the clock tick: a 0.25 ms on-time would last up to
// a whole tick. Times a few short sleeps; when they last beyond half a tick
// more than asked, says so. The median leaves out a sleep that a busy moment
// made long.
static void check_timer_resolution(void)
{
    struct _clockperiod period;
    double slept[FAN_PROBE_SLEEPS];
    double tick_ms;
    double t0;
    double median;
    int i;

    if (!g_timer.ready) return;
    memset(&period, 0, sizeof period);
    // The tick is the system's, whichever clock asks.
    if (ClockPeriod(CLOCK_REALTIME, NULL, &period, 0) == -1) return;
    tick_ms = period.nsec / 1000000.0;
    // A tick no longer than the sleep could not be told from it.
    if (!(tick_ms > 2 * FAN_PROBE_SLEEP_MS)) return;
    for (i = 0; i < FAN_PROBE_SLEEPS; i++) {
        t0 = now_ms();
        sleep_ms(FAN_PROBE_SLEEP_MS);
        slept[i] = now_ms() - t0;
    }
    median = fan_median(slept, FAN_PROBE_SLEEPS);
    if (median > FAN_PROBE_SLEEP_MS + tick_ms / 2)
        fan_output_printf("warning: sleeps end on the clock tick (%.3f ms asked, %.3f ms slept): PWM duty will run high\n",
                          FAN_PROBE_SLEEP_MS, median);
}

// A DC fan at a low duty often only hums from standstill, while the same duty
// keeps a turning fan turning: so it is driven fully on (the enable sequence,
// as in hold) for the kick's length before its first PWM cycle. The kick is no
// cycle: it is neither counted nor measured. The stop signals never reach
// this thread, so the kick is slept in slices that each look at the stop flag.
static void kick_start(void)
{
    double end;
    double left;

    l293d_enable();
    end = now_ms() + g_kick_ms;
    while (!stop_requested() && (left = end - now_ms()) > 0.0) {
        sleep_ms(left < KICK_SLICE_MS ? left : KICK_SLICE_MS);
    }
}

// Round-robin scheduling at prio for the calling thread. Without the privilege
// the thread runs on at the scheduling it has.
static void set_this_thread_priority(const char *name, int prio)
{
    struct sched_param param;
    int ret;

    memset(&param, 0, sizeof param);
    param.sched_priority = prio;
    ret = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (ret != 0) {
        fan_output_printf("warning: pthread_setschedparam(%s,%d) failed ret=%d\n", name, prio, ret);
    }
}

// The only code that moves the motor: one software PWM cycle per iteration in
// "pwm", full on in "hold", all pins low otherwise, until a stop signal.
static void *control_thread(void *arg)
{
    fan_mode_t mode;
    double freq;
    double duty;
    double period;
    double on_time;
    double off_time;
    double t0;
    double cycle;
    int ret;
    // The motor is not turning: at start-up and after "off".
    int standstill = 1;
    int set_up = 1;
    // The bridge was set up once: there are pins to stop.
    int ever_set_up = 0;
    int watchdog;

    (void)arg;
    set_this_thread_priority("fan", FAN_PRIORITY);
    setup_timer();
    check_timer_resolution();
    fan_output_printf("control_thread started\n");

    // A set-up that fails at start (most often: the GPIO server is not there
    // yet) is reported, then tried again as after a lost server, until a
    // server holds /dev/gpio/msg or the service stops.
    ret = l293d_init();
    if (ret != 0) {
        // The driver's line naming the pin comes first.
        fan_output_printf("l293d_init failed ret=%d\n", ret);
        rpi_gpio_retrying();
        set_up = 0;
        // A server that refused the set-up is asked again a second later.
        if (rpi_gpio_connected()) sleep_ms(1000.0);
    } else {
        fan_output_printf("l293d_init ok\n");
        l293d_stop_prepare(STOP_EXCHANGE_MS);
        ever_set_up = 1;
    }

    // The loop ends at the stop flag, or once main has latched the stop:
    // that is a control thread that came back from a stuck exchange.
    while (!stop_requested() && !l293d_latched()) {
        // The GPIO server was found gone: a new connection reaches a server
        // that starts with every pin an input, so the bridge is set up again
        // before any pin is driven, then the loop carries on in the current
        // mode. Until there is a server the loop waits as in "off"; a set-up
        // the server refuses is tried again a second later.
        if (!rpi_gpio_connected()) set_up = 0;
        if (!set_up) {
            if (rpi_gpio_connect() != 0) {
                sleep_ms(FAN_PAUSE_MS);
                continue;
            }
            if (l293d_init() != 0) {
                sleep_ms(1000.0);
                continue;
            }
            if (!ever_set_up) fan_output_printf("l293d_init ok\n");
            ever_set_up = 1;
            set_up = 1;
            l293d_stop_prepare(STOP_EXCHANGE_MS);
            // The set-up left every pin low: the fan has stopped.
            standstill = 1;
        }

        pthread_mutex_lock(&g_lock);
        watchdog = watchdog_fires();
        mode = g_state.mode;
        freq = g_state.freq_hz;
        duty = g_state.duty;
        pthread_mutex_unlock(&g_lock);
        if (watchdog) fan_output_printf("watchdog: no command for %d s: holding\n", g_watchdog_s);

        if (mode == FAN_HOLD) {
            l293d_enable();
            standstill = 0;
            sleep_ms(FAN_PAUSE_MS);
        } else if (mode == FAN_PWM) {
            if (standstill && g_kick_ms > 0) {
                kick_start();
                standstill = 0;
                // A command that came during the kick takes effect now, as
                // one does at the end of a cycle; a stop ends the loop.
                continue;
            }
            standstill = 0;
            // No cycle is timed from a frequency below 1 Hz or from a value that
            // is not a finite number (no command stores one): 1 Hz and the
            // lowest duty stand in, for this cycle only.
            if (freq < FAN_FREQ_MIN_HZ || !isfinite(freq)) freq = FAN_FREQ_MIN_HZ;
            if (!isfinite(duty)) duty = FAN_DUTY_MIN;
            period = 1000.0 / freq;
            on_time = period * duty;
            off_time = period - on_time;

            t0 = now_ms();
            l293d_enable();
            sleep_ms(on_time);
            l293d_disable();
            sleep_ms(off_time);
            cycle = now_ms() - t0;

            pthread_mutex_lock(&g_lock);
            g_state.cycle_count++;
            if (cycle > g_state.max_cycle_ms) g_state.max_cycle_ms = cycle;
            if (cycle > period * FAN_LATE_FACTOR) g_state.late_count++;
            pthread_mutex_unlock(&g_lock);
        } else {
            l293d_stop();
            standstill = 1;
            sleep_ms(FAN_PAUSE_MS);
        }
    }

    if (l293d_latched()) {
        // main has stopped the motor itself: nothing more goes to the pins.
        rpi_gpio_cleanup();
        ret = 0;
    } else {
        ret = l293d_cleanup();
    }
    fan_timer_release(&g_timer);
    __atomic_store_n(&g_motor_off, ret == 0 || !ever_set_up, __ATOMIC_RELAXED);
    __atomic_store_n(&g_control_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

// Set by the stop's own thread once its sequence has been tried.
static volatile int g_apart_done = 0;

static void *stop_apart_thread(void *arg)
{
    (void)arg;
    if (l293d_stop_apart(STOP_EXCHANGE_MS) != 0)
        fan_output_printf("warning: the stop sequence from main did not go through\n");
    __atomic_store_n(&g_apart_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

// A service that ends while EN is high leaves the motor running, so the
// process waits for the control thread's shutdown. Should the thread not have
// stopped the motor within STOP_WAIT_MS (stuck in an exchange, holding the
// GPIO client's lock, or its stop sequence failed), main latches the stop and
// has the stop sequence sent on a connection of its own, each exchange
// bounded, by a thread of its own: main itself never waits for a peer, only
// for its deadline, STOP_DEADLINE_MS after the stop began, and returns then,
// whatever the GPIO server does. (Where the platform keeps a thread blocked
// in a reply the server never sends, the process's end waits for that
// thread; the pins are as the server last set them.)
static void wait_for_control_shutdown(pthread_t tid)
{
    double start = now_ms();
    double left;
    int done = 0;
    pthread_t apart;

    while (now_ms() < start + STOP_WAIT_MS) {
        if (__atomic_load_n(&g_control_done, __ATOMIC_ACQUIRE)) {
            pthread_join(tid, NULL);
            done = 1;
            break;
        }
        tick_sleep_ms(10.0);
    }
    if (!done || !__atomic_load_n(&g_motor_off, __ATOMIC_RELAXED)) {
        fan_output_printf("warning: the control thread did not stop the motor: stopping it from main\n");
        if (pthread_create(&apart, NULL, stop_apart_thread, NULL) != 0) {
            // Without a thread to send it, the latch at least holds the pins
            // where they are.
            l293d_latch();
            fan_output_printf("warning: no thread for the stop sequence: the pins stay as they are\n");
        } else {
            while (!__atomic_load_n(&g_apart_done, __ATOMIC_ACQUIRE) && now_ms() < start + STOP_DEADLINE_MS)
                tick_sleep_ms(10.0);
            if (!__atomic_load_n(&g_apart_done, __ATOMIC_ACQUIRE))
                fan_output_printf("warning: the GPIO server has not answered the stop sequence: the pins stay as it last "
                                  "set them\n");
            else
                pthread_detach(apart);
        }
        // A control thread that comes back from its exchange now finds the
        // latch and ends; it is given what is left of the deadline.
        while (!done && now_ms() < start + STOP_DEADLINE_MS - STOP_DRAIN_MS) {
            if (__atomic_load_n(&g_control_done, __ATOMIC_ACQUIRE)) {
                pthread_join(tid, NULL);
                done = 1;
                break;
            }
            tick_sleep_ms(10.0);
        }
    }
    // Lines still waiting get a moment to be written; on a stalled output
    // they are lost with the process.
    left = start + STOP_DEADLINE_MS - now_ms();
    if (left > STOP_DRAIN_MS) left = STOP_DRAIN_MS;
    if (left > 0.0) fan_output_drain((unsigned)left);
}

// Set in an open's OCB flags once a read on it has reached the end of the
// status text; the high bits of those flags are the resource manager's own.
#define OCB_READ_TO_END 0x8000

// A read serves a slice of the status text as it is now, from the open's own
// position. Once a read has delivered the text up to its end, the open reads
// end of file, whatever the text has become since (a longer rendering would
// otherwise hand a reader that already has a whole text the tail of another),
// until an lseek moves its position.
static int io_read_handler(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb)
{
    char buf[STATUS_MAX];
    int status;
    int len;
    size_t n;

    status = iofunc_read_verify(ctp, msg, ocb, NULL);
    if (status != EOK) return status;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;

    // A position before the start names no part of the text.
    if (ocb->offset < 0) return EINVAL;
    if (ocb->flags & OCB_READ_TO_END) {
        _IO_SET_READ_NBYTES(ctp, 0);
        return EOK;
    }
    len = build_status(buf, sizeof buf);
    if (ocb->offset >= len) {
        ocb->flags |= OCB_READ_TO_END;
        _IO_SET_READ_NBYTES(ctp, 0);
        return EOK;
    }
    n = (size_t)(len - ocb->offset);
    // The full count: on 8.0 a request may ask for more than 4 GiB.
    if (_IO_READ_GET_NBYTES(msg) < n) n = (size_t)_IO_READ_GET_NBYTES(msg);
    // If the text cannot reach the client, the position stays so that a retry
    // reads the same slice.
    if (resmgr_msgwrite(ctp, buf + ocb->offset, n, 0) == -1) return errno;
    ocb->offset += n;
    if (ocb->offset >= len) ocb->flags |= OCB_READ_TO_END;
    _IO_SET_READ_NBYTES(ctp, n);
    return EOK;
}

// A seek that moves the position lets the open read the text again (from 0:
// a fresh rendering); one that leaves it where it is changes nothing.
static int io_lseek_handler(resmgr_context_t *ctp, io_lseek_t *msg, iofunc_ocb_t *ocb)
{
    int64_t before = ocb->offset;
    int status = iofunc_lseek_default(ctp, msg, ocb);

    if (ocb->offset != before) ocb->flags &= ~OCB_READ_TO_END;
    return status;
}

// One write is one command line: at most 127 bytes of it count, a NUL ends it
// early, and the writer is always told that all its bytes were taken.
static int io_write_handler(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb)
{
    char buf[COMMAND_MAX + 1];
    int status;
    uint64_t nbytes;
    ssize_t got;

    status = iofunc_write_verify(ctp, msg, ocb, NULL);
    if (status != EOK) return status;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;

    nbytes = _IO_WRITE_GET_NBYTES(msg);
    // A failed copy is reported as such rather than acting on stale bytes; a
    // short copy is interpreted as far as it goes.
    got = resmgr_msgread(ctp, buf, command_take(nbytes), sizeof(msg->i));
    if (got == -1) return errno;
    command_finish(buf, (size_t)got);
    apply_command(buf);

    _IO_SET_WRITE_NBYTES(ctp, nbytes);
    ocb->attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    return EOK;
}

static void usage(FILE *to)
{
    fprintf(to,
            "usage: veltor_rm [-h] [-k MS] [-w S]\n"
            "  -k MS  kick-start: drive the fan fully on for MS milliseconds (%d to %d)\n"
            "         before its first PWM cycle whenever it starts from standstill\n"
            "  -w S   dead-man's switch: hold (fully on) when no command has been written\n"
            "         for S seconds (%d to %d), until the next one; with veltor_thermal,\n"
            "         two or three of its refresh periods (-r)\n"
            "  -h     this text\n",
            KICK_MIN_MS, KICK_MAX_MS, WATCHDOG_MIN_S, WATCHDOG_MAX_S);
}

// An option's whole number (-k, -w): decimal digits, in range, nothing else;
// -1 when it is not one.
static int parse_whole(const char *text, int min, int max)
{
    char *end;
    long v;

    if (*text < '0' || *text > '9') return -1;
    errno = 0;
    v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return -1;
    return (int)v;
}

int main(int argc, char *argv[])
{
    dispatch_t *dpp;
    dispatch_context_t *ctp;
    resmgr_attr_t resmgr_attr;
    pthread_t fan_tid;
    struct timespec wake;
    int ret;
    sigset_t stop_signals;
    sigset_t old_mask;
    int id;
    int opt;

    // Options first: a bad one ends the program before anything is registered.
    while ((opt = getopt(argc, argv, "hk:w:")) != -1) {
        switch (opt) {
        case 'h':
            usage(stdout);
            return 0;
        case 'k':
            g_kick_ms = parse_whole(optarg, KICK_MIN_MS, KICK_MAX_MS);
            if (g_kick_ms == -1) {
                fprintf(stderr, "veltor_rm: -k takes milliseconds from %d to %d\n", KICK_MIN_MS, KICK_MAX_MS);
                usage(stderr);
                return 1;
            }
            break;
        case 'w':
            g_watchdog_s = parse_whole(optarg, WATCHDOG_MIN_S, WATCHDOG_MAX_S);
            if (g_watchdog_s == -1) {
                fprintf(stderr, "veltor_rm: -w takes seconds from %d to %d\n", WATCHDOG_MIN_S, WATCHDOG_MAX_S);
                usage(stderr);
                return 1;
            }
            break;
        default:
            // getopt has named the option.
            usage(stderr);
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "veltor_rm: unexpected operand %s\n", argv[optind]);
        usage(stderr);
        return 1;
    }

    signal(SIGINT, handle_signal);
    signal(SIGTERM, handle_signal);
    // The service sets no alarm: one from outside changes nothing.
    signal(SIGALRM, SIG_IGN);
    // From here on no thread of the service waits for standard output.
    fan_output_start();

    dpp = dispatch_create();
    if (dpp == NULL) {
        perror("dispatch_create");
        return 1;
    }

    memset(&resmgr_attr, 0, sizeof resmgr_attr);
    resmgr_attr.nparts_max = 1;
    resmgr_attr.msg_max_size = 2048;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect_funcs, _RESMGR_IO_NFUNCS, &io_funcs);
    io_funcs.read = io_read_handler;
    io_funcs.write = io_write_handler;
    io_funcs.lseek = io_lseek_handler;
    iofunc_attr_init_sized(&ioattr, S_IFCHR | 0666, NULL, NULL, sizeof ioattr);

    id = resmgr_attach(dpp, &resmgr_attr, DEVICE_PATH, _FTYPE_ANY, 0,
                       &connect_funcs, &io_funcs, &ioattr);
    if (id == -1) {
        perror("resmgr_attach");
        return 1;
    }

    // Only the main thread takes the stop signals, since its wait is the one
    // they must cut short: the control thread starts with them blocked.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
    // The switch counts from the start: a governor that never comes is one
    // that died.
    g_last_command_ms = fan_now_ms();
    ret = pthread_create(&fan_tid, NULL, control_thread, NULL);
    pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
    if (ret != 0) {
        // A device that answers while nothing drives the pins would pass for
        // a running fan: the service does not start.
        fprintf(stderr, "veltor_rm: cannot start the control thread: %s\n", strerror(ret));
        resmgr_detach(dpp, id, 0);
        return 1;
    }

    fan_output_printf("veltor_rm started: %s\n", DEVICE_PATH);
    if (g_kick_ms > 0) fan_output_printf("kick-start: %d ms from standstill\n", g_kick_ms);
    if (g_watchdog_s > 0) fan_output_printf("watchdog: hold after %d s without a command\n", g_watchdog_s);

    ctp = dispatch_context_alloc(dpp);
    if (ctp == NULL) {
        perror("dispatch_context_alloc");
        // The motor must not be left running by a service that gives up.
        __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
        wait_for_control_shutdown(fan_tid);
        return 1;
    }

    memset(&wake, 0, sizeof wake);
    wake.tv_sec = RECEIVE_WAKE_S;
    if (dispatch_timeout(dpp, &wake) == -1) perror("dispatch_timeout");
    while (!stop_requested()) {
        dispatch_context_t *newctp = dispatch_block(ctp);
        if (newctp == NULL) {
            if (errno == EINTR || errno == ETIMEDOUT) continue;
            perror("dispatch_block");
            break;
        }
        ctp = newctp;
        dispatch_handler(ctp);
    }

    // Also after a failed wait: the motor is stopped before the process ends.
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
    wait_for_control_shutdown(fan_tid);
    return 0;
}
