// fan_timer: the timing the fan service and veltor_check share. A
// high-resolution CLOCK_MONOTONIC timer whose expiry is a pulse on a private
// channel, the bounded sleep on it that arms it again after an early pulse,
// the constants both programs time with, and one median.
#ifndef VELTOR_FAN_TIMER_H
#define VELTOR_FAN_TIMER_H

#include <time.h>

// The control thread's round-robin priority; veltor_check measures just
// above it, so that a pulse is stamped as soon as it arrives.
#define FAN_PRIORITY 60
#define FAN_CHECK_PRIORITY 61

// The timer's tolerance: above 0 and below the clock tick, which makes the
// timer high-resolution; well below the tick and small against the shortest
// on-time (0.25 ms).
#define FAN_TIMER_TOLERANCE_NS 10000
// The code of the timer's pulse: one of the program's own (the system's are
// negative; GPIO edge events on the same channel come with code 0).
#define FAN_TIMER_PULSE_CODE 1
// A sleep on the timer waits for its pulse at most this much longer than the
// sleep (plus a quarter of it): should the pulse never come, the kernel ends
// the wait and the caller goes on.
#define FAN_PULSE_GRACE_MS 2.0

// The control loop's iteration in hold and off, and its wait for a GPIO
// server that is gone.
#define FAN_PAUSE_MS 50.0
// A PWM cycle longer than this many periods is counted late.
#define FAN_LATE_FACTOR 1.5

// A timer of the program's own and the channel its pulses come on.
typedef struct {
    int chid;    // -1: none
    int coid;    // -1: none
    timer_t id;
    int made;    // id names a timer
    int ready;   // the tolerance was taken: sleeps on it are high-resolution
} fan_timer_t;

#define FAN_TIMER_NONE {-1, -1, 0, 0, 0}

// Make the channel, the connection and the timer, its pulses at priority,
// and give it the tolerance. 0 when the timer is high-resolution; -1 with
// *failed naming the call that failed (errno as it left it): what was made
// before it stays made (a timer whose tolerance was refused still sleeps, on
// the clock tick).
int fan_timer_setup(fan_timer_t *t, int priority, const char **failed);

// Delete the timer, detach the connection, destroy the channel.
void fan_timer_release(fan_timer_t *t);

// Sleep ms milliseconds from now on the timer, or with clock_nanosleep() when
// it is not ready. A pulse of another code is dropped; a timer pulse that
// comes before the end (left from a sleep a signal or the bound ended, or
// early) arms the timer again for what remains. Every wait is bounded a
// little beyond the sleep's end. 0: slept to the end; 1: the bound ended it
// (the pulse was lost); -1: a signal (errno EINTR) or a failure ended it.
int fan_timer_sleep_ms(fan_timer_t *t, double ms);

// Sleep ms milliseconds on CLOCK_MONOTONIC, ending on the clock tick.
// 0, or -1 when a signal ended it early (errno EINTR).
int fan_tick_sleep_ms(double ms);

// The monotonic clock in milliseconds.
double fan_now_ms(void);

// The median of v's n values (0 for none); sorts v.
double fan_median(double *v, int n);

#endif
