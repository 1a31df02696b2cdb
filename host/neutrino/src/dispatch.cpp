// The receive loop of a resource manager: registered paths are listening
// sockets, each client open is one connection, and dispatch_block waits on all
// of them with epoll, which a signal handler always interrupts (EINTR), however
// the handler was installed.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "server.h"

struct _dispatch {
    int epfd;
    std::atomic<int> waiting{0};     // threads inside dispatch_block
    std::atomic<pid_t> receiver{0};  // the one thread that receives, when there is only one
    int reserve_fd;  // kept free so a client can be told "no descriptors" at the limit
    unsigned msg_max_size;
    std::vector<nto::Registration *> regs;
};

namespace nto {

static std::mutex g_conn_mutex;
// Every live dispatch handle and context, as the platform library keeps them:
// a server that ends without freeing them has not lost them.
static std::vector<dispatch_t *> &g_dispatches = *new std::vector<dispatch_t *>();
static std::vector<resmgr_context_t *> &g_contexts = *new std::vector<resmgr_context_t *>();
// The tables live for the whole process and are never destroyed, so nothing
// in them looks lost while the process ends.
static std::unordered_map<int, Connection *> &g_conns = *new std::unordered_map<int, Connection *>();
static int g_next_rcvid = 1;
static int g_next_reg_id = 1;

std::mutex &conn_mutex() { return g_conn_mutex; }

Connection *find_conn_locked(int rcvid) {
    auto it = g_conns.find(rcvid);
    return it == g_conns.end() ? nullptr : it->second;
}

// epoll data: the kind in the upper half, the registration id or rcvid below.
enum : uint64_t { KIND_LISTEN = 1, KIND_CONN = 2 };
static uint64_t tag(uint64_t kind, int id) { return (kind << 32) | (uint32_t)id; }

int send_reply(Connection *c, long status, int err, const void *data, size_t len, size_t lo) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (err) len = 0;
    // Anything past what the reply frame carries goes ahead of it.
    for (size_t off = kReplyInline; off < len; off += kChunk) {
        size_t n = len - off < kChunk ? len - off : kChunk;
        if (send_frame(c->fd, make_write_data(lo + off), p + off, n) != 0) return -1;
    }
    // The reply names the thread that will receive the client's next request.
    pid_t receiver = sched_receiver_to_name(c->reg->dpp->receiver.load(std::memory_order_relaxed));
    return send_frame(c->fd, make_reply(status, err, receiver, lo), p, len < kReplyInline ? len : kReplyInline);
}

static void fill_ctp(resmgr_context_t *ctp, Connection *c) {
    ctp->rcvid = c->rcvid;
    ctp->id = c->reg->id;
    memset(&ctp->info, 0, sizeof ctp->info);
    ctp->info.pid = c->pid;
    ctp->info.scoid = c->rcvid;
    ctp->info.coid = c->rcvid;
}

// The client has gone (closed, died, or broke the protocol): close its OCB as
// a last close would, forget its events, and free the connection.
static void drop_conn(dispatch_t *dpp, Connection *c) {
    if (c->opened && c->ocb && c->io && c->io->close_ocb) {
        sched_serve(c->close_sched);
        resmgr_context_t tmp;
        memset(&tmp, 0, sizeof tmp);
        fill_ctp(&tmp, c);
        tmp.dpp = dpp;
        c->io->close_ocb(&tmp, nullptr, static_cast<RESMGR_OCB_T *>(c->ocb));
    }
    epoll_ctl(dpp->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    {
        std::lock_guard<std::mutex> g(g_conn_mutex);
        g_conns.erase(c->rcvid);
        real().close(c->fd);
    }
    delete c;
}

static void accept_conn(dispatch_t *dpp, Registration *reg) {
    int fd = accept4(reg->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if ((errno == EMFILE || errno == ENFILE) && dpp->reserve_fd >= 0) {
            // Out of descriptors: take the client with the spare one, tell it
            // why it cannot be served, and keep serving everyone else.
            real().close(dpp->reserve_fd);
            dpp->reserve_fd = -1;
            int e = errno;
            int tmp = accept4(reg->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (tmp >= 0) {
                send_frame(tmp, make_reply(-1, e, 0, 0));
                real().close(tmp);
            }
            dpp->reserve_fd = real().open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return;
    }
    // Replies are sent blocking; receiving is driven by epoll.
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    Connection *c = new Connection();
    c->fd = fd;
    c->reg = reg;
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        c->pid = cred.pid;
        c->uid = cred.uid;
        c->gid = cred.gid;
    }
    {
        std::lock_guard<std::mutex> g(g_conn_mutex);
        c->rcvid = g_next_rcvid++;
        if (g_next_rcvid <= 0) g_next_rcvid = 1;
        g_conns[c->rcvid] = c;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = tag(KIND_CONN, c->rcvid);
    if (epoll_ctl(dpp->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) drop_conn(dpp, c);
}

static void register_event(Connection *c, const unsigned char *data, size_t len) {
    EventTarget t;
    memset(&t, 0, sizeof t);
    if (len < sizeof t.event + offsetof(sockaddr_un, sun_path) + 1 ||
        len > sizeof t.event + sizeof t.addr) {
        send_reply(c, -1, EINVAL, nullptr, 0);
        return;
    }
    memcpy(&t.event, data, sizeof t.event);
    memcpy(&t.addr, data + sizeof t.event, len - sizeof t.event);
    t.addr_len = (socklen_t)(len - sizeof t.event);
    if (t.addr.sun_family != AF_UNIX || t.event.sigev_notify != SIGEV_PULSE) {
        send_reply(c, -1, EINVAL, nullptr, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_conn_mutex);
        c->events.push_back(t);
    }
    send_reply(c, 0, 0, nullptr, 0);
}

// Read one frame from c. true when it holds a message for a handler.
static bool take_frame(dispatch_t *dpp, resmgr_context_t *ctp, Connection *c, uint32_t events) {
    nto_host_ctp *h = ctp->host;
    ssize_t got = recv(c->fd, h->frame, sizeof h->frame, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            if (events & (EPOLLHUP | EPOLLERR)) drop_conn(dpp, c);
            return false;
        }
        drop_conn(dpp, c);
        return false;
    }
    Frame f;
    if (got == 0 || (size_t)got > sizeof h->frame || !split_frame(h->frame, (size_t)got, &f)) {
        drop_conn(dpp, c);  // closed, oversized or short: the connection is done
        return false;
    }
    if (f.hdr.kind == FRAME_CLOSE) {
        // One of the client's fds is being closed; it may come at any time.
        CloseFrame cl;
        if (!parse_close(f, &cl)) drop_conn(dpp, c);
        else c->close_sched = cl.sched;
        return false;
    }
    // The rest of this request, to its reply, runs at its sender's scheduling
    // (which the sender may have lent this thread already, to wake it).
    if (f.hdr.kind == FRAME_SEND || f.hdr.kind == FRAME_EVENT_REG) sched_serve(f.hdr.sched);
    bool pending;
    {
        std::lock_guard<std::mutex> g(g_conn_mutex);
        pending = c->pending;
    }
    if (pending) {
        drop_conn(dpp, c);  // a client may not send while its request is unanswered
        return false;
    }
    EventRegFrame ev;
    if (c->opened && parse_event_reg(f, &ev)) {
        register_event(c, ev.record.p, ev.record.n);
        return false;
    }
    SendFrame sf;
    if (!parse_send(f, &sf)) {
        drop_conn(dpp, c);
        return false;
    }
    c->close_sched = 0;
    fill_ctp(ctp, c);
    ctp->info.msglen = sf.first.n;
    ctp->info.srcmsglen = sf.length;
    ctp->info.dstmsglen = sf.room;
    ctp->msg = reinterpret_cast<resmgr_iomsgs_t *>(h->frame + sizeof(FrameHdr));
    ctp->size = sf.first.n;
    ctp->status = 0;
    ctp->offset = 0;
    ctp->msg_max_size = dpp->msg_max_size;
    h->eager_len = sf.first.n;
    h->reply_lo = h->reply_hi = 0;
    h->conn = c;
    return true;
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
    dpp->reserve_fd = real().open("/dev/null", O_RDONLY | O_CLOEXEC);
    dpp->msg_max_size = 2048;
    {
        std::lock_guard<std::mutex> g(g_conn_mutex);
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

int dispatch_destroy(dispatch_t *dpp) {
    if (!dpp) {
        errno = EINVAL;
        return -1;
    }
    // Its clients see the end of their connections, as when a server exits.
    std::vector<Connection *> mine;
    {
        std::lock_guard<std::mutex> g(g_conn_mutex);
        for (auto &kv : g_conns)
            if (kv.second->reg->dpp == dpp) mine.push_back(kv.second);
    }
    for (Connection *c : mine) drop_conn(dpp, c);
    sched_wait();
    for (Registration *r : dpp->regs) {
        if (r->listen_fd >= 0) real().close(r->listen_fd);
        delete r;
    }
    real().close(dpp->epfd);
    if (dpp->reserve_fd >= 0) real().close(dpp->reserve_fd);
    {
        std::lock_guard<std::mutex> g(g_conn_mutex);
        g_dispatches.erase(std::remove(g_dispatches.begin(), g_dispatches.end(), dpp), g_dispatches.end());
    }
    delete dpp;
    return 0;
}

int resmgr_attach(dispatch_t *dpp, resmgr_attr_t *attr, const char *path, int file_type,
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
    // Binding fails with EADDRINUSE while another live server holds the name;
    // the name is free again as soon as that server's process has ended.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0) {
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
        std::lock_guard<std::mutex> g(g_conn_mutex);
        r->id = g_next_reg_id++;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = tag(KIND_LISTEN, r->id);
    if (epoll_ctl(dpp->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int e = errno;
        real().close(fd);
        delete r;
        errno = e;
        return -1;
    }
    if (attr && attr->msg_max_size > dpp->msg_max_size) dpp->msg_max_size = attr->msg_max_size;
    dpp->regs.push_back(r);
    return r->id;
}

int resmgr_detach(dispatch_t *dpp, int id, unsigned flags) {
    (void)flags;
    for (size_t i = 0; dpp && i < dpp->regs.size(); ++i) {
        Registration *r = dpp->regs[i];
        if (r->id != id) continue;
        epoll_ctl(dpp->epfd, EPOLL_CTL_DEL, r->listen_fd, nullptr);
        real().close(r->listen_fd);
        r->listen_fd = -1;  // its connections keep using the record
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
    resmgr_context_t *ctp = new resmgr_context_t();
    ctp->dpp = dpp;
    ctp->host = new nto_host_ctp();
    ctp->host->n_ready = 0;
    ctp->host->next_ready = 0;
    ctp->host->conn = nullptr;
    ctp->msg_max_size = dpp->msg_max_size;
    ctp->msg = reinterpret_cast<resmgr_iomsgs_t *>(ctp->host->frame + sizeof(FrameHdr));
    std::lock_guard<std::mutex> g(g_conn_mutex);
    g_contexts.push_back(ctp);
    return ctp;
}

void dispatch_context_free(dispatch_context_t *ctp) {
    if (!ctp) return;
    {
        std::lock_guard<std::mutex> g(g_conn_mutex);
        g_contexts.erase(std::remove(g_contexts.begin(), g_contexts.end(), ctp), g_contexts.end());
    }
    delete ctp->host;
    delete ctp;
}

static Registration *find_reg(dispatch_t *dpp, int id) {
    for (Registration *r : dpp->regs)
        if (r->id == id) return r;
    return nullptr;
}

// The work between waits (taking new connections, closing ended ones, reading
// a frame) runs with signals blocked; they are let in only inside the wait
// itself, atomically, as pselect does. A stop signal that arrives while the
// loop is busy is therefore never lost: it makes the next wait return EINTR
// at once.
static dispatch_context_t *block_loop(dispatch_context_t *ctp, const sigset_t *wait_mask) {
    dispatch_t *dpp = ctp->dpp;
    nto_host_ctp *h = ctp->host;
    for (;;) {
        if (h->next_ready >= h->n_ready) {
            h->next_ready = h->n_ready = 0;
            // Work already waiting is taken at the scheduling lent for the
            // last request; only a thread that is going to sleep goes back to
            // its own first.
            int n = sched_lent() ? epoll_pwait(dpp->epfd, h->ready, 64, 0, wait_mask) : 0;
            if (n == 0) {
                sched_wait();
                n = epoll_pwait(dpp->epfd, h->ready, 64, -1, wait_mask);
            }
            if (n < 0) return nullptr;  // EINTR when a signal handler ran
            h->n_ready = n;
        }
        epoll_event ev = h->ready[h->next_ready++];
        uint64_t kind = ev.data.u64 >> 32;
        int id = (int)(uint32_t)ev.data.u64;
        if (kind == KIND_LISTEN) {
            Registration *r = find_reg(dpp, id);
            if (r && r->listen_fd >= 0) accept_conn(dpp, r);
            continue;
        }
        Connection *c;
        {
            std::lock_guard<std::mutex> g(g_conn_mutex);
            c = find_conn_locked(id);
        }
        if (!c) continue;  // dropped earlier in this batch
        if (take_frame(dpp, ctp, c, ev.events)) return ctp;
    }
}

dispatch_context_t *dispatch_block(dispatch_context_t *ctp) {
    if (!ctp || !ctp->dpp) {
        errno = EINVAL;
        return nullptr;
    }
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
