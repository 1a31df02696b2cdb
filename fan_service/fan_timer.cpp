// fan_timer: the shared timer, its bounded sleep and the median (see
// fan_timer.h).
#include "fan_timer.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/neutrino.h>

double fan_now_ms(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1000000.0;
}

// ms milliseconds as whole seconds and nanoseconds, both truncated; anything
// not above zero (a negative on- or off-time, or not a number) is 0.
static struct timespec ms_to_timespec(double ms)
{
    struct timespec ts;

    if (!(ms > 0.0)) ms = 0.0;
    ts.tv_sec = (time_t)(ms / 1000.0);
    ts.tv_nsec = (long)((ms - ts.tv_sec * 1000.0) * 1000000.0);
    return ts;
}

// CLOCK_MONOTONIC, because nanosleep() runs on the time of day, which a Pi
// without a battery clock has stepped after boot, stretching a sleep in
// progress.
int fan_tick_sleep_ms(double ms)
{
    struct timespec ts = ms_to_timespec(ms);
    int ret = clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);

    if (ret == 0) return 0;
    errno = ret;
    return -1;
}

void fan_timer_release(fan_timer_t *t)
{
    if (t->made) timer_delete(t->id);
    if (t->coid != -1) ConnectDetach(t->coid);
    if (t->chid != -1) ChannelDestroy(t->chid);
    t->made = 0;
    t->coid = -1;
    t->chid = -1;
    t->ready = 0;
}

// Timers expire on the clock tick (1 ms by default) unless they are
// high-resolution, so a 0.25 ms on-time slept on the tick would last up to a
// whole tick. The kernel honours a tolerance below the tick only on a timer
// of the program's own (not as the process default), so the sleeps are on one
// CLOCK_MONOTONIC timer whose expiry is a pulse on a private channel. The
// documented alternative, a kernel-call timeout given its tolerance by
// TimerTimeout() with TIMER_TOLERANCE, takes the tolerance for the next
// timeout only: every sleep would have to set it again. The timer keeps its
// tolerance once set, so a sleep is one arming and one receive.
int fan_timer_setup(fan_timer_t *t, int priority, const char **failed)
{
    struct sigevent event;
    struct itimerspec tolerance;

    t->ready = 0;
    t->chid = ChannelCreate(_NTO_CHF_PRIVATE);
    if (t->chid == -1) {
        *failed = "ChannelCreate";
        return -1;
    }
    // Node 0 is this node; pid 0 this process.
    t->coid = ConnectAttach(0, 0, t->chid, _NTO_SIDE_CHANNEL, 0);
    if (t->coid == -1) {
        *failed = "ConnectAttach";
        return -1;
    }
    // The pulse runs the thread at the priority given.
    SIGEV_PULSE_INIT(&event, t->coid, priority, FAN_TIMER_PULSE_CODE, 0);
    if (timer_create(CLOCK_MONOTONIC, &event, &t->id) == -1) {
        *failed = "timer_create";
        return -1;
    }
    t->made = 1;
    memset(&tolerance, 0, sizeof tolerance);
    tolerance.it_value.tv_nsec = FAN_TIMER_TOLERANCE_NS;
    if (timer_settime(t->id, TIMER_TOLERANCE, &tolerance, NULL) == -1) {
        *failed = "timer_settime";
        return -1;
    }
    t->ready = 1;
    return 0;
}

// Arm the timer to expire ms milliseconds from now: 1, or 0 when ms rounds
// to nothing (an it_value of 0 would disarm the timer, and no pulse would
// come), or -1 when the timer cannot be armed.
static int arm_ms(fan_timer_t *t, double ms)
{
    struct itimerspec when;

    memset(&when, 0, sizeof when);
    when.it_value = ms_to_timespec(ms);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) return 0;
    return timer_settime(t->id, 0, &when, NULL) == -1 ? -1 : 1;
}

// The rest of a sleep whose timer failed, on the tick; -1 with the failure's
// errno.
static int fail_on_tick(double end)
{
    int err = errno;

    fan_tick_sleep_ms(end - fan_now_ms());
    errno = err;
    return -1;
}

// A sleep never waits without a timer armed for it, and every wait is
// bounded by the kernel a little beyond the sleep's end, so a pulse that never
// comes ends the sleep there instead of stopping the caller.
int fan_timer_sleep_ms(fan_timer_t *t, double ms)
{
    struct _pulse pulse;
    struct sigevent unblock;
    double end;
    double left;
    uint64_t wait_ns;
    int ret;

    if (!t->ready) return fan_tick_sleep_ms(ms);
    end = fan_now_ms() + ms;
    ret = arm_ms(t, ms);
    if (ret == 0) return 0;
    if (ret == -1) return fail_on_tick(end);
    SIGEV_UNBLOCK_INIT(&unblock);
    for (;;) {
        left = end - fan_now_ms();
        if (left < 0.0) left = 0.0;
        wait_ns = (uint64_t)((left * 1.25 + FAN_PULSE_GRACE_MS) * 1000000.0);
        TimerTimeout(CLOCK_MONOTONIC, _NTO_TIMEOUT_RECEIVE, &unblock, &wait_ns, NULL);
        if (MsgReceivePulse(t->chid, &pulse, sizeof pulse, NULL) == -1) break;
        // Not the timer's: the wait goes on, bounded afresh.
        if (pulse.code != FAN_TIMER_PULSE_CODE) continue;
        left = end - fan_now_ms();
        if (left <= 0.0) return 0;
        // Early: what remains is slept on a new arming.
        ret = arm_ms(t, left);
        if (ret == 0) return 0;
        if (ret == -1) return fail_on_tick(end);
    }
    // The kernel's bound ended the wait (the pulse was lost) or a signal
    // interrupted it: the sleep ends here. Any other failure: the rest of it
    // on the tick.
    if (errno == ETIMEDOUT) return 1;
    if (errno == EINTR) return -1;
    return fail_on_tick(end);
}

double fan_median(double *v, int n)
{
    if (n <= 0) return 0.0;
    for (int i = 1; i < n; ++i) {
        double x = v[i];
        int j = i - 1;
        for (; j >= 0 && v[j] > x; --j) v[j + 1] = v[j];
        v[j + 1] = x;
    }
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}
