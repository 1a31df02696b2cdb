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

    // A long high time inside one whole period still cannot pass 100 %:
    // 10 periods at 50 %, one 5 s period high for all but 1 ms, then 9 whole
    // ones at 50 %: (19 * 20 + 4999) ms high in (19 * 40 + 5000) ms.
    e.clear();
    pwm(&e, 0, 10, 40, 20);
    e.push_back({1, 400 * kMs});
    e.push_back({0, 5399 * kMs});
    pwm(&e, 5400, 10, 40, 20);
    out.push_back({"a hold between two runs of PWM", e, 5400 + 400 - 10, "93.4%", false});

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

}  // namespace
