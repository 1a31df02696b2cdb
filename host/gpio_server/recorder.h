// The recorder: takes trace records and level changes from the reply path
// into memory only, and writes them to the trace and waveform files from a
// thread of its own, a few times a second and once more on stop. Files only
// ever receive whole lines, so a file cut short by a crash is still a valid
// prefix of what was recorded up to its last write.
//
// A file already at a path when it is opened is kept as FILE.1. With a size
// bound, a file that would pass it is renamed FILE.1 (replacing an older one)
// and a new one begins; a new waveform file starts with the declarations and
// every pin's value at that moment, so each file stands on its own.
#ifndef GPIO_SERVER_RECORDER_H
#define GPIO_SERVER_RECORDER_H

#include "pins.h"
#include "trace.h"
#include "vcd.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gpiosim {

class Recorder {
public:
    // max_size: the bound of each file in bytes, 0 for none.
    Recorder(uint64_t t0_ns, uint64_t max_size) : vcd_(t0_ns), max_size_(max_size) {}
    ~Recorder();

    // Open the files, an existing one kept as FILE.1 first; an empty path
    // leaves that file off. The waveform file gets its declarations and
    // time-0 values at once. False with a message on failure.
    bool open(const std::string &trace_path, const std::string &vcd_path, const int levels[kPinCount],
              double temp_c, std::string *error);
    void start();
    // Write everything still queued, close the waveform at t_ns, close both.
    void stop(uint64_t t_ns);

    bool tracing() const { return tracing_; }
    bool recording() const { return recording_; }

    // The smallest bound accepted: room for a waveform file's declarations
    // and values many times over.
    static constexpr uint64_t kMinSize = 16384;

    // From the reply path: memory only.
    void trace(const TraceRecord &rec);
    void change(int pin, int level, uint64_t t_ns);
    void temperature(double temp_c, uint64_t t_ns);

private:
    struct Change {
        int pin;  // kTemperature: the board's temperature changed to temp_c
        int level;
        uint64_t t_ns;
        double temp_c;
    };
    static constexpr int kTemperature = -1;

    // One output file and the bytes it holds.
    struct File {
        std::string path;
        int fd = -1;
        uint64_t size = 0;
        uint64_t floor = 0;  // bytes a new file starts with (the waveform's declarations)
    };

    void run();
    void write_out();  // the writer thread's half: format and write what is queued
    // Queue piece for f in out, first writing out what is queued and
    // starting a new file when the piece would take f past the bound.
    void add(File &f, std::string &out, const std::string &piece);
    void flush(File &f, std::string &out);
    void rotate(File &f);
    bool begin(File &f, std::string *error);  // open f.path anew, with its start

    static constexpr int kFlushMs = 200;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<TraceRecord> traces_;  // filled by the reply path
    std::vector<Change> changes_;
    std::vector<TraceRecord> trace_work_;  // emptied by the writer
    std::vector<Change> change_work_;
    std::string text_;
    std::string line_;
    VcdFormat vcd_;
    uint64_t max_size_;
    int levels_[kPinCount] = {};  // the waveform's values as written so far
    File trace_;  // the writer thread's (fds change at a rotation)
    File wave_;
    // Set by open only, before the reply path runs: whether that file is kept.
    bool tracing_ = false;
    bool recording_ = false;
    std::thread thread_;
};

}  // namespace gpiosim

#endif
