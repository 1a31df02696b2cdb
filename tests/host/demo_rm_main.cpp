// nto_demo_rm PATH [MODE] [signal|sigaction]: the demo resource manager as a
// process. SIGUSR1 only interrupts its wait (each time it prints "EINTR");
// SIGTERM stops it. The handler is installed with signal() (restarting calls,
// as glibc does) or with sigaction without SA_RESTART. DEMO_RM_OWN_RR=<prio>
// in the environment makes its serving thread SCHED_RR at prio first.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "demo_rm.h"

static std::atomic<int> g_stop;
static void on_usr1(int) {}
static void on_term(int) { g_stop = 1; }

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: nto_demo_rm PATH [MODE] [signal|sigaction]\n");
        return 2;
    }
    unsigned mode = argc > 2 ? (unsigned)strtoul(argv[2], nullptr, 8) : 0666;
    bool use_sigaction = argc > 3 && strcmp(argv[3], "sigaction") == 0;
    if (use_sigaction) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_usr1;
        sigaction(SIGUSR1, &sa, nullptr);
        sa.sa_handler = on_term;
        sigaction(SIGTERM, &sa, nullptr);
    } else {
        signal(SIGUSR1, on_usr1);
        signal(SIGTERM, on_term);
    }
    const char *own_rr = getenv("DEMO_RM_OWN_RR");
    if (own_rr && *own_rr) {
        struct sched_param sp;
        memset(&sp, 0, sizeof sp);
        sp.sched_priority = atoi(own_rr);
        int r = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
        if (r != 0) {
            fprintf(stderr, "nto_demo_rm: SCHED_RR %d: %s\n", sp.sched_priority, strerror(r));
            return 1;
        }
    }
    std::atomic<int> ready{0};
    demo_rm_report_eintr = true;
    if (demo_rm_run(argv[1], mode, &g_stop, &ready) != 0) {
        perror("resmgr_attach");
        return 1;
    }
    return 0;
}
