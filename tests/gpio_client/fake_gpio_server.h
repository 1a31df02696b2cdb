// A stand-in GPIO server for the client library's tests: a resource manager
// thread in this process that registers /dev/gpio/msg in the current
// NTO_NAMESPACE, keeps the raw bytes of every request, and answers the way the
// test asks. Also: capturing this process's standard error around a call.
#ifndef TESTS_GPIO_CLIENT_FAKE_GPIO_SERVER_H
#define TESTS_GPIO_CLIENT_FAKE_GPIO_SERVER_H

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gpiotest {

// One request as the server received it.
struct Request {
    std::vector<uint8_t> bytes;  // everything the client sent
    size_t reply_room = 0;       // the reply buffer the client offered
    int rcvid = -1;              // the connection it came on
};

class FakeGpioServer {
public:
    FakeGpioServer() = default;
    FakeGpioServer(const FakeGpioServer &) = delete;
    FakeGpioServer &operator=(const FakeGpioServer &) = delete;
    ~FakeGpioServer() { stop(); }

    // Register the path and start serving; false (with a reason on stderr)
    // when the registration fails.
    bool start();
    // Stop serving and give the path up. Safe to call twice.
    void stop();
    bool running() const { return thread_.joinable(); }

    // Requests numbered from `index` on (0 = the first) fail with err.
    void fail_from(size_t index, int err);
    // Successful replies carry this status (0 unless set).
    void set_reply_status(long status);
    // GET_SELECT and READ replies carry this value at offset 12.
    void set_reply_value(uint32_t value);
    // Requests are taken (and kept) but not answered while on: a server that
    // has stopped replying.
    void hold_replies(bool on);

    std::vector<Request> requests() const;
    void clear_requests();
    size_t request_count() const;
    int opens() const;
    int closes() const;
    // Unblock pulses its unblock entry has had (it leaves the request kept).
    int unblocks() const;

private:
    static int on_open(resmgr_context_t *ctp, io_open_t *msg, iofunc_attr_t *attr, void *extra);
    static int on_close_ocb(resmgr_context_t *ctp, void *reserved, iofunc_ocb_t *ocb);
    static int on_msg(resmgr_context_t *ctp, io_msg_t *msg, iofunc_ocb_t *ocb);
    static int on_unblock(resmgr_context_t *ctp, void *pulse, iofunc_ocb_t *ocb);
    static FakeGpioServer *of(iofunc_attr_t *attr);
    int handle(resmgr_context_t *ctp);
    void serve();

    // The device's attribute, with the way back from it to this server for
    // the handlers (the framework hands them the attribute).
    struct Device {
        iofunc_attr_t attr;
        FakeGpioServer *owner;
    };
    Device device_{};
    resmgr_connect_funcs_t connect_funcs_{};
    resmgr_io_funcs_t io_funcs_{};
    dispatch_t *dpp_ = nullptr;
    dispatch_context_t *ctp_ = nullptr;
    int id_ = -1;
    bool stopping_ = false;  // touched only by the serving thread
    std::thread thread_;

    mutable std::mutex lock_;
    std::vector<Request> requests_;
    size_t fail_from_ = SIZE_MAX;
    int fail_errno_ = 0;
    long reply_status_ = 0;
    uint32_t reply_value_ = 0;
    bool hold_replies_ = false;
    int opens_ = 0;
    int closes_ = 0;
    int unblocks_ = 0;
};

// Run call with file descriptor 2 redirected into a file; returns what it
// wrote there, split into lines.
std::vector<std::string> stderr_lines_of(const std::function<void()> &call);

// "13 01 00 00 ..." for a byte string.
std::string hex(const std::vector<uint8_t> &bytes);

// The text perror prints for tag and err (without the newline).
std::string report(const std::string &tag, int err);

}  // namespace gpiotest

#endif
