/*
 * Moves trace records and level changes from memory to two files, through queues that are swapped
 * under a lock. trace(), change() and temperature() append under mu_; the thread in run() takes
 * the queues over in write_out(), then formats and writes with the lock released, so a slow disk
 * does not hold up the callers. The files, vcd_, levels_ and the text buffers have no lock: they
 * belong to the writer thread until stop() has joined it. The order of calls is open(), start(),
 * the records, stop().
 */
#include "recorder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpiosim {

namespace {

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // write() may take only part of the text, so each pass goes on from done.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// An earlier run's record (or the file before a rotation) becomes FILE.1,
// replacing an older one. Only a regular file holding something is moved: a
// path such as /dev/null stays what it is.
void keep_previous(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    const std::string older = path + ".1";
    if (::rename(path.c_str(), older.c_str()) != 0)
        std::fprintf(stderr, "rpi_gpio_sim: cannot keep %s as %s: %s\n", path.c_str(), older.c_str(),
                     std::strerror(errno));
}

}  // namespace

Recorder::~Recorder() {
    // A std::thread destroyed while joinable ends the program, so a started recorder is stopped
    // here first.
    if (thread_.joinable()) {
        stop(0);
        return;
    }
    if (trace_.fd >= 0) ::close(trace_.fd);
    if (wave_.fd >= 0) ::close(wave_.fd);
}

bool Recorder::begin(File &f, std::string *error) {
    // Has to come before the open, whose O_TRUNC would empty the earlier record.
    keep_previous(f.path);
    f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    f.size = 0;
    if (f.fd < 0) {
        *error = "cannot open " + f.path + ": " + std::strerror(errno);
        return false;
    }
    if (&f == &wave_) {
        // At start the values at time 0; after a rotation the values now.
        const std::string head = f.floor == 0 ? vcd_.header(levels_) : vcd_.restart(levels_);
        if (!write_all(f.fd, head)) {
            *error = "cannot write " + f.path + ": " + std::strerror(errno);
            ::close(f.fd);
            f.fd = -1;
            return false;
        }
        // A floor above 0 also marks the first start as done: the next begin() for the waveform
        // takes restart(). The trace's floor stays 0.
        f.size = f.floor = head.size();
    }
    return true;
}

bool Recorder::open(const std::string &trace_path, const std::string &vcd_path, const int levels[kPinCount],
                    double temp_c, std::string *error) {
    // Levels and temperature are set before begin(wave_), which writes the waveform's start from
    // them.
    for (int p = 0; p < kPinCount; ++p) levels_[p] = levels[p];
    vcd_.set_temperature(temp_c);
    if (!trace_path.empty()) {
        trace_.path = trace_path;
        if (!begin(trace_, error)) return false;
        tracing_ = true;
    }
    if (!vcd_path.empty()) {
        wave_.path = vcd_path;
        if (!begin(wave_, error)) return false;
        recording_ = true;
    }
    // Both sides of each swap get the room, so up to 4096 queued entries need no allocation under
    // the lock.
    traces_.reserve(4096);
    trace_work_.reserve(4096);
    changes_.reserve(4096);
    change_work_.reserve(4096);
    return true;
}

void Recorder::start() {
    if (tracing() || recording()) thread_ = std::thread([this] { run(); });
}

void Recorder::trace(const TraceRecord &rec) {
    if (!tracing_) return;
    std::lock_guard<std::mutex> lock(mu_);
    traces_.push_back(rec);
}

void Recorder::change(int pin, int level, uint64_t t_ns) {
    if (!recording_) return;
    std::lock_guard<std::mutex> lock(mu_);
    changes_.push_back(Change{pin, level, t_ns, 0.0});
}

void Recorder::temperature(double temp_c, uint64_t t_ns) {
    if (!recording_) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Shares the queue of the pin changes, which keeps the two in their order of arrival.
    changes_.push_back(Change{kTemperature, 0, t_ns, temp_c});
}

void Recorder::run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        // No predicate is needed: an early wake-up only writes sooner, and stopping_ is tested
        // under the lock before each wait.
        cv_.wait_for(lock, std::chrono::milliseconds(kFlushMs));
        lock.unlock();
        write_out();
        lock.lock();
    }
}

void Recorder::flush(File &f, std::string &out) {
    if (f.fd >= 0 && !out.empty()) {
        write_all(f.fd, out);
        f.size += out.size();
    }
    out.clear();
}

void Recorder::rotate(File &f) {
    ::close(f.fd);
    f.fd = -1;
    std::string error;
    if (!begin(f, &error)) std::fprintf(stderr, "rpi_gpio_sim: %s; it is no longer written\n", error.c_str());
}

// With a bound of 16384 and 16000 bytes written, 300 queued and a piece of 100, the sum of 16400
// starts a new file with the piece; a piece of 84 gives exactly 16384 and still fits.
void Recorder::add(File &f, std::string &out, const std::string &piece) {
    // A file that holds no more than its start takes the piece anyway, so a
    // piece larger than the bound cannot make a new file each time.
    if (max_size_ && f.size + out.size() + piece.size() > max_size_ && f.size + out.size() > f.floor) {
        flush(f, out);
        rotate(f);
    }
    out += piece;
}

void Recorder::write_out() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        trace_work_.swap(traces_);
        change_work_.swap(changes_);
    }
    if (trace_.fd >= 0 && !trace_work_.empty()) {
        text_.clear();
        for (const TraceRecord &rec : trace_work_) add(trace_, text_, format_trace_line(rec));
        flush(trace_, text_);
    }
    if (wave_.fd >= 0 && !change_work_.empty()) {
        text_.clear();
        for (const Change &c : change_work_) {
            // The time stamp and the value it belongs to go to the same file;
            // a new file's start already carries the time written last.
            if (max_size_) {
                line_.clear();
                // The length is measured on a copy, so vcd_ does not move on before it is known
                // which file takes the change.
                VcdFormat probe = vcd_;
                if (c.pin == kTemperature) probe.temperature(c.temp_c, c.t_ns, line_);
                else probe.change(c.pin, c.level, c.t_ns, line_);
                if (wave_.size + text_.size() + line_.size() > max_size_ && wave_.size + text_.size() > wave_.floor) {
                    flush(wave_, text_);
                    rotate(wave_);
                }
            }
            if (c.pin == kTemperature) {
                vcd_.temperature(c.temp_c, c.t_ns, text_);
                continue;
            }
            vcd_.change(c.pin, c.level, c.t_ns, text_);
            // Updated after the rotation check, so a new file starts with the values from before
            // this change.
            levels_[c.pin] = c.level;
        }
        flush(wave_, text_);
    }
    // The work queues must be empty at the next swap, or old entries would return to the callers'
    // side and be written twice.
    trace_work_.clear();
    change_work_.clear();
}

void Recorder::stop(uint64_t t_ns) {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Picks up what was queued after the thread's last pass; with the thread joined, the files can
    // be used from here.
    write_out();
    if (wave_.fd >= 0) {
        text_.clear();
        add(wave_, text_, vcd_.end(t_ns));
        flush(wave_, text_);
        ::close(wave_.fd);
        wave_.fd = -1;
    }
    if (trace_.fd >= 0) {
        ::close(trace_.fd);
        trace_.fd = -1;
    }
}

}  // namespace gpiosim
