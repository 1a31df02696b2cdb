// Kernel-call timeouts: TimerTimeout() arms a bound for the calling thread's
// next message call. The arming is taken by that call whether or not the call
// blocks in one of the states it names, so it bounds one call only, as on the
// target, where the next kernel call clears it.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <sys/neutrino.h>

#include "host.h"

namespace nto {

namespace {

constexpr int kStates = _NTO_TIMEOUT_RECEIVE | _NTO_TIMEOUT_SEND | _NTO_TIMEOUT_REPLY;

struct Armed {
    int states = 0;        // 0: nothing armed
    int64_t deadline = 0;  // CLOCK_MONOTONIC, nanoseconds
};

thread_local Armed t_armed;

int64_t mono_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int64_t clock_ns(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

}  // namespace

CallTimeout take_timeout() {
    CallTimeout c;
    c.states = t_armed.states;
    c.deadline = t_armed.deadline;
    t_armed = Armed();
    return c;
}

int poll_until(pollfd *fds, nfds_t n, int64_t deadline) {
    if (deadline == kNoDeadline) return poll(fds, n, -1);
    int64_t left = deadline - mono_ns();
    if (left <= 0) return poll(fds, n, 0);
    // Rounded up, so the wait never ends before the deadline.
    int64_t ms = (left + 999999) / 1000000;
    return poll(fds, n, ms > 2000000000 ? 2000000000 : (int)ms);
}

bool deadline_passed(int64_t deadline) { return deadline != kNoDeadline && mono_ns() >= deadline; }

}  // namespace nto

using namespace nto;

extern "C" int TimerTimeout(clockid_t id, int flags, const struct nto_sigevent *notify, const uint64_t *ntime,
                            uint64_t *otime) {
    if (id != CLOCK_MONOTONIC && id != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    if (notify && notify->sigev_notify != SIGEV_UNBLOCK) {
        errno = ENOTSUP;  // the host unblocks the call; it sends no event
        return -1;
    }
    int previous = t_armed.states;
    if (otime) {
        int64_t left = previous ? t_armed.deadline - mono_ns() : 0;
        *otime = left > 0 ? (uint64_t)left : 0;
    }
    int states = flags & kStates;
    if (states == 0) {
        t_armed = Armed();
        return previous;
    }
    int64_t now = mono_ns();
    int64_t deadline = now;  // no time given: the call times out as soon as it would block
    if (ntime) {
        int64_t t = *ntime > (uint64_t)INT64_MAX / 2 ? INT64_MAX / 2 : (int64_t)*ntime;
        deadline = (flags & TIMER_ABSTIME) ? now + (t - clock_ns(id)) : now + t;
    }
    t_armed.states = states;
    t_armed.deadline = deadline;
    return previous;
}

extern "C" int timer_timeout(clockid_t id, int flags, const struct nto_sigevent *notify,
                             const struct timespec *ntime, struct timespec *otime) {
    uint64_t ns = 0;
    uint64_t left = 0;
    if (ntime) {
        if (ntime->tv_sec < 0 || ntime->tv_nsec < 0 || ntime->tv_nsec >= 1000000000) {
            errno = EINVAL;
            return -1;
        }
        ns = (uint64_t)ntime->tv_sec * 1000000000u + (uint64_t)ntime->tv_nsec;
    }
    int r = TimerTimeout(id, flags, notify, ntime ? &ns : nullptr, otime ? &left : nullptr);
    if (r != -1 && otime) {
        otime->tv_sec = (time_t)(left / 1000000000u);
        otime->tv_nsec = (long)(left % 1000000000u);
    }
    return r;
}
