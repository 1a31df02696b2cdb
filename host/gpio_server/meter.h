// The PWM meter: for every pin that toggles, the number of rising edges and,
// over a window of its latest whole periods (rising edge to rising edge), the
// mean period, the mean high time within a period, and the duty they make:
// the high time within those periods over their length, so never above 100 %.
// The window holds the periods that began at most one second before the
// latest one ended, at least the latest two and at most the latest 100: a
// change of the waveform shows within about a second (two periods below
// 2 Hz), and a hold or an off is left out of it once PWM has run a second
// again. A pin that has not changed for longer than its mean period is held:
// its duty is the level it is held at (100 % or 0 %).
#ifndef GPIO_SERVER_METER_H
#define GPIO_SERVER_METER_H

#include "pins.h"

#include <cstdint>
#include <string>

namespace gpiosim {

constexpr int kMeterWindow = 100;                     // periods, at most
constexpr int kMeterMinPeriods = 2;                   // periods, at least
constexpr uint64_t kMeterWindowNs = 1000000000ull;    // from the latest period's end back

struct MeterReading {
    uint64_t rising = 0;
    uint64_t falling = 0;
    int periods = 0;        // whole periods in the window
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
    // A whole period: when it began (its rising edge), its length and the
    // high time within it.
    struct Period {
        uint64_t start;
        uint64_t length;
        uint64_t high;
    };
    // The latest kMeterWindow periods, oldest overwritten first.
    struct Ring {
        Period v[kMeterWindow];
        int n = 0;
        int next = 0;
        void push(const Period &p);
        const Period &back(int i) const;  // i = 0: the latest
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
        Ring periods;
    };
    PinMeter pins_[kPinCount];
};

}  // namespace gpiosim

#endif
