// Priority inheritance through message passing, as the Neutrino kernel does
// it: a request carries its sender's scheduling, and the server thread that
// takes it runs at that scheduling (through every resmgr_msgread and
// resmgr_msgwrite and the reply) until it next waits. A pulse runs its
// receiver at the priority its event names.
//
// Each server thread remembers what it runs at, so a request changes the
// thread's scheduling only when it differs: at most one call to take on the
// sender's and one to return to its own, none when nothing changes (a
// SCHED_OTHER sender, or one at the thread's own scheduling).
//
// Linux wakes a thread at the scheduling it has when it is woken, so a server
// thread woken at SCHED_OTHER behind busy loops could wait milliseconds
// before it even sees an RR 60 request. So, as the Neutrino kernel boosts the
// receiving thread when the message arrives, a real-time client lends its
// scheduling to the server's receiving thread (whose id the server's replies
// name) just before it sends, if that raises it (a look and a call); the
// server thread takes it on (again: a lend may have come before it last gave
// one back) as it takes the frame, and gives it back before it waits.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>

#include <atomic>

#include "host.h"

namespace nto {

namespace {

struct Sched {
    int policy;
    int prio;
};

bool same(const Sched &a, const Sched &b) { return a.policy == b.policy && a.prio == b.prio; }

struct ThreadSched {
    bool known = false;         // own was read while the thread ran at it
    bool lent = false;          // running at a sender's scheduling rather than its own
    Sched own = {SCHED_OTHER, 0};
    Sched cur = {SCHED_OTHER, 0};
};

thread_local ThreadSched t_sched;

// Priorities at or above this one were refused for lack of privilege; the
// process no longer asks for them.
std::atomic<int> g_refused_from{1000};
std::atomic<bool> g_noted{false};
// A client that may not lend its scheduling to a server stops trying.
std::atomic<bool> g_lend_refused{false};

bool inherit_on() {
    static const bool on = [] {
        const char *v = getenv("NTO_PRIORITY_INHERIT");
        return !(v && strcmp(v, "0") == 0);
    }();
    return on;
}

bool has_cap_sys_nice() {
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    return (data[CAP_SYS_NICE / 32].effective >> (CAP_SYS_NICE % 32)) & 1u;
}

const char *policy_name(int policy) { return policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR"; }

// Said once per process: from now on such requests are served at the
// thread's own scheduling.
void note_refused(const Sched &want) {
    int from = g_refused_from.load(std::memory_order_relaxed);
    if (want.prio >= from) return;  // said already
    while (want.prio < from && !g_refused_from.compare_exchange_weak(from, want.prio)) {
    }
    if (g_noted.exchange(true)) return;
    rlimit rl;
    unsigned long rtprio = getrlimit(RLIMIT_RTPRIO, &rl) == 0 ? (unsigned long)rl.rlim_cur : 0;
    bool root = geteuid() == 0, cap = has_cap_sys_nice(), rlim = rtprio >= (unsigned long)want.prio;
    if (!root && !cap && !rlim) {
        fprintf(stderr,
                "nto_host: serving requests at the server's own priority, not the sender's %s %d: that needs "
                "root, CAP_SYS_NICE or RLIMIT_RTPRIO >= %d, and this process (uid %u) has no CAP_SYS_NICE and "
                "RLIMIT_RTPRIO %lu\n",
                policy_name(want.policy), want.prio, want.prio, (unsigned)geteuid(), rtprio);
    } else {
        fprintf(stderr,
                "nto_host: serving requests at the server's own priority, not the sender's %s %d: the kernel "
                "refused it (EPERM) although the process has %s (no real-time budget in its cgroup?)\n",
                policy_name(want.policy), want.prio,
                root ? "root" : cap ? "CAP_SYS_NICE" : "a large enough RLIMIT_RTPRIO");
    }
}

// The calling thread's id, asked of the kernel once per thread, and what the
// process may take; both are asked again in a forked child, whose one thread
// has an id of its own and which may have dropped its privileges.
thread_local pid_t t_tid = 0;
std::atomic<int> g_may_take{-1};

void forget_in_child() {
    t_tid = 0;
    g_may_take.store(-1, std::memory_order_relaxed);
}

void reset_in_forked_child() {
    static const int registered = pthread_atfork(nullptr, nullptr, forget_in_child);
    (void)registered;
}

// The highest real-time priority this process may take: any with
// CAP_SYS_NICE (root has it), else up to RLIMIT_RTPRIO.
int may_take_up_to() {
    int v = g_may_take.load(std::memory_order_relaxed);
    if (v < 0) {
        reset_in_forked_child();
        rlimit rl;
        unsigned long rtprio = getrlimit(RLIMIT_RTPRIO, &rl) == 0 ? (unsigned long)rl.rlim_cur : 0;
        v = has_cap_sys_nice() ? 99 : rtprio > 99 ? 99 : (int)rtprio;
        g_may_take.store(v, std::memory_order_relaxed);
    }
    return v;
}

bool apply(ThreadSched &t, const Sched &want) {
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = want.prio;
    int r = pthread_setschedparam(pthread_self(), want.policy, &sp);
    if (r == 0) {
        t.cur = want;
        return true;
    }
    if (r == EPERM) note_refused(want);
    return false;
}

void back_to_own(ThreadSched &t) {
    apply(t, t.own);  // lowering, or leaving real time, is always allowed
    t.lent = false;
}

// The thread's own scheduling as glibc keeps it for the thread (no system
// call once known), so a change the program made itself between requests is
// what the thread returns to.
Sched own_now() {
    int policy = SCHED_OTHER;
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    if (pthread_getschedparam(pthread_self(), &policy, &sp) != 0) return {SCHED_OTHER, 0};
    return {policy & ~SCHED_RESET_ON_FORK, sp.sched_priority};
}

}  // namespace

uint32_t sched_word_of_caller() {
    int policy = SCHED_OTHER;
    sched_param sp;
    if (pthread_getschedparam(pthread_self(), &policy, &sp) != 0) return 0;
    return sched_word(policy & ~SCHED_RESET_ON_FORK, sp.sched_priority);
}

void sched_serve(uint32_t word) {
    ThreadSched &t = t_sched;
    int policy, prio;
    bool rt = sched_of_word(word, &policy, &prio);
    if (!rt || !inherit_on()) {
        // A normal sender is served at the thread's own scheduling.
        if (t.lent) back_to_own(t);
        return;
    }
    if (prio > 99) prio = 99;  // Linux's highest real-time priority
    Sched want = {policy, prio};
    if (!t.lent) t.cur = t.own = own_now();
    if (prio >= g_refused_from.load(std::memory_order_relaxed) || prio > may_take_up_to()) {
        // This process may not follow the sender: served at the thread's own
        // scheduling, whatever a client lent it.
        note_refused(want);
        t.lent = true;
        back_to_own(t);
        return;
    }
    if (same(t.cur, want)) return;
    if (apply(t, want)) {
        t.lent = !same(want, t.own);
    } else {
        t.lent = true;  // whatever a client lent it, the thread goes back to its own
        back_to_own(t);
    }
}

void sched_serve_pulse(int priority) {
    if (priority <= 0) return;  // SIGEV_PULSE_PRIO_INHERIT: the receiver stays as it is
    sched_serve(sched_word(SCHED_RR, priority > 255 ? 255 : priority));
}

pid_t this_tid() {
    if (t_tid == 0) {
        reset_in_forked_child();
        t_tid = (pid_t)syscall(SYS_gettid);
    }
    return t_tid;
}

pid_t sched_receiver_to_name(pid_t receiver) {
    if (!inherit_on() || g_refused_from.load(std::memory_order_relaxed) < 1000 || may_take_up_to() <= 0) return 0;
    return receiver;
}

pid_t sched_receiver_of_peer(int fd, pid_t tid) {
    int saved = errno;
    ucred cred;
    socklen_t len = sizeof cred;
    bool ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 &&
                syscall(SYS_tgkill, cred.pid, tid, 0) == 0;  // signal 0: only "is tid in that process"
    errno = saved;
    return ours ? tid : 0;
}

bool sched_lend_to(pid_t tid, uint32_t word) {
    int policy, prio;
    if (tid <= 0 || !sched_of_word(word, &policy, &prio) || g_lend_refused.load(std::memory_order_relaxed))
        return false;
    if (prio > 99) prio = 99;
    // Only ever raise it: a thread busy with a higher-priority request keeps
    // that priority (0 here: not real time).
    int saved = errno;
    bool higher = false;
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    if (sched_getparam(tid, &sp) == 0) {
        higher = sp.sched_priority >= prio;
        if (!higher) {
            sp.sched_priority = prio;
            if (sched_setscheduler(tid, policy, &sp) != 0 && errno == EPERM)
                g_lend_refused.store(true, std::memory_order_relaxed);
        }
    }
    errno = saved;
    return higher;
}

bool sched_lent() { return t_sched.lent; }

void sched_wait() {
    ThreadSched &t = t_sched;
    if (t.lent) {
        back_to_own(t);
    } else if (!t.known) {
        // Read (and so have glibc keep) the thread's own scheduling before a
        // client can lend it another while it waits.
        t.cur = t.own = own_now();
        t.known = true;
    }
}

}  // namespace nto
