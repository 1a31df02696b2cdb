// The client half of message passing: a message travels as one request frame,
// the server may ask for more of it (large writes), may send reply data ahead,
// and ends the exchange with one reply frame.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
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

// Send a frame whose data is bytes [off, off + len) of the message (and
// pass_fd with it, when not -1).
static int send_range(int fd, const FrameHdr &hdr, const MsgView &m, size_t off, size_t len, int pass_fd = -1) {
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
    return send_frame(fd, hdr, part[0], part_len[0], part[1], part_len[1], pass_fd);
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
// timeout, or a signal came: the exchange is abandoned and so is the
// connection, whose next frame would be this exchange's reply (or whose
// request, not yet received, cannot be taken back).
static long released(int fd, int err) {
    shutdown(fd, SHUT_RDWR);
    errno = err;
    return -1;
}

static long timed_out(int fd) { return released(fd, ETIMEDOUT); }

enum class Wait { Ready, Bound, Timeout, Signal };

// Wait for the server's next frame until the process's bound or the call's
// own timeout, whichever ends first (kNoDeadline: none), or a signal handler
// runs in this thread.
static Wait wait_server(int fd, int64_t bound, int64_t timeout) {
    // Nothing to time: the blocking recv is the wait, and a handler that
    // interrupts it (one installed without SA_RESTART) shows as EINTR there.
    // One system call less on every exchange.
    if (bound == kNoDeadline && timeout == kNoDeadline) return Wait::Ready;
    bool bound_first = timeout == kNoDeadline || (bound != kNoDeadline && bound <= timeout);
    int64_t deadline = bound_first ? bound : timeout;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll_until(&p, 1, deadline);
        if (r > 0) return Wait::Ready;  // recv tells what came
        if (r < 0) return errno == EINTR ? Wait::Signal : Wait::Ready;
        if (deadline_passed(deadline)) return bound_first ? Wait::Bound : Wait::Timeout;
    }
}

// Whether the server has taken the request from the connection: the kernel
// keeps a frame charged to its sender until the receiver has read it, so
// nothing left unread means received (the client is REPLY-blocked, not
// SEND-blocked).
static bool request_received(int fd) {
    int unread = 0;
    if (ioctl(fd, SIOCOUTQ, &unread) != 0) return true;
    return unread == 0;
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
                         size_t rbytes, const CallTimeout &limit, int pass_fd) {
    size_t sbytes = m.n[0] + m.n[1];
    // The request carries the sender's scheduling: its server handles it at
    // that, and the thread that receives it wakes at it.
    uint32_t sched = sched_word_of_caller();
    FrameHdr hdr = kind == FRAME_EVENT_REG ? make_event_reg(sched) : make_send(sched, sbytes, rbytes);
    if (sched) sched_lend_to(conn.receiver.load(std::memory_order_relaxed), sched);
    size_t first = sbytes < kEager ? sbytes : kEager;
    int bound = server_wait_bound_ms();
    int64_t bound_deadline = bound > 0 ? now_ns() + (int64_t)bound * 1000000 : kNoDeadline;
    int64_t reply_deadline = limit.in(_NTO_TIMEOUT_REPLY);
    if (!wait_room(fd, limit.in(_NTO_TIMEOUT_SEND))) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (send_range(fd, hdr, m, 0, first, pass_fd) != 0) {
        // EPIPE/ECONNRESET/ENOTCONN: nobody serves this connection any more.
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) errno = EBADF;
        if (errno == EAGAIN) return timed_out(fd);  // the send waited for longer than the bound
        return -1;
    }
    // A timeout of the call, or a signal, while the request waits to be
    // received (SEND-blocked) always releases the client. Once the server has
    // it (REPLY-blocked), a reply timeout or a signal releases the client only
    // on a channel without _NTO_CHF_UNBLOCK; on one with it, the server is told
    // (an UNBLOCK frame: its unblock entry) and the client waits for the reply
    // until the server answers or goes. A SEND timeout alone does not cover
    // the reply wait, nor a REPLY timeout alone the wait to be received.
    int64_t send_deadline = limit.in(_NTO_TIMEOUT_SEND);
    int64_t call_deadline = send_deadline;
    if (reply_deadline != kNoDeadline && (call_deadline == kNoDeadline || reply_deadline < call_deadline))
        call_deadline = reply_deadline;
    bool received = false;  // a frame of this exchange came from the server
    bool told = false;      // the UNBLOCK frame has gone
    bool signalled = false; // a signal came while the request waited to be received
    Wait interrupted = Wait::Ready;  // Signal: the last recv was interrupted by a handler
    for (;;) {
        Wait w = interrupted == Wait::Signal ? Wait::Signal
                                             : wait_server(fd, bound_deadline, told ? kNoDeadline : call_deadline);
        interrupted = Wait::Ready;
        if (w == Wait::Bound) return timed_out(fd);
        if (w == Wait::Signal && told) continue;  // the server has been told once
        if (w == Wait::Timeout || w == Wait::Signal) {
            if (w == Wait::Signal) signalled = true;
            int why = signalled ? EINTR : ETIMEDOUT;
            if (!received && !request_received(fd)) {
                if (send_deadline != kNoDeadline && deadline_passed(send_deadline)) return released(fd, ETIMEDOUT);
                // A signal, or a bound on the reply alone, while the request
                // waits to be received: the request cannot be taken back
                // without ending the connection (on Neutrino a signal would
                // release the client at once and keep the connection), so
                // the signal counts from when the server takes it. Look again
                // shortly.
                call_deadline = now_ns() + 1000000;
                if (send_deadline != kNoDeadline && send_deadline < call_deadline) call_deadline = send_deadline;
                continue;
            }
            received = true;
            if (!signalled && w == Wait::Timeout && reply_deadline == kNoDeadline) {
                call_deadline = kNoDeadline;
                continue;
            }
            if (!conn.unblock_chan.load(std::memory_order_relaxed)) return released(fd, why);
            if (send_frame(fd, make_unblock(sched)) != 0 && errno != EAGAIN) return server_gone();
            told = true;
            continue;
        }
        ssize_t got = recv(fd, t_frame, sizeof t_frame, MSG_TRUNC);
        if (got < 0) {
            if (errno == EINTR) {  // a signal, taken as the wait's own
                interrupted = Wait::Signal;
                continue;
            }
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
        received = true;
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
            // The server is this user's own (its namespace's directory lets no
            // one else in): the thread it names is its receiving one.
            conn.receiver.store(rep.receiver, std::memory_order_relaxed);
            conn.unblock_chan.store((rep.chflags & _NTO_CHF_UNBLOCK) != 0, std::memory_order_relaxed);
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

// Take a connection's lock, waiting no later than the deadline. Not
// pthread_mutex_clocklock: ThreadSanitizer does not know that call, takes the
// mutex for one never locked and reports its unlock. Tried again every
// millisecond, which only a thread with a send timeout behind another
// thread's exchange on the same connection ever waits for.
static bool lock_until(pthread_mutex_t *m, int64_t deadline) {
    for (;;) {
        if (pthread_mutex_trylock(m) == 0) return true;
        if (deadline_passed(deadline)) return false;
        poll(nullptr, 0, 1);
    }
}

long transact_view(int fd, uint32_t kind, const MsgView &m, void *rmsg, size_t rbytes, int pass_fd) {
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
    } else if (!lock_until(&conn->lock, send_deadline)) {
        release_conn(conn);
        errno = ETIMEDOUT;
        return -1;
    }
    long r = run_exchange(*conn, fd, kind, m, static_cast<unsigned char *>(rmsg), rbytes, limit, pass_fd);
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
