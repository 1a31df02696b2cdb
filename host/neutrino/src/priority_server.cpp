// The server half of priority inheritance (the states are in priority.h):
// a receiving thread takes on the priority a frame carries (higher or lower
// than its own; keeping its own policy when that is a real-time one; above
// 63 held to 63 for a process without the privilege to go higher) and a
// pulse's priority, and keeps it until a later one differs. What it runs at
// it keeps account of itself (what it last set, or the program set), so a
// sender of the same priority costs nothing; what its own is, it knows from
// what it or the program set (priority.h).
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "host.h"

namespace nto {

// The record sched_getattr fills (its first version, as sched_getattr(2)
// documents it; glibc has no declaration of it).
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
};

// Thread tid's scheduling as the kernel has it (0: the caller), in one
// system call; false when it cannot be read.
bool thread_sched(pid_t tid, int *policy, int *priority) {
    SchedAttr a;
    memset(&a, 0, sizeof a);
    int saved = errno;
    bool ok = syscall(SYS_sched_getattr, tid, &a, sizeof a, 0) == 0;
    errno = saved;
    *policy = ok ? (int)a.sched_policy : SCHED_OTHER;
    *priority = ok ? (int)a.sched_priority : 0;
    return ok;
}

namespace {

struct Sched {
    int policy;
    int prio;
};

bool same(const Sched &a, const Sched &b) { return a.policy == b.policy && a.prio == b.prio; }

struct ThreadSched {
    bool known = false;  // own and cur were read from the kernel (the first time it served)
    Sched own = {SCHED_OTHER, 0};
    Sched cur = {SCHED_OTHER, 0};  // what it runs at, by its own account
};

thread_local ThreadSched t_sched;

// Priorities at or above this one were refused for lack of privilege; the
// process no longer asks for them.
std::atomic<int> g_refused_from{1000};
std::atomic<bool> g_noted{false};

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
    bool cap = has_cap_sys_nice(), rlim = rtprio >= (unsigned long)want.prio;
    if (!cap && !rlim) {
        fprintf(stderr,
                "nto_host: serving requests at the server's own priority, not the sender's %s %d: that needs "
                "CAP_SYS_NICE (root has it) or RLIMIT_RTPRIO >= %d, and this process (uid %u) has no "
                "CAP_SYS_NICE and RLIMIT_RTPRIO %lu\n",
                policy_name(want.policy), want.prio, want.prio, (unsigned)geteuid(), rtprio);
    } else {
        fprintf(stderr,
                "nto_host: serving requests at the server's own priority, not the sender's %s %d: the kernel "
                "refused it (EPERM) although the process has %s (no real-time budget in its cgroup?)\n",
                policy_name(want.policy), want.prio, cap ? "CAP_SYS_NICE" : "a large enough RLIMIT_RTPRIO");
    }
}

// The calling thread's id, asked of the kernel once per thread, and what the
// process may take; both are asked again in a forked child, whose one thread
// has an id of its own and which may have dropped its privileges.
thread_local pid_t t_tid = 0;
std::atomic<int> g_may_take{-1};
std::atomic<int> g_privileged{-1};

void forget_in_child() {
    t_tid = 0;
    g_may_take.store(-1, std::memory_order_relaxed);
    g_privileged.store(-1, std::memory_order_relaxed);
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

// The highest priority threads may use without the priority ability.
constexpr int kMaxUnprivileged = 63;

// The process has what stands for that ability here: CAP_SYS_NICE (root
// has it).
bool privileged() {
    int v = g_privileged.load(std::memory_order_relaxed);
    if (v < 0) {
        reset_in_forked_child();
        v = has_cap_sys_nice() ? 1 : 0;
        g_privileged.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

bool real_time(const Sched &s) { return s.policy == SCHED_RR || s.policy == SCHED_FIFO; }

bool apply(ThreadSched &t, const Sched &want) {
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = want.prio;
    int r = real().pthread_setschedparam(pthread_self(), want.policy, &sp);
    if (r == 0) {
        t.cur = want;
        sched_caller_now(real_time(want) ? sched_word(want.policy, want.prio) : 0);
        return true;
    }
    if (r == EPERM) note_refused(want);
    return false;
}

// The calling thread's scheduling as the kernel has it.
Sched kernel_now() {
    Sched s;
    thread_sched(0, &s.policy, &s.prio);
    return s;
}

// Scheduling changes the program makes to a thread other than the caller
// wait here for that thread, which takes them as its own the next time it
// asks what its own is.
struct Registered {
    pthread_t self;
    pid_t tid;
    std::atomic<uint32_t> *set_by_program;  // kSetFlag | its scheduling word, 0: nothing new
};
constexpr uint32_t kSetFlag = 1u << 31;
std::mutex g_registry_lock;
std::vector<Registered> &g_registry = *new std::vector<Registered>();

struct Registration {
    std::atomic<uint32_t> set_by_program{0};
    bool in = false;
    ~Registration() {
        if (!in) return;
        std::lock_guard<std::mutex> g(g_registry_lock);
        for (size_t i = 0; i < g_registry.size(); ++i)
            if (g_registry[i].set_by_program == &set_by_program) {
                g_registry.erase(g_registry.begin() + (long)i);
                break;
            }
    }
};
thread_local Registration t_registration;

// The registry across a fork: held while the process forks, so a child
// never inherits it locked; the child has one thread, with an id of its own,
// so the parent's threads are not there to be set.
void registry_prepare() { g_registry_lock.lock(); }
void registry_parent() { g_registry_lock.unlock(); }
void registry_child() {
    g_registry.clear();
    t_registration.in = false;
    g_registry_lock.unlock();
}

void register_thread() {
    if (t_registration.in) return;
    static const int forks = pthread_atfork(registry_prepare, registry_parent, registry_child);
    (void)forks;
    std::lock_guard<std::mutex> g(g_registry_lock);
    g_registry.push_back({pthread_self(), this_tid(), &t_registration.set_by_program});
    t_registration.in = true;
}

// The thread's own scheduling: the one it ran at when it first served, or
// the last the program set for it (by the calls below); what the program set
// is also what the thread runs at now.
const Sched &own_of(ThreadSched &t) {
    if (!t.known) {
        t.own = t.cur = kernel_now();
        t.known = true;
    }
    register_thread();  // (again in a forked child)
    uint32_t set = t_registration.set_by_program.exchange(0, std::memory_order_acq_rel);
    if (set & kSetFlag) {
        int policy, prio;
        sched_of_word(set & ~kSetFlag, &policy, &prio);
        t.own = t.cur = {policy, prio};
    }
    return t.own;
}

// Run at want, unless the thread does already (by its own account).
void run_at(ThreadSched &t, const Sched &want) {
    if (same(t.cur, want)) return;
    if (!apply(t, want) && !same(t.cur, t.own)) apply(t, t.own);  // lowering, or leaving real time, is allowed
}

}  // namespace

void sched_program_set(pid_t tid, pthread_t self, bool by_tid) {
    // The caller's own change: taken at once.
    sched_caller_stale();
    bool mine = by_tid ? (tid == 0 || tid == this_tid()) : pthread_equal(self, pthread_self());
    if (mine) {
        ThreadSched &t = t_sched;
        if (t.known) t.cur = t.own = kernel_now();
        return;
    }
    std::lock_guard<std::mutex> g(g_registry_lock);
    for (const Registered &r : g_registry) {
        if (by_tid ? r.tid != tid : !pthread_equal(r.self, self)) continue;
        int policy, prio;
        if (thread_sched(r.tid, &policy, &prio))
            r.set_by_program->store(kSetFlag | (real_time({policy, prio}) ? sched_word(policy, prio) : 0),
                                    std::memory_order_release);
        return;
    }
}

void sched_serve(uint32_t word) {
    if (!inherit_on()) return;  // the thread stays at whatever it runs at
    ThreadSched &t = t_sched;
    int policy, prio;
    bool rt = sched_of_word(word, &policy, &prio);
    const Sched own = own_of(t);
    if (!rt) {
        // A sender without a real-time priority (Linux gives SCHED_OTHER
        // none) is served at the thread's own scheduling.
        run_at(t, own);
        return;
    }
    if (prio > 99) prio = 99;  // Linux's highest real-time priority
    if (prio > kMaxUnprivileged && !privileged()) prio = kMaxUnprivileged;
    // The sender's priority, not its policy: a real-time thread keeps its own
    // (a SCHED_OTHER one has no priority on Linux, so it takes the sender's).
    if (real_time(own)) policy = own.policy;
    Sched want = {policy, prio};
    if (prio >= g_refused_from.load(std::memory_order_relaxed) || prio > may_take_up_to()) {
        // This process may not follow the sender: served at the thread's own
        // scheduling.
        note_refused(want);
        run_at(t, own);
        return;
    }
    run_at(t, want);
}

void sched_serve_pulse(int priority) {
    // SIGEV_PULSE_PRIO_INHERIT: the receiver runs at its own priority.
    sched_serve(priority <= 0 ? 0 : sched_word(SCHED_RR, priority > 255 ? 255 : priority));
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

}  // namespace nto
