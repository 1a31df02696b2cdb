// Test helpers for veltor_thermal: start it in a namespace beside the
// service, feed it a sensor file, follow its decision lines and its log.
#ifndef TESTS_THERMAL_GOVERNOR_PROCESS_H
#define TESTS_THERMAL_GOVERNOR_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

#include "fan_service.h"
#include "proc.h"

namespace thermaltest {

using namespace std::chrono_literals;

// Bounds for things that take a few samples or a few seconds of a sped-up
// board: far beyond what they take, so a busy machine does not fail them.
constexpr auto kLineBound = 20s;
constexpr auto kSettleBound = 60s;

// One sample of the governor's log.
struct LogRow {
    double t_s = 0;
    std::string temp;  // "52.000", or "-" for a failed sample
    std::string cmd;   // "pwm 0.45", "hold", "off", "-"
    std::string why;
};

class Governor {
public:
    Governor() = default;
    Governor(const Governor &) = delete;
    Governor &operator=(const Governor &) = delete;

    // Start veltor_thermal in ns with args (its log is added as -l), and wait
    // for its start line.
    bool start(const std::string &ns, const std::vector<std::string> &args);
    testsupport::Child &proc() { return proc_; }
    std::string log_path() const { return dir_.file("thermal.log"); }

    // Its decision lines ("thermal: 52.000 C -> pwm 50.00 0.35 (curve)"), all.
    std::vector<std::string> decisions() const;
    // The part after "-> ": "pwm 50.00 0.35 (curve)".
    static std::string decision_of(const std::string &line);
    // Wait until a decision line containing text comes at or after index
    // from; its index, or -1.
    long wait_decision(const std::string &text, size_t from = 0, std::chrono::milliseconds bound = kLineBound) const;

    std::vector<LogRow> log() const;
    // Wait until the log holds n more samples than now with the temperature
    // temp ("52.000").
    bool wait_samples(const std::string &temp, size_t n, std::chrono::milliseconds bound = kLineBound) const;

private:
    testsupport::TempDir dir_;
    testsupport::Child proc_;
};

// A sensor file, replaced whole at every write so that no read sees half a
// value.
class SensorFile {
public:
    SensorFile() : path_(dir_.file("temp")) {}
    const std::string &path() const { return path_; }
    void write(const std::string &text);

private:
    testsupport::TempDir dir_;
    std::string path_;
};

// The service's echo for a governor command: "pwm 50.00 0.35" to
// "set mode=pwm freq=50.00 duty=0.35", "hold" to "set mode=hold".
std::string echo_of(const std::string &command);

// The service's "set mode=..." and "reset" lines in its output, in order.
std::vector<std::string> set_lines(const std::string &out);

}  // namespace thermaltest

#endif
