// Fixtures for the host layer's tests: the demo resource manager in a thread
// of the test process, or as a child process, each in a namespace of its own.
#ifndef TESTS_HOST_HOST_FIXTURE_H
#define TESTS_HOST_HOST_FIXTURE_H

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <sys/iomsg.h>
#include <sys/neutrino.h>

#include "demo_rm.h"
#include "proc.h"

namespace hosttest {

// SIGUSR1 only interrupts a blocking wait.
inline void install_wakeup_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
}

// The demo server on a thread of this process.
class ThreadServer {
public:
    explicit ThreadServer(const std::string &path, unsigned mode = 0666) {
        install_wakeup_handler();
        thread_ = std::thread([this, path, mode] {
            result_ = demo_rm_run(path.c_str(), mode, &stop_, &ready_);
            finished_ = 1;
        });
        testsupport::wait_until([this] { return ready_ || finished_; }, std::chrono::seconds(5));
    }
    ~ThreadServer() {
        stop_ = 1;
        while (!finished_) {
            pthread_kill(thread_.native_handle(), SIGUSR1);
            usleep(1000);
        }
        thread_.join();
    }
    bool running() const { return ready_ && !finished_; }

private:
    std::atomic<int> stop_{0};
    std::atomic<int> ready_{0};
    std::atomic<int> finished_{0};
    int result_ = 0;
    std::thread thread_;
};

inline demo_msg make_msg(unsigned short subtype, unsigned value = 0, unsigned arg = 0) {
    demo_msg m;
    memset(&m, 0, sizeof m);
    m.type = _IO_MSG;
    m.mgrid = 0xF0DE;
    m.subtype = subtype;
    m.value = value;
    m.arg = arg;
    return m;
}

}  // namespace hosttest

#endif
