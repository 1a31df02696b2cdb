#include "recorder.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace gpiosim {

namespace {

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int open_output(const std::string &path, std::string *error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) *error = "cannot open " + path + ": " + std::strerror(errno);
    return fd;
}

}  // namespace

Recorder::~Recorder() {
    if (thread_.joinable()) {
        stop(0);
        return;
    }
    if (trace_fd_ >= 0) ::close(trace_fd_);
    if (vcd_fd_ >= 0) ::close(vcd_fd_);
}

bool Recorder::open(const std::string &trace_path, const std::string &vcd_path, const int levels[kPinCount],
                    std::string *error) {
    if (!trace_path.empty()) {
        trace_fd_ = open_output(trace_path, error);
        if (trace_fd_ < 0) return false;
    }
    if (!vcd_path.empty()) {
        vcd_fd_ = open_output(vcd_path, error);
        if (vcd_fd_ < 0) return false;
        if (!write_all(vcd_fd_, vcd_.header(levels))) {
            *error = "cannot write " + vcd_path + ": " + std::strerror(errno);
            return false;
        }
    }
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
    if (trace_fd_ < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    traces_.push_back(rec);
}

void Recorder::change(int pin, int level, uint64_t t_ns) {
    if (vcd_fd_ < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    changes_.push_back(Change{pin, level, t_ns});
}

void Recorder::run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        cv_.wait_for(lock, std::chrono::milliseconds(kFlushMs));
        lock.unlock();
        write_out();
        lock.lock();
    }
}

void Recorder::write_out() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        trace_work_.swap(traces_);
        change_work_.swap(changes_);
    }
    if (trace_fd_ >= 0 && !trace_work_.empty()) {
        text_.clear();
        for (const TraceRecord &rec : trace_work_) text_ += format_trace_line(rec);
        write_all(trace_fd_, text_);
    }
    if (vcd_fd_ >= 0 && !change_work_.empty()) {
        text_.clear();
        for (const Change &c : change_work_) vcd_.change(c.pin, c.level, c.t_ns, text_);
        write_all(vcd_fd_, text_);
    }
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
    write_out();
    if (vcd_fd_ >= 0) {
        write_all(vcd_fd_, vcd_.end(t_ns));
        ::close(vcd_fd_);
        vcd_fd_ = -1;
    }
    if (trace_fd_ >= 0) {
        ::close(trace_fd_);
        trace_fd_ = -1;
    }
}

}  // namespace gpiosim
