/*
 * Sends replies, either at once or from a thread when they fall due. add() files a reply under its
 * due time in a sorted map, and run() sends from the front. mu_ guards the map and the stop flag
 * but is released while sending.
 */
#include "replies.h"

#include "clock.h"

#include <sys/neutrino.h>

#include <chrono>
#include <vector>

namespace gpiosim {

int send_late_reply(const LateReply &r) {
    if (r.status != 0) return MsgError(r.rcvid, r.status);
    if (r.has_reply) return MsgReply(r.rcvid, 0, &r.reply, sizeof r.reply) < 0 ? -1 : 0;
    return MsgReply(r.rcvid, 0, nullptr, 0) < 0 ? -1 : 0;
}

void DelayedReplies::start() {
    thread_ = std::thread([this] { run(); });
}

void DelayedReplies::stop() {
    // Makes a second stop(), such as the destructor's, harmless.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void DelayedReplies::add(uint64_t due_ns, const LateReply &r) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        due_.emplace(due_ns, r);
    }
    // The new reply may be due before the one run() is waiting for.
    cv_.notify_all();
}

void DelayedReplies::cancel(uint64_t client) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = due_.begin(); it != due_.end();) {
        if (it->second.client == client) it = due_.erase(it);
        else ++it;
    }
}

size_t DelayedReplies::size() {
    std::lock_guard<std::mutex> lock(mu_);
    return due_.size();
}

void DelayedReplies::run() {
    std::vector<LateReply> ready;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        uint64_t now = monotonic_ns();
        while (!due_.empty() && (stopping_ || due_.begin()->first <= now)) {
            ready.push_back(due_.begin()->second);
            due_.erase(due_.begin());
        }
        if (!ready.empty()) {
            lock.unlock();
            for (const LateReply &r : ready) send_late_reply(r);
            ready.clear();
            lock.lock();
            // Look again before sleeping: the map or stopping_ may have changed while unlocked.
            continue;
        }
        if (stopping_) return;
        // The first entry is later than now here, so the unsigned difference below cannot wrap.
        if (due_.empty()) cv_.wait(lock);
        else cv_.wait_for(lock, std::chrono::nanoseconds(due_.begin()->first - now));
    }
}

}  // namespace gpiosim
