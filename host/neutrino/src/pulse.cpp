// Pulse channels: a channel is a datagram socket bound to an address made from
// the owner's pid and the channel id, a connection to it is a datagram socket
// connected there, and a server delivers a registered pulse by sending one
// datagram to the address the client registered.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "server.h"

using namespace nto;

namespace {

// What travels in a pulse datagram.
struct PulseWire {
    int8_t code;
    uint8_t pad;
    int16_t priority;  // the event's: the receiver handles the pulse at it (> 0)
    uint8_t pad2[4];
    uint64_t value;
};

}  // namespace

extern "C" int ChannelCreate(unsigned flags) {
    (void)flags;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    socklen_t len;
    if (!channel_address(getpid(), fd, &addr, &len) ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        int e = errno;
        real().close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

extern "C" int ChannelDestroy(int chid) { return real().close(chid); }

extern "C" int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags) {
    (void)index;
    (void)flags;
    if (nd != ND_LOCAL_NODE) {
        errno = EINVAL;
        return -1;
    }
    if (pid == 0) pid = getpid();
    sockaddr_un addr;
    socklen_t len;
    if (!channel_address(pid, chid, &addr, &len)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        real().close(fd);
        errno = ESRCH;  // no such channel
        return -1;
    }
    return fd;
}

extern "C" int ConnectDetach(int coid) { return real().close(coid); }

extern "C" int MsgReceivePulse(int chid, void *pulse, size_t bytes, struct _msg_info *info) {
    sched_wait();  // a thread waits at its own scheduling
    for (;;) {
        // poll is never restarted after a signal handler, so EINTR reaches the
        // caller whatever way the handler was installed.
        PulseWire w;
        TimerPulse t;
        int waited = wait_channel_or_timer(chid, &t);
        if (waited < 0) return -1;
        if (waited == 1) {
            memset(&w, 0, sizeof w);
            w.code = (int8_t)t.code;
            w.priority = (int16_t)t.priority;
            w.value = t.value;
        } else {
            ssize_t got = recv(chid, &w, sizeof w, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EAGAIN) continue;
                return -1;
            }
            if (got != (ssize_t)sizeof w) continue;  // not a pulse
        }
        sched_serve_pulse(w.priority);
        struct _pulse out;
        memset(&out, 0, sizeof out);
        out.type = _PULSE_TYPE;
        out.subtype = _PULSE_SUBTYPE;
        out.code = w.code;
        out.value.sival_ptr = reinterpret_cast<void *>((uintptr_t)w.value);
        memcpy(pulse, &out, bytes < sizeof out ? bytes : sizeof out);
        if (info) memset(info, 0, sizeof *info);
        return 0;
    }
}

extern "C" int MsgReceive(int chid, void *msg, size_t bytes, struct _msg_info *info) {
    return MsgReceivePulse(chid, msg, bytes, info);
}

static int pulse_socket() {
    static std::atomic<int> fd{-1};
    int s = fd.load();
    if (s >= 0) return s;
    int n = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int expected = -1;
    if (n >= 0 && !fd.compare_exchange_strong(expected, n)) {
        real().close(n);
        return expected;
    }
    return n;
}

extern "C" int MsgDeliverEvent(int rcvid, const struct nto_sigevent *event) {
    if (!event) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_un addr;
    socklen_t len = 0;
    {
        std::lock_guard<std::mutex> g(conn_mutex());
        Connection *c = find_conn_locked(rcvid);
        if (!c) {
            errno = ESRCH;
            return -1;
        }
        // Only an event this client registered over this connection may be
        // delivered.
        bool found = false;
        for (const EventTarget &t : c->events) {
            if (memcmp(&t.event, event, sizeof *event) == 0) {
                addr = t.addr;
                len = t.addr_len;
                found = true;
                break;
            }
        }
        if (!found) {
            errno = EINVAL;
            return -1;
        }
    }
    PulseWire w;
    memset(&w, 0, sizeof w);
    w.code = (int8_t)event->sigev_code;
    w.priority = event->sigev_priority;
    w.value = (uint64_t)(uintptr_t)event->sigev_value.sival_ptr;
    int s = pulse_socket();
    if (s < 0) return -1;
    if (sendto(s, &w, sizeof w, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        // The receiving channel is gone, or its queue is full.
        if (errno == ECONNREFUSED || errno == ENOENT) errno = ESRCH;
        return -1;
    }
    return 0;
}

namespace nto {

int send_pulse_to_channel(int sock, const sockaddr_un &addr, socklen_t len, int code, int priority, uint64_t value) {
    PulseWire w;
    memset(&w, 0, sizeof w);
    w.code = (int8_t)code;
    w.priority = (int16_t)priority;
    w.value = value;
    if (sendto(sock, &w, sizeof w, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&addr), len) < 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) errno = ESRCH;
        return -1;
    }
    return 0;
}

}  // namespace nto
