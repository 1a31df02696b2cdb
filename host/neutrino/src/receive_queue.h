// The messages waiting for a dispatch's receiving threads, in the order a
// Neutrino server receives them: the highest sender priority first, and in
// the order they arrived within one priority. An entry is a connection whose
// next frame (a request, an event registration, a close note, or its end) is
// ready in its socket; the frame stays there until a receiving thread takes
// the entry and reads it. Any other kind of frame a client sends carries its
// priority the same way (the header's scheduling word) and is ordered with
// the rest.
#ifndef NTO_HOST_SRC_RECEIVE_QUEUE_H
#define NTO_HOST_SRC_RECEIVE_QUEUE_H

#include <stdint.h>

#include <mutex>
#include <vector>

namespace nto {

struct Connection;

struct Pending {
    int priority;      // the sender's (0: no real-time priority, below every real-time one)
    uint64_t seq;      // arrival order
    Connection *conn;  // held (find_conn) until the entry is taken
    uint32_t events;   // what epoll reported for it
};

class ReceiveQueue {
public:
    // wake_fd: an eventfd kept readable while entries wait, so that every
    // receiving thread's wait sees them (-1, the default: none).
    void wake_with(int wake_fd) { wake_fd_ = wake_fd; }
    void push(Connection *c, int priority, uint32_t events);
    // The first entry in receive order; false when there is none.
    bool pop(Pending *out);
    bool empty();
    // Every entry, in no order, for a dispatch that ends.
    std::vector<Pending> take_all();

private:
    void set_wake(bool on);
    std::mutex lock_;
    std::vector<Pending> heap_;  // a heap: its front is the first in receive order
    uint64_t next_seq_ = 0;
    int wake_fd_ = -1;
    bool woken_ = false;
};

}  // namespace nto

#endif
