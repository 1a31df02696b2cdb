/*
 * Runs the governor as a child process and turns what it writes into values a test can compare:
 * its captured output becomes decision lines, the log file named by -l becomes rows. Both are read
 * anew at each call, and the waits poll these readers until a match comes or the bound passes. The
 * remaining helpers replace the sensor's text and predict or filter the service's echo lines.
 */
#include "governor_process.h"

#include <stdio.h>
#include <stdlib.h>

#include <sstream>

namespace thermaltest {

bool Governor::start(const std::string &ns, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {VELTOR_THERMAL_BIN, "-l", log_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.start(argv, ns)) return false;
    return proc_.wait_out("veltor_thermal started:", kLineBound);
}

std::vector<std::string> Governor::decisions() const {
    std::vector<std::string> out;
    std::string text = proc_.out();
    // Whole lines only: the last one may be under way.
    text = text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    for (const std::string &l : testsupport::split_lines(text))
        if (l.compare(0, 9, "thermal: ") == 0 && l.find(" -> ") != std::string::npos) out.push_back(l);
    return out;
}

std::string Governor::decision_of(const std::string &line) {
    size_t at = line.find(" -> ");
    return at == std::string::npos ? line : line.substr(at + 4);
}

long Governor::wait_decision(const std::string &text, size_t from, std::chrono::milliseconds bound) const {
    // Stays -1 when the bound passes. A from past the present end is allowed: the scan finds
    // nothing until enough lines have come.
    long found = -1;
    testsupport::wait_until(
        [&] {
            std::vector<std::string> d = decisions();
            for (size_t i = from; i < d.size(); ++i)
                if (d[i].find(text) != std::string::npos) {
                    found = long(i);
                    return true;
                }
            return false;
        },
        bound);
    return found;
}

std::vector<LogRow> Governor::log() const {
    std::vector<LogRow> rows;
    std::string text = testsupport::read_file(log_path());
    // Drops a last line still being written, which could otherwise pass as a sample with a
    // shortened duty or reason.
    text = text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    for (const std::string &l : testsupport::split_lines(text)) {
        if (l.empty() || l[0] == '#') continue;
        std::istringstream in(l);
        LogRow r;
        std::string kind;
        if (!(in >> r.t_s >> r.temp >> kind)) continue;
        r.cmd = kind;
        if (kind == "pwm") {
            // The duty must be taken here, or the getline below would put it into why: "3.0 52.000
            // pwm 0.45 curve" has to give cmd "pwm 0.45" and why "curve".
            std::string duty;
            in >> duty;
            r.cmd += " " + duty;
        }
        std::getline(in, r.why);
        if (!r.why.empty() && r.why[0] == ' ') r.why.erase(0, 1);
        rows.push_back(r);
    }
    return rows;
}

bool Governor::wait_samples(const std::string &temp, size_t n, std::chrono::milliseconds bound) const {
    auto count = [&] {
        size_t c = 0;
        for (const LogRow &r : log()) c += r.temp == temp;
        return c;
    };
    // Fixed before the wait: with 4 matching rows now and n = 3, it ends at 7. Temperatures
    // compare as text, so "52.0" does not match "52.000".
    size_t want = count() + n;
    return testsupport::wait_until([&] { return count() >= want; }, bound);
}

void SensorFile::write(const std::string &text) {
    // Beside the target, so that the rename stays within one file system, where it is atomic.
    std::string tmp = path_ + ".new";
    FILE *f = fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr) << tmp;
    fputs(text.c_str(), f);
    fclose(f);
    ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0) << path_;
}

std::string echo_of(const std::string &command) {
    double f, d;
    if (sscanf(command.c_str(), "pwm %lf %lf", &f, &d) == 2) {
        char buf[96];
        snprintf(buf, sizeof buf, "set mode=pwm freq=%.2f duty=%.2f", f, d);
        return buf;
    }
    return "set mode=" + command;
}

std::vector<std::string> set_lines(const std::string &out) {
    std::vector<std::string> lines;
    for (const std::string &l : testsupport::split_lines(out))
        if (l.compare(0, 9, "set mode=") == 0 || l == "reset") lines.push_back(l);
    return lines;
}

}  // namespace thermaltest
