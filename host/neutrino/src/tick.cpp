// The target's clock tick, as sleeps see it. On Neutrino a timer that is not
// high-resolution expires on the first tick at or after its end, so a relative
// sleep of d lasts at least d and up to d plus one tick. Here nanosleep() and
// relative clock_nanosleep() on CLOCK_REALTIME or CLOCK_MONOTONIC end on the
// first multiple of the tick on CLOCK_MONOTONIC at or after the requested end,
// unless the process's default timer tolerance is above 0 and below one tick
// (a high-resolution timer); then, and with the model off (NTO_TICK_US=0),
// libc times them as it always does. Absolute sleeps, other clocks and invalid
// or zero intervals go to libc unchanged. A signal handler still ends a sleep
// early with EINTR and what is left of the requested interval.
//
// procmgr_timer_tolerance() and ClockPeriod() read and set the two values the
// model runs on; both are atomics, so any thread may sleep or change them.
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
constexpr uint32_t kMinTickNs = 10000;       // what ClockPeriod() accepts
constexpr uint32_t kMaxTickNs = 1000000000;
constexpr int64_t kTickUnread = -1;
// Longer intervals are left to libc: no tick matters to them, and the end
// could not be held in nanoseconds.
constexpr time_t kMaxModelledSec = (time_t)1 << 32;

// The tick in ns; 0 when the model is off; kTickUnread until first used.
static std::atomic<int64_t> g_tick_ns{kTickUnread};
// The process's default timer tolerance in ns; 0 (none) at start.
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
    int64_t from_env = tick_from_env();
    // A ClockPeriod() that got in first wins.
    if (g_tick_ns.compare_exchange_strong(t, from_env, std::memory_order_relaxed)) return from_env;
    return t;
}

// The tick a sleep of *req is to end on, or 0 when libc times it.
static int64_t sleep_tick_ns(const timespec *req) {
    if (!req || req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= kNsPerSec) return 0;  // libc's errors
    if ((req->tv_sec == 0 && req->tv_nsec == 0) || req->tv_sec >= kMaxModelledSec) return 0;
    int64_t tick = tick_ns();
    if (tick == 0) return 0;
    uint64_t tolerance = g_tolerance_ns.load(std::memory_order_relaxed);
    if (tolerance > 0 && tolerance < (uint64_t)tick) return 0;
    return tick;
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
    if (ntime) {
        const char *deny = getenv("NTO_TIMER_TOLERANCE_DENY");
        if (deny && *deny && !(deny[0] == '0' && deny[1] == '\0')) {
            errno = EPERM;
            return -1;
        }
    }
    uint64_t old = ntime ? g_tolerance_ns.exchange(*ntime, std::memory_order_relaxed)
                         : g_tolerance_ns.load(std::memory_order_relaxed);
    if (otime) *otime = old;
    return 0;
}

int ClockPeriod(clockid_t id, const struct _clockperiod *newval, struct _clockperiod *old, int reserved) {
    (void)reserved;
    if ((id != CLOCK_REALTIME && id != CLOCK_MONOTONIC) ||
        (newval && (newval->nsec < kMinTickNs || newval->nsec > kMaxTickNs))) {
        errno = EINVAL;
        return -1;
    }
    int64_t was = newval ? g_tick_ns.exchange(newval->nsec, std::memory_order_relaxed) : tick_ns();
    if (was == kTickUnread) was = tick_from_env();
    if (old) {
        // With the model off, sleeps end at the host clock's own resolution.
        old->nsec = was > 0 ? (uint32_t)was : 1u;
        old->fract = 0;
    }
    return 0;
}

}  // extern "C"
