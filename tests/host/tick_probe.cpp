// tick_probe CALL US COUNT [TOLERANCE_NS]: report the tick as ClockPeriod()
// reads it, then sleep COUNT times for US microseconds with CALL and print
// each sleep's CLOCK_MONOTONIC start and end in nanoseconds. CALL nanosleep,
// or clock_nanosleep (CLOCK_MONOTONIC, relative): TOLERANCE_NS is set as the
// process's default timer tolerance. CALL timer: a CLOCK_MONOTONIC timer,
// armed relative, whose pulse ends each sleep; TOLERANCE_NS is set as the
// timer's own tolerance.
//   tick <nsec>
//   <start> <end>       (COUNT lines)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sys/neutrino.h>
#include <sys/procmgr.h>

// The timer and the channel its pulses come to.
static int g_chid = -1;
static timer_t g_timer;

static bool make_timer(const char *tolerance) {
    g_chid = ChannelCreate(_NTO_CHF_PRIVATE);
    int coid = g_chid == -1 ? -1 : ConnectAttach(0, 0, g_chid, _NTO_SIDE_CHANNEL, 0);
    struct sigevent ev;
    SIGEV_PULSE_INIT(&ev, coid, SIGEV_PULSE_PRIO_INHERIT, 1, 0);
    if (coid == -1 || timer_create(CLOCK_MONOTONIC, &ev, &g_timer) != 0) {
        perror("timer");
        return false;
    }
    if (tolerance) {
        struct itimerspec tol = {};
        tol.it_value.tv_nsec = strtol(tolerance, nullptr, 10);
        if (timer_settime(g_timer, TIMER_TOLERANCE, &tol, nullptr) != 0) {
            perror("timer_settime(TIMER_TOLERANCE)");
            return false;
        }
    }
    return true;
}

static int timer_sleep(const timespec &req) {
    struct itimerspec when = {};
    when.it_value = req;
    struct _pulse p;
    if (timer_settime(g_timer, 0, &when, nullptr) != 0) return -1;
    return MsgReceivePulse(g_chid, &p, sizeof p, nullptr);
}

static long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv) {
    const char *call = argc >= 4 ? argv[1] : "";
    bool clock_call = strcmp(call, "clock_nanosleep") == 0, timer_call = strcmp(call, "timer") == 0;
    if (!clock_call && !timer_call && strcmp(call, "nanosleep") != 0) {
        fprintf(stderr, "usage: tick_probe nanosleep|clock_nanosleep|timer US COUNT [TOLERANCE_NS]\n");
        return 2;
    }
    long us = atol(argv[2]);
    int count = atoi(argv[3]);
    const char *tolerance = argc > 4 ? argv[4] : nullptr;
    struct _clockperiod period;
    if (ClockPeriod(CLOCK_MONOTONIC, nullptr, &period, 0) != 0) {
        perror("ClockPeriod");
        return 1;
    }
    printf("tick %u\n", period.nsec);
    if (timer_call) {
        if (!make_timer(tolerance)) return 1;
    } else if (tolerance) {
        uint64_t value = strtoull(tolerance, nullptr, 10);
        if (procmgr_timer_tolerance(0, &value, nullptr) != 0) {
            perror("procmgr_timer_tolerance");
            return 1;
        }
    }
    timespec req = {us / 1000000, (us % 1000000) * 1000};
    for (int i = 0; i < count; ++i) {
        long long start = now_ns();
        int r = timer_call ? timer_sleep(req)
                : clock_call ? clock_nanosleep(CLOCK_MONOTONIC, 0, &req, nullptr)
                             : nanosleep(&req, nullptr);
        long long end = now_ns();
        if (r != 0) {
            fprintf(stderr, "sleep %d failed\n", i);
            return 1;
        }
        printf("%lld %lld\n", start, end);
    }
    return 0;
}
