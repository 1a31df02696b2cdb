#include "meter.h"

#include <cstdio>

namespace gpiosim {

void Meter::Window::push(uint64_t x) {
    if (n == kMeterWindow) sum -= v[next];
    else ++n;
    v[next] = x;
    sum += x;
    next = (next + 1) % kMeterWindow;
}

void Meter::edge(int pin, int level, uint64_t t_ns) {
    PinMeter &m = pins_[pin];
    if (level) {
        ++m.rising;
        if (m.have_rise) m.periods.push(t_ns - m.last_rise);
        m.have_rise = true;
        m.last_rise = t_ns;
    } else {
        ++m.falling;
        if (m.have_rise) m.highs.push(t_ns - m.last_rise);
    }
}

void Meter::clear() {
    for (PinMeter &m : pins_) m = PinMeter{};
}

MeterReading Meter::reading(int pin) const {
    const PinMeter &m = pins_[pin];
    MeterReading r;
    r.rising = m.rising;
    r.falling = m.falling;
    r.periods = m.periods.n;
    r.highs = m.highs.n;
    if (m.periods.n) r.period_us = static_cast<double>(m.periods.sum) / m.periods.n / 1000.0;
    if (m.highs.n) r.high_us = static_cast<double>(m.highs.sum) / m.highs.n / 1000.0;
    return r;
}

std::string Meter::report() const {
    std::string out;
    char line[160];
    for (int p = 0; p < kPinCount; ++p) {
        MeterReading r = reading(p);
        if (!r.toggled()) continue;
        // A pin without a whole period (or high time) yet has no mean to show.
        char period[32] = "-", high[32] = "-", duty[32] = "-";
        if (r.periods) std::snprintf(period, sizeof period, "%.1f", r.period_us);
        if (r.highs) std::snprintf(high, sizeof high, "%.1f", r.high_us);
        if (r.periods && r.highs) std::snprintf(duty, sizeof duty, "%.1f%%", 100.0 * r.high_us / r.period_us);
        std::snprintf(line, sizeof line, "gpio%d rising=%llu period_us=%s high_us=%s duty=%s\n", p,
                      static_cast<unsigned long long>(r.rising), period, high, duty);
        out += line;
    }
    if (out.empty()) out = "no pin toggled\n";
    return out;
}

}  // namespace gpiosim
