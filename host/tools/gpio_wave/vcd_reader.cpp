/*
 * Reads the text of a value change dump into single-bit wires, each with an initial value and
 * later changes in time order. read_vcd pulls tokens one at a time: $ sections supply the time
 * unit and the wires, and after $enddefinitions the time stamps move a current time at which value
 * changes are stored, their wire found by id. An error stops the read with a message that starts
 * with the line number and leaves the Dump partly filled. value_at and find are lookups on the
 * result.
 */
#include "vcd_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

namespace gpiowave {

// The last change at or before t wins, also among several at one time. With initial 0, then 1 at
// time 5 and 0 at time 9, t = 4 gives 0 and t = 5 gives 1. The early stop needs the changes sorted
// by time.
char Wire::value_at(uint64_t t) const {
    char v = initial;
    for (const Change &c : changes) {
        if (c.t > t) break;
        v = c.value;
    }
    return v;
}

// With duplicate names the first wire wins. The pointer leads into wires, so it can dangle once
// that vector grows.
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
    // "10 ns" has been squeezed to "10ns" by now: n is 10, the unit is ns and the result 1e-8.
    // Units match by exact case, so "NS" fails.
    double n = std::atof(s.substr(0, i).c_str());
    std::string unit = s.substr(i);
    static const std::map<std::string, double> kUnits = {
        {"s", 1.0}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"ps", 1e-12}, {"fs", 1e-15}};
    auto it = kUnits.find(unit);
    if (it == kUnits.end()) return false;
    *seconds = n * it->second;
    return true;
}

// Whitespace-separated tokens, each with the line it is on.
class Tokens {
public:
    explicit Tokens(const std::string &text) : text_(text) {}
    bool next(std::string *tok) {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            if (text_[pos_] == '\n') ++line_;
            ++pos_;
        }
        if (pos_ >= text_.size()) return false;
        size_t begin = pos_;
        while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        *tok = text_.substr(begin, pos_ - begin);
        return true;
    }
    // After next() this is the line of the token it returned: the newline behind a token is
    // counted only when the following call skips it.
    size_t line() const { return line_; }

private:
    // A reference, not a copy: the text must outlive this object.
    const std::string &text_;
    size_t pos_ = 0;
    size_t line_ = 1;
};

// Errors begin with the line they are on: "12: time goes backwards ...".
std::string at_line(size_t line, const std::string &what) { return std::to_string(line) + ": " + what; }

}  // namespace

bool read_vcd(const std::string &text, Dump *dump, std::string *error) {
    // A dump that was written over while another writer had it open (or was
    // cut short by a crash of the file system) holds NUL bytes: no text tool
    // would show them, so say where the first one is.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
        *error = at_line(line, "NUL byte at byte offset " + std::to_string(nul) +
                                   " (the file was overwritten or cut while being written)");
        return false;
    }
    Tokens in(text);
    std::string tok;
    // Holds indexes into dump->wires rather than pointers, since push_back may move the wires.
    std::map<std::string, size_t> by_id;
    bool defs_done = false;
    uint64_t now = 0;
    bool seen_time = false;

    while (in.next(&tok)) {
        if (tok[0] == '$') {
            // A keyword section up to $end; $dumpvars & co. hold value changes
            // and are read as such.
            if (tok == "$dumpvars" || tok == "$dumpall" || tok == "$dumpon" || tok == "$dumpoff" ||
                tok == "$end")
                continue;
            // Taken before the body is read, which moves in.line() on, so that an error names the
            // line where the section opens.
            const size_t opened = in.line();
            std::vector<std::string> body;
            std::string w;
            bool closed = false;
            while (in.next(&w)) {
                if (w == "$end") {
                    closed = true;
                    break;
                }
                body.push_back(w);
            }
            if (!closed) {
                *error = at_line(opened, tok + " is not closed by $end (the file ends inside it)");
                return false;
            }
            if (tok == "$timescale") {
                std::string joined;
                for (const auto &b : body) joined += b;
                if (!parse_timescale(joined, &dump->timescale_s)) {
                    *error = at_line(opened, "unreadable $timescale");
                    return false;
                }
            } else if (tok == "$var") {
                // $var <type> <size> <id> <reference> [range] $end
                if (body.size() < 4) {
                    *error = at_line(opened, "unreadable $var");
                    return false;
                }
                if (body[1] != "1") continue;  // only single-bit signals are drawn
                // The first name of an id is the one kept; find() does not know the others.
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
            // A lone # also leaves *end at the terminator, hence the size test.
            if (tok.size() < 2 || *end != '\0') {
                *error = at_line(in.line(), "unreadable time stamp " + tok);
                return false;
            }
            // Equal stamps pass. Refusing earlier ones keeps each wire's changes sorted, which
            // value_at and render_svg depend on to stop early.
            if (seen_time && t < now) {
                *error = at_line(in.line(), "time goes backwards (" + tok + " after #" + std::to_string(now) + ")");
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
            // Such a value is two tokens, as in "b1010 !". Left unread, the id would be taken for
            // a value change of its own and could end the read with an error.
            in.next(&id);  // a vector or real value: not drawn
            continue;
        }
        if ((c == '0' || c == '1' || c == 'x' || c == 'z') && tok.size() > 1) {
            auto it = by_id.find(tok.substr(1));
            // Ids of wider signals were kept out of by_id above, so their changes are passed over
            // here.
            if (it == by_id.end()) continue;
            Wire &w = dump->wires[it->second];
            // Values before the first stamp or at time 0 set the starting level: "#0 0! #5 1!"
            // gives initial 0 and one change, to 1 at 5. If the first stamp is #100, a value after
            // it is a change at 100.
            if (!seen_time || (now == 0 && w.changes.empty())) {
                w.initial = c;
            } else {
                w.changes.push_back(Change{now, c});
            }
            continue;
        }
        *error = at_line(in.line(), "unreadable value change " + tok);
        return false;
    }
    // Tested at the end of the text; without it an empty input would pass as a dump with no wires.
    if (!defs_done) {
        *error = at_line(in.line(), "the header ends without $enddefinitions (no $enddefinitions: truncated, or no dump)");
        return false;
    }
    return true;
}

}  // namespace gpiowave
