// The one clock of the server: CLOCK_MONOTONIC, the clock the service keeps
// its own statistics with, in nanoseconds.
#ifndef GPIO_SERVER_CLOCK_H
#define GPIO_SERVER_CLOCK_H

#include <cstdint>
#include <ctime>

namespace gpiosim {

inline uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace gpiosim

#endif
