// The PWM meter from a pin's edges: the duty is the high time within whole
// periods over their length, whatever the pin did, and a pin that has
// stopped changing shows the level it is held at.
#include "meter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace gpiosim;

namespace {

constexpr uint64_t kMs = 1000000;

// n periods of period_ms, high for high_ms each, from start_ms; the edge
// times (a rising edge, then a falling one, per period) into edges.
struct Edge {
    int level;
    uint64_t t_ns;
};
void pwm(std::vector<Edge> *edges, uint64_t start_ms, int n, uint64_t period_ms, uint64_t high_ms) {
    for (int i = 0; i < n; ++i) {
        uint64_t t = (start_ms + i * period_ms) * kMs;
        edges->push_back({1, t});
        edges->push_back({0, t + high_ms * kMs});
    }
}

// The meter's line for pin 22 after edges, read at now_ms.
std::string line_after(const std::vector<Edge> &edges, uint64_t now_ms, MeterReading *r = nullptr) {
    Meter m;
    for (const Edge &e : edges) m.edge(22, e.level, e.t_ns);
    if (r) *r = m.reading(22, now_ms * kMs);
    std::string report = m.report(now_ms * kMs);
    return report.substr(0, report.find('\n'));
}

struct Case {
    const char *what;
    std::vector<Edge> edges;
    uint64_t now_ms;
    std::string duty;  // what the line shows after "duty="
    bool held;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    std::vector<Edge> e;

    pwm(&e, 0, 20, 40, 20);
    out.push_back({"running at 50 %, read within a period", e, 20 * 40 + 10, "50.0%", false});

    // hold: the last rise is never followed by a fall.
    e.clear();
    pwm(&e, 0, 20, 40, 20);
    e.push_back({1, 20 * 40 * kMs});
    out.push_back({"hold after PWM, read 5 s later", e, 20 * 40 + 5000, "100.0% held high for 5.000 s (before: 50.0%)", true});
    out.push_back({"hold after PWM, read within a period", e, 20 * 40 + 30, "50.0%", false});

    // off: the last fall is never followed by a rise.
    e.clear();
    pwm(&e, 0, 20, 40, 20);
    out.push_back({"off after PWM, read 3 s later", e, 20 * 40 + 3000, "0.0% held low for 3.020 s (before: 50.0%)", true});

    // A pin that stops toggling with its last period cut short.
    e.clear();
    pwm(&e, 0, 10, 10, 3);
    e.push_back({1, 100 * kMs});
    e.push_back({0, 101 * kMs});
    out.push_back({"stopped toggling, low", e, 200, "0.0% held low for 0.099 s (before: 30.0%)", true});

    // A hold between two runs of PWM leaves the window once PWM has run for
    // a second again: 10 periods at 50 %, a 5 s period high for all but
    // 1 ms, then 30 whole ones at 50 % (1.2 s): only those are measured.
    e.clear();
    pwm(&e, 0, 10, 40, 20);
    e.push_back({1, 400 * kMs});
    e.push_back({0, 5399 * kMs});
    pwm(&e, 5400, 31, 40, 20);
    out.push_back({"a hold between two runs of PWM, a second after", e, 5400 + 1240 - 10, "50.0%", false});

    // Below 2 Hz the window still holds two periods, so a long high time
    // inside one of them cannot pass 100 % either: 1 Hz at 50 %, one 5 s
    // period high for all but 1 ms, one 1 s period at 50 %:
    // (4999 + 500) ms high in 6000 ms.
    e.clear();
    pwm(&e, 0, 3, 1000, 500);
    e.push_back({1, 3000 * kMs});
    e.push_back({0, 7999 * kMs});
    pwm(&e, 8000, 2, 1000, 500);
    out.push_back({"a hold between two runs at 1 Hz", e, 9000 + 400, "91.7%", false});

    // One rising edge and nothing since: no whole period to measure.
    e.clear();
    e.push_back({1, 5 * kMs});
    out.push_back({"a pin set high once", e, 10000, "-", false});
    return out;
}

TEST(Meter, DutyIsHighTimeWithinWholePeriodsAndAHeldPinShowsItsLevel) {
    for (const Case &c : cases()) {
        MeterReading r;
        std::string line = line_after(c.edges, c.now_ms, &r);
        std::string shown = line.substr(line.find("duty=") + 5);
        EXPECT_EQ(shown, c.duty) << c.what << "\n" << line;
        EXPECT_EQ(r.held, c.held) << c.what;
        EXPECT_LE(r.duty_pct, 100.0) << c.what;
        EXPECT_GE(r.duty_pct, 0.0) << c.what;
    }
}

TEST(Meter, TheWindowKeepsTheLast100WholePeriods) {
    std::vector<Edge> e;
    pwm(&e, 0, 150, 10, 9);     // 90 %
    pwm(&e, 1500, 100, 10, 1);  // then 10 %: the 90 % periods have left the window
    MeterReading r;
    // Read within the period under way (its fall came 4 ms ago).
    std::string line = line_after(e, 2495, &r);
    EXPECT_EQ(r.periods, kMeterWindow);
    // The last 90 % period is closed by the first 10 % one; with the 99
    // whole 10 % periods after it, (9 + 99) ms high in 1000 ms.
    EXPECT_NE(line.find("period_us=10000.0 high_us=1080.0 duty=10.8%"), std::string::npos) << line;
}

// What the window holds after a change of the waveform, read within the
// period under way: the periods that began within a second of the latest
// one's end, at least two, at most 100.
TEST(Meter, AChangeShowsWithinASecondOrTwoPeriods) {
    struct Row {
        const char *what;
        uint64_t before_period_ms, before_high_ms;  // 3 s of this first
        uint64_t period_ms, high_ms;                // then this
        int n;                                      // periods of it
        int periods;                                // in the window
        const char *shown;                          // from "period_us="
    } rows[] = {
        // 25 Hz at 30 % then at 50 %: after 1.2 s only the new periods.
        {"25 Hz, 30 % then 50 %, 1.2 s later", 40, 12, 40, 20, 30, 25, "period_us=40000.0 high_us=20000.0 duty=50.0%"},
        // 0.5 s after the change: both settings, the older ones within the second.
        {"25 Hz, 30 % then 50 %, 0.5 s later", 40, 12, 40, 20, 12, 25, "period_us=40000.0 high_us=15520.0 duty=38.8%"},
        // 200 Hz: the 100 latest periods, half a second.
        {"200 Hz, 10 % then 50 %, 0.6 s later", 5, 1, 5, 2, 120, 100, "period_us=5000.0 high_us=2000.0 duty=40.0%"},
        // 1 Hz: two periods, so a change shows two periods later.
        {"1 Hz, 30 % then 60 %, two periods later", 1000, 300, 1000, 600, 3, 2, "period_us=1000000.0 high_us=600000.0 duty=60.0%"},
        // 10 Hz to 25 Hz: the new period after a second.
        {"10 Hz then 25 Hz, 1.2 s later", 100, 50, 40, 20, 30, 25, "period_us=40000.0 high_us=20000.0 duty=50.0%"},
    };
    for (const Row &row : rows) {
        std::vector<Edge> e;
        uint64_t before = 3000 / row.before_period_ms;
        pwm(&e, 0, static_cast<int>(before), row.before_period_ms, row.before_high_ms);
        uint64_t change = before * row.before_period_ms;
        pwm(&e, change, row.n, row.period_ms, row.high_ms);
        // Read within the last period, before its fall.
        uint64_t now = change + (row.n - 1) * row.period_ms + row.high_ms / 2;
        MeterReading r;
        std::string line = line_after(e, now, &r);
        EXPECT_EQ(r.periods, row.periods) << row.what << "\n" << line;
        EXPECT_NE(line.find(row.shown), std::string::npos) << row.what << "\n" << line;
    }
}

}  // namespace
