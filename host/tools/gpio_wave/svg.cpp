/*
 * Builds an SVG timing diagram as one string, top to bottom: frame and title, time grid, then a
 * group per wire. Time in dump units maps linearly onto the pixels between the label column and
 * the right margin. Grid lines use the same mapping in seconds, so they line up with the waves.
 * Each wire's changes are gathered into a Trace, whose points become one polyline. Nothing is kept
 * between calls.
 */
#include "svg.h"

#include "../svg_text.h"

#include <cmath>
#include <cstdio>

namespace gpiowave {

namespace {

constexpr int kLabelWidth = 90;
constexpr int kRightMargin = 20;
constexpr int kTop = 30;
constexpr int kRowHeight = 40;
// The 16 pixels a row has left over are split evenly, so the first row's wave runs from y 38
// (high) to y 62 (low).
constexpr int kWaveHeight = 24;
constexpr int kAxisHeight = 36;

using svgtext::escape;

// At most two decimals, without trailing zeros: 12.50 gives "12.5" and 100.00 gives "100". The
// decimal point stops the stripping before it reaches the integer's own zeros.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// About 10 ticks.
double tick_step(double span_s) { return svgtext::tick_step(span_s, 10.0); }

std::string time_label(double t_s, double step_s) {
    const char *unit = "s";
    double scale = 1.0;
    if (step_s < 1e-6) { unit = "ns"; scale = 1e9; }
    else if (step_s < 1e-3) { unit = "us"; scale = 1e6; }
    else if (step_s < 1.0) { unit = "ms"; scale = 1e3; }
    return num(t_s * scale) + " " + unit;
}

struct Trace {
    std::vector<std::pair<double, double>> pts;
    void vertical(double x, double y_from, double y_to) {
        // Many changes inside one half pixel draw as one vertical stroke over
        // both levels: keep that stroke and move its end to the latest level.
        size_t n = pts.size();
        // After a call the last two points are the ends of the latest stroke. Its x stays put when
        // changes merge, so merging cannot creep: after a stroke at 100, 100.4 joins it but 100.8
        // starts a new one.
        if (n >= 2 && std::fabs(pts[n - 1].first - x) < 0.5 && std::fabs(pts[n - 2].first - x) < 0.5) {
            // A stroke from 62 to 38 that returns to 62 becomes 38 to 62; without the swap both
            // ends would be 62 and the pulse would vanish.
            if (pts[n - 2].second == y_to) pts[n - 2].second = pts[n - 1].second;
            pts[n - 1].second = y_to;
            return;
        }
        pts.emplace_back(x, y_from);
        pts.emplace_back(x, y_to);
    }
};

}  // namespace

std::string render_svg(const Picture &pic) {
    const int height = kTop + static_cast<int>(pic.rows.size()) * kRowHeight + kAxisHeight;
    const double x0 = kLabelWidth;
    const double x1 = pic.width - kRightMargin;
    // An empty or reversed window counts as one unit, which keeps the divisions by the span
    // defined.
    const uint64_t span = pic.to > pic.from ? pic.to - pic.from : 1;
    // The subtraction is unsigned, so t must not lie before the window; the change loop skips such
    // times.
    auto xof = [&](uint64_t t) { return x0 + (x1 - x0) * static_cast<double>(t - pic.from) / static_cast<double>(span); };

    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(pic.width) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(pic.width) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text class=\"title\" x=\"" + num(x0) + "\" y=\"18\" font-size=\"14\">" + escape(pic.title) + "</text>\n";

    // Time axis and grid.
    const double span_s = static_cast<double>(span) * pic.timescale_s;
    const double from_s = static_cast<double>(pic.from) * pic.timescale_s;
    const double step_s = tick_step(span_s);
    const double axis_y = kTop + static_cast<double>(pic.rows.size()) * kRowHeight + 6;
    out += "<g class=\"axis\" stroke=\"#999\">\n";
    out += "<line x1=\"" + num(x0) + "\" y1=\"" + num(axis_y) + "\" x2=\"" + num(x1) + "\" y2=\"" + num(axis_y) +
           "\"/>\n";
    // First multiple of the step inside the window: from 0.0013 s with step 0.0002 s, 6.5 rounds
    // up to 7, or 0.0014 s. The small slack keeps a start that rounding put just above a multiple
    // from losing its tick.
    const double first = std::ceil(from_s / step_s - 1e-9);
    for (int k = 0;; ++k) {
        // Multiplied afresh for each tick, so rounding errors do not add up.
        double t = (first + k) * step_s;
        if (t > from_s + span_s * (1 + 1e-9)) break;
        if (std::fabs(t) < step_s * 1e-9) t = 0.0;  // no "-0 ms"
        double x = x0 + (x1 - x0) * (t - from_s) / span_s;
        out += "<line class=\"grid\" x1=\"" + num(x) + "\" y1=\"" + std::to_string(kTop) + "\" x2=\"" + num(x) +
               "\" y2=\"" + num(axis_y + 4) + "\" stroke-dasharray=\"2,3\" stroke=\"#ddd\"/>\n";
        // The group's stroke would otherwise be inherited and outline the letters.
        out += "<text class=\"tick\" x=\"" + num(x) + "\" y=\"" + num(axis_y + 18) +
               "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#333\">" + time_label(t, step_s) + "</text>\n";
    }
    out += "</g>\n";

    for (size_t i = 0; i < pic.rows.size(); ++i) {
        const Wire &w = *pic.rows[i].wire;
        const double top = kTop + static_cast<double>(i) * kRowHeight + (kRowHeight - kWaveHeight) / 2.0;
        const double y_hi = top, y_lo = top + kWaveHeight, y_mid = top + kWaveHeight / 2.0;
        auto yof = [&](char v) { return v == '1' ? y_hi : v == '0' ? y_lo : y_mid; };

        Trace tr;
        // This already includes a change exactly at the window's start, hence the skip of times up
        // to and including it below.
        char cur = w.value_at(pic.from);
        tr.pts.emplace_back(x0, yof(cur));
        int edges = 0;
        for (const Change &c : w.changes) {
            if (c.t <= pic.from) continue;
            // Relies on changes being in time order; one exactly at the window's end is still
            // drawn.
            if (c.t > pic.to) break;
            if (c.value == cur) continue;
            tr.vertical(xof(c.t), yof(cur), yof(c.value));
            cur = c.value;
            // Counts each change of level, even one merged into an earlier stroke.
            ++edges;
        }
        // Holds the last level to the right edge; a wire without changes becomes a flat line.
        tr.pts.emplace_back(x1, yof(cur));

        out += "<g class=\"row\" data-wire=\"" + escape(w.name) + "\" data-edges=\"" + std::to_string(edges) + "\">\n";
        out += "<text class=\"label\" x=\"8\" y=\"" + num(y_mid + 4) + "\">" + escape(pic.rows[i].label) + "</text>\n";
        out += "<line x1=\"" + num(x0) + "\" y1=\"" + num(y_lo) + "\" x2=\"" + num(x1) + "\" y2=\"" + num(y_lo) +
               "\" stroke=\"#eee\"/>\n";
        out += "<polyline class=\"wave\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" points=\"";
        for (size_t k = 0; k < tr.pts.size(); ++k) {
            if (k) out += ' ';
            out += num(tr.pts[k].first) + "," + num(tr.pts[k].second);
        }
        out += "\"/>\n</g>\n";
    }
    out += "</svg>\n";
    return out;
}

}  // namespace gpiowave
