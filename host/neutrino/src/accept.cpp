// Connection set-up: a thread of each dispatch's own accepts the connections
// its registrations' listening sockets hold, notes the client's credentials
// and hands each connection to the receiving threads' epoll set. It runs at
// SCHED_OTHER, below every real-time sender, with every signal blocked, so a
// wave of connections (a file-system bridge's opens, test connections) costs
// the receiving threads nothing but the connections' frames, each ordered by
// its sender's priority; on Neutrino a connect is no work for a server
// thread at all, and the open message is served at the opener's priority.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server.h"

namespace nto {

namespace {

// Connections taken from one listening socket before the thread looks at the
// others (and at its stop) again.
constexpr int kAcceptBatch = 64;

// Out of descriptors: take the client with the spare one, tell it why it
// cannot be served, and keep serving everyone else. Under accept_lock.
void refuse_for_lack_of_descriptors(dispatch_t *dpp, int listen_fd, int e) {
    if (dpp->reserve_fd < 0) return;
    real().close(dpp->reserve_fd);
    dpp->reserve_fd = -1;
    int tmp = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (tmp >= 0) {
        send_frame(tmp, make_reply(-1, e, 0, 0));
        real().close(tmp);
    }
    dpp->reserve_fd = real().open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// One connection from reg's listening socket, set up; false when none was
// waiting (or the socket has gone).
bool accept_one(dispatch_t *dpp, Registration *reg) {
    int fd;
    {
        std::lock_guard<std::mutex> g(dpp->accept_lock);
        if (reg->listen_fd < 0) return false;  // detached meanwhile
        fd = accept4(reg->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int e = errno;
            if (e == EMFILE || e == ENFILE) refuse_for_lack_of_descriptors(dpp, reg->listen_fd, e);
            return e == ECONNABORTED || e == EINTR;  // another may wait behind it
        }
    }
    // The socket stays non-blocking: receiving is driven by epoll, and
    // sending waits only as send_to_client allows.
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        real().close(fd);  // a client nobody can vouch for
        return true;
    }
    Connection *c = new Connection();
    c->fd = fd;
    c->reg = reg;
    c->pid = cred.pid;
    c->uid = cred.uid;
    c->gid = cred.gid;
    add_connection(c);
    watch_connection(dpp, c);
    return true;
}

void *accept_thread(void *arg) {
    dispatch_t *dpp = static_cast<dispatch_t *>(arg);
    for (;;) {
        epoll_event ev[16];
        int n = epoll_wait(dpp->accept_epfd, ev, 16, -1);
        if (n < 0 && errno != EINTR) return nullptr;
        for (int i = 0; i < n; ++i) {
            if (ev[i].data.ptr == nullptr) return nullptr;  // stop_fd
            Registration *reg = static_cast<Registration *>(ev[i].data.ptr);
            for (int k = 0; k < kAcceptBatch && accept_one(dpp, reg); ++k) {
            }
        }
    }
}

// The thread, at SCHED_OTHER whatever the creating thread runs at, and with
// every signal blocked from its first instruction on (a process-directed
// signal goes to a thread that takes it).
bool start_thread(dispatch_t *dpp) {
    dpp->accept_epfd = epoll_create1(EPOLL_CLOEXEC);
    dpp->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (dpp->accept_epfd < 0 || dpp->stop_fd < 0 || epoll_ctl(dpp->accept_epfd, EPOLL_CTL_ADD, dpp->stop_fd, &ev) != 0)
        return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    pthread_attr_setschedparam(&attr, &sp);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int r = pthread_create(&dpp->acceptor, &attr, accept_thread, dpp);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        errno = r;
        return false;
    }
    dpp->accepting = true;
    return true;
}

}  // namespace

int accept_watch(dispatch_t *dpp, Registration *reg) {
    std::lock_guard<std::mutex> g(dpp->accept_lock);
    if (!dpp->accepting && !start_thread(dpp)) return -1;
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.ptr = reg;
    return epoll_ctl(dpp->accept_epfd, EPOLL_CTL_ADD, reg->listen_fd, &ev);
}

void accept_unwatch(dispatch_t *dpp, Registration *reg) {
    std::lock_guard<std::mutex> g(dpp->accept_lock);
    if (reg->listen_fd < 0) return;
    if (dpp->accept_epfd >= 0) epoll_ctl(dpp->accept_epfd, EPOLL_CTL_DEL, reg->listen_fd, nullptr);
    real().close(reg->listen_fd);
    reg->listen_fd = -1;  // its connections keep using the record
}

void accept_stop(dispatch_t *dpp) {
    bool joined = false;
    {
        std::lock_guard<std::mutex> g(dpp->accept_lock);
        if (dpp->accepting) {
            uint64_t one = 1;
            ssize_t r = real().write(dpp->stop_fd, &one, sizeof one);
            (void)r;
            joined = true;
        }
    }
    if (joined) pthread_join(dpp->acceptor, nullptr);
    dpp->accepting = false;
    if (dpp->accept_epfd >= 0) real().close(dpp->accept_epfd);
    if (dpp->stop_fd >= 0) real().close(dpp->stop_fd);
    dpp->accept_epfd = dpp->stop_fd = -1;
}

}  // namespace nto
