// The per-dispatch queue of waiting messages (receive_queue.h): a heap on
// (priority, arrival).
#include "receive_queue.h"

#include <stdint.h>
#include <unistd.h>

#include <algorithm>

#include "host.h"

namespace nto {

namespace {

// a comes after b in receive order: a lower priority, or the same priority
// and a later arrival.
bool after(const Pending &a, const Pending &b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.seq > b.seq;
}

}  // namespace

void ReceiveQueue::set_wake(bool on) {
    if (wake_fd_ < 0 || woken_ == on) return;
    uint64_t v = 1;
    ssize_t r = on ? real().write(wake_fd_, &v, sizeof v) : real().read(wake_fd_, &v, sizeof v);
    (void)r;
    woken_ = on;
}

void ReceiveQueue::push(Connection *c, int priority, uint32_t events) {
    std::lock_guard<std::mutex> g(lock_);
    heap_.push_back({priority, next_seq_++, c, events});
    std::push_heap(heap_.begin(), heap_.end(), after);
    set_wake(true);
}

bool ReceiveQueue::pop(Pending *out) {
    std::lock_guard<std::mutex> g(lock_);
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), after);
    *out = heap_.back();
    heap_.pop_back();
    if (heap_.empty()) set_wake(false);
    return true;
}

bool ReceiveQueue::empty() {
    std::lock_guard<std::mutex> g(lock_);
    return heap_.empty();
}

std::vector<Pending> ReceiveQueue::take_all() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Pending> all;
    all.swap(heap_);
    set_wake(false);
    return all;
}

}  // namespace nto
