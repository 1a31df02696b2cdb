// The client half of priority inheritance (the states are in priority.h):
// what a sending thread's frames carry, the lend to its server's receiving
// thread before it sends, and the check that a thread a reply names is one
// of that server's own, in a process of root's or the client's own user.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "host.h"

namespace nto {

// A client that may not lend its scheduling to a server stops trying.
static std::atomic<bool> g_lend_refused{false};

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

bool kernel_sched(int *policy, int *priority) { return thread_sched(0, policy, priority); }

bool thread_sched(pid_t tid, int *policy, int *priority) {
    // One system call for both (sched_getattr on the thread).
    SchedAttr a;
    memset(&a, 0, sizeof a);
    int saved = errno;
    bool ok = syscall(SYS_sched_getattr, tid, &a, sizeof a, 0) == 0;
    errno = saved;
    *policy = ok ? (int)a.sched_policy : SCHED_OTHER;
    *priority = ok ? (int)a.sched_priority : 0;
    return ok;
}

uint32_t sched_word_of_caller() {
    // The kernel's view of the calling thread: a server thread that sends
    // while it runs at a client's scheduling passes that one on.
    int policy, prio;
    return kernel_sched(&policy, &prio) ? sched_word(policy, prio) : 0;
}

pid_t sched_receiver_of_peer(int fd, pid_t tid) {
    int saved = errno;
    ucred cred;
    socklen_t len = sizeof cred;
    // A lend reaches only a server process of root's or of this process's
    // own user, and only a thread of that process.
    bool ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 &&
                (cred.uid == 0 || cred.uid == getuid()) &&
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
            if (real().sched_setscheduler(tid, policy, &sp) != 0 && errno == EPERM)
                g_lend_refused.store(true, std::memory_order_relaxed);
        }
    }
    errno = saved;
    return higher;
}

}  // namespace nto
