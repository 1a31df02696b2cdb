// Host build of Neutrino's timers with pulse events: timer_create(),
// timer_settime() (with TIMER_TOLERANCE), timer_gettime(), timer_delete().
// Included by <sys/neutrino.h>: a source includes <time.h> and
// <sys/neutrino.h>, as it does on the target, never this header itself.
//
// glibc's <time.h> declares the same four names for its own struct sigevent.
// The host's take the Neutrino record (which <sys/neutrino.h> makes the
// meaning of `struct sigevent`) and are reached through macros of the same
// names, so a source's calls read the same on both systems while glibc's
// timers stay as they are for any other code in the process.
#ifndef NTO_TIMER_H
#define NTO_TIMER_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nto_sigevent;

// timer_settime() flag: it_value of the value given is the timer's tolerance
// (nothing is armed). A timer whose tolerance is above 0 and below the clock
// tick is high-resolution: it expires when asked. Any other (0, the start
// value, or a tick or more) expires on the first tick at or after its expiry,
// a tick being a multiple of ClockPeriod()'s period on the timer's own clock.
// The tolerance stays until it is set again, and counts from the next arming.
#define TIMER_TOLERANCE 0x4

// A timer on CLOCK_REALTIME or CLOCK_MONOTONIC whose expiry sends the pulse
// event names (SIGEV_PULSE to a connection on a channel, ConnectAttach()),
// at the event's priority, with its code and value. 0, or -1 with errno:
// EINVAL for another clock or a pulse whose connection leads to no channel;
// ENOTSUP for a NULL event or another kind of event (the host carries pulses
// only); EAGAIN when the process has 64 timers already.
int nto_timer_create(clockid_t clock_id, struct nto_sigevent *event, timer_t *timerid);

// With TIMER_TOLERANCE: set the tolerance to value->it_value (the old one to
// ovalue->it_value). EPERM for a tolerance above 0 and below the tick when
// the stand-in is told to refuse high-resolution timers
// (NTO_TIMER_TOLERANCE_DENY=1 in the environment), as on a target where the
// process lacks PROCMGR_AID_HIGH_RESOLUTION_TIMER; with
// NTO_TIMER_TOLERANCE_IGNORE=1 the tolerance is taken (0) but not kept, so
// the timer stays on the tick.
// Otherwise arm the timer: it_value relative to now, or on the timer's clock
// with TIMER_ABSTIME (a time already past expires at once); an it_value of 0
// disarms it, so nothing is sent; it_interval, when not 0, repeats it. The time
// that was left goes to ovalue. Each call replaces the arming before it.
// 0, or -1 with errno: EINVAL for an unknown timer or a timespec out of range.
// (Named here too: a strict C build's <time.h> leaves the POSIX record out.)
struct itimerspec;
int nto_timer_settime(timer_t timerid, int flags, const struct itimerspec *value, struct itimerspec *ovalue);

// The time left before the next expiry (0: disarmed) and the interval.
int nto_timer_gettime(timer_t timerid, struct itimerspec *value);

// Disarm and free the timer: an expiry that has not happened sends nothing.
int nto_timer_delete(timer_t timerid);

#define timer_create nto_timer_create
#define timer_settime nto_timer_settime
#define timer_gettime nto_timer_gettime
#define timer_delete nto_timer_delete

#ifdef __cplusplus
}
#endif

#endif
