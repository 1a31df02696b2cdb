// Fuzz the thermal governor's inputs, the very code veltor_thermal runs:
// the input as a sensor's text, as a curve (-c) and an on/off pair (-o), as
// a log line, and, taken two bytes a sample, as a run of samples through the
// decisions. After each: a temperature read lies within the valid range; a
// curve taken keeps the rules (2 to 16 points, temperatures rising, duties
// within the limits and not falling); every command decided is one the
// device takes (a pwm duty within the limits, on the duty step), hold at or
// above the critical temperature and once the sensor has failed, never
// "nothing" after a good sample; "changed" says whether the command changed.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "thermal_governor.h"

namespace {

void check_curve(const thermal_settings_t &s) {
    if (s.points < 2 || s.points > THERMAL_CURVE_MAX) abort();
    for (int i = 0; i < s.points; ++i) {
        if (!(s.curve[i].duty >= 0.05 - 1e-9 && s.curve[i].duty <= 0.95 + 1e-9)) abort();
        if (i > 0 && !(s.curve[i].temp_c > s.curve[i - 1].temp_c)) abort();
        if (i > 0 && s.curve[i].duty < s.curve[i - 1].duty) abort();
    }
}

bool same(const thermal_cmd_t &a, const thermal_cmd_t &b) {
    return a.kind == b.kind && (a.kind != THERMAL_PWM || fabs(a.duty - b.duty) < 0.005);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    double t = 0;
    if (thermal_parse_sample(text, size, &t) == THERMAL_SAMPLE_OK &&
        !(t >= THERMAL_VALID_MIN_C && t <= THERMAL_VALID_MAX_C))
        abort();

    std::string z(text, size);  // NUL-terminated (cut at an inner NUL)
    thermal_settings_t set = thermal_defaults;
    char why[256];
    if (thermal_parse_curve(z.c_str(), &set, why, sizeof why) == 0) check_curve(set);
    else if (strlen(why) == 0) abort();
    thermal_settings_t pair = thermal_defaults;
    if (thermal_parse_onoff(z.c_str(), &pair, why, sizeof why) == 0 && pair.has_onoff && !(pair.off_c < pair.on_c))
        abort();
    thermal_settings_t back = thermal_defaults;
    thermal_log_row_t row;
    if (thermal_log_parse(z.c_str(), &back, &row) == 1) check_curve(back);

    // The samples: the first byte picks the settings, then two bytes each,
    // a kind (low two bits) and a temperature from -40 to 150 in steps of
    // 0.75 degrees, a second apart.
    if (size < 1) return 0;
    thermal_settings_t s = thermal_defaults;
    s.has_onoff = data[0] & 1;
    s.hyst_c = (data[0] >> 1) & 3;
    s.delay_s = (data[0] >> 3) & 3;
    s.has_crit = !((data[0] >> 5) & 1);
    s.failsafe_s = (data[0] >> 6) & 3;
    thermal_state_t st;
    thermal_start(&st);
    int good = 0;
    for (size_t i = 1; i + 1 < size; i += 2) {
        thermal_sample_t kind = (thermal_sample_t)(data[i] & 3);
        double temp = -40.0 + data[i + 1] * 0.75;
        thermal_cmd_t before = st.cmd;
        thermal_decision_t d = thermal_decide(&s, &st, kind, temp, (double)i);
        if (d.changed != !same(before, d.cmd)) abort();
        if (d.cmd.kind == THERMAL_PWM) {
            if (!(d.cmd.duty >= 0.05 - 1e-9 && d.cmd.duty <= 0.95 + 1e-9)) abort();
            if (fabs(d.cmd.duty * 100 - floor(d.cmd.duty * 100 + 0.5)) > 1e-6) abort();
        }
        if (kind == THERMAL_SAMPLE_OK) {
            good = 1;
            if (s.has_crit && temp >= s.crit_c && d.cmd.kind != THERMAL_HOLD) abort();
        }
        if (d.why == THERMAL_WHY_SENSOR_FAILED && d.cmd.kind != THERMAL_HOLD) abort();
        if (good && d.cmd.kind == THERMAL_NONE) abort();
        char line[64];
        thermal_command_line(&d.cmd, s.freq_hz, line, sizeof line);
    }
    return 0;
}
