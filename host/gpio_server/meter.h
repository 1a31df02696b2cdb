// The PWM meter: for every pin that toggles, the number of rising edges and
// the mean period (rising edge to rising edge) and mean high time (rising edge
// to the next falling edge) over the last 100 periods.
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
    int periods = 0;        // periods in the window (up to 100)
    int highs = 0;          // high times in the window (up to 100)
    double period_us = 0;   // mean over the window; 0 when none yet
    double high_us = 0;
    bool toggled() const { return rising + falling > 0; }
};

class Meter {
public:
    void edge(int pin, int level, uint64_t t_ns);
    void clear();
    MeterReading reading(int pin) const;
    // One line per pin that toggled ("gpio22 rising=... period_us=... high_us=...
    // duty=...%"), or "no pin toggled".
    std::string report() const;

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
        bool have_rise = false;
        uint64_t last_rise = 0;
        Window periods;
        Window highs;
    };
    PinMeter pins_[kPinCount];
};

}  // namespace gpiosim

#endif
