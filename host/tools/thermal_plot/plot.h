// Drawing a governor run as SVG: the temperature (left axis, degrees) and
// the commanded duty (right axis; hold is 1, off 0) against time, with the
// curve's points, the stop and start temperatures and the critical one
// marked as lines across.
#ifndef THERMAL_PLOT_PLOT_H
#define THERMAL_PLOT_PLOT_H

#include "thermal_governor.h"

#include <string>
#include <vector>

namespace thermalplot {

struct Run {
    thermal_settings_t settings{};
    bool have_settings = false;
    std::vector<thermal_log_row_t> rows;
};

struct Picture {
    double from_s = 0;  // window; to_s <= from_s: up to the last row
    double to_s = 0;
    int width = 1000;
    int height = 440;
    std::string title;
};

// The rows within the window, drawn; "" with why when there is nothing to draw.
std::string render_svg(const Run &run, const Picture &pic, std::string *why);

}  // namespace thermalplot

#endif
