// Timers whose expiry is a pulse. Each timer is a Linux timerfd on its clock;
// one thread of the process, started with the first timer, waits on all of
// them and sends a timer's pulse to its channel when it expires, as the
// Neutrino kernel does from its clock interrupt. That thread runs at
// SCHED_FIFO 99 where the process may take it (it does nothing else), so a
// pulse is not held up behind busy threads; elsewhere at the scheduling it
// started with, with the least timer slack. A thread already waiting in
// MsgReceivePulse on the timer's channel watches the timer's timerfd too and
// takes the expiry itself when it gets there first, so it wakes with the
// expiry rather than after a second wake-up; either way exactly one pulse
// comes of each expiry, and the receiver runs at the pulse's priority.
//
// No expiry is lost: the timer's own record, not the datagram, says that it
// expired. An expiry whose pulse the channel's queue could not take (full,
// which any local process can make it) is kept with the timer and delivered
// when a thread next waits in MsgReceivePulse on that channel.
//
// Two knobs for tests of a receiver that must survive what the target does not
// rule out: NTO_TIMER_DROP_EXPIRY=N loses the process's Nth expiry (counted
// over all its timers from 1: no pulse ever comes of it), and
// NTO_TIMER_EARLY_EXPIRY=N makes its Nth arming expire at once instead of
// when asked. Each says so once on standard error when it acts.
//
// A timer with a tolerance above 0 and below the tick is armed as asked; any
// other is armed for the first tick at or after its expiry, the tick of
// ClockPeriod() counted on the timer's own clock (a relative arming of a
// CLOCK_REALTIME timer on CLOCK_MONOTONIC's ticks, as relative sleeps are).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <mutex>

#include <sys/neutrino.h>

#include "host.h"

namespace nto {

namespace {

constexpr int kMaxTimers = 64;
constexpr int64_t kNsPerSec = 1000000000;
// Expiries this far off are armed as they are: no tick matters to them, and
// the rounding could not be done in 64-bit nanoseconds.
constexpr time_t kMaxRoundedSec = (time_t)1 << 32;

struct Timer {
    bool used = false;
    uint32_t gen = 0;  // counts the slot's uses: an old id or wake-up names an older one
    clockid_t clock = CLOCK_MONOTONIC;
    int fd = -1;       // the timerfd
    int coid = -1;     // a copy of the connection the pulse goes on
    int chid = -1;     // the channel of this process it leads to (-1: another's)
    int code = 0;
    int priority = 0;
    uint64_t value = 0;
    timespec tolerance = {0, 0};
    uint64_t pending = 0;  // expiries whose pulse could not be queued
};

// The slots, the epoll set of their timerfds and the thread that waits on it.
// The thread sends a pulse with the lock held, so once timer_delete() has
// returned nothing more is sent for that timer.
std::mutex g_mu;
Timer g_timers[kMaxTimers];
int g_epfd = -1;
bool g_thread_started = false;
uint64_t g_expiries = 0;  // the process's expiries so far (the test knobs count them)
uint64_t g_armings = 0;   // and its armings

uint64_t key_of(int slot, uint32_t gen) { return (uint64_t)gen << 8 | (uint64_t)(slot + 1); }

// The slot an id or wake-up key names while that use of it lasts, or null.
Timer *slot_of_locked(uint64_t key) {
    int slot = (int)(key & 0xff) - 1;
    if (slot < 0 || slot >= kMaxTimers) return nullptr;
    Timer &t = g_timers[slot];
    if (!t.used || t.gen != (uint32_t)(key >> 8)) return nullptr;
    return &t;
}

Timer *timer_of_locked(timer_t id) { return slot_of_locked((uint64_t)(uintptr_t)id); }

bool valid(const timespec &ts) { return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < kNsPerSec; }

int64_t to_ns(const timespec &ts) { return (int64_t)ts.tv_sec * kNsPerSec + ts.tv_nsec; }

timespec from_ns(int64_t ns) {
    timespec ts;
    ts.tv_sec = (time_t)(ns / kNsPerSec);
    ts.tv_nsec = (long)(ns % kNsPerSec);
    return ts;
}

int64_t now_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return to_ns(ts);
}

int64_t round_up(int64_t ns, int64_t tick) { return (ns + tick - 1) / tick * tick; }

int64_t tick_ns() {
    struct _clockperiod p = {1, 0};
    ClockPeriod(CLOCK_MONOTONIC, nullptr, &p, 0);
    return p.nsec;
}

// A tolerance that makes a timer high-resolution (the tick is at most 1 s).
bool below_tick(const timespec &tolerance, int64_t tick) {
    return tolerance.tv_sec == 0 && tolerance.tv_nsec > 0 && tolerance.tv_nsec < tick;
}

bool env_on(const char *name) {
    const char *v = getenv(name);
    return v && *v && !(v[0] == '0' && v[1] == '\0');
}

bool refuse_high_resolution() { return env_on("NTO_TIMER_TOLERANCE_DENY"); }

// NTO_TIMER_TOLERANCE_IGNORE=1: a tolerance is taken (0 returned) but not
// kept, so the timer stays on the tick: what a kernel that ignores the
// tolerance without saying so would do.
bool ignore_tolerance() { return env_on("NTO_TIMER_TOLERANCE_IGNORE"); }

// The N of a knob (0: unset or not a count).
uint64_t knob_count(const char *name) {
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    char *end = nullptr;
    unsigned long long n = strtoull(v, &end, 10);
    return *end == '\0' ? (uint64_t)n : 0;
}

void knob_says(const char *what, uint64_t n, const char *knob) {
    char line[160];
    int len = snprintf(line, sizeof line, "nto: timer %s %llu (%s)\n", what, (unsigned long long)n, knob);
    if (len > 0) (void)!real().write(2, line, (size_t)len);
}

// With g_mu held: one more expiry of the process; false when the drop knob
// takes this one.
bool expiry_counts_locked() {
    uint64_t n = ++g_expiries;
    static const uint64_t drop = knob_count("NTO_TIMER_DROP_EXPIRY");
    if (drop == 0 || n != drop) return true;
    knob_says("expiry dropped:", n, "NTO_TIMER_DROP_EXPIRY");
    return false;
}

// The pulse of an expiry; one the channel's queue cannot take now is kept
// (a channel that is gone takes none again).
void send_expiry_locked(Timer &t) {
    if (!expiry_counts_locked()) return;
    if (send_pulse(t.coid, t.code, t.value, t.priority) != 0 && errno != ESRCH) t.pending++;
}

void forget_in_child() {
    // A child has no timers (POSIX): its copies of the descriptors go, and
    // the first timer it makes starts a thread of its own.
    for (Timer &t : g_timers) {
        if (t.used) {
            real().close(t.fd);
            real().close(t.coid);
        }
        t.used = false;
        t.fd = -1;
        t.coid = -1;
    }
    if (g_epfd >= 0) real().close(g_epfd);
    g_epfd = -1;
    g_thread_started = false;
    g_mu.unlock();
}

void *expiry_thread(void *arg) {
    int epfd = (int)(intptr_t)arg;
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (real().pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    epoll_event ready[16];
    for (;;) {
        int n = epoll_wait(epfd, ready, 16, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        std::lock_guard<std::mutex> g(g_mu);
        for (int i = 0; i < n; ++i) {
            Timer *t = slot_of_locked(ready[i].data.u64);
            uint64_t expiries = 0;
            // Nothing to read: disarmed or armed anew since it became ready.
            if (!t || real().read(t->fd, &expiries, sizeof expiries) != (ssize_t)sizeof expiries) continue;
            send_expiry_locked(*t);
        }
    }
}

// With g_mu held: the epoll set and the thread, made once; each timer keeps
// its own copy of its connection, so that no expiry needs a descriptor of its
// own (at the process's descriptor limit a pulse would be lost, and its
// receiver would wait for ever).
bool start_locked() {
    if (g_thread_started) return true;
    if (g_epfd < 0) {
        static const int registered =
            pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); }, forget_in_child);
        (void)registered;
        g_epfd = epoll_create1(EPOLL_CLOEXEC);
        if (g_epfd < 0) return false;
    }
    // The thread takes no signal: a process-directed one goes to the
    // program's own threads, as it would on the target.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t tid;
    int r = pthread_create(&tid, nullptr, expiry_thread, (void *)(intptr_t)g_epfd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) {
        errno = EAGAIN;
        return false;
    }
    pthread_detach(tid);
    g_thread_started = true;
    return true;
}

// The timerfd arming that gives the expiry value asks for on this timer.
int arm_locked(Timer &t, int flags, const itimerspec &value, itimerspec *ovalue) {
    itimerspec spec = value;
    int tfd_flags = (flags & TIMER_ABSTIME) ? TFD_TIMER_ABSTIME : 0;
    int64_t tick = tick_ns();
    bool high_resolution = below_tick(t.tolerance, tick);
    bool zero = value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0;
    if (!zero) {
        static const uint64_t early = knob_count("NTO_TIMER_EARLY_EXPIRY");
        if (early != 0 && ++g_armings == early) {
            knob_says("arming expires at once:", early, "NTO_TIMER_EARLY_EXPIRY");
            spec.it_value = {0, 1};
            return timerfd_settime(t.fd, 0, &spec, ovalue);
        }
    }
    if (!zero && !high_resolution && tick > 1 && value.it_value.tv_sec < kMaxRoundedSec &&
        value.it_interval.tv_sec < kMaxRoundedSec) {
        if (flags & TIMER_ABSTIME) {
            spec.it_value = from_ns(round_up(to_ns(value.it_value), tick));
        } else if (t.clock == CLOCK_MONOTONIC) {
            spec.it_value = from_ns(round_up(now_ns(CLOCK_MONOTONIC) + to_ns(value.it_value), tick));
            tfd_flags = TFD_TIMER_ABSTIME;
        } else {
            int64_t now = now_ns(CLOCK_MONOTONIC);
            spec.it_value = from_ns(round_up(now + to_ns(value.it_value), tick) - now);
        }
        spec.it_interval = from_ns(round_up(to_ns(value.it_interval), tick));
    }
    return timerfd_settime(t.fd, tfd_flags, &spec, ovalue);
}

}  // namespace

int wait_channel_or_timer(int chid, TimerPulse *pulse, int64_t deadline) {
    constexpr int kWatched = 8;
    pollfd p[1 + kWatched];
    uint64_t keys[kWatched];
    int n = 0;
    p[0] = {chid, POLLIN, 0};
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (g_thread_started) {
            for (int i = 0; i < kMaxTimers && n < kWatched; ++i) {
                Timer &t = g_timers[i];
                if (!t.used || t.chid != chid) continue;
                // An expiry kept because the queue was full is this wait's.
                if (t.pending > 0) {
                    t.pending--;
                    pulse->code = t.code;
                    pulse->priority = t.priority;
                    pulse->value = t.value;
                    return 1;
                }
                p[1 + n] = {t.fd, POLLIN, 0};
                keys[n++] = key_of(i, t.gen);
            }
        }
    }
    // poll is never restarted after a signal handler, so EINTR reaches the
    // caller whatever way the handler was installed.
    int ready = poll_until(p, (nfds_t)(1 + n), deadline);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        if (!(p[1 + i].revents & POLLIN)) continue;
        std::lock_guard<std::mutex> g(g_mu);
        Timer *t = slot_of_locked(keys[i]);
        uint64_t expiries = 0;
        // The expiry thread may have taken it first and sent the pulse.
        if (!t || t->fd != p[1 + i].fd || real().read(t->fd, &expiries, sizeof expiries) != (ssize_t)sizeof expiries)
            continue;
        if (!expiry_counts_locked()) continue;
        pulse->code = t->code;
        pulse->priority = t->priority;
        pulse->value = t->value;
        return 1;
    }
    return 0;
}

}  // namespace nto

using namespace nto;

extern "C" {

int nto_timer_create(clockid_t clock_id, struct nto_sigevent *event, timer_t *timerid) {
    if (clock_id != CLOCK_MONOTONIC && clock_id != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    if (!event || event->sigev_notify != SIGEV_PULSE) {
        errno = ENOTSUP;
        return -1;
    }
    int chid;
    if (!pulse_channel_of(event->sigev_coid, &chid)) return -1;
    std::lock_guard<std::mutex> g(g_mu);
    int slot = 0;
    while (slot < kMaxTimers && g_timers[slot].used) ++slot;
    if (slot == kMaxTimers) {
        errno = EAGAIN;
        return -1;
    }
    if (!start_locked()) return -1;
    int fd = timerfd_create(clock_id, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return -1;
    int coid = fcntl(event->sigev_coid, F_DUPFD_CLOEXEC, 0);
    if (coid < 0) {
        int e = errno;
        real().close(fd);
        errno = e;
        return -1;
    }
    Timer &t = g_timers[slot];
    uint32_t gen = (t.gen + 1) & 0xffffff;
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = key_of(slot, gen);
    if (epoll_ctl(g_epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int e = errno;
        real().close(fd);
        real().close(coid);
        errno = e;
        return -1;
    }
    t.used = true;
    t.gen = gen;
    t.clock = clock_id;
    t.fd = fd;
    t.coid = coid;
    t.chid = chid;
    t.code = event->sigev_code;
    t.priority = event->sigev_priority;
    t.value = (uint64_t)(uintptr_t)event->sigev_value.sival_ptr;
    t.tolerance = {0, 0};
    *timerid = (timer_t)(uintptr_t)key_of(slot, gen);
    return 0;
}

int nto_timer_settime(timer_t timerid, int flags, const struct itimerspec *value, struct itimerspec *ovalue) {
    std::lock_guard<std::mutex> g(g_mu);
    Timer *t = timer_of_locked(timerid);
    if (!t || !value || !valid(value->it_value) || !valid(value->it_interval)) {
        errno = EINVAL;
        return -1;
    }
    if (flags & TIMER_TOLERANCE) {
        if (below_tick(value->it_value, tick_ns()) && refuse_high_resolution()) {
            errno = EPERM;
            return -1;
        }
        if (ovalue) {
            memset(ovalue, 0, sizeof *ovalue);
            ovalue->it_value = t->tolerance;
        }
        if (!ignore_tolerance()) t->tolerance = value->it_value;
        return 0;
    }
    return arm_locked(*t, flags, *value, ovalue);
}

int nto_timer_gettime(timer_t timerid, struct itimerspec *value) {
    std::lock_guard<std::mutex> g(g_mu);
    Timer *t = timer_of_locked(timerid);
    if (!t || !value) {
        errno = EINVAL;
        return -1;
    }
    return timerfd_gettime(t->fd, value);
}

int nto_timer_delete(timer_t timerid) {
    std::lock_guard<std::mutex> g(g_mu);
    Timer *t = timer_of_locked(timerid);
    if (!t) {
        errno = EINVAL;
        return -1;
    }
    epoll_ctl(g_epfd, EPOLL_CTL_DEL, t->fd, nullptr);
    real().close(t->fd);
    real().close(t->coid);
    t->fd = -1;
    t->coid = -1;
    t->used = false;
    return 0;
}

}  // extern "C"
