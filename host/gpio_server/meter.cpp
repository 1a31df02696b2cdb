/*
 * Measures PWM from the level changes of each pin. edge turns two successive rising edges into a
 * period with its high time and pushes it into the pin's ring; reading averages the recent periods
 * and report prints them. Edges are expected in time order, and the times passed to reading and
 * report must come from the same clock.
 */
#include "meter.h"

#include <cstdio>

namespace gpiosim {

// Once the ring is full, the newest period overwrites the oldest.
void Meter::Ring::push(const Period &p) {
    if (n < kMeterWindow) ++n;
    v[next] = p;
    next = (next + 1) % kMeterWindow;
}

// back(0) is the latest period; i must be below n. Adding twice the window keeps the dividend from
// going negative when next is 0.
const Meter::Period &Meter::Ring::back(int i) const {
    return v[(next - 1 - i + 2 * kMeterWindow) % kMeterWindow];
}

void Meter::edge(int pin, int level, uint64_t t_ns) {
    PinMeter &m = pins_[pin];
    if (level) {
        ++m.rising;
        // A rising edge closes the period the previous one began: its high
        // time ends at the falling edge within it.
        if (m.have_rise && t_ns >= m.last_rise) {
            uint64_t period = t_ns - m.last_rise;
            // Without a falling edge in between, the whole period counts as high.
            uint64_t high = m.fell && m.fall_at >= m.last_rise ? m.fall_at - m.last_rise : period;
            m.periods.push({m.last_rise, period, high < period ? high : period});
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
    r.level = m.level;
    if (!r.toggled()) return r;
    // A now_ns before the last edge gives 0 instead of wrapping round.
    r.held_us = now_ns > m.last_edge ? static_cast<double>(now_ns - m.last_edge) / 1000.0 : 0.0;
    if (!m.periods.n) return r;
    // The window, from the latest period back: every period that began
    // within a second of the latest one's end, and at least two.
    const Period &latest = m.periods.back(0);
    uint64_t end = latest.start + latest.length;
    uint64_t length = 0, high = 0;
    int n = 0;
    while (n < m.periods.n) {
        const Period &p = m.periods.back(n);
        if (n >= kMeterMinPeriods && end - p.start > kMeterWindowNs) break;
        length += p.length;
        high += p.high;
        ++n;
    }
    r.periods = n;
    // Means over the window: periods of 40 us with 10 and 30 us high give 40.0, 20.0 and 50 %.
    r.period_us = static_cast<double>(length) / n / 1000.0;
    r.high_us = static_cast<double>(high) / n / 1000.0;
    r.window_pct = length ? 100.0 * static_cast<double>(high) / static_cast<double>(length) : 0.0;
    r.duty_pct = r.window_pct;
    // No edge for longer than a mean period means the PWM has stopped: duty becomes 100 or 0 by
    // level, while window_pct keeps the earlier figure.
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
