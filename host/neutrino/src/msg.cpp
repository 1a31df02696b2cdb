// The client half of message passing: a message travels as one request frame,
// the server may ask for more of it (large writes), may send reply data ahead,
// and ends the exchange with one reply frame.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>

#include <sys/neutrino.h>

#include "host.h"

namespace nto {

// A receive buffer per thread: no allocation per message.
static thread_local unsigned char t_frame[kFrameMax];

// The server's half went away while we waited: the request may have been
// carried out or not, as when a Neutrino server dies mid-request.
static long server_gone() {
    errno = ESRCH;
    return -1;
}

// Send a frame whose data is bytes [off, off + len) of the message.
static int send_range(int fd, const FrameHdr &hdr, const MsgView &m, size_t off, size_t len) {
    const void *part[2] = {nullptr, nullptr};
    size_t part_len[2] = {0, 0};
    int k = 0;
    size_t base = 0;
    for (int i = 0; i < 2 && len > 0; ++i) {
        size_t seg_end = base + m.n[i];
        if (off < seg_end) {
            size_t take = seg_end - off;
            if (take > len) take = len;
            part[k] = m.p[i] + (off - base);
            part_len[k] = take;
            ++k;
            off += take;
            len -= take;
        }
        base = seg_end;
    }
    return send_frame(fd, hdr, part[0], part_len[0], part[1], part_len[1]);
}

static std::atomic<int> g_wait_bound_ms{0};

int server_wait_bound_ms() { return g_wait_bound_ms.load(std::memory_order_relaxed); }

void bound_socket_waits(int fd) {
    int ms = server_wait_bound_ms();
    if (ms <= 0) return;
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The server did not answer within the process's bound or the call's own
// timeout: the exchange is abandoned and so is the connection, whose next
// frame would be this exchange's reply.
static long timed_out(int fd) {
    shutdown(fd, SHUT_RDWR);
    errno = ETIMEDOUT;
    return -1;
}

enum class Wait { Ready, Bound, Timeout };

// Wait for the server's next frame until the process's bound or the call's
// own timeout, whichever ends first (kNoDeadline: none).
static Wait wait_server(int fd, int64_t bound, int64_t timeout) {
    if (bound == kNoDeadline && timeout == kNoDeadline) return Wait::Ready;
    bool bound_first = timeout == kNoDeadline || (bound != kNoDeadline && bound <= timeout);
    int64_t deadline = bound_first ? bound : timeout;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll_until(&p, 1, deadline);
        if (r > 0 || (r < 0 && errno != EINTR)) return Wait::Ready;  // recv tells what came
        if (r == 0 && deadline_passed(deadline)) return bound_first ? Wait::Bound : Wait::Timeout;
    }
}

// A send timeout: wait until the connection can take the request. false at
// the deadline, with nothing sent.
static bool wait_room(int fd, int64_t deadline) {
    if (deadline == kNoDeadline) return true;
    for (;;) {
        pollfd p = {fd, POLLOUT, 0};
        int r = poll_until(&p, 1, deadline);
        if (r > 0 || (r < 0 && errno != EINTR)) return true;  // the send tells what went wrong
        if (r == 0 && deadline_passed(deadline)) return false;
    }
}

static long run_exchange(ClientConn &conn, int fd, uint32_t kind, const MsgView &m, unsigned char *rmsg,
                         size_t rbytes, const CallTimeout &limit) {
    size_t sbytes = m.n[0] + m.n[1];
    // The request carries the sender's scheduling: its server handles it at
    // that, and the thread that receives it wakes at it.
    uint32_t sched = sched_word_of_caller();
    pid_t self = sched ? this_tid() : 0;  // the thread whose scheduling it claims
    FrameHdr hdr = kind == FRAME_EVENT_REG ? make_event_reg(sched, self) : make_send(sched, sbytes, rbytes, self);
    pid_t receiver = sched ? conn.receiver.load(std::memory_order_relaxed) : 0;
    bool ask_again = sched_lend_to(receiver, sched);
    size_t first = sbytes < kEager ? sbytes : kEager;
    int bound = server_wait_bound_ms();
    int64_t bound_deadline = bound > 0 ? now_ns() + (int64_t)bound * 1000000 : kNoDeadline;
    int64_t reply_deadline = limit.in(_NTO_TIMEOUT_REPLY);
    if (!wait_room(fd, limit.in(_NTO_TIMEOUT_SEND))) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (send_range(fd, hdr, m, 0, first) != 0) {
        // EPIPE/ECONNRESET/ENOTCONN: nobody serves this connection any more.
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) errno = EBADF;
        if (errno == EAGAIN) return timed_out(fd);  // the send waited for longer than the bound
        return -1;
    }
    // The thread was still at the last request's priority: should it have
    // given that back meanwhile, it is raised again for this one.
    if (ask_again) sched_lend_to(receiver, sched);
    for (;;) {
        Wait w = wait_server(fd, bound_deadline, reply_deadline);
        if (w != Wait::Ready) return timed_out(fd);
        ssize_t got = recv(fd, t_frame, sizeof t_frame, MSG_TRUNC);
        if (got < 0) {
            if (errno == EINTR) continue;  // the request is with the server: wait for its answer
            if (errno == ECONNRESET) return server_gone();
            return -1;
        }
        if (got == 0) return server_gone();
        Frame in;
        if ((size_t)got > sizeof t_frame || !split_frame(t_frame, (size_t)got, &in)) {
            errno = EBADMSG;
            return -1;
        }
        ReadReqFrame rq;
        DataFrame wd;
        ReplyFrame rep;
        if (parse_read_req(in, &rq)) {
            uint64_t off = rq.offset;
            uint64_t len = rq.length;
            if (len > kChunk) len = kChunk;
            if (off > sbytes) off = sbytes;
            if (len > sbytes - off) len = sbytes - off;
            if (send_range(fd, make_read_data(off), m, (size_t)off, (size_t)len) != 0)
                return errno == EAGAIN ? timed_out(fd) : server_gone();
        } else if (parse_write_data(in, &wd)) {
            if (wd.offset < rbytes) {
                size_t n = wd.data.n;
                if (n > rbytes - wd.offset) n = (size_t)(rbytes - wd.offset);
                memcpy(rmsg + wd.offset, wd.data.p, n);
            }
        } else if (parse_reply(in, &rep)) {
            pid_t named = rep.receiver;
            // A thread the server names is checked to be one of its own before
            // this process ever changes its scheduling; once per change.
            if (named != 0 && conn.receiver.load(std::memory_order_relaxed) != named)
                named = sched_receiver_of_peer(fd, named);
            conn.receiver.store(named, std::memory_order_relaxed);
            if (rep.error != 0) {
                errno = rep.error;
                return -1;
            }
            if (rep.offset < rbytes) {
                size_t n = rep.data.n < rbytes - rep.offset ? rep.data.n : (size_t)(rbytes - rep.offset);
                if (n) memcpy(rmsg + rep.offset, rep.data.p, n);
            }
            return rep.status;
        } else {
            errno = EBADMSG;
            return -1;
        }
    }
}

long transact_view(int fd, uint32_t kind, const MsgView &m, void *rmsg, size_t rbytes) {
    if (!rmsg) rbytes = 0;
    CallTimeout limit = take_timeout();
    ClientConn *conn = hold_conn(fd);
    if (!conn) {
        errno = EBADF;
        return -1;
    }
    // Another thread's exchange on the connection holds this one back as a
    // busy server would: a send timeout covers the wait.
    int64_t send_deadline = limit.in(_NTO_TIMEOUT_SEND);
    if (send_deadline == kNoDeadline) {
        pthread_mutex_lock(&conn->lock);
    } else {
        // pthread_mutex_timedlock, whose deadline is on CLOCK_REALTIME: the
        // monotonic one's distance from now, moved there. ThreadSanitizer
        // knows this call, not pthread_mutex_clocklock, and would take a lock
        // taken by the latter for one never taken.
        int64_t left = send_deadline - now_ns();
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        int64_t at = (int64_t)until.tv_sec * 1000000000 + until.tv_nsec + (left > 0 ? left : 0);
        until = {(time_t)(at / 1000000000), (long)(at % 1000000000)};
        if (pthread_mutex_timedlock(&conn->lock, &until) != 0) {
            release_conn(conn);
            errno = ETIMEDOUT;
            return -1;
        }
    }
    long r = run_exchange(*conn, fd, kind, m, static_cast<unsigned char *>(rmsg), rbytes, limit);
    int saved = errno;
    pthread_mutex_unlock(&conn->lock);
    release_conn(conn);
    errno = saved;
    return r;
}

long transact(int fd, uint32_t kind, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes) {
    MsgView m = {{static_cast<const unsigned char *>(smsg), nullptr}, {sbytes, 0}};
    return transact_view(fd, kind, m, rmsg, rbytes);
}

}  // namespace nto

extern "C" long MsgSend(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes) {
    if (!nto::is_ours(coid)) {
        nto::take_timeout();  // the call uses up the arming all the same
        errno = EBADF;
        return -1;
    }
    return nto::transact(coid, nto::FRAME_SEND, smsg, sbytes, rmsg, rbytes);
}

extern "C" void nto_bound_server_waits(int ms) { nto::g_wait_bound_ms.store(ms > 0 ? ms : 0, std::memory_order_relaxed); }
