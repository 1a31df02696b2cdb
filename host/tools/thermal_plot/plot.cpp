/*
 * Turns the samples of a run that fall in a time window into one SVG string, built by appending
 * elements in drawing order. The window and the temperature range are settled first, because they
 * fix the mappings from seconds, degrees and duty to pixels that the ticks, marks and curves all
 * go through. Later elements paint over earlier ones, so the grid and marks come before the duty
 * and temperature lines. One formatting buffer is shared throughout, and its text must be copied
 * out before the next use.
 */
#include "plot.h"

#include "../svg_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace thermalplot {

namespace {

// Margins in pixels, which hold the tick labels and titles. A picture of 1000 by 440 leaves 872 by
// 344 for the plot itself.
const int kLeft = 64, kRight = 64, kTop = 44, kBottom = 52;

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

using svgtext::escape;

// A round step that gives some 5 to 10 ticks over span.
double tick_step(double span) { return svgtext::tick_step(span, 8.0); }

// THERMAL_NONE would also come out as 0 here, so the caller skips such rows before asking.
double duty_of(const thermal_cmd_t &c) {
    if (c.kind == THERMAL_HOLD) return 1.0;
    if (c.kind == THERMAL_PWM) return c.duty;
    return 0.0;
}

}  // namespace

std::string render_svg(const Run &run, const Picture &pic, std::string *why) {
    // These point into run.rows, which stays unchanged for the whole call.
    std::vector<const thermal_log_row_t *> rows;
    double last = run.rows.empty() ? 0 : run.rows.back().t_s;
    // An end that is not after the start means the last row's time: from 100 with to 50 draws from
    // 100 s to the end of the log.
    double from = pic.from_s, to = pic.to_s > pic.from_s ? pic.to_s : last;
    for (const auto &r : run.rows)
        if (r.t_s >= from && r.t_s <= to) rows.push_back(&r);
    // Besides an empty window, this refuses one of zero length, which would make x() below divide
    // by zero.
    if (rows.size() < 2 || to <= from) {
        *why = "fewer than two samples in the window";
        return "";
    }

    // The temperature axis: the samples and every mark, with room around.
    double lo = 1e9, hi = -1e9;
    // lo and hi start crossed, so the first reading sets both. Failed samples have no temperature
    // and are left out.
    for (const auto *r : rows)
        if (r->has_temp) lo = std::min(lo, r->temp_c), hi = std::max(hi, r->temp_c);
    const thermal_settings_t &s = run.settings;
    if (run.have_settings) {
        for (int i = 0; i < s.points; ++i) lo = std::min(lo, s.curve[i].temp_c), hi = std::max(hi, s.curve[i].temp_c);
        if (s.has_onoff) lo = std::min(lo, s.off_c), hi = std::max(hi, s.on_c);
        if (s.has_crit) hi = std::max(hi, s.crit_c);
    }
    // Still crossed means there was neither a reading nor a mark, so a plain 20 to 80 degree axis
    // is used.
    if (lo > hi) lo = 20, hi = 80;
    // The floor of 5 degrees keeps the step above zero for a flat run. Readings and marks from
    // 41.3 to 78 span 36.7, which over 8 ticks is 4.6 and rounds up to a step of 5; the axis then
    // runs from 40 to 80, since both ends move out by a degree and on to a multiple of the step.
    double tstep = tick_step(std::max(hi - lo, 5.0));
    lo = std::floor((lo - 1) / tstep) * tstep;
    hi = std::ceil((hi + 1) / tstep) * tstep;

    const int w = pic.width, h = pic.height;
    const double pw = w - kLeft - kRight, ph = h - kTop - kBottom;
    auto x = [&](double t) { return kLeft + (t - from) / (to - from) * pw; };
    // SVG's y grows downwards, so the highest temperature, like duty 1 in yd, lands at the top
    // edge.
    auto yt = [&](double c) { return kTop + (hi - c) / (hi - lo) * ph; };
    auto yd = [&](double d) { return kTop + (1.0 - d) * ph; };

    std::string o;
    char b[512];
    std::snprintf(b, sizeof b,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                  "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  w, h, w, h);
    o += b;
    o += "<text x=\"" + num(kLeft) + "\" y=\"20\" font-size=\"14\">" + escape(pic.title) + "</text>\n";

    // Axes and ticks: time below, degrees left, duty right.
    o += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(pw) + "\" height=\"" + num(ph) +
         "\" fill=\"none\" stroke=\"#444\"/>\n";
    double xs = tick_step(to - from);
    // Starts at the first multiple of the step inside the window: 130 to 730 s has a step of 100
    // and ticks from 200 to 700. The small allowance keeps a tick at the very end when the
    // repeated additions round slightly above it.
    for (double t = std::ceil(from / xs) * xs; t <= to + 1e-9; t += xs) {
        std::snprintf(b, sizeof b,
                      "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#eee\"/>"
                      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                      x(t), kTop, x(t), kTop + ph, x(t), kTop + ph + 16, t);
        o += b;
    }
    std::snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">time (s)</text>\n", kLeft + pw / 2,
                  h - 10);
    o += b;
    for (double c = lo; c <= hi + 1e-9; c += tstep) {
        std::snprintf(b, sizeof b, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\" fill=\"#c0392b\">%g</text>\n",
                      kLeft - 6, yt(c) + 4, c);
        o += b;
    }
    for (double d = 0; d <= 1.0001; d += 0.25) {
        std::snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#2471a3\">%.2f</text>\n", kLeft + pw + 6,
                      yd(d) + 4, d);
        o += b;
    }
    std::snprintf(b, sizeof b,
                  "<text x=\"14\" y=\"%.1f\" fill=\"#c0392b\" transform=\"rotate(-90 14 %.1f)\" "
                  "text-anchor=\"middle\">temperature (C)</text>\n"
                  "<text x=\"%d\" y=\"%.1f\" fill=\"#2471a3\" transform=\"rotate(90 %d %.1f)\" "
                  "text-anchor=\"middle\">duty commanded (hold 1, off 0)</text>\n",
                  kTop + ph / 2, kTop + ph / 2, w - 14, kTop + ph / 2, w - 14, kTop + ph / 2);
    o += b;

    // The marks across: the curve's points labelled at the left, stop, start
    // and critical at the right, so that a point and a start at one
    // temperature do not write over each other.
    auto mark = [&](double c, const char *colour, const char *dash, const std::string &label, bool right) {
        std::snprintf(b, sizeof b,
                      "<line x1=\"%d\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-dasharray=\"%s\"/>"
                      "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\" text-anchor=\"%s\">%s</text>\n",
                      kLeft, yt(c), kLeft + pw, yt(c), colour, dash, right ? kLeft + pw - 4.0 : kLeft + 4.0, yt(c) - 3,
                      colour, right ? "end" : "start", escape(label).c_str());
        o += b;
    };
    if (run.have_settings) {
        for (int i = 0; i < s.points; ++i) {
            std::snprintf(b, sizeof b, "curve %g C: %.2f", s.curve[i].temp_c, s.curve[i].duty);
            // b becomes a separate string for the label parameter before mark formats into b, so
            // the label is not overwritten.
            mark(s.curve[i].temp_c, "#7f8c8d", "2,3", b, false);
        }
        if (s.has_onoff) {
            mark(s.off_c, "#27ae60", "6,3", "stop " + num(s.off_c) + " C", true);
            mark(s.on_c, "#27ae60", "6,3", "start " + num(s.on_c) + " C", true);
        }
        if (s.has_crit) mark(s.crit_c, "#c0392b", "8,4", "critical " + num(s.crit_c) + " C", true);
    }

    // The duty as steps: each command holds until the next sample's.
    std::string duty, temp;
    // Negative means that no command has been drawn yet.
    double prev_d = -1;
    for (const auto *r : rows) {
        // A row without a command adds no point, so the previous level runs on across it.
        if (r->cmd.kind == THERMAL_NONE) continue;
        double d = duty_of(r->cmd);
        // The old level is carried to this time before the new one starts, which makes the edge
        // vertical: 0.4 at 10 s and 0.7 at 20 s give the points (10, 0.4), (20, 0.4) and (20,
        // 0.7).
        if (prev_d >= 0) {
            std::snprintf(b, sizeof b, " %.1f,%.1f", x(r->t_s), yd(prev_d));
            duty += b;
        }
        std::snprintf(b, sizeof b, " %.1f,%.1f", x(r->t_s), yd(d));
        duty += b;
        prev_d = d;
    }
    // Extends the last command to the window's end, which can lie after the last sample.
    if (prev_d >= 0) {
        std::snprintf(b, sizeof b, " %.1f,%.1f", x(to), yd(prev_d));
        duty += b;
        o += "<polyline fill=\"none\" stroke=\"#2471a3\" stroke-width=\"2\" points=\"" + duty + "\"/>\n";
    }
    // The temperature, broken where a sample failed.
    auto flush = [&] {
        // With no points gathered this writes nothing, so several failed samples in a row leave
        // just one gap.
        if (!temp.empty()) o += "<polyline fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2\" points=\"" + temp + "\"/>\n";
        temp.clear();
    };
    for (const auto *r : rows) {
        if (!r->has_temp) {
            flush();
            continue;
        }
        std::snprintf(b, sizeof b, " %.1f,%.1f", x(r->t_s), yt(r->temp_c));
        temp += b;
    }
    // The last stretch has no failed sample after it to end it, so it is written here.
    flush();
    o += "</svg>\n";
    return o;
}

}  // namespace thermalplot
