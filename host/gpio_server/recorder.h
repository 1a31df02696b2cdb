// The recorder: takes trace records and level changes from the reply path
// into memory only, and writes them to the trace and waveform files from a
// thread of its own, a few times a second and once more on stop. Files only
// ever receive whole lines, so a file cut short by a crash is still a valid
// prefix of what was recorded up to its last write.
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
    explicit Recorder(uint64_t t0_ns) : vcd_(t0_ns) {}
    ~Recorder();

    // Open (truncate) the files; an empty path leaves that file off. The
    // waveform file gets its declarations and time-0 values at once. False
    // with a message on failure.
    bool open(const std::string &trace_path, const std::string &vcd_path, const int levels[kPinCount],
              std::string *error);
    void start();
    // Write everything still queued, close the waveform at t_ns, close both.
    void stop(uint64_t t_ns);

    bool tracing() const { return trace_fd_ >= 0; }
    bool recording() const { return vcd_fd_ >= 0; }

    // From the reply path: memory only.
    void trace(const TraceRecord &rec);
    void change(int pin, int level, uint64_t t_ns);

private:
    struct Change {
        int pin;
        int level;
        uint64_t t_ns;
    };

    void run();
    void write_out();  // the writer thread's half: format and write what is queued

    static constexpr int kFlushMs = 200;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<TraceRecord> traces_;  // filled by the reply path
    std::vector<Change> changes_;
    std::vector<TraceRecord> trace_work_;  // emptied by the writer
    std::vector<Change> change_work_;
    std::string text_;
    VcdFormat vcd_;
    int trace_fd_ = -1;
    int vcd_fd_ = -1;
    std::thread thread_;
};

}  // namespace gpiosim

#endif
