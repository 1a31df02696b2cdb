// Replies sent later than the request's handler returns: those held back by
// the "delay" control word are sent by a thread of their own when they fall
// due, so the dispatch thread (and with it the control device) keeps serving.
#ifndef GPIO_SERVER_REPLIES_H
#define GPIO_SERVER_REPLIES_H

#include <sys/rpi_gpio.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace gpiosim {

struct LateReply {
    int rcvid = 0;
    uint64_t client = 0;
    int status = 0;          // 0 or the errno
    bool has_reply = false;
    rpi_gpio_msg_t reply{};
};

// Answer now: MsgReply with the 16-byte record, or MsgError. 0, or -1 when
// the client has gone.
int send_late_reply(const LateReply &r);

class DelayedReplies {
public:
    ~DelayedReplies() { stop(); }
    void start();
    // Send everything still waiting at once, then end the thread.
    void stop();
    void add(uint64_t due_ns, const LateReply &r);
    // The client's connection closed: its reply has nobody to go to.
    void cancel(uint64_t client);
    size_t size();

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<uint64_t, LateReply> due_;  // by CLOCK_MONOTONIC due time
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace gpiosim

#endif
