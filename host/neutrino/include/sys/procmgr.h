// Host build of the Neutrino process manager's timer-tolerance call.
#ifndef NTO_HOST_SYS_PROCMGR_H
#define NTO_HOST_SYS_PROCMGR_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The default timer tolerance of a process, in nanoseconds. The kernel of
// QNX OS 8.0 ignores this setting: the call is kept, with its arguments and
// error cases, but changes no sleep and no timer; a sleep stays on the clock
// tick, and only a timer of its own with a tolerance below the tick
// (timer_settime() with TIMER_TOLERANCE) is high-resolution.
//
// pid 0 (or the caller's own pid) names the calling process; the stand-in
// cannot reach another one: EPERM when that process exists, ESRCH when it does
// not. ntime NULL only reads. The value last set (0 at start) goes to *otime
// when otime is not NULL. Returns 0, or -1 with errno.
int procmgr_timer_tolerance(pid_t pid, const uint64_t *ntime, uint64_t *otime);

#ifdef __cplusplus
}
#endif

#endif
