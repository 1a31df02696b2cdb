// The client half of priority inheritance (the states are in priority.h):
// what a sending thread's frames carry, and the lend to its server's
// receiving thread before it sends.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "host.h"

namespace nto {

namespace {

// A client that may not lend its scheduling to a server stops trying.
std::atomic<bool> g_lend_refused{false};

// Bumped whenever the program changes some thread's scheduling; a thread
// whose word was read at another count asks the kernel again.
std::atomic<unsigned> g_generation{1};

struct CallerWord {
    unsigned generation = 0;  // 0: never asked
    uint32_t word = 0;
};
thread_local CallerWord t_caller;

uint32_t kernel_word() {
    int policy;
    int prio;
    return thread_sched(0, &policy, &prio) ? sched_word(policy, prio) : 0;
}

}  // namespace

uint32_t sched_word_of_caller() {
    unsigned g = g_generation.load(std::memory_order_acquire);
    if (t_caller.generation != g) {
        t_caller.word = kernel_word();
        t_caller.generation = g;
    }
    return t_caller.word;
}

void sched_caller_now(uint32_t word) {
    t_caller.word = word;
    t_caller.generation = g_generation.load(std::memory_order_acquire);
}

void sched_caller_stale() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

void sched_lend_to(pid_t tid, uint32_t word) {
    int policy, prio;
    if (tid <= 0 || !sched_of_word(word, &policy, &prio) || g_lend_refused.load(std::memory_order_relaxed)) return;
    if (prio > 99) prio = 99;
    // Only ever raise it: a thread busy with a higher-priority request keeps
    // that priority (0 here: not real time).
    int saved = errno;
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    if (sched_getparam(tid, &sp) == 0 && sp.sched_priority < prio) {
        sp.sched_priority = prio;
        if (real().sched_setscheduler(tid, policy, &sp) != 0 && errno == EPERM)
            g_lend_refused.store(true, std::memory_order_relaxed);
    }
    errno = saved;
}

}  // namespace nto
