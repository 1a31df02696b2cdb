// The PWM meter: for every pin that toggles, the number of rising edges and,
// over its last 100 whole periods (rising edge to rising edge), the mean
// period, the mean high time within a period, and the duty they make: the
// high time within those periods over their length, so never above 100 %.
// A pin that has not changed for longer than its mean period is held: its
// duty is the level it is held at (100 % or 0 %).
#ifndef GPIO_SERVER_METER_H
#define GPIO_SERVER_METER_H

#include "pins.h"

#include <cstdint>
#include <string>

namespace gpiosim {

constexpr int kMeterWindow = 100;

struct MeterReading {
    uint64_t rising = 0;
    uint64_t falling = 0;
    int periods = 0;        // whole periods in the window (up to 100)
    double period_us = 0;   // means over the window; 0 when none yet
    double high_us = 0;
    double duty_pct = 0;    // high time over period time in the window, or the held level
    double window_pct = 0;  // high time over period time in the window, held or not
    bool held = false;      // unchanged for longer than the mean period
    int level = 0;          // the level since the last edge
    double held_us = 0;     // how long it has been unchanged
    bool toggled() const { return rising + falling > 0; }
};

class Meter {
public:
    void edge(int pin, int level, uint64_t t_ns);
    void clear();
    // The pin as it stands at now_ns (the monotonic clock of the edges).
    MeterReading reading(int pin, uint64_t now_ns) const;
    // One line per pin that toggled ("gpio22 rising=... period_us=... high_us=...
    // duty=...%", then "held high for S s (before: D%)" when held), or "no pin
    // toggled".
    std::string report(uint64_t now_ns) const;

private:
    struct Window {
        uint64_t v[kMeterWindow];
        int n = 0;
        int next = 0;
        uint64_t sum = 0;
        void push(uint64_t x);
    };
    struct PinMeter {
        uint64_t rising = 0;
        uint64_t falling = 0;
        bool have_rise = false;   // a rising edge begins the period under way
        uint64_t last_rise = 0;
        bool fell = false;        // the period under way has had its falling edge
        uint64_t fall_at = 0;
        int level = 0;
        uint64_t last_edge = 0;
        Window periods;           // whole periods, and the high time within each
        Window highs;
    };
    PinMeter pins_[kPinCount];
};

}  // namespace gpiosim

#endif
