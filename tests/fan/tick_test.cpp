// The service on the modelled 1 ms clock tick: its control thread sleeps on a
// high-resolution timer, so a 0.25 ms on-time stays far below a tick in the
// waveform; where such a timer is refused it says so and sleeps on the tick,
// its on-times lasting to a tick boundary, as on a target that did not grant
// the ability.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <sys/neutrino.h>

#include "fan_service.h"

using namespace fantest;
using namespace std::chrono_literals;

namespace {

// The tick of this test process, which the service shares (same environment).
int64_t tick_ns() {
    struct _clockperiod p = {0, 0};
    if (ClockPeriod(CLOCK_MONOTONIC, nullptr, &p, 0) != 0) return 0;
    return p.nsec;
}

// The EN writes of the trace from request index from on, paired: (time of
// EN high, time of the EN low that follows it).
std::vector<std::pair<uint64_t, uint64_t>> en_high_spans(const std::vector<TraceRec> &recs, size_t from) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    const TraceRec *high = nullptr;
    for (size_t i = from; i < recs.size(); ++i) {
        const TraceRec &r = recs[i];
        if (r.request != "RPI_GPIO_WRITE" || r.pin != 22) continue;
        if (r.value == 1) high = &r;
        else if (high) spans.push_back({high->t_ns, r.t_ns}), high = nullptr;
    }
    return spans;
}

TEST(FanTick, RefusedTimerIsReportedAndOnTimesWaitForTheTick) {
    int64_t tick = tick_ns();
    if (tick <= 1) GTEST_SKIP() << "the tick model is off in this environment";
    FanService svc("tickdeny");
    GpioSim sim;
    ASSERT_TRUE(sim.start(svc.ns())) << sim.proc().err();
    ASSERT_TRUE(svc.start({"NTO_TIMER_TOLERANCE_DENY=1"})) << svc.proc().err();

    std::vector<std::string> lines = svc.proc().out_lines();
    std::string warning = "warning: high-resolution timer unavailable (timer_settime) errno=" +
                          std::to_string(EPERM) + ": sleeping on the clock tick";
    auto warned = std::find(lines.begin(), lines.end(), warning);
    auto started = std::find(lines.begin(), lines.end(), "control_thread started");
    ASSERT_NE(warned, lines.end()) << svc.proc().out();
    EXPECT_LT(warned, started) << "the warning comes first: " << svc.proc().out();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "l293d_init ok"), lines.end()) << "the loop carries on";

    int pid = svc.proc().pid();
    ASSERT_TRUE(sim.wait_requests(pid, 6 + 4, 5s));
    size_t from = sim.requests_from(pid).size();
    ASSERT_EQ(send_bytes("pwm 200 0.05"), 12);
    ASSERT_TRUE(testsupport::wait_until([&] { return en_high_spans(sim.requests_from(pid), from).size() >= 30; }, 10s))
        << "too few PWM cycles";
    // The 0.25 ms sleep begins after EN went high and the next request comes
    // after it ended, on the first tick at or after its end.
    auto spans = en_high_spans(sim.requests_from(pid), from);
    for (size_t i = 0; i < spans.size(); ++i) {
        uint64_t due = (spans[i].first + 250000 + uint64_t(tick) - 1) / uint64_t(tick) * uint64_t(tick);
        EXPECT_GE(spans[i].second, due) << "on-time " << i << " ended " << (due - spans[i].second) / 1000
                                        << " us before the tick boundary";
    }
}

// A kernel that takes the tolerance but ignores it: the timer's sleeps end on
// the tick, and the control thread's start-up check says so; the service runs
// on.
TEST(FanTick, IgnoredToleranceIsFoundAndReported) {
    int64_t tick = tick_ns();
    if (tick <= 1) GTEST_SKIP() << "the tick model is off in this environment";
    FanService svc("tickignore");
    GpioSim sim;
    ASSERT_TRUE(sim.start(svc.ns())) << sim.proc().err();
    ASSERT_TRUE(svc.start({"NTO_TIMER_TOLERANCE_IGNORE=1"})) << svc.proc().err();

    std::vector<std::string> lines = svc.proc().out_lines();
    const std::string head = "warning: sleeps end on the clock tick (0.200 ms asked, ";
    const std::string tail = " ms slept): PWM duty will run high";
    auto warned = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.rfind(head, 0) == 0 && l.size() > head.size() + tail.size() &&
               l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    });
    ASSERT_NE(warned, lines.end()) << svc.proc().out();
    double slept = strtod(warned->c_str() + head.size(), nullptr);
    EXPECT_GT(slept, 0.2 + double(tick) / 2e6) << "the median sleep it names lasted to a tick: " << *warned;
    auto started = std::find(lines.begin(), lines.end(), "control_thread started");
    EXPECT_LT(warned, started) << "the check comes first: " << svc.proc().out();
    EXPECT_EQ(svc.proc().out().find("warning: high-resolution timer unavailable"), std::string::npos)
        << "the tolerance was taken, not refused";

    int pid = svc.proc().pid();
    ASSERT_TRUE(sim.wait_requests(pid, 6 + 4 * 10, 5s)) << "the service runs on: PWM cycles";
}

// The service as shipped: at 200 Hz and duty 0.05 EN is high for about the
// 0.25 ms the command asks for, not until the next tick.
TEST(FanTickTiming, ShortOnTimesStayFarBelowATick) {
    int64_t tick = tick_ns();
    if (tick <= 1) GTEST_SKIP() << "the tick model is off in this environment";
    FanService svc("tickfan");
    GpioSim sim;
    ASSERT_TRUE(sim.start(svc.ns())) << sim.proc().err();
    ASSERT_TRUE(svc.start()) << svc.proc().err();
    EXPECT_EQ(svc.proc().out().find("warning: high-resolution timer"), std::string::npos) << svc.proc().out();
    EXPECT_EQ(svc.proc().out().find("warning: sleeps end on the clock tick"), std::string::npos) << svc.proc().out();
    ASSERT_EQ(send_bytes("pwm 200 0.05"), 12);
    // Over 100 periods at 200 Hz: four requests each, after the set-up's six
    // and the start state's few cycles.
    size_t before = sim.requests_from(svc.proc().pid()).size();
    ASSERT_TRUE(sim.wait_requests(svc.proc().pid(), before + 4 * 150, 20s));
    svc.proc().signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(svc.proc().wait_exit(5s, &status));
    sim.proc().signal(SIGTERM);
    ASSERT_TRUE(sim.proc().wait_exit(5s, &status));

    // High-times of the 5 ms periods (the start state's are 20 ms).
    auto en = vcd_changes(testsupport::read_file(sim.vcd_path()), "gpio22");
    std::vector<double> highs_us;
    for (size_t i = 0; i + 2 < en.size(); ++i)
        if (en[i].second == 1 && en[i + 1].second == 0 && en[i + 2].second == 1 && en[i + 2].first - en[i].first < 10000)
            highs_us.push_back(double(en[i + 1].first - en[i].first));
    ASSERT_GE(highs_us.size(), 100u) << "too few 200 Hz periods in the waveform";
    std::sort(highs_us.begin(), highs_us.end());
    double median = highs_us[highs_us.size() / 2];
    EXPECT_GE(median, 250.0) << "EN high shorter than the on-time";
    EXPECT_LT(median, double(tick) / 1000.0 / 2) << "EN stays high for most of a tick (median in us)";
}

}  // namespace
