// Pulses and the events that send them, both halves. A channel is a
// datagram socket bound to an address made from the owner's pid and the
// channel id; a connection to it is a datagram socket connected there. A
// client registers an event over its connection to a server (MsgRegisterEvent:
// the event, then its channel's address); the server keeps it with that
// connection and delivers it (MsgDeliverEvent) as one pulse datagram to that
// address. send_pulse is the one way a pulse is sent.
//
// Anyone may send a datagram to an abstract address, so a channel takes a
// pulse only from its own process or from a server it registered an event
// with (the kernel's credentials on each datagram, SO_PASSCRED). A server
// takes a registration only naming the registering client's own channel,
// and at most kEventsPerConnection per connection.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "server.h"

using namespace nto;

namespace {

int pulse_socket() {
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

// The servers each of this process's channels registered events with: the
// processes besides this one whose pulses it takes.
struct Sender {
    int chid;
    pid_t pid;
};
std::mutex g_senders_lock;
std::vector<Sender> &g_senders = *new std::vector<Sender>();

void allow_sender(int chid, pid_t pid) {
    std::lock_guard<std::mutex> g(g_senders_lock);
    for (const Sender &s : g_senders)
        if (s.chid == chid && s.pid == pid) return;
    g_senders.push_back({chid, pid});
}

void forget_senders(int chid) {
    std::lock_guard<std::mutex> g(g_senders_lock);
    for (size_t i = g_senders.size(); i-- > 0;)
        if (g_senders[i].chid == chid) g_senders.erase(g_senders.begin() + (long)i);
}

bool sender_allowed(int chid, pid_t pid) {
    if (pid == getpid()) return true;  // its own threads, its timers
    std::lock_guard<std::mutex> g(g_senders_lock);
    for (const Sender &s : g_senders)
        if (s.chid == chid && s.pid == pid) return true;
    return false;
}

// One datagram from channel chid with the credentials of its sender.
ssize_t recv_with_sender(int chid, void *buf, size_t n, pid_t *sender) {
    iovec iov = {buf, n};
    union {
        cmsghdr align;
        unsigned char space[CMSG_SPACE(sizeof(ucred))];
    } control;
    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = &control;
    mh.msg_controllen = sizeof control;
    ssize_t got = recvmsg(chid, &mh, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    *sender = 0;
    if (got < 0) return got;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS &&
            cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            memcpy(&cred, CMSG_DATA(cm), sizeof cred);
            *sender = cred.pid;
        }
    }
    return got;
}

}  // namespace

namespace nto {

bool pulse_target_of(int coid, PulseTarget *out) {
    out->len = sizeof out->addr;
    if (peer_kind(coid) != PeerKind::Channel ||
        getpeername(coid, reinterpret_cast<sockaddr *>(&out->addr), &out->len) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

int send_pulse(const PulseTarget &to, int code, uint64_t value, int priority) {
    int s = pulse_socket();
    if (s < 0) return -1;
    return send_pulse_from(s, to, code, value, priority);
}

int send_pulse_from(int s, const PulseTarget &to, int code, uint64_t value, int priority) {
    PulseWire w = make_pulse(code, value, priority);
    if (sendto(s, &w, sizeof w, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to.addr),
               to.len) < 0) {
        // The receiving channel is gone, or its queue is full.
        if (errno == ECONNREFUSED || errno == ENOENT) errno = ESRCH;
        return -1;
    }
    return 0;
}

void register_event(Connection *c, const unsigned char *data, size_t len) {
    EventRecord rec;
    pid_t owner;
    int chid;
    // The event's pulse may go only to a channel of the client's own
    // process, and nowhere else.
    if (!parse_event_record({data, len}, &rec) || rec.event.sigev_notify != SIGEV_PULSE ||
        !channel_of(rec.channel, rec.channel_len, &owner, &chid) || owner != c->pid) {
        send_reply(c, -1, EINVAL, nullptr, 0);
        return;
    }
    EventTarget t;
    memset(&t, 0, sizeof t);
    t.event = rec.event;
    t.to = {rec.channel, rec.channel_len};
    int err = 0;
    {
        std::lock_guard<std::mutex> g(c->lock);
        bool known = false;
        for (const EventTarget &e : c->events)
            known = known || (memcmp(&e.event, &t.event, sizeof t.event) == 0 && e.to.len == t.to.len &&
                              memcmp(&e.to.addr, &t.to.addr, t.to.len) == 0);
        if (!known && c->events.size() >= kEventsPerConnection) err = EAGAIN;
        else if (!known) c->events.push_back(t);
    }
    send_reply(c, err ? -1 : 0, err, nullptr, 0);
}

}  // namespace nto

extern "C" int ChannelCreate(unsigned flags) {
    (void)flags;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    socklen_t len;
    // Every datagram comes with its sender's credentials.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || !channel_address(getpid(), fd, &addr, &len) ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        int e = errno;
        real().close(fd);
        errno = e;
        return -1;
    }
    forget_senders(fd);  // an earlier channel's, with the same id
    return fd;
}

extern "C" int ChannelDestroy(int chid) {
    forget_senders(chid);
    return real().close(chid);
}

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
    int64_t deadline = take_timeout().in(_NTO_TIMEOUT_RECEIVE);
    sched_wait();  // a thread waits at its own scheduling
    for (;;) {
        // poll is never restarted after a signal handler, so EINTR reaches the
        // caller whatever way the handler was installed.
        TimerPulse t;
        int waited = wait_channel_or_timer(chid, &t, deadline);
        if (waited < 0) return -1;
        PulseFrame w;
        if (waited == 1) {
            w.code = t.code;
            w.value = t.value;
            w.priority = t.priority;
        } else {
            PulseWire buf;
            pid_t sender;
            ssize_t got = recv_with_sender(chid, &buf, sizeof buf, &sender);
            if (got < 0) {
                if (errno == EAGAIN) continue;
                return -1;
            }
            // Not a pulse, or from a process this channel never registered
            // an event with: dropped unseen.
            if (!sender_allowed(chid, sender) || !parse_pulse(&buf, (size_t)got, &w)) continue;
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

extern "C" int MsgRegisterEvent(struct nto_sigevent *event, int coid) {
    if (!event) {
        errno = EFAULT;
        return -1;
    }
    if (!is_ours(coid)) {
        errno = EBADF;
        return -1;
    }
    if (event->sigev_notify != SIGEV_PULSE) {
        errno = EINVAL;  // the host carries pulse events only
        return -1;
    }
    // The event names the connection its pulse is to arrive on; the server
    // learns the channel's address so that it, and only it, can deliver there.
    PulseTarget to;
    if (!pulse_target_of(event->sigev_coid, &to)) return -1;
    unsigned char buf[kEventRecordMax];
    size_t n = make_event_record(*event, to.addr, to.len, buf);
    // Pulses from that server are taken on the channel from now on (one of
    // this process's own; another's is the server's to refuse).
    pid_t chan_pid;
    int chid;
    ucred server;
    socklen_t slen = sizeof server;
    if (channel_of(to.addr, to.len, &chan_pid, &chid) && chan_pid == getpid() &&
        getsockopt(coid, SOL_SOCKET, SO_PEERCRED, &server, &slen) == 0 && server.pid > 0)
        allow_sender(chid, server.pid);
    long r = transact(coid, FRAME_EVENT_REG, buf, n, nullptr, 0);
    return r < 0 ? -1 : 0;
}

extern "C" int MsgDeliverEvent(int rcvid, const struct nto_sigevent *event) {
    if (!event) {
        errno = EFAULT;
        return -1;
    }
    Connection *c = find_conn(rcvid);
    if (!c) {
        errno = ESRCH;
        return -1;
    }
    // Only an event this client registered over this connection may be
    // delivered.
    PulseTarget to;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(c->lock);
        for (const EventTarget &t : c->events) {
            if (memcmp(&t.event, event, sizeof *event) == 0) {
                to = t.to;
                found = true;
                break;
            }
        }
    }
    put_conn(c);
    if (!found) {
        errno = EINVAL;
        return -1;
    }
    return send_pulse(to, event->sigev_code, (uint64_t)(uintptr_t)event->sigev_value.sival_ptr,
                      event->sigev_priority);
}
