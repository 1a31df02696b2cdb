// The waveform as an IEEE 1364 value change dump: $timescale 1 us, one
// single-bit wire per pin (gpio0 ... gpio27) in scope "gpio" and the board's
// temperature in degrees Celsius as a real variable (temp_c in scope
// "board"), the values at start as those at time 0, then one value change per
// visible level change or step of the temperature, timed from the server's
// start.
//
// Times never go backwards. A pin that changes twice within one microsecond
// has the later change written one microsecond on, so no viewer merges it
// away.
#ifndef GPIO_SERVER_VCD_H
#define GPIO_SERVER_VCD_H

#include "pins.h"

#include <cstdint>
#include <string>

namespace gpiosim {

class VcdFormat {
public:
    explicit VcdFormat(uint64_t t0_ns) : t0_ns_(t0_ns) {}

    // Declarations and the values at time 0.
    std::string header(const int levels[kPinCount]) const { return header_at(levels, 0); }
    // The same for a file that continues the dump: the values now, stamped
    // with the last time written, so times carry on from the earlier file.
    std::string restart(const int levels[kPinCount]) const { return header_at(levels, now_us_); }
    // Append the change (a "#<us>" line first when time moved on).
    void change(int pin, int level, uint64_t t_ns, std::string &out);
    // The same for the temperature.
    void temperature(double temp_c, uint64_t t_ns, std::string &out);
    // The temperature the header gives (before any change is written).
    void set_temperature(double temp_c) { temp_c_ = temp_c; }
    // The closing time stamp, so viewers show the last levels up to the stop.
    std::string end(uint64_t t_ns);

    static char id(int pin) { return static_cast<char>('!' + pin); }
    static constexpr char kTempId = 'T';

private:
    std::string header_at(const int levels[kPinCount], uint64_t us) const;
    uint64_t to_us(uint64_t t_ns) const { return t_ns > t0_ns_ ? (t_ns - t0_ns_) / 1000 : 0; }

    void stamp(uint64_t t, std::string &out);

    uint64_t t0_ns_;
    double temp_c_ = 0.0;
    uint64_t now_us_ = 0;  // the last "#" written (the header writes #0)
    int64_t pin_us_[kPinCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

}  // namespace gpiosim

#endif
