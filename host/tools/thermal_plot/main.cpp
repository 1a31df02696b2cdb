// thermal-plot: a governor's log in, an SVG picture of its run out.
#include "plot.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

const char kUsage[] =
    "usage: thermal-plot [--from S] [--to S] [--width PX] [--title TEXT] [-o FILE] LOG\n"
    "\n"
    "Draws a veltor_thermal log (-l FILE) as SVG: the temperature and the commanded\n"
    "duty (hold 1, off 0) against time, the curve's points, the stop and start\n"
    "temperatures and the critical one marked. On standard output unless -o names\n"
    "a file.\n"
    "\n"
    "  --from S      window start, seconds since the governor started (default 0)\n"
    "  --to S        window end (default: the last sample)\n"
    "  --width PX    picture width in pixels (default 1000)\n"
    "  --title TEXT  title line (default: the log's name)\n"
    "  --help        print this text\n";

int usage_error(const std::string &what) {
    std::cerr << "thermal-plot: " << what << "\n" << kUsage;
    return 2;
}

// The whole text has to be one finite number, zero or more: "12.5" passes, while "12s" fails
// because strtod stops at the 's', and "nan", "inf" and "-1" fail the later tests. On failure *out
// keeps its old value.
bool parse_seconds(const char *text, double *out) {
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v < 0) return false;
    *out = v;
    return true;
}

}  // namespace

// Returns 2 for a bad command line, 1 when the log cannot be opened or drawn or the output cannot
// be written, and 0 otherwise.
int main(int argc, char **argv) {
    thermalplot::Picture pic;
    std::string out_path, log_path;
    bool titled = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--from" || a == "--to" || a == "--width" || a == "--title" || a == "-o") {
            if (i + 1 >= argc) return usage_error("missing value for " + a);
            // Taking the value here moves i past it, so a value that begins with '-' is not
            // mistaken for an option.
            const char *v = argv[++i];
            if (a == "--from" && !parse_seconds(v, &pic.from_s)) return usage_error("--from takes seconds");
            if (a == "--to" && !parse_seconds(v, &pic.to_s)) return usage_error("--to takes seconds");
            if (a == "--width") {
                // atoi gives 0 for text that does not start with a number, which the lower bound
                // then refuses.
                pic.width = std::atoi(v);
                if (pic.width < 300 || pic.width > 10000) return usage_error("--width takes 300 to 10000 pixels");
            }
            // The flag, not an empty title, decides on the default below, so --title "" gives a
            // picture with no title text.
            if (a == "--title") pic.title = v, titled = true;
            if (a == "-o") out_path = v;
            continue;
        }
        if (!a.empty() && a[0] == '-') return usage_error("unknown option: " + a);
        if (!log_path.empty()) return usage_error("one log only");
        log_path = a;
    }
    if (log_path.empty()) return usage_error("no log given");

    std::ifstream in(log_path);
    if (!in) {
        std::cerr << "thermal-plot: cannot open " << log_path << "\n";
        return 1;
    }
    thermalplot::Run run;
    std::string line;
    while (std::getline(in, line)) {
        thermal_log_row_t row{};
        // A line that yields neither 1 (settings) nor 2 (a sample) is skipped without a message.
        int kind = thermal_log_parse(line.c_str(), &run.settings, &row);
        if (kind == 1) run.have_settings = true;
        if (kind == 2) run.rows.push_back(row);
    }
    if (!titled) pic.title = "veltor_thermal: " + log_path;
    std::string why;
    // Drawn before the output file is opened, so a log with nothing to draw leaves an existing
    // file as it was.
    std::string svg = thermalplot::render_svg(run, pic, &why);
    if (svg.empty()) {
        std::cerr << "thermal-plot: " << log_path << ": " << why << "\n";
        return 1;
    }
    if (out_path.empty()) {
        std::cout << svg;
        return 0;
    }
    std::ofstream out(out_path);
    out << svg;
    // This also catches a file that could not be opened, since writing to such a stream leaves it
    // failed.
    if (!out) {
        std::cerr << "thermal-plot: cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}
