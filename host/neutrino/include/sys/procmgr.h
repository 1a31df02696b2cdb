// Host build of the Neutrino process manager's timer-tolerance call.
#ifndef NTO_HOST_SYS_PROCMGR_H
#define NTO_HOST_SYS_PROCMGR_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The default timer tolerance of a process, in nanoseconds: it applies to every
// timer that has none of its own, including the implicit timer of a blocking
// call such as nanosleep(). A tolerance above 0 and below one clock tick makes
// such timers high-resolution (they expire at the requested time, not on the
// next tick); 0, the start value, leaves them on the tick.
//
// pid 0 (or the caller's own pid) names the calling process; the stand-in
// cannot reach another one: EPERM when that process exists, ESRCH when it does
// not. ntime NULL only reads. The old value goes to *otime when otime is not
// NULL. Returns 0, or -1 with errno.
//
// Fault injection on the host: with NTO_TIMER_TOLERANCE_DENY=1 in the
// environment, every attempt to set a tolerance fails with EPERM (reading
// still works), as on a target where the process lacks the ability.
int procmgr_timer_tolerance(pid_t pid, const uint64_t *ntime, uint64_t *otime);

#ifdef __cplusplus
}
#endif

#endif
