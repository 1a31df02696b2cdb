// svg_text: what the two SVG tools (gpio-wave, thermal-plot) both write: text
// made safe for an SVG document, and the step between an axis's ticks.
#ifndef HOST_TOOLS_SVG_TEXT_H
#define HOST_TOOLS_SVG_TEXT_H

#include <cmath>
#include <string>

namespace svgtext {

// s with the characters that mean markup in an SVG document (element or
// attribute text) written as entities.
inline std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A tick step of 1, 2 or 5 times a power of ten giving about `ticks` ticks
// over span.
inline double tick_step(double span, double ticks) {
    double raw = span / ticks;
    double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10.0 * p;
}

}  // namespace svgtext

#endif
