// tick_probe CALL US COUNT [TOLERANCE_NS]: report the tick as ClockPeriod()
// reads it, optionally set the process's default timer tolerance, then sleep
// COUNT times for US microseconds with CALL (nanosleep, or clock_nanosleep on
// CLOCK_MONOTONIC, relative) and print each sleep's CLOCK_MONOTONIC start and
// end in nanoseconds:
//   tick <nsec>
//   <start> <end>       (COUNT lines)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sys/neutrino.h>
#include <sys/procmgr.h>

static long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc < 4 || (strcmp(argv[1], "nanosleep") != 0 && strcmp(argv[1], "clock_nanosleep") != 0)) {
        fprintf(stderr, "usage: tick_probe nanosleep|clock_nanosleep US COUNT [TOLERANCE_NS]\n");
        return 2;
    }
    bool clock_call = strcmp(argv[1], "clock_nanosleep") == 0;
    long us = atol(argv[2]);
    int count = atoi(argv[3]);
    struct _clockperiod period;
    if (ClockPeriod(CLOCK_MONOTONIC, nullptr, &period, 0) != 0) {
        perror("ClockPeriod");
        return 1;
    }
    printf("tick %u\n", period.nsec);
    if (argc > 4) {
        uint64_t tolerance = strtoull(argv[4], nullptr, 10);
        if (procmgr_timer_tolerance(0, &tolerance, nullptr) != 0) {
            perror("procmgr_timer_tolerance");
            return 1;
        }
    }
    timespec req = {us / 1000000, (us % 1000000) * 1000};
    for (int i = 0; i < count; ++i) {
        long long start = now_ns();
        int r = clock_call ? clock_nanosleep(CLOCK_MONOTONIC, 0, &req, nullptr) : nanosleep(&req, nullptr);
        long long end = now_ns();
        if (r != 0) {
            fprintf(stderr, "sleep %d failed\n", i);
            return 1;
        }
        printf("%lld %lld\n", start, end);
    }
    return 0;
}
