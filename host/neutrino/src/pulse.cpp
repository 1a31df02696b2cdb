// Pulses and the events that send them, both halves. A channel is a datagram
// socket; a connection to it (ConnectAttach) is a datagram socket that sends
// there. A private channel (_NTO_CHF_PRIVATE) is one end of a socket pair and
// has no name: its connections are copies of the other end, so only this
// process, and whoever it hands such a connection to, reaches it. A public
// channel is bound to a name in the namespace's directory, which only the
// namespace's user can enter.
//
// A client registers an event over its connection to a server
// (MsgRegisterEvent): the event, with the connection it names passed along
// (SCM_RIGHTS). The server keeps both with that client connection, at most
// kEventsPerConnection of them, and delivers the event (MsgDeliverEvent) as
// one pulse datagram on the connection it was given; they go when the
// client connection ends. send_pulse is the one way a pulse is sent.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "server.h"

using namespace nto;

namespace {

// This process's private channels: the receiving end (the chid) and the
// end their connections are copies of.
struct PrivateChannel {
    int chid;
    int send_end;
    ino_t send_ino;
};
std::mutex g_private_lock;
std::vector<PrivateChannel> &g_private = *new std::vector<PrivateChannel>();
// Every live channel's creation flags, by chid, under g_private_lock.
std::vector<std::pair<int, unsigned>> &g_flags = *new std::vector<std::pair<int, unsigned>>();

void note_flags(int chid, unsigned flags) {
    std::lock_guard<std::mutex> g(g_private_lock);
    g_flags.emplace_back(chid, flags);
}

void forget_flags(int chid) {
    std::lock_guard<std::mutex> g(g_private_lock);
    for (size_t i = 0; i < g_flags.size(); ++i)
        if (g_flags[i].first == chid) {
            g_flags.erase(g_flags.begin() + (long)i);
            return;
        }
}

// The private channel whose connections are copies of the socket with
// inode ino (-1: none), under g_private_lock.
int private_of_locked(ino_t ino) {
    for (const PrivateChannel &p : g_private)
        if (p.send_ino == ino) return p.chid;
    return -1;
}

bool is_dgram_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

}  // namespace

namespace nto {

bool channel_flags(int chid, unsigned *flags) {
    std::lock_guard<std::mutex> g(g_private_lock);
    for (const auto &f : g_flags)
        if (f.first == chid) {
            *flags = f.second;
            return true;
        }
    return false;
}

bool pulse_channel_of(int coid, int *chid) {
    struct stat st;
    if (real().fstat(coid, &st) == 0 && S_ISSOCK(st.st_mode)) {
        {
            std::lock_guard<std::mutex> g(g_private_lock);
            int c = private_of_locked(st.st_ino);
            if (c >= 0) {
                *chid = c;
                return true;
            }
        }
        pid_t pid;
        int c;
        if (peer_kind(coid, &pid, &c) == PeerKind::Channel && is_dgram_socket(coid)) {
            *chid = pid == getpid() ? c : -1;
            return true;
        }
    }
    errno = EINVAL;
    return false;
}

int send_pulse(int fd, int code, uint64_t value, int priority) {
    PulseWire w = make_pulse(code, value, priority);
    if (send(fd, &w, sizeof w, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The receiving channel is gone (EAGAIN: its queue is full).
        if (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTCONN || errno == EPIPE) errno = ESRCH;
        return -1;
    }
    return 0;
}

void register_event(Connection *c, const unsigned char *data, size_t len, int passed) {
    EventRecord rec;
    struct stat st;
    // The event's pulse goes on the connection the client passed with it.
    if (!parse_event_record({data, len}, &rec) || rec.event.sigev_notify != SIGEV_PULSE || passed < 0 ||
        real().fstat(passed, &st) != 0 || !S_ISSOCK(st.st_mode) || !is_dgram_socket(passed)) {
        if (passed >= 0) real().close(passed);
        send_reply(c, -1, EINVAL, nullptr, 0);
        return;
    }
    int err = 0;
    {
        std::lock_guard<std::mutex> g(c->lock);
        bool known = false;
        for (const EventTarget &e : c->events)
            known = known || (memcmp(&e.event, &rec.event, sizeof rec.event) == 0 && e.ino == st.st_ino);
        if (known) {
            real().close(passed);
        } else if (c->events.size() >= kEventsPerConnection) {
            real().close(passed);
            err = EAGAIN;
        } else {
            c->events.push_back({rec.event, passed, st.st_ino});
        }
    }
    send_reply(c, err ? -1 : 0, err, nullptr, 0);
}

void forget_events(Connection *c) {
    std::vector<EventTarget> gone;
    {
        std::lock_guard<std::mutex> g(c->lock);
        gone.swap(c->events);  // memory and all
    }
    for (const EventTarget &e : gone) real().close(e.fd);
}

}  // namespace nto

extern "C" int ChannelCreate(unsigned flags) {
    if (flags & _NTO_CHF_PRIVATE) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        struct stat st;
        if (real().fstat(sv[1], &st) != 0) {
            int e = errno;
            real().close(sv[0]);
            real().close(sv[1]);
            errno = e;
            return -1;
        }
        {
            std::lock_guard<std::mutex> g(g_private_lock);
            g_private.push_back({sv[0], sv[1], st.st_ino});
        }
        note_flags(sv[0], flags);
        return sv[0];
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind_channel(fd, fd) != 0) {
        int e = errno;
        real().close(fd);
        errno = e;
        return -1;
    }
    note_flags(fd, flags);
    return fd;
}

extern "C" int ChannelDestroy(int chid) {
    forget_flags(chid);
    int send_end = -1;
    {
        std::lock_guard<std::mutex> g(g_private_lock);
        for (size_t i = 0; i < g_private.size(); ++i) {
            if (g_private[i].chid != chid) continue;
            send_end = g_private[i].send_end;
            g_private.erase(g_private.begin() + (long)i);
            break;
        }
    }
    if (send_end >= 0) real().close(send_end);
    else unbind_channel(chid);
    return real().close(chid);
}

extern "C" int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags) {
    (void)index;
    (void)flags;
    if (nd != ND_LOCAL_NODE) {
        errno = EINVAL;
        return -1;
    }
    if (pid == 0 || pid == getpid()) {
        std::lock_guard<std::mutex> g(g_private_lock);
        for (const PrivateChannel &p : g_private)
            if (p.chid == chid) return fcntl(p.send_end, F_DUPFD_CLOEXEC, 0);
        pid = getpid();
    }
    sockaddr_un addr;
    socklen_t len;
    if (!channel_address(pid, chid, &addr, &len)) return -1;
    if (!namespace_ready(false)) {
        errno = ESRCH;
        return -1;
    }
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
            ssize_t got = recv(chid, &buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return -1;
            }
            if (!parse_pulse(&buf, (size_t)got, &w)) continue;  // not a pulse: dropped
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
    // The server is handed the connection the event names, so that it, and
    // only it, can deliver there.
    int chid;
    if (!pulse_channel_of(event->sigev_coid, &chid)) return -1;
    unsigned char buf[kEventRecordMax];
    size_t n = make_event_record(*event, buf);
    MsgView m = {{buf, nullptr}, {n, 0}};
    long r = transact_view(coid, FRAME_EVENT_REG, m, nullptr, 0, event->sigev_coid);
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
    // delivered. Sent under the lock (it never waits), so the connection's
    // end cannot close the descriptor meanwhile.
    int r = -1;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(c->lock);
        for (const EventTarget &t : c->events) {
            if (memcmp(&t.event, event, sizeof *event) != 0) continue;
            found = true;
            r = send_pulse(t.fd, event->sigev_code, (uint64_t)(uintptr_t)event->sigev_value.sival_ptr,
                           event->sigev_priority);
            break;
        }
    }
    int e = errno;
    put_conn(c);
    if (!found) {
        errno = EINVAL;
        return -1;
    }
    errno = e;
    return r;
}
