// Drawing chosen wires of a dump over a time window as an SVG timing diagram:
// one row per wire with its label, a time axis with round tick steps.
#ifndef GPIO_WAVE_SVG_H
#define GPIO_WAVE_SVG_H

#include "vcd_reader.h"

#include <string>
#include <vector>

namespace gpiowave {

struct Row {
    const Wire *wire;
    std::string label;
};

struct Picture {
    std::vector<Row> rows;
    uint64_t from = 0;  // window, in the dump's time units
    uint64_t to = 0;
    double timescale_s = 1e-6;
    int width = 1000;   // pixels of the whole picture
    std::string title;
};

std::string render_svg(const Picture &pic);

}  // namespace gpiowave

#endif
