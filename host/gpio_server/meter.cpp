/*
 * Measures pulse timing per pin from the level changes passed to edge(), keeping the latest
 * periods and high times in windows of kMeterWindow entries. reading() turns the window sums into
 * means and a duty, and report() prints them for pins that have toggled. Edges and readings must
 * use the same nanosecond clock.
 */
#include "meter.h"

#include <cstdio>

namespace gpiosim {

// Once the window is full, next points at the oldest entry, which must leave the sum before it is
// overwritten.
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
        // A rising edge closes the period the previous one began: its high
        // time ends at the falling edge within it.
        if (m.have_rise && t_ns >= m.last_rise) {
            uint64_t period = t_ns - m.last_rise;
            // Rises at 0 and 2000000 ns with a fall at 500000 give a period of 2 ms and a high
            // time of 0.5 ms. Without a fall the whole period counts as high.
            uint64_t high = m.fell && m.fall_at >= m.last_rise ? m.fall_at - m.last_rise : period;
            m.periods.push(period);
            m.highs.push(high < period ? high : period);
        }
        m.have_rise = true;
        m.last_rise = t_ns;
        m.fell = false;
    } else {
        ++m.falling;
        if (m.have_rise && !m.fell) {
            m.fell = true;
            m.fall_at = t_ns;
        }
    }
    m.level = level;
    m.last_edge = t_ns;
}

void Meter::clear() {
    for (PinMeter &m : pins_) m = PinMeter{};
}

MeterReading Meter::reading(int pin, uint64_t now_ns) const {
    const PinMeter &m = pins_[pin];
    MeterReading r;
    r.rising = m.rising;
    r.falling = m.falling;
    r.periods = m.periods.n;
    r.level = m.level;
    if (!r.toggled()) return r;
    // Guards the unsigned subtraction, which would wrap if now_ns were earlier than the last edge.
    r.held_us = now_ns > m.last_edge ? static_cast<double>(now_ns - m.last_edge) / 1000.0 : 0.0;
    if (!m.periods.n) return r;
    r.period_us = static_cast<double>(m.periods.sum) / m.periods.n / 1000.0;
    r.high_us = static_cast<double>(m.highs.sum) / m.highs.n / 1000.0;
    r.window_pct = m.periods.sum ? 100.0 * static_cast<double>(m.highs.sum) / static_cast<double>(m.periods.sum) : 0.0;
    r.duty_pct = r.window_pct;
    // No edge for longer than the mean period means the signal rests at one level, so the duty
    // becomes 100 or 0 while window_pct keeps the earlier figure.
    if (r.held_us > r.period_us) {
        r.held = true;
        r.duty_pct = m.level ? 100.0 : 0.0;
    }
    return r;
}

std::string Meter::report(uint64_t now_ns) const {
    std::string out;
    char line[200];
    for (int p = 0; p < kPinCount; ++p) {
        MeterReading r = reading(p, now_ns);
        if (!r.toggled()) continue;
        // A pin without a whole period yet has no mean to show.
        char period[32] = "-", high[32] = "-", duty[32] = "-", held[96] = "";
        if (r.periods) {
            std::snprintf(period, sizeof period, "%.1f", r.period_us);
            std::snprintf(high, sizeof high, "%.1f", r.high_us);
            std::snprintf(duty, sizeof duty, "%.1f%%", r.duty_pct);
        }
        if (r.held)
            std::snprintf(held, sizeof held, " held %s for %.3f s (before: %.1f%%)", r.level ? "high" : "low",
                          r.held_us / 1e6, r.window_pct);
        std::snprintf(line, sizeof line, "gpio%d rising=%llu period_us=%s high_us=%s duty=%s%s\n", p,
                      static_cast<unsigned long long>(r.rising), period, high, duty, held);
        out += line;
    }
    if (out.empty()) out = "no pin toggled\n";
    return out;
}

}  // namespace gpiosim
