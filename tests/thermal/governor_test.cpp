// The governor's decisions, called directly: sequences of samples and the
// command and reason each must give; the sample text, the option values, the
// log's lines read back; the Pi 4 sensor's register words.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "bcm2711_sensor.h"
#include "thermal_governor.h"

namespace {

// A sample: at t seconds, a temperature (or a failed sample when kind is not
// OK).
struct Sample {
    // Handed to the governor as its clock, so delays of many seconds are tested without waiting
    // for them.
    double t;
    double temp_c;
    // The default lets a good sample be written as {0, 30}; only failed ones need bad().
    thermal_sample_t kind = THERMAL_SAMPLE_OK;
};

// The 0.0 must not count as a reading: after 60 C without hysteresis or delay, a real 0 C would
// lower the duty from 0.55 to 0.30, while the cases expect 0.55 to be kept.
Sample bad(double t, thermal_sample_t kind = THERMAL_SAMPLE_UNREADABLE) { return Sample{t, 0.0, kind}; }

// "pwm 50.00 0.30 (curve)" for every sample, separated by " | ".
std::string run(const thermal_settings_t &set, const std::vector<Sample> &samples) {
    // One state is carried through all samples of a case, since hysteresis, delay and fail-safe
    // depend on what came before. It is started anew at each run, so no case affects the next.
    thermal_state_t st;
    thermal_start(&st);
    std::string out;
    for (const Sample &s : samples) {
        thermal_decision_t d = thermal_decide(&set, &st, s.kind, s.temp_c, s.t);
        char line[64];
        thermal_command_line(&d.cmd, set.freq_hz, line, sizeof line);
        // The reason is part of the compared text, so a right command given for the wrong reason
        // fails too. The separator is left out before the first sample.
        out += (out.empty() ? "" : " | ") + std::string(line) + " (" + thermal_why_name(d.why) + ")";
    }
    return out;
}

// The defaults' curve (50:0.30, 60:0.55, 70:0.95), with the rest as given.
thermal_settings_t settings(bool onoff, double hyst, double delay, bool crit = true) {
    // What is not passed in keeps its default, and the expected texts rely on it: stop at 45,
    // start at 50, critical at 80, fail-safe after 5 s, 50 Hz. A changed default shows up as
    // failures in the sequences.
    thermal_settings_t s = thermal_defaults;
    s.has_onoff = onoff;
    s.hyst_c = hyst;
    s.delay_s = delay;
    s.has_crit = crit;
    return s;
}

struct DecideCase {
    const char *what;
    thermal_settings_t set;
    std::vector<Sample> samples;
    // One entry for each sample, in order, joined as run() joins them.
    const char *expect;
};

// Duties follow from linear interpolation between the curve's points, printed with two decimals:
// 65 lies halfway from 60 to 70, so 0.55 + 0.5 * 0.40 = 0.75, and 62 gives 0.55 + 0.2 * 0.40 =
// 0.63.
TEST(ThermalDecide, SequencesGiveTheirCommands) {
    // The cases sit on the edges of each rule. Hysteresis 3 after 65 still holds at 62.5 and lets
    // go at exactly 62. A delay begun at 1 s holds at 10.9 and ends at 11; when a rise interrupts
    // it, it counts from the next lower sample, so from 8 s to 18 s. Stopped, 50 is not enough to
    // start but 50.1 is. Critical begins at exactly 80 and, with hysteresis 3, lasts at 77.5 and
    // ends at 76.9 without waiting for the delay. Failures from 1 s on give hold at 6 s, not at
    // 5.9.
    const DecideCase cases[] = {
        {"the curve: flat below, interpolated, flat above", settings(false, 0, 0),
         {{0, 30}, {1, 55}, {2, 65}, {3, 75}},
         "pwm 50.00 0.30 (curve) | pwm 50.00 0.43 (curve) | pwm 50.00 0.75 (curve) | pwm 50.00 0.95 (curve)"},
        {"a point's own temperature gives its duty", settings(false, 0, 0), {{0, 60}, {1, 70}},
         "pwm 50.00 0.55 (curve) | pwm 50.00 0.95 (curve)"},
        {"without hysteresis or delay the duty follows down at once", settings(false, 0, 0), {{0, 65}, {1, 60}},
         "pwm 50.00 0.75 (curve) | pwm 50.00 0.55 (curve)"},
        {"hysteresis: down only once 3 below the temperature that set the duty", settings(false, 3, 0),
         {{0, 65}, {1, 63}, {2, 62.5}, {3, 62}, {4, 66}},
         "pwm 50.00 0.75 (curve) | pwm 50.00 0.75 (hysteresis held) | pwm 50.00 0.75 (hysteresis held) | "
         "pwm 50.00 0.63 (curve) | pwm 50.00 0.79 (curve)"},
        {"hysteresis: up at once", settings(false, 3, 0), {{0, 60}, {1, 60.5}},
         "pwm 50.00 0.55 (curve) | pwm 50.00 0.57 (curve)"},
        {"delay: a lower duty only after 10 s of calling for it", settings(false, 0, 10),
         {{0, 65}, {1, 60}, {5, 60}, {10.9, 60}, {11, 60}},
         "pwm 50.00 0.75 (curve) | pwm 50.00 0.75 (delay running) | pwm 50.00 0.75 (delay running) | "
         "pwm 50.00 0.75 (delay running) | pwm 50.00 0.55 (delay elapsed)"},
        {"delay: a rise in between starts it again", settings(false, 0, 10),
         {{0, 65}, {1, 60}, {6, 65}, {8, 60}, {12, 60}, {18, 60}},
         "pwm 50.00 0.75 (curve) | pwm 50.00 0.75 (delay running) | pwm 50.00 0.75 (curve) | "
         "pwm 50.00 0.75 (delay running) | pwm 50.00 0.75 (delay running) | pwm 50.00 0.55 (delay elapsed)"},
        {"delay: up at once", settings(false, 0, 10), {{0, 55}, {1, 65}},
         "pwm 50.00 0.43 (curve) | pwm 50.00 0.75 (curve)"},
        {"stop below 45, start only above 50", settings(true, 0, 0),
         {{0, 52}, {1, 44.9}, {2, 48}, {3, 50}, {4, 50.1}, {5, 46}},
         "pwm 50.00 0.35 (curve) | off (stop) | off (stop) | off (stop) | pwm 50.00 0.30 (start) | "
         "pwm 50.00 0.30 (curve)"},
        {"a cold start is off, between the two the fan runs", settings(true, 0, 0), {{0, 30}}, "off (stop)"},
        {"a start in the band runs the curve", settings(true, 0, 0), {{0, 47}}, "pwm 50.00 0.30 (curve)"},
        {"the stop waits for the delay too", settings(true, 0, 10), {{0, 50}, {1, 40}, {11, 40}},
         "pwm 50.00 0.30 (curve) | pwm 50.00 0.30 (delay running) | off (stop)"},
        {"critical: hold at once, the curve again below 80 - 3", settings(false, 3, 10),
         {{0, 60}, {1, 80}, {2, 78}, {3, 77.5}, {4, 76.9}},
         "pwm 50.00 0.55 (curve) | hold (critical) | hold (critical) | hold (critical) | "
         "pwm 50.00 0.95 (critical over)"},
        {"critical without hysteresis: the curve just below it", settings(false, 0, 0), {{0, 81}, {1, 79.9}},
         "hold (critical) | pwm 50.00 0.95 (critical over)"},
        {"-t none: no critical", settings(false, 0, 0, false), {{0, 90}}, "pwm 50.00 0.95 (curve)"},
        {"fail-safe: hold once failed for 5 s, the curve when good again", settings(false, 3, 10),
         {{0, 60}, bad(1), bad(4), bad(5.9), bad(6), bad(7, THERMAL_SAMPLE_GARBAGE), {8, 55}},
         "pwm 50.00 0.55 (curve) | pwm 50.00 0.55 (sensor bad) | pwm 50.00 0.55 (sensor bad) | "
         "pwm 50.00 0.55 (sensor bad) | hold (sensor failed) | hold (sensor failed) | pwm 50.00 0.43 (sensor back)"},
        {"fail-safe: a good sample between starts the time again", settings(false, 0, 0),
         {{0, 60}, bad(1), bad(4), {4.5, 60}, bad(5), bad(9.9), bad(10, THERMAL_SAMPLE_OUT_OF_RANGE)},
         "pwm 50.00 0.55 (curve) | pwm 50.00 0.55 (sensor bad) | pwm 50.00 0.55 (sensor bad) | "
         "pwm 50.00 0.55 (curve) | pwm 50.00 0.55 (sensor bad) | pwm 50.00 0.55 (sensor bad) | hold (sensor failed)"},
        {"a sensor that never reads: nothing, then hold", settings(false, 0, 0), {bad(0), bad(5)},
         "- (sensor bad) | hold (sensor failed)"},
        {"back from the fail-safe while critical stays hold", settings(false, 0, 0), {bad(0), bad(5), {6, 85}},
         "- (sensor bad) | hold (sensor failed) | hold (critical)"},
        {"back from the fail-safe below the stop temperature: off", settings(true, 0, 10), {bad(0), bad(5), {6, 40}},
         "- (sensor bad) | hold (sensor failed) | off (sensor back)"},
    };
    for (const DecideCase &c : cases) EXPECT_EQ(run(c.set, c.samples), c.expect) << c.what;
}

// A change is judged at the two decimals of the command, not at the exact duty: 60.1 gives 0.554,
// still 0.55, while 60.2 gives 0.558 and so 0.56. The first decision counts as a change because no
// command came before it.
TEST(ThermalDecide, ChangedOnlyWhenTheCommandChanges) {
    thermal_settings_t set = settings(false, 0, 0);
    thermal_state_t st;
    thermal_start(&st);
    const struct {
        double temp;
        int changed;
    } steps[] = {{60, 1}, {60, 0}, {60.1, 0}, {60.2, 1}, {60.2, 0}};
    // The time can stand still at 0.0 because these settings have no delay and no sample fails.
    for (const auto &s : steps)
        EXPECT_EQ(thermal_decide(&set, &st, THERMAL_SAMPLE_OK, s.temp, 0.0).changed, s.changed) << "at " << s.temp;
}

// The text is a whole number of thousandths of a degree with at most one newline at its end. Both
// limits are valid themselves, -40000 and 150000, and one step beyond is out of range. Empty text
// counts as unreadable, but a lone newline as garbage.
TEST(ThermalSample, TextsOfASensor) {
    const struct {
        const char *text;
        thermal_sample_t kind;
        // Compared for good samples only; the 0 in the other rows is a filler.
        double temp;
    } cases[] = {
        {"45123\n", THERMAL_SAMPLE_OK, 45.123},
        {"45123", THERMAL_SAMPLE_OK, 45.123},
        {"-5000\n", THERMAL_SAMPLE_OK, -5.0},
        {"150000\n", THERMAL_SAMPLE_OK, 150.0},
        {"-40000\n", THERMAL_SAMPLE_OK, -40.0},
        {"", THERMAL_SAMPLE_UNREADABLE, 0},
        {"150001\n", THERMAL_SAMPLE_OUT_OF_RANGE, 0},
        {"-40001\n", THERMAL_SAMPLE_OUT_OF_RANGE, 0},
        {"45.5\n", THERMAL_SAMPLE_GARBAGE, 0},
        {" 45000\n", THERMAL_SAMPLE_GARBAGE, 0},
        {"45000\n\n", THERMAL_SAMPLE_GARBAGE, 0},
        {"4x2!\n", THERMAL_SAMPLE_GARBAGE, 0},
        {"-\n", THERMAL_SAMPLE_GARBAGE, 0},
        {"\n", THERMAL_SAMPLE_GARBAGE, 0},
        {"99999999999999\n", THERMAL_SAMPLE_GARBAGE, 0},
    };
    for (const auto &c : cases) {
        // No case expects -1, so a good sample whose result was not written is noticed.
        double t = -1;
        EXPECT_EQ(thermal_parse_sample(c.text, strlen(c.text), &t), c.kind) << "'" << c.text << "'";
        if (c.kind == THERMAL_SAMPLE_OK) { EXPECT_DOUBLE_EQ(t, c.temp) << c.text; }
    }
}

// Temperatures must rise strictly and duties must not fall, within 0.05 to 0.95, ends included.
// Numbers are plain decimals: "nan" and "1e2" are refused, though the C library's own number
// parsing would take both.
TEST(ThermalOptions, CurvesAndPairs) {
    const struct {
        const char *text;
        bool ok;
        // An empty string is found in any text, so accepted curves put no demand on the reason.
        const char *why;  // part of the reason
    } curves[] = {
        {"40:0.2,60:0.9", true, ""},
        {"-10:0.05,0:0.5,20.5:0.95", true, ""},
        {"40:0.2,40:0.5", false, "must rise"},
        {"60:0.2,40:0.5", false, "must rise"},
        {"40:0.5,60:0.4", false, "must not fall"},
        {"40:0.04,60:0.5", false, "outside 0.05 to 0.95"},
        {"40:0.5,60:0.96", false, "outside 0.05 to 0.95"},
        {"40:0.5", false, "two points or more"},
        {"", false, "TEMP:DUTY"},
        {"40:0.5,", false, "TEMP:DUTY"},
        {"40:0.5;60:0.6", false, "TEMP:DUTY"},
        {"nan:0.5,60:0.6", false, "TEMP:DUTY"},
        {"1e2:0.5,160:0.6", false, "TEMP:DUTY"},
        {"40:0.5,200:0.6", false, "outside -40 to 150"},
    };
    for (const auto &c : curves) {
        // A fresh copy for each text, so that a curve parsed earlier cannot influence the next
        // result.
        thermal_settings_t s = thermal_defaults;
        // Begins empty because it is read below even when the curve is accepted.
        char why[160] = "";
        EXPECT_EQ(thermal_parse_curve(c.text, &s, why, sizeof why) == 0, c.ok) << "-c " << c.text << ": " << why;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << "-c " << c.text << ": " << why;
    }
    // The stop temperature comes first and must be strictly below the start temperature, so
    // "50:50" is refused; "none" is accepted in place of a pair.
    const struct {
        const char *text;
        bool ok;
    } pairs[] = {{"45:50", true}, {"none", true}, {"50:45", false}, {"50:50", false}, {"45", false}, {"45:50:55", false}};
    for (const auto &c : pairs) {
        thermal_settings_t s = thermal_defaults;
        char why[160];
        EXPECT_EQ(thermal_parse_onoff(c.text, &s, why, sizeof why) == 0, c.ok) << "-o " << c.text;
    }
}

// Writes lines with the log's own functions and parses them again, so writer and reader must
// agree. The parser's result tells the kind of line: 1 for the settings header, 2 for a sample, 0
// for neither.
TEST(ThermalLog, LinesReadBack) {
    char buf[512];
    thermal_settings_t set = thermal_defaults;
    ASSERT_GT(thermal_log_header(&set, buf, sizeof buf), 0);
    // Zeroed rather than copied from the defaults, so the values checked below can only have come
    // from the header's text.
    thermal_settings_t back = {};
    thermal_log_row_t row = {};
    ASSERT_EQ(thermal_log_parse(buf, &back, &row), 1) << buf;
    EXPECT_EQ(back.points, 3);
    EXPECT_DOUBLE_EQ(back.curve[1].temp_c, 60.0);
    EXPECT_DOUBLE_EQ(back.curve[1].duty, 0.55);
    EXPECT_TRUE(back.has_onoff && back.off_c == 45.0 && back.on_c == 50.0) << buf;
    EXPECT_TRUE(back.has_crit && back.crit_c == 80.0) << buf;

    const struct {
        thermal_sample_t kind;
        thermal_cmd_t cmd;
        // False for the garbage sample although the loop passes 51.25 for it as well: a failed
        // sample's temperature must not come back from the log.
        bool has_temp;
        double duty;
    } rows[] = {
        {THERMAL_SAMPLE_OK, {THERMAL_PWM, 0.42}, true, 0.42},
        {THERMAL_SAMPLE_GARBAGE, {THERMAL_HOLD, 0}, false, 0},
        {THERMAL_SAMPLE_OK, {THERMAL_OFF, 0}, true, 0},
    };
    for (const auto &r : rows) {
        // 12.5 and 51.25 are exact in binary and short in decimal, so they survive the way through
        // text unchanged. The reason is the same for all rows and is not checked.
        thermal_log_line(12.5, r.kind, 51.25, &r.cmd, THERMAL_WHY_CURVE, buf, sizeof buf);
        ASSERT_EQ(thermal_log_parse(buf, &back, &row), 2) << buf;
        EXPECT_DOUBLE_EQ(row.t_s, 12.5) << buf;
        EXPECT_EQ(row.has_temp != 0, r.has_temp) << buf;
        if (r.has_temp) { EXPECT_DOUBLE_EQ(row.temp_c, 51.25) << buf; }
        EXPECT_EQ(row.cmd.kind, r.cmd.kind) << buf;
        EXPECT_DOUBLE_EQ(row.cmd.duty, r.duty) << buf;
    }
    EXPECT_EQ(thermal_log_parse("what\n", &back, &row), 0);
}

TEST(Bcm2711, RegisterWords) {
    // Both bits must be set for a reading to count; the cases with either one missing expect -1.
    const uint32_t valid = (1u << 16) | (1u << 10);
    const struct {
        const char *what;
        uint32_t word;
        // The function's return value, 0 for success and -1 for failure, not a truth value.
        int ok;
        // Thousandths of a degree, falling by 487 for each raw step: 758 gives 410040 - 369146 =
        // 40894, or 40.894 C. The raw value is the low ten bits, so the extra high bits in two of
        // the words must not shift the result.
        long mc;
    } cases[] = {
        {"raw 0: the hottest reading", valid, 0, 410040},
        {"raw 758: about 40.9 C", valid | 758u, 0, 410040 - 487 * 758},
        {"raw 1023: the coldest", valid | 0x3ffu, 0, 410040 - 487 * 1023},
        {"bits above 16 are left out", valid | 0xff000000u | 700u, 0, 410040 - 487 * 700},
        {"bits 11 to 15 are left out", valid | 0xf800u | 700u, 0, 410040 - 487 * 700},
        {"bit 16 missing", (1u << 10) | 700u, -1, 0},
        {"bit 10 missing", (1u << 16) | 700u, -1, 0},
        {"neither", 700u, -1, 0},
    };
    for (const auto &c : cases) {
        long mc = -1;
        EXPECT_EQ(bcm2711_temp_mc(c.word, &mc), c.ok) << c.what;
        // A refused word has no temperature to compare, and the 0 in its row is only a filler.
        if (c.ok == 0) { EXPECT_EQ(mc, c.mc) << c.what; }
    }
}

}  // namespace
