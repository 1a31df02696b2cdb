// The receive loop of a resource manager: registered paths are listening
// sockets, each client open is one connection (set up by accept.cpp), and
// dispatch_block waits on all of them with epoll, which a signal handler
// always interrupts (EINTR), however the handler was installed. What is
// ready is taken in priority order (receive_queue.h).
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "server.h"


namespace nto {

// The process's tables: connections by rcvid, and every live dispatch handle
// and context, as the platform library keeps them (a server that ends
// without freeing them has not lost them). The lock is held only for a
// lookup or a change of a table, never while sending or handling.
static std::mutex g_tables;
static std::vector<dispatch_t *> &g_dispatches = *new std::vector<dispatch_t *>();
static std::vector<resmgr_context_t *> &g_contexts = *new std::vector<resmgr_context_t *>();
// The tables live for the whole process and are never destroyed, so nothing
// in them looks lost while the process ends.
static std::unordered_map<int, Connection *> &g_conns = *new std::unordered_map<int, Connection *>();
static int g_next_rcvid = 1;
static int g_next_reg_id = 1;
// A process's paths go with it, as on Neutrino: at exit every path it still
// registers is taken away (a process killed outright leaves its sockets, which
// the next server of each path clears). Only the process that registered
// them does so, not a child forked from it that exits.
static pid_t g_registering_pid = 0;

static void unlisten_at_exit() {
    if (getpid() != g_registering_pid) return;
    std::lock_guard<std::mutex> g(g_tables);
    for (dispatch_t *d : g_dispatches)
        for (Registration *r : d->regs)
            if (r->listen_fd >= 0) unlisten_registered(r->path.c_str());
}

Connection *find_conn(int rcvid) {
    std::lock_guard<std::mutex> g(g_tables);
    auto it = g_conns.find(rcvid);
    if (it == g_conns.end()) return nullptr;
    it->second->refs.fetch_add(1, std::memory_order_relaxed);
    return it->second;
}

void put_conn(Connection *c) {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    real().close(c->fd);
    delete c;
}

// epoll data: the kind in the upper half, the rcvid below.
enum : uint64_t { KIND_WAKE = 1, KIND_CONN = 2 };
static uint64_t tag(uint64_t kind, int id) { return (kind << 32) | (uint32_t)id; }

int64_t client_deadline() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000 + kClientTimeoutMs;
}

int wait_client(int fd, short events, int64_t deadline) {
    for (;;) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        int64_t left = deadline - ((int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000);
        if (left <= 0) return 0;
        pollfd pf = {fd, events, 0};
        // A signal does not restart the wait from the beginning: the
        // deadline stays where it was.
        int r = poll(&pf, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return 0;
        if (r < 0 || (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
        return 1;
    }
}

int send_to_client(Connection *c, const FrameHdr &hdr, const void *p, size_t n) {
    if (c->broken.load(std::memory_order_relaxed)) return -1;
    int64_t deadline = 0;
    for (;;) {
        if (send_frame(c->fd, hdr, p, n) == 0) {
            c->sent_in_exchange.store(true, std::memory_order_relaxed);
            return 0;
        }
        if (errno != EAGAIN) break;
        // Full. A client takes each reply before it sends its next request
        // (MsgSend waits for it), so at an exchange's first frame an empty
        // socket has room: one full then is a client that does not read its
        // replies, dropped now rather than waited for. Later in an exchange
        // the client is taking a reply larger than its socket holds, and is
        // waited for, this long at most.
        if (!c->sent_in_exchange.load(std::memory_order_relaxed)) break;
        if (deadline == 0) deadline = client_deadline();
        if (wait_client(c->fd, POLLOUT, deadline) != 1) break;
    }
    c->broken.store(true, std::memory_order_relaxed);
    shutdown(c->fd, SHUT_RDWR);  // its receiving thread sees the end and drops it
    return -1;
}

int send_reply(Connection *c, long status, int err, const void *data, size_t len, size_t lo) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (err) len = 0;
    // Anything past what the reply frame carries goes ahead of it.
    for (size_t off = kReplyInline; off < len; off += kChunk) {
        size_t n = len - off < kChunk ? len - off : kChunk;
        if (send_to_client(c, make_write_data(lo + off), p + off, n) != 0) return -1;
    }
    // The reply names the thread that will receive the client's next request.
    pid_t receiver = sched_receiver_to_name(c->reg->dpp->receiver.load(std::memory_order_relaxed));
    return send_to_client(c, make_reply(status, err, receiver, lo, c->reg->dpp->chflags), p,
                          len < kReplyInline ? len : kReplyInline);
}

static void fill_info(resmgr_context_t *ctp, Connection *c) {
    ctp->rcvid = c->rcvid;
    ctp->id = c->reg->id;
    memset(&ctp->info, 0, sizeof ctp->info);
    ctp->info.pid = c->pid;
    ctp->info.scoid = c->rcvid;
    ctp->info.coid = c->rcvid;
}

// The client has gone (closed, died, or broke the protocol): nothing more is
// sent or delivered to it, its OCB is closed as a last close would, and the
// table lets it go (the record goes with its last holder). Only the thread
// that holds its receive side, or dispatch_destroy, drops a connection.
static void drop_conn(dispatch_t *dpp, Connection *c) {
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->dropped) return;
        c->dropped = true;
        c->pending = false;
    }
    forget_events(c);  // its registrations go with it, descriptors, memory and all
    {
        std::lock_guard<std::mutex> g(g_tables);
        g_conns.erase(c->rcvid);
    }
    epoll_ctl(dpp->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    shutdown(c->fd, SHUT_RDWR);
    if (c->opened && c->ocb && c->io && c->io->close_ocb) {
        sched_serve(c->close_sched);
        resmgr_context_t tmp;
        memset(&tmp, 0, sizeof tmp);
        fill_info(&tmp, c);
        tmp.dpp = dpp;
        c->io->close_ocb(&tmp, nullptr, static_cast<RESMGR_OCB_T *>(c->ocb));
    }
    put_conn(c);  // the table's reference
}

// Hand the connection's receive side back to epoll for its next frame.
static void rearm(dispatch_t *dpp, Connection *c) {
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = tag(KIND_CONN, c->rcvid);
    if (epoll_ctl(dpp->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) drop_conn(dpp, c);
}

void add_connection(Connection *c) {
    std::lock_guard<std::mutex> g(g_tables);
    c->rcvid = g_next_rcvid++;
    if (g_next_rcvid <= 0) g_next_rcvid = 1;
    g_conns[c->rcvid] = c;
}

bool watch_connection(dispatch_t *dpp, Connection *c) {
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = tag(KIND_CONN, c->rcvid);
    if (epoll_ctl(dpp->epfd, EPOLL_CTL_ADD, c->fd, &ev) == 0) return true;
    drop_conn(dpp, c);
    return false;
}

// Taking a frame goes in four steps: read it, classify it, admit it (may
// this connection, in its state, send this frame now?), and fill the
// context for its handler, or act on it here.

enum class Got { Frame, Nothing, Gone };

// Read: one frame from the connection, or nothing yet, or the end of it
// (closed, reset, oversized or short). A descriptor passed with it goes to
// *passed (-1: none); any further ones are closed unseen.
static Got read_frame(Connection *c, nto_host_ctp *h, uint32_t events, Frame *f, int *passed) {
    *passed = -1;
    iovec iov = {h->frame, sizeof h->frame};
    union {
        cmsghdr align;
        unsigned char space[CMSG_SPACE(4 * sizeof(int))];
    } control;
    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = &control;
    mh.msg_controllen = sizeof control;
    ssize_t got = recvmsg(c->fd, &mh, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (got >= 0 && mh.msg_controllen > 0) {
        for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
            size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                if (*passed < 0) *passed = fd;
                else real().close(fd);
            }
        }
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return (events & (EPOLLHUP | EPOLLERR)) ? Got::Gone : Got::Nothing;
        return Got::Gone;
    }
    if (got == 0 || (size_t)got > sizeof h->frame || !split_frame(h->frame, (size_t)got, f)) return Got::Gone;
    return Got::Frame;
}

enum class Class { CloseNote, Request, EventReg, Unblock, Bad };

struct Classified {
    Class what;
    SendFrame send;
    EventRegFrame reg;
    CloseFrame note;
};

// Classify: which frame, read by its kind's parser (a frame of no known kind
// or shape is Bad).
static Classified classify(const Frame &f) {
    Classified k;
    memset(&k, 0, sizeof k);
    k.what = Class::Bad;
    if (parse_close(f, &k.note)) k.what = Class::CloseNote;
    else if (parse_send(f, &k.send)) k.what = Class::Request;
    else if (parse_event_reg(f, &k.reg)) k.what = Class::EventReg;
    else if (parse_unblock(f)) k.what = Class::Unblock;
    return k;
}

// A connection's first request is its open; once the open was refused, the
// connection takes nothing more (frames the client sent after it are not
// served, at any scheduling).
static bool open_not_refused(Connection *c) { return !c->broken.load(std::memory_order_relaxed); }

// Admit: whether the connection may have this frame now. Every check of
// what a client may send goes here. A close note may come at any time; a
// request or a registration only while no request of the client's waits for
// its reply, and a registration only on an opened connection. (One that
// does not take its replies is found at its next reply: send_to_client.)
static bool admit(Connection *c, const Classified &k) {
    if (k.what == Class::Bad) return false;
    if (k.what == Class::CloseNote || k.what == Class::Unblock) return true;
    if (!open_not_refused(c)) return false;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->pending) return false;
    }
    if (k.what == Class::EventReg) return c->opened;
    return true;
}

// Fill: the context as the handler sees the request.
static void fill(dispatch_t *dpp, resmgr_context_t *ctp, Connection *c, const SendFrame &sf) {
    nto_host_ctp *h = ctp->host;
    c->close_sched = 0;
    fill_info(ctp, c);
    ctp->info.msglen = sf.first.n;
    ctp->info.srcmsglen = sf.length;
    ctp->info.dstmsglen = sf.room;
    // The handler may write to the message it received, as on Neutrino.
    ctp->msg = reinterpret_cast<resmgr_iomsgs_t *>(const_cast<unsigned char *>(sf.first.p));
    ctp->size = sf.first.n;
    ctp->status = 0;
    ctp->offset = 0;
    ctp->msg_max_size = dpp->msg_max_size;
    h->eager = sf.first.p;
    h->eager_len = sf.first.n;
    h->reply_lo = h->reply_hi = 0;
    h->conn = c;
    c->sent_in_exchange.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(c->lock);
    c->handling = true;
    c->answered = false;
    c->pending_rbytes = sf.room;
}

// A client's reply wait for a request the server has received timed out or
// took a signal, and its connection's channel has _NTO_CHF_UNBLOCK: the client
// stays blocked, and the server hears of it as a _PULSE_CODE_UNBLOCK pulse
// (value: the rcvid), which the framework hands to the I/O table's unblock
// entry. Only a request whose reply was kept for later (_RESMGR_NOREPLY) is
// still unanswered when its client's notice is read: one in its handler
// holds the connection's receive side until it is answered. An entry that
// returns an errno answers the request with it (MsgError); no entry, or any
// other result, leaves the request as it is, as the framework's default does
// for a request still being served.
static void unblock_request(dispatch_t *dpp, Connection *c) {
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (!c->pending || c->dropped) return;
    }
    if (!c->opened || !c->io || !c->io->unblock) return;
    struct _pulse pulse;
    memset(&pulse, 0, sizeof pulse);
    pulse.type = _PULSE_TYPE;
    pulse.subtype = _PULSE_SUBTYPE;
    pulse.code = _PULSE_CODE_UNBLOCK;
    pulse.value.sival_int = c->rcvid;
    resmgr_context_t tmp;
    memset(&tmp, 0, sizeof tmp);
    fill_info(&tmp, c);
    tmp.dpp = dpp;
    tmp.msg = reinterpret_cast<resmgr_iomsgs_t *>(&pulse);
    tmp.size = sizeof pulse;
    int r = c->io->unblock(&tmp, &pulse, static_cast<RESMGR_OCB_T *>(c->ocb));
    if (r > 0) MsgError(c->rcvid, r);
}

// One frame from c, whose receive side this thread holds. true when it
// holds a message for a handler (the context then holds c).
static bool take_frame(dispatch_t *dpp, resmgr_context_t *ctp, Connection *c, uint32_t events) {
    Frame f;
    int passed;
    Got got = read_frame(c, ctp->host, events, &f, &passed);
    if (got != Got::Frame) {
        if (passed >= 0) real().close(passed);
        if (got == Got::Gone) drop_conn(dpp, c);
        return false;
    }
    Classified k = classify(f);
    if (k.what != Class::EventReg && passed >= 0) {
        real().close(passed);  // only a registration passes a descriptor
        passed = -1;
    }
    if (!admit(c, k)) {
        if (passed >= 0) real().close(passed);
        drop_conn(dpp, c);
        return false;
    }
    // The rest of a request, to its reply, runs at its sender's priority
    // (which it may have lent this thread already, to wake it).
    if (k.what == Class::Request) sched_serve(k.send.sched);
    if (k.what == Class::EventReg) sched_serve(k.reg.sched);
    switch (k.what) {
    case Class::CloseNote:
        // One of the client's fds is being closed: its close_ocb, should it
        // be the last, runs at the closing thread's scheduling (nothing is
        // open before the open was allowed).
        if (c->opened) c->close_sched = k.note.sched;
        return false;
    case Class::EventReg:
        c->sent_in_exchange.store(false, std::memory_order_relaxed);
        register_event(c, k.reg.record.p, k.reg.record.n, passed);
        return false;
    case Class::Unblock:
        unblock_request(dpp, c);
        return false;
    case Class::Request:
        fill(dpp, ctp, c, k.send);
        return true;
    case Class::Bad:
        break;
    }
    return false;
}

// Done with the message a context holds (handled or not): the connection's
// receive side goes back to epoll and the context lets the connection go.
void release_message(resmgr_context_t *ctp) {
    Connection *c = ctp->host->conn;
    if (!c) return;
    ctp->host->conn = nullptr;
    if (c->broken.load(std::memory_order_relaxed)) {
        // The client is gone or misbehaved: its OCB is closed when the socket
        // reports the hang-up.
        shutdown(c->fd, SHUT_RDWR);
    }
    bool dropped;
    {
        std::lock_guard<std::mutex> g(c->lock);
        dropped = c->dropped;
    }
    if (!dropped) rearm(ctp->dpp, c);
    put_conn(c);
}

}  // namespace nto

using namespace nto;

extern "C" {

dispatch_t *dispatch_create(void) {
    dispatch_t *dpp = new dispatch_t();
    dpp->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (dpp->epfd < 0) {
        int e = errno;
        delete dpp;
        errno = e;
        return nullptr;
    }
    // Readable while the queue holds entries: every receiving thread's wait
    // ends for them, not only the one that queued them.
    dpp->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = tag(KIND_WAKE, 0);
    if (dpp->wake_fd < 0 || epoll_ctl(dpp->epfd, EPOLL_CTL_ADD, dpp->wake_fd, &ev) != 0) {
        int e = errno;
        real().close(dpp->epfd);
        if (dpp->wake_fd >= 0) real().close(dpp->wake_fd);
        delete dpp;
        errno = e;
        return nullptr;
    }
    dpp->queue.wake_with(dpp->wake_fd);
    dpp->reserve_fd = real().open("/dev/null", O_RDONLY | O_CLOEXEC);
    dpp->msg_max_size = 2048;
    dpp->nparts_max = 1;
    {
        std::lock_guard<std::mutex> g(g_tables);
        g_dispatches.push_back(dpp);
    }
    // On Neutrino a client connection costs the server no descriptor; here it
    // costs one, so the server may use as many as its hard limit allows.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    return dpp;
}

dispatch_t *dispatch_create_channel(int chid, unsigned flags) {
    (void)flags;
    unsigned chflags = _NTO_CHF_UNBLOCK | _NTO_CHF_DISCONNECT;
    if (chid != -1 && !channel_flags(chid, &chflags)) {
        errno = EINVAL;
        return nullptr;
    }
    dispatch_t *dpp = dispatch_create();
    if (dpp) dpp->chflags = chflags;
    return dpp;
}

int dispatch_destroy(dispatch_t *dpp) {
    if (!dpp) {
        errno = EINVAL;
        return -1;
    }
    // No connection is set up any more; the ones waiting in the queue are
    // let go, and then its clients see the end of their connections, as when
    // a server exits.
    accept_stop(dpp);
    for (const Pending &p : dpp->queue.take_all()) put_conn(p.conn);
    std::vector<Connection *> mine;
    {
        std::lock_guard<std::mutex> g(g_tables);
        for (auto &kv : g_conns) {
            if (kv.second->reg->dpp != dpp) continue;
            kv.second->refs.fetch_add(1, std::memory_order_relaxed);
            mine.push_back(kv.second);
        }
    }
    for (Connection *c : mine) {
        drop_conn(dpp, c);
        put_conn(c);
    }
    {
        std::lock_guard<std::mutex> g(g_tables);
        g_dispatches.erase(std::remove(g_dispatches.begin(), g_dispatches.end(), dpp), g_dispatches.end());
    }
    for (Registration *r : dpp->regs) {
        if (r->listen_fd >= 0) {
            unlisten_registered(r->path.c_str());
            real().close(r->listen_fd);
        }
        delete r;
    }
    real().close(dpp->epfd);
    real().close(dpp->wake_fd);
    if (dpp->reserve_fd >= 0) real().close(dpp->reserve_fd);
    delete dpp;
    return 0;
}

int resmgr_attach(dispatch_t *dpp, resmgr_attr_t *attr, const char *path, enum _file_type file_type,
                  unsigned flags, const resmgr_connect_funcs_t *connect_funcs,
                  const resmgr_io_funcs_t *io_funcs, RESMGR_HANDLE_T *handle) {
    (void)file_type;
    (void)flags;
    if (!dpp || !path || path[0] != '/' || !connect_funcs || !io_funcs) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_un addr;
    socklen_t len;
    if (!path_address(path, &addr, &len)) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Fails with EADDRINUSE while another live server holds the name (a dead
    // one's leftover is cleared), and EACCES in a namespace that is not this
    // user's to register in.
    // What the namespace's directory tells of the path without asking the
    // server (a bridge's lookups): its attributes as registered.
    RegistrationRecord rec;
    if (handle) {
        const iofunc_attr_t *a = reinterpret_cast<const iofunc_attr_t *>(handle);
        rec.mode = (mode_t)a->mode;
        rec.uid = (uid_t)a->uid;
        rec.gid = (gid_t)a->gid;
        rec.size = (int64_t)a->nbytes;
    }
    if (listen_registered(fd, path, SOMAXCONN, rec) != 0) {
        int e = errno;
        real().close(fd);
        errno = e;
        return -1;
    }
    Registration *r = new Registration();
    r->listen_fd = fd;
    r->path = path;
    r->dpp = dpp;
    r->connect_funcs = connect_funcs;
    r->io_funcs = io_funcs;
    r->handle = handle;
    {
        std::lock_guard<std::mutex> g(g_tables);
        r->id = g_next_reg_id++;
    }
    if (attr && attr->msg_max_size > dpp->msg_max_size) dpp->msg_max_size = attr->msg_max_size;
    if (attr && attr->nparts_max > dpp->nparts_max) dpp->nparts_max = attr->nparts_max;
    {
        std::lock_guard<std::mutex> g(g_tables);
        dpp->regs.push_back(r);
        if (g_registering_pid != getpid()) {
            if (g_registering_pid == 0) atexit(unlisten_at_exit);
            g_registering_pid = getpid();
        }
    }
    if (accept_watch(dpp, r) != 0) {
        int e = errno;
        unlisten_registered(path);
        std::lock_guard<std::mutex> g(g_tables);
        accept_unwatch(dpp, r);
        errno = e;
        return -1;  // the record stays with the dispatch, listening on nothing
    }
    return r->id;
}

int resmgr_detach(dispatch_t *dpp, int id, unsigned flags) {
    (void)flags;
    for (size_t i = 0; dpp && i < dpp->regs.size(); ++i) {
        Registration *r = dpp->regs[i];
        if (r->id != id) continue;
        if (r->listen_fd < 0) break;
        unlisten_registered(r->path.c_str());
        std::lock_guard<std::mutex> g(g_tables);
        accept_unwatch(dpp, r);  // its connections keep using the record
        return 0;
    }
    errno = EINVAL;
    return -1;
}

dispatch_context_t *dispatch_context_alloc(dispatch_t *dpp) {
    if (!dpp || dpp->regs.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    // The context ends in its iov, with room for nparts_max parts.
    size_t bytes = sizeof(resmgr_context_t) + (dpp->nparts_max - 1) * sizeof(iov_t);
    resmgr_context_t *ctp = static_cast<resmgr_context_t *>(::operator new(bytes));
    memset(static_cast<void *>(ctp), 0, bytes);
    ctp->dpp = dpp;
    ctp->host = new nto_host_ctp();
    ctp->host->conn = nullptr;
    ctp->host->nparts = dpp->nparts_max;
    ctp->msg_max_size = dpp->msg_max_size;
    ctp->msg = reinterpret_cast<resmgr_iomsgs_t *>(ctp->host->frame + sizeof(FrameHdr));
    std::lock_guard<std::mutex> g(g_tables);
    g_contexts.push_back(ctp);
    return ctp;
}

void dispatch_context_free(dispatch_context_t *ctp) {
    if (!ctp) return;
    if (ctp->host->conn) {
        put_conn(ctp->host->conn);  // a message that was never handled
        ctp->host->conn = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_tables);
        g_contexts.erase(std::remove(g_contexts.begin(), g_contexts.end(), ctp), g_contexts.end());
    }
    delete ctp->host;
    ::operator delete(static_cast<void *>(ctp));
}

// The priority a connection's next frame was sent at, read from its header
// where it waits in the socket (0: no real-time priority, or no frame: its
// end, which is taken at the priority of its last close note, if any).
static int waiting_priority(Connection *c) {
    FrameHdr h;
    ssize_t n = recv(c->fd, &h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
    uint32_t word = n == (ssize_t)sizeof h ? h.sched : c->close_sched;
    int policy, prio;
    return sched_of_word(word, &policy, &prio) ? prio : 0;
}

// What one wait reported, into the queue: each connection that has a frame
// ready (or has ended) is one entry at its sender's priority.
static void queue_ready(dispatch_t *dpp, const epoll_event *ev, int n) {
    for (int i = 0; i < n; ++i) {
        if (ev[i].data.u64 >> 32 != KIND_CONN) continue;  // the wake-up: the queue is looked at anyway
        Connection *c = find_conn((int)(uint32_t)ev[i].data.u64);
        if (!c) continue;  // dropped meanwhile
        dpp->queue.push(c, waiting_priority(c), ev[i].events);
    }
}

// Done with a connection whose frame needed no handler: its receive side
// goes back to epoll, unless it ended.
static void done_with(dispatch_t *dpp, Connection *c) {
    bool dropped;
    {
        std::lock_guard<std::mutex> g(c->lock);
        dropped = c->dropped;
    }
    if (!dropped) rearm(dpp, c);
    put_conn(c);
}

// Connections reported by one wait; more than this are taken by waits that
// do not block, until the socket's are all in the queue.
constexpr int kReadyBatch = 64;

// The work between waits (queueing what is ready, closing ended
// connections, reading a frame) runs with signals blocked; they are let in
// only inside the wait itself, atomically, as pselect does. A stop signal
// that arrives while the loop is busy is therefore never lost: it makes the
// next wait return EINTR at once.
//
// Each wait takes every connection that is ready into the dispatch's queue
// (a connection's event is one-shot, so it is in the queue once, and the
// thread that takes its entry holds its receive side alone until it re-arms
// it); then the first entry in receive order is taken: the highest sender
// priority, the earliest within one. The one ready connection of a wait
// that finds the queue empty is taken at once, without the queue: nothing
// waits beside it.
static int64_t mono_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static dispatch_context_t *block_loop(dispatch_context_t *ctp, const sigset_t *wait_mask) {
    dispatch_t *dpp = ctp->dpp;
    int64_t bound = dpp->timeout_ms.load(std::memory_order_relaxed);
    int64_t deadline = bound >= 0 ? mono_ms() + bound : -1;
    for (;;) {
        epoll_event ev[kReadyBatch];
        bool queued = !dpp->queue.empty();
        int wait = -1;
        if (queued) {
            wait = 0;
        } else if (deadline >= 0) {
            int64_t left = deadline - mono_ms();
            wait = left <= 0 ? 0 : left > 2000000000 ? 2000000000 : (int)left;
        }
        // The thread waits at whatever it runs at: the next request it takes
        // sets its priority.
        int n = epoll_pwait(dpp->epfd, ev, kReadyBatch, wait, wait_mask);
        if (n < 0) return nullptr;  // EINTR when a signal handler ran (the queue keeps its entries)
        if (n == 0 && !queued && deadline >= 0 && mono_ms() >= deadline) {
            errno = ETIMEDOUT;  // dispatch_timeout's bound
            return nullptr;
        }
        Connection *c = nullptr;
        uint32_t events = 0;
        if (n == 1 && !queued && ev[0].data.u64 >> 32 == KIND_CONN) {
            c = find_conn((int)(uint32_t)ev[0].data.u64);
            events = ev[0].events;
        } else {
            queue_ready(dpp, ev, n);
            while (n == kReadyBatch) {
                n = epoll_pwait(dpp->epfd, ev, kReadyBatch, 0, wait_mask);
                if (n < 0) return nullptr;
                queue_ready(dpp, ev, n);
            }
            Pending p;
            if (dpp->queue.pop(&p)) {
                c = p.conn;
                events = p.events;
            }
        }
        if (!c) continue;  // dropped meanwhile, or another thread took the entries
        if (take_frame(dpp, ctp, c, events)) return ctp;  // the context holds c now
        done_with(dpp, c);
    }
}

int dispatch_timeout(dispatch_t *dpp, struct timespec *reltime) {
    if (!dpp) {
        errno = EINVAL;
        return -1;
    }
    if (!reltime) {
        dpp->timeout_ms.store(-1, std::memory_order_relaxed);
        return 0;
    }
    if (reltime->tv_sec < 0 || reltime->tv_nsec < 0 || reltime->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    // Rounded up: the wait never ends before the time asked.
    int64_t ms = (int64_t)reltime->tv_sec * 1000 + (reltime->tv_nsec + 999999) / 1000000;
    dpp->timeout_ms.store(ms, std::memory_order_relaxed);
    return 0;
}

dispatch_context_t *dispatch_block(dispatch_context_t *ctp) {
    if (!ctp || !ctp->dpp) {
        errno = EINVAL;
        return nullptr;
    }
    release_message(ctp);  // the last one, should its handler not have run
    sigset_t all, caller;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &caller);
    dispatch_t *dpp = ctp->dpp;
    bool alone = dpp->waiting.fetch_add(1) == 0;
    dpp->receiver.store(alone ? this_tid() : 0, std::memory_order_relaxed);
    dispatch_context_t *r = block_loop(ctp, &caller);
    dpp->waiting.fetch_sub(1);
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    errno = e;
    return r;
}

}  // extern "C"
