// The real libc functions behind the interposed ones, found once with
// dlsym(RTLD_NEXT) so that whatever comes next (libc, or a sanitizer's own
// wrappers) is called.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "host.h"

namespace nto {

static RealCalls g_real;
static pthread_once_t g_real_once = PTHREAD_ONCE_INIT;

template <typename T>
static void resolve(T *slot, const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (!p) {
        fprintf(stderr, "nto_host: cannot find libc's %s\n", name);
        abort();
    }
    *slot = reinterpret_cast<T>(p);
}

static void resolve_all() {
    resolve(&g_real.open, "open");
    resolve(&g_real.openat, "openat");
    resolve(&g_real.close, "close");
    resolve(&g_real.read, "read");
    resolve(&g_real.write, "write");
    resolve(&g_real.pread, "pread");
    resolve(&g_real.pwrite, "pwrite");
    resolve(&g_real.lseek, "lseek");
    resolve(&g_real.fstat, "fstat");
    resolve(&g_real.dup2, "dup2");
    resolve(&g_real.dup3, "dup3");
    resolve(&g_real.nanosleep, "nanosleep");
    resolve(&g_real.clock_nanosleep, "clock_nanosleep");
    resolve(&g_real.pthread_setschedparam, "pthread_setschedparam");
    resolve(&g_real.pthread_setschedprio, "pthread_setschedprio");
    resolve(&g_real.sched_setscheduler, "sched_setscheduler");
    resolve(&g_real.sched_setparam, "sched_setparam");
}

const RealCalls &real() {
    pthread_once(&g_real_once, resolve_all);
    return g_real;
}

}  // namespace nto
