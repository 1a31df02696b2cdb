// The program's own changes of a thread's scheduling. A server thread's own
// scheduling (what it serves a SCHED_OTHER sender at) is what it ran at when
// it first served or what the program set since through these calls, and
// what the program set is also what the thread runs at from then on; every
// thread's scheduling word for its next request is asked of the kernel again.
#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include "host.h"

using namespace nto;

extern "C" {

int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param *param) {
    int r = real().pthread_setschedparam(thread, policy, param);
    if (r == 0) sched_program_set(0, thread, false);
    return r;
}

int pthread_setschedprio(pthread_t thread, int prio) {
    int r = real().pthread_setschedprio(thread, prio);
    if (r == 0) sched_program_set(0, thread, false);
    return r;
}

int sched_setscheduler(pid_t pid, int policy, const struct sched_param *param) {
    int r = real().sched_setscheduler(pid, policy, param);
    if (r != -1) {
        int saved = errno;
        sched_program_set(pid, pthread_t(), true);
        errno = saved;
    }
    return r;
}

int sched_setparam(pid_t pid, const struct sched_param *param) {
    int r = real().sched_setparam(pid, param);
    if (r == 0) {
        int saved = errno;
        sched_program_set(pid, pthread_t(), true);
        errno = saved;
    }
    return r;
}

}  // extern "C"
