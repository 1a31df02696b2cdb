/*
 * Turns level and temperature changes into dump text, which the caller has to write out in call
 * order. now_us_ holds the last time stamp written, and later times are raised to at least that
 * value.
 */
#include "vcd.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace gpiosim {

std::string VcdFormat::header_at(const int levels[kPinCount], uint64_t us) const {
    std::string out;
    char date[64] = "";
    time_t now = time(nullptr);
    struct tm tm_now;
    if (localtime_r(&now, &tm_now)) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm_now);
    out += std::string("$date ") + date + " $end\n";
    out += "$version rpi_gpio_sim $end\n";
    out += "$timescale 1 us $end\n";
    out += "$scope module gpio $end\n";
    // The 28 pins take the identifiers '!' to '<', so none collides with the temperature's 'T'.
    for (int p = 0; p < kPinCount; ++p)
        out += std::string("$var wire 1 ") + id(p) + " gpio" + std::to_string(p) + " $end\n";
    out += "$upscope $end\n";
    out += "$scope module board $end\n";
    out += std::string("$var real 64 ") + kTempId + " temp_c $end\n";
    out += "$upscope $end\n";
    out += "$enddefinitions $end\n";
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "#%" PRIu64 "\n", us);
    out += stamp;
    out += "$dumpvars\n";
    for (int p = 0; p < kPinCount; ++p) {
        out += levels[p] ? '1' : '0';
        out += id(p);
        out += '\n';
    }
    char temp[48];
    std::snprintf(temp, sizeof temp, "r%.3f %c\n", temp_c_, kTempId);
    out += temp;
    out += "$end\n";
    return out;
}

void VcdFormat::stamp(uint64_t t, std::string &out) {
    // Changes at the same time share one stamp line. A change in the first microsecond writes
    // none, as the header's #0 covers it.
    if (t != now_us_) {
        char buf[32];
        int n = std::snprintf(buf, sizeof buf, "#%" PRIu64 "\n", t);
        out.append(buf, static_cast<size_t>(n));
        now_us_ = t;
    }
}

void VcdFormat::temperature(double temp_c, uint64_t t_ns, std::string &out) {
    uint64_t t = to_us(t_ns);
    if (t < now_us_) t = now_us_;
    stamp(t, out);
    // Kept so that a restarted file's header gives the current temperature.
    temp_c_ = temp_c;
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "r%.3f %c\n", temp_c, kTempId);
    out.append(buf, static_cast<size_t>(n));
}

void VcdFormat::change(int pin, int level, uint64_t t_ns, std::string &out) {
    uint64_t t = to_us(t_ns);
    if (t < now_us_) t = now_us_;
    // A pin last written at 10 that changes again at 10 is written at 11, and a third time at 12.
    // now_us_ moves along, so another pin changing at 10 after that is written at 12 too. A pin at
    // -1 has not changed yet and needs no shift.
    if (pin_us_[pin] >= 0 && t <= static_cast<uint64_t>(pin_us_[pin])) t = static_cast<uint64_t>(pin_us_[pin]) + 1;
    stamp(t, out);
    pin_us_[pin] = static_cast<int64_t>(t);
    out += level ? '1' : '0';
    out += id(pin);
    out += '\n';
}

std::string VcdFormat::end(uint64_t t_ns) {
    uint64_t t = to_us(t_ns);
    // Always later than the last stamp: a stop at 500 after a change at 500 gives 501.
    if (t <= now_us_) t = now_us_ + 1;
    now_us_ = t;
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "#%" PRIu64 "\n", t);
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace gpiosim
