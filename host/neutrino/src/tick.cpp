// The target's clock tick, as sleeps see it. On Neutrino a timer that is not
// high-resolution expires on the first tick at or after its end, so a relative
// sleep of d lasts at least d and up to d plus one tick. Here nanosleep() and
// relative clock_nanosleep() on CLOCK_REALTIME or CLOCK_MONOTONIC end on the
// first multiple of the tick on CLOCK_MONOTONIC at or after the requested end;
// with the model off (NTO_TICK_US=0) libc times them as it always does.
// Absolute sleeps, other clocks and invalid or zero intervals go to libc
// unchanged. A signal handler still ends a sleep early with EINTR and what is
// left of the requested interval. No sleep is high-resolution: on QNX OS 8.0
// only a timer with a tolerance of its own is (timer.cpp).
//
// ClockPeriod() reads the tick, which comes from NTO_TICK_US (the stand-in
// for procnto -C at boot) and never changes. procmgr_timer_tolerance() keeps
// its argument checks and records the value, which nothing uses, as the 8.0
// kernel ignores it.
#include <atomic>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <sys/neutrino.h>
#include <sys/procmgr.h>

#include "host.h"

namespace nto {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kDefaultTickNs = 1000000;  // the target's default: 1 ms
constexpr int64_t kMaxEnvTickUs = 1000000;
constexpr int64_t kTickUnread = -1;
// Longer intervals are left to libc: no tick matters to them, and the end
// could not be held in nanoseconds.
constexpr time_t kMaxModelledSec = (time_t)1 << 32;

// The tick in ns; 0 when the model is off; kTickUnread until first used.
static std::atomic<int64_t> g_tick_ns{kTickUnread};
// The process's default timer tolerance in ns as last set; 0 at start.
static std::atomic<uint64_t> g_tolerance_ns{0};

// NTO_TICK_US as decimal digits only, 0 to 1000000; the default otherwise.
static int64_t tick_from_env() {
    const char *v = getenv("NTO_TICK_US");
    if (!v || !*v) return kDefaultTickNs;
    int64_t us = 0;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return kDefaultTickNs;
        us = us * 10 + (*p - '0');
        if (us > kMaxEnvTickUs) return kDefaultTickNs;
    }
    return us * 1000;
}

static int64_t tick_ns() {
    int64_t t = g_tick_ns.load(std::memory_order_relaxed);
    if (t != kTickUnread) return t;
    // Read once: every later use sees the same tick, whatever the
    // environment says by then.
    int64_t from_env = tick_from_env();
    if (g_tick_ns.compare_exchange_strong(t, from_env, std::memory_order_relaxed)) return from_env;
    return t;
}

// The tick a sleep of *req is to end on, or 0 when libc times it.
static int64_t sleep_tick_ns(const timespec *req) {
    if (!req || req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= kNsPerSec) return 0;  // libc's errors
    if ((req->tv_sec == 0 && req->tv_nsec == 0) || req->tv_sec >= kMaxModelledSec) return 0;
    return tick_ns();
}

static int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * kNsPerSec + ts.tv_nsec;
}

// Sleep until the first multiple of tick at or after now + *req. 0, or an
// errno value; on EINTR the rest of the requested interval (0 once its end
// has passed, even if the tick had not come) goes to *rem.
static int tick_sleep(const timespec *req, timespec *rem, int64_t tick) {
    int64_t end = monotonic_ns() + (int64_t)req->tv_sec * kNsPerSec + req->tv_nsec;
    int64_t wake = (end + tick - 1) / tick * tick;
    timespec at;
    at.tv_sec = (time_t)(wake / kNsPerSec);
    at.tv_nsec = (long)(wake % kNsPerSec);
    int r = real().clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    if (r == EINTR && rem) {
        int64_t left = end - monotonic_ns();
        if (left < 0) left = 0;
        rem->tv_sec = (time_t)(left / kNsPerSec);
        rem->tv_nsec = (long)(left % kNsPerSec);
    }
    return r;
}

}  // namespace nto

using namespace nto;

extern "C" {

int nanosleep(const struct timespec *req, struct timespec *rem) {
    int64_t tick = sleep_tick_ns(req);
    if (tick == 0) return real().nanosleep(req, rem);
    int r = tick_sleep(req, rem, tick);
    if (r == 0) return 0;
    errno = r;
    return -1;
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem) {
    int64_t tick = 0;
    if (!(flags & TIMER_ABSTIME) && (id == CLOCK_MONOTONIC || id == CLOCK_REALTIME)) tick = sleep_tick_ns(req);
    if (tick == 0) return real().clock_nanosleep(id, flags, req, rem);
    return tick_sleep(req, rem, tick);
}

int procmgr_timer_tolerance(pid_t pid, const uint64_t *ntime, uint64_t *otime) {
    if (pid != 0 && pid != getpid()) {
        // Another process: known to exist (even if kill() may not reach it)
        // or not.
        bool exists = pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
        errno = exists ? EPERM : ESRCH;
        return -1;
    }
    uint64_t old = ntime ? g_tolerance_ns.exchange(*ntime, std::memory_order_relaxed)
                         : g_tolerance_ns.load(std::memory_order_relaxed);
    if (otime) *otime = old;
    return 0;
}

int ClockPeriod(clockid_t id, const struct _clockperiod *newval, struct _clockperiod *old, int reserved) {
    (void)newval;  // not used: the tick is set at boot
    (void)reserved;
    if (id != CLOCK_REALTIME && id != CLOCK_MONOTONIC) {
        errno = EINVAL;
        return -1;
    }
    if (old) {
        // With the model off, sleeps end at the host clock's own resolution.
        int64_t tick = tick_ns();
        old->nsec = tick > 0 ? (uint32_t)tick : 1u;
        old->fract = 0;
    }
    return 0;
}

}  // extern "C"
