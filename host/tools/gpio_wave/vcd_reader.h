// Reading a value change dump: the single-bit wires, the timescale and every
// value change, enough to draw a timing diagram.
#ifndef GPIO_WAVE_VCD_READER_H
#define GPIO_WAVE_VCD_READER_H

#include <cstdint>
#include <string>
#include <vector>

namespace gpiowave {

struct Change {
    uint64_t t;  // in timescale units
    char value;  // '0', '1', 'x' or 'z'
};

struct Wire {
    std::string name;   // reference name as declared ("gpio22")
    std::string id;     // identifier code
    char initial = 'x'; // value before the first change
    std::vector<Change> changes;

    // The value at time t (the last change at or before it).
    char value_at(uint64_t t) const;
};

struct Dump {
    double timescale_s = 1e-6;  // seconds per time unit
    uint64_t end = 0;           // the last time stamp in the file
    std::vector<Wire> wires;    // single-bit wires, in declaration order

    const Wire *find(const std::string &name) const;
};

// Parse text; false when it is not a usable dump, with "LINE: what is wrong"
// in *error (NUL bytes, time going backwards, a header cut short, ...).
bool read_vcd(const std::string &text, Dump *dump, std::string *error);

}  // namespace gpiowave

#endif
