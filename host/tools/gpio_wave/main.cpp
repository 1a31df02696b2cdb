// gpio-wave: a value change dump in, an SVG timing diagram of chosen pins over
// a chosen window out.
#include "svg.h"
#include "vcd_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: gpio-wave [--pins LIST] [--labels LIST] [--from TIME] [--to TIME]\n"
    "                 [--width PX] [--title TEXT] [-o FILE] FILE.vcd\n"
    "\n"
    "Draws single-bit wires of a value change dump (as rpi_gpio_sim --vcd writes\n"
    "it) as an SVG timing diagram, on standard output unless -o names a file.\n"
    "FILE.vcd may be - for standard input.\n"
    "\n"
    "  --pins LIST    comma-separated wires, top to bottom: a pin number (22 means\n"
    "                 gpio22) or a wire name; default: every wire that changes\n"
    "  --labels LIST  comma-separated row labels, one per pin (default: the names)\n"
    "  --from TIME    window start (default 0)\n"
    "  --to TIME      window end (default: the dump's last time stamp)\n"
    "                 TIME is a number with s, ms, us or ns (a bare number is us)\n"
    "  --width PX     picture width in pixels (default 1000)\n"
    "  --title TEXT   title line (default: the file name and the window)\n"
    "  --help         print this text\n"
    "\n"
    "Example: gpio-wave --pins 22,27,17 --labels EN,IN1,IN2 --to 100ms run.vcd > fan.svg\n";

int usage_error(const std::string &what) {
    std::cerr << "gpio-wave: " << what << "\n" << kUsage;
    return 2;
}

// An empty string gives an empty list, which main treats as the option not being given. Empty
// items inside are kept ("a,,b" gives three), but a trailing comma adds none.
std::vector<std::string> split_list(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

// "100ms" -> 0.1 seconds.
bool parse_time(const std::string &s, double *seconds) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Without a number, end stays at the start of the string. The isfinite test catches "inf" and
    // "nan", which strtod accepts and the sign test lets through.
    if (end == s.c_str() || v < 0 || !std::isfinite(v)) return false;
    // The rest must be exactly a unit: "250" and "250us" both give 0.00025, while "1 s" fails on
    // the space. On failure *seconds keeps what the caller put there.
    std::string unit = end;
    double scale;
    if (unit.empty() || unit == "us") scale = 1e-6;
    else if (unit == "s") scale = 1.0;
    else if (unit == "ms") scale = 1e-3;
    else if (unit == "ns") scale = 1e-9;
    else return false;
    *seconds = v * scale;
    return true;
}

}  // namespace

// Options come first, then the input is read in full, parsed by read_vcd, reduced to a window and
// a list of rows, and drawn into one string by render_svg. The exit status is 2 for an unusable
// command line or window, and 1 for unreadable input, a wire that is not found or failed output.
int main(int argc, char **argv) {
    std::string pins_arg, labels_arg, from_arg, to_arg, title, out_path, in_path;
    int width = 1000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--pins" || a == "--labels" || a == "--from" || a == "--to" || a == "--width" || a == "--title" ||
            a == "-o") {
            if (i + 1 >= argc) return usage_error("missing value for " + a);
            std::string v = argv[++i];
            if (a == "--pins") pins_arg = v;
            else if (a == "--labels") labels_arg = v;
            else if (a == "--from") from_arg = v;
            else if (a == "--to") to_arg = v;
            else if (a == "--title") title = v;
            else if (a == "-o") out_path = v;
            else {
                char *end = nullptr;
                long w = std::strtol(v.c_str(), &end, 10);
                // An empty value gives 0 and an overflowing one the limit of long, so the range
                // test refuses both and the cast to int loses nothing.
                if (*end != '\0' || w < 200 || w > 20000) return usage_error("--width takes 200 to 20000");
                width = static_cast<int>(w);
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') return usage_error("unknown option: " + a);
        if (!in_path.empty()) return usage_error("one input file only");
        in_path = a;
    }
    if (in_path.empty()) return usage_error("no input file");

    std::string text;
    if (in_path == "-") {
        std::stringstream ss;
        ss << std::cin.rdbuf();
        text = ss.str();
    } else {
        std::ifstream in(in_path, std::ios::binary);
        if (!in) {
            std::cerr << "gpio-wave: cannot read " << in_path << "\n";
            return 1;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    gpiowave::Dump dump;
    std::string error;
    if (!gpiowave::read_vcd(text, &dump, &error)) {
        // One line naming the place: FILE:LINE: what is wrong.
        std::cerr << "gpio-wave: " << in_path << ":" << error << "\n";
        return 1;
    }

    gpiowave::Picture pic;
    pic.width = width;
    pic.timescale_s = dump.timescale_s;
    double from_s = 0, to_s = static_cast<double>(dump.end) * dump.timescale_s;
    if (!from_arg.empty() && !parse_time(from_arg, &from_s)) return usage_error("bad --from: " + from_arg);
    if (!to_arg.empty() && !parse_time(to_arg, &to_s)) return usage_error("bad --to: " + to_arg);
    // Rounded to the nearest unit of the dump, not cut, because the division can fall just short
    // of a whole number. With a 10 ns unit, 5us gives 5e-6 / 1e-8 = 500.
    pic.from = static_cast<uint64_t>(std::llround(from_s / dump.timescale_s));
    pic.to = static_cast<uint64_t>(std::llround(to_s / dump.timescale_s));
    // Compared after rounding, so two times less than a unit apart can be refused too.
    if (pic.to <= pic.from) return usage_error("the window is empty (--to must be after --from)");

    std::vector<std::string> names = split_list(pins_arg);
    if (names.empty()) {
        // read_vcd stores values at time 0 as initial, not as changes, so a wire that keeps its
        // first level is left out here. If no wire has a change, all are drawn.
        for (const auto &w : dump.wires)
            if (!w.changes.empty()) names.push_back(w.name);
        if (names.empty())
            for (const auto &w : dump.wires) names.push_back(w.name);
    }
    std::vector<std::string> labels = split_list(labels_arg);
    if (!labels.empty() && labels.size() != names.size())
        return usage_error("--labels needs one label per pin");
    for (size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        // Digits alone become a gpio name: 22 gives gpio22. An empty item gets no prefix and then
        // fails the lookup, as read_vcd stores no empty names.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) name = "gpio" + name;
        const gpiowave::Wire *w = dump.find(name);
        if (!w) {
            std::cerr << "gpio-wave: no wire " << name << " in " << in_path << "\n";
            return 1;
        }
        // The row points into dump.wires, so dump must stay alive and that vector unchanged until
        // render_svg has returned.
        pic.rows.push_back({w, labels.empty() ? name : labels[i]});
    }
    pic.title = title.empty() ? (in_path + "  " + (from_arg.empty() ? "0" : from_arg) + " to " +
                                 (to_arg.empty() ? "end" : to_arg))
                              : title;

    std::string svg = gpiowave::render_svg(pic);
    if (out_path.empty()) {
        std::cout << svg;
        return std::cout ? 0 : 1;
    }
    // Opened only now because opening empties an existing file: an error before this point leaves
    // the old picture in place. A failed open also leaves the stream failed, so the test after the
    // write covers it.
    std::ofstream out(out_path, std::ios::binary);
    out << svg;
    if (!out) {
        std::cerr << "gpio-wave: cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}
