#include "vcd_reader.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

namespace gpiowave {

char Wire::value_at(uint64_t t) const {
    char v = initial;
    for (const Change &c : changes) {
        if (c.t > t) break;
        v = c.value;
    }
    return v;
}

const Wire *Dump::find(const std::string &name) const {
    for (const Wire &w : wires)
        if (w.name == name) return &w;
    return nullptr;
}

namespace {

bool parse_timescale(const std::string &body, double *seconds) {
    // "1 us", "1us", "10 ns", "100ps"
    std::string s;
    for (char c : body)
        if (!std::isspace(static_cast<unsigned char>(c))) s += c;
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0) return false;
    double n = std::atof(s.substr(0, i).c_str());
    std::string unit = s.substr(i);
    static const std::map<std::string, double> kUnits = {
        {"s", 1.0}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"ps", 1e-12}, {"fs", 1e-15}};
    auto it = kUnits.find(unit);
    if (it == kUnits.end()) return false;
    *seconds = n * it->second;
    return true;
}

}  // namespace

bool read_vcd(const std::string &text, Dump *dump, std::string *error) {
    std::istringstream in(text);
    std::string tok;
    std::map<std::string, size_t> by_id;
    bool defs_done = false;
    uint64_t now = 0;
    bool seen_time = false;

    while (in >> tok) {
        if (tok[0] == '$') {
            // A keyword section up to $end; $dumpvars & co. hold value changes
            // and are read as such.
            if (tok == "$dumpvars" || tok == "$dumpall" || tok == "$dumpon" || tok == "$dumpoff" ||
                tok == "$end")
                continue;
            std::vector<std::string> body;
            std::string w;
            while (in >> w && w != "$end") body.push_back(w);
            if (tok == "$timescale") {
                std::string joined;
                for (const auto &b : body) joined += b;
                if (!parse_timescale(joined, &dump->timescale_s)) {
                    *error = "unreadable $timescale";
                    return false;
                }
            } else if (tok == "$var") {
                // $var <type> <size> <id> <reference> [range] $end
                if (body.size() < 4) {
                    *error = "unreadable $var";
                    return false;
                }
                if (body[1] != "1") continue;  // only single-bit signals are drawn
                if (by_id.count(body[2])) continue;  // an alias of a wire already known
                Wire wire;
                wire.id = body[2];
                wire.name = body[3];
                by_id[wire.id] = dump->wires.size();
                dump->wires.push_back(wire);
            } else if (tok == "$enddefinitions") {
                defs_done = true;
            }
            continue;
        }
        if (!defs_done) continue;
        if (tok[0] == '#') {
            char *end = nullptr;
            unsigned long long t = std::strtoull(tok.c_str() + 1, &end, 10);
            if (*end != '\0') {
                *error = "unreadable time stamp " + tok;
                return false;
            }
            now = t;
            seen_time = true;
            if (now > dump->end) dump->end = now;
            continue;
        }
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(tok[0])));
        if (c == 'b' || c == 'r') {
            std::string id;
            in >> id;  // a vector or real value: not drawn
            continue;
        }
        if (c == '0' || c == '1' || c == 'x' || c == 'z') {
            auto it = by_id.find(tok.substr(1));
            if (it == by_id.end()) continue;
            Wire &w = dump->wires[it->second];
            if (!seen_time || (now == 0 && w.changes.empty())) {
                w.initial = c;
            } else {
                w.changes.push_back(Change{now, c});
            }
            continue;
        }
    }
    if (!defs_done) {
        *error = "no $enddefinitions";
        return false;
    }
    return true;
}

}  // namespace gpiowave
