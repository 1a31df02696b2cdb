/*
 * Keeps the board's temperature without a thread or timer: nothing is computed between calls. Fan
 * changes, well-formed commands and sensor reads first advance the model to their time stamp under
 * the settings that held until then, and only then change or read the state. A report projects the
 * temperature instead and stores nothing.
 */
#include "thermal.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace gpiosim {

namespace {

// A plain decimal number (an optional '-', digits, a '.' and digits).
bool parse_decimal(const std::string &word, double min, double max, double *out) {
    // The loop admits only digits, one dot and a leading minus, so the exponents, hex, "inf" and
    // "nan" that strtod would take never reach it. "5." and ".5" pass, while "-" and "." fail for
    // lack of a digit.
    size_t i = word.size() && word[0] == '-' ? 1 : 0;
    size_t digits = 0;
    bool dot = false;
    for (; i < word.size(); ++i) {
        if (word[i] >= '0' && word[i] <= '9') ++digits;
        else if (word[i] == '.' && !dot) dot = true;
        else return false;
    }
    if (digits == 0 || digits > 12) return false;
    double v = std::strtod(word.c_str(), nullptr);
    if (!(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

}  // namespace

ThermalBoard::ThermalBoard(uint64_t t0_ns) : last_ns_(t0_ns) {}

double ThermalBoard::projected(uint64_t t_ns) const {
    // A last_ns_ of 0 means the model's clock has not started, so no time has passed yet.
    if (last_ns_ == 0 || t_ns <= last_ns_) return temp_c_;
    const double dt = static_cast<double>(t_ns - last_ns_) / 1e9 * speed_;
    // C dT/dt = P - g (T - Ta), g constant over the stretch: T moves towards
    // Ta + P/g with time constant C/g.
    const double g = kCaseWPerK + (fan_ ? kFanWPerK : 0.0);
    // With 6 W at 25 C and the fan off, g is 0.1: it settles at 85 C with a time constant of 300
    // s, or 6 s of real time at speed 50. With the fan on, g is 0.4, giving 40 C and 75 s.
    const double settle = ambient_c_ + heat_w_ / g;
    return settle + (temp_c_ - settle) * std::exp(-g * dt / kCapacityJPerK);
}

void ThermalBoard::advance(uint64_t t_ns) {
    if (last_ns_ == 0) last_ns_ = t_ns;
    if (t_ns <= last_ns_) return;
    temp_c_ = projected(t_ns);
    last_ns_ = t_ns;
    // Compared with the last recorded value, not the last step, so a slow drift of many tiny steps
    // still gets recorded.
    if (record_ && std::fabs(temp_c_ - recorded_c_) >= kRecordStepC) {
        recorded_c_ = temp_c_;
        record_(t_ns, temp_c_);
    }
}

void ThermalBoard::set_fan(bool on, uint64_t t_ns) {
    // Advance first, or the stretch just ended would be computed with the new fan state.
    advance(t_ns);
    fan_ = on;
}

double ThermalBoard::temperature(uint64_t t_ns) {
    advance(t_ns);
    return temp_c_;
}

bool ThermalBoard::command(const std::vector<std::string> &w, uint64_t t_ns, bool *ok, std::string *reason) {
    // The caller must pass at least one word.
    const std::string &cmd = w[0];
    if (cmd != "heat" && cmd != "ambient" && cmd != "speed" && cmd != "sensor") return false;
    *ok = false;
    if (w.size() != 2) {
        *reason = cmd == "sensor" ? "usage: sensor model|fail|garbage|<millidegrees>" : "usage: " + cmd + " <value>";
        return true;
    }
    // What has happened so far happened under the old setting.
    advance(t_ns);
    double v = 0;
    if (cmd == "heat") {
        if (!parse_decimal(w[1], 0.0, 100.0, &v)) {
            *reason = "heat load must be 0-100 W";
            return true;
        }
        heat_w_ = v;
    } else if (cmd == "ambient") {
        if (!parse_decimal(w[1], -40.0, 60.0, &v)) {
            *reason = "ambient must be -40-60 C";
            return true;
        }
        ambient_c_ = v;
    } else if (cmd == "speed") {
        if (!parse_decimal(w[1], 0.001, kMaxSpeed, &v)) {
            *reason = "speed must be a factor from 0.001 to 1000";
            return true;
        }
        speed_ = v;
    } else if (w[1] == "model") {
        sensor_ = Sensor::model;
    } else if (w[1] == "fail") {
        sensor_ = Sensor::fail;
    } else if (w[1] == "garbage") {
        sensor_ = Sensor::garbage;
    } else {
        // The floor test accepts "45000.0" but refuses "45000.5"; the range keeps the cast to long
        // below exact.
        if (!parse_decimal(w[1], -1000000.0, 1000000.0, &v) || v != std::floor(v)) {
            *reason = "sensor takes model, fail, garbage or whole millidegrees";
            return true;
        }
        sensor_ = Sensor::fixed;
        fixed_mc_ = static_cast<long>(v);
    }
    *ok = true;
    return true;
}

int ThermalBoard::read_sensor(uint64_t t_ns, std::string *text) {
    // Runs before the switch, so the model advances and may record a step even while the sensor
    // fails or reads a fixed value.
    const double t = temperature(t_ns);
    char buf[32];
    switch (sensor_) {
    case Sensor::fail:
        return EIO;
    case Sensor::garbage:
        *text = "4x2!\n";
        return 0;
    case Sensor::fixed:
        std::snprintf(buf, sizeof buf, "%ld\n", fixed_mc_);
        break;
    case Sensor::model:
        std::snprintf(buf, sizeof buf, "%ld\n", std::lround(t * 1000.0));
        break;
    }
    *text = buf;
    return 0;
}

std::string ThermalBoard::report(uint64_t t_ns) const {
    const double t = projected(t_ns);
    const char *sensor = sensor_ == Sensor::model ? "model" : sensor_ == Sensor::fail ? "fail"
                         : sensor_ == Sensor::garbage ? "garbage" : nullptr;
    char fixed[32];
    if (!sensor) {
        std::snprintf(fixed, sizeof fixed, "%ld", fixed_mc_);
        sensor = fixed;
    }
    char buf[192];
    std::snprintf(buf, sizeof buf, "board: temp_c=%.3f heat_w=%.1f ambient_c=%.1f speed=%g fan=%s sensor=%s\n", t,
                  heat_w_, ambient_c_, speed_, fan_ ? "on" : "off", sensor);
    return buf;
}

}  // namespace gpiosim
