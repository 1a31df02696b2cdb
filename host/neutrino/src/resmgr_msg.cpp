// Copying to and from the client of the current message, binding an OCB, and
// answering a request later (MsgReply / MsgError).
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "server.h"

using namespace nto;

// Wait for the client's answer to a data request; it is blocked in its send,
// so nothing else may arrive. A client that has gone or does not answer in
// time breaks the connection.
static ssize_t fetch(Connection *c, unsigned char *frame, size_t frame_size, uint64_t off, size_t len,
                     unsigned char *dest) {
    if (send_to_client(c, make_read_req(off, len)) != 0) return -1;
    int64_t deadline = client_deadline();
    for (;;) {
        if (wait_client(c->fd, POLLIN, deadline) != 1) return -1;
        ssize_t got = recv(c->fd, frame, frame_size, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        Frame f;
        if (got < 0 || (size_t)got > frame_size || !split_frame(frame, (size_t)got, &f)) return -1;
        CloseFrame cl;
        if (parse_close(f, &cl)) {
            if (c->opened) c->close_sched = cl.sched;  // another of the client's fds closed meanwhile
            continue;
        }
        DataFrame d;
        if (!parse_read_data(f, &d) || d.offset != off || d.data.n > len) return -1;
        memcpy(dest, d.data.p, d.data.n);
        return (ssize_t)d.data.n;
    }
}

extern "C" ssize_t resmgr_msgread(resmgr_context_t *ctp, void *msg, size_t size, size_t offset) {
    if (!ctp || !ctp->host || !ctp->host->conn) {
        errno = ESRCH;
        return -1;
    }
    nto_host_ctp *h = ctp->host;
    Connection *c = h->conn;
    size_t total = ctp->info.srcmsglen;
    if (offset >= total) return 0;
    if (size > total - offset) size = total - offset;
    unsigned char *out = static_cast<unsigned char *>(msg);
    size_t done = 0;
    if (offset < h->eager_len) {
        size_t n = h->eager_len - offset;
        if (n > size) n = size;
        memcpy(out, h->eager + offset, n);
        done = n;
    }
    // The rest is asked of the client piece by piece, so a large write is
    // never held whole. The frame buffer's head is kept: the message header
    // lives there.
    static thread_local unsigned char t_frame[kFrameMax];
    while (done < size) {
        if (c->broken) {
            errno = ESRCH;
            return done ? (ssize_t)done : -1;
        }
        size_t want = size - done < kChunk ? size - done : kChunk;
        ssize_t got = fetch(c, t_frame, sizeof t_frame, offset + done, want, out + done);
        if (got <= 0) {
            c->broken = true;
            errno = ESRCH;
            return done ? (ssize_t)done : -1;
        }
        done += (size_t)got;
    }
    return (ssize_t)done;
}

// Send the waiting run of reply bytes ahead of the reply.
static int flush_reply_run(Connection *c, nto_host_ctp *h) {
    if (send_to_client(c, make_write_data(h->reply_lo), h->reply + h->reply_lo, h->reply_hi - h->reply_lo) != 0)
        return -1;
    h->reply_lo = h->reply_hi = 0;
    return 0;
}

extern "C" ssize_t resmgr_msgwrite(resmgr_context_t *ctp, const void *msg, size_t size, size_t offset) {
    if (!ctp || !ctp->host || !ctp->host->conn) {
        errno = ESRCH;
        return -1;
    }
    nto_host_ctp *h = ctp->host;
    Connection *c = h->conn;
    size_t room = ctp->info.dstmsglen;
    if (offset >= room) return 0;
    if (size > room - offset) size = room - offset;
    const unsigned char *in = static_cast<const unsigned char *>(msg);
    size_t done = 0;
    // One run of bytes within the reply frame's reach waits for the reply;
    // anything else goes to the client now.
    if (offset < kReplyInline && offset + size <= kReplyInline) {
        bool empty = h->reply_hi == h->reply_lo;
        bool touches = offset <= h->reply_hi && offset + size >= h->reply_lo;
        if (!empty && !touches && flush_reply_run(c, h) != 0) {
            errno = ESRCH;
            return -1;
        }
        memcpy(h->reply + offset, in, size);
        if (h->reply_hi == h->reply_lo) {
            h->reply_lo = offset;
            h->reply_hi = offset + size;
        } else {
            if (offset < h->reply_lo) h->reply_lo = offset;
            if (offset + size > h->reply_hi) h->reply_hi = offset + size;
        }
        return (ssize_t)size;
    }
    if (h->reply_hi != h->reply_lo && flush_reply_run(c, h) != 0) {  // keep the order of writes
        errno = ESRCH;
        return -1;
    }
    while (done < size) {
        size_t n = size - done < kChunk ? size - done : kChunk;
        if (send_to_client(c, make_write_data(offset + done), in + done, n) != 0) {
            errno = ESRCH;
            return done ? (ssize_t)done : -1;
        }
        done += n;
    }
    return (ssize_t)done;
}

extern "C" int resmgr_open_bind(resmgr_context_t *ctp, void *ocb, const resmgr_io_funcs_t *iofuncs) {
    if (!ctp || !ctp->host || !ctp->host->conn) {
        errno = EINVAL;
        return -1;
    }
    Connection *c = ctp->host->conn;
    c->ocb = ocb;
    c->io = iofuncs ? iofuncs : c->reg->io_funcs;
    return 0;
}

// The reply to a request a handler kept for later (or passed on before it
// returned). It is sent with no lock held: the connection is held, and the
// request is no longer waiting, so nothing else replies on it meanwhile.
static int reply_later(int rcvid, long status, int err, const void *msg, size_t bytes) {
    Connection *c = find_conn(rcvid);
    if (!c) {
        errno = ESRCH;
        return -1;
    }
    size_t room;
    bool waiting;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // The request was kept for later, or its handler (which passed the
        // rcvid on) has not returned yet.
        waiting = !c->dropped && (c->pending || (c->handling && !c->answered));
        if (waiting && !c->pending) c->answered = true;
        c->pending = false;
        room = c->pending_rbytes;
    }
    if (!waiting) {
        put_conn(c);
        errno = ESRCH;
        return -1;
    }
    if (bytes > room) bytes = room;
    int r = send_reply(c, status, err, msg, bytes);
    put_conn(c);
    if (r != 0) {
        errno = ESRCH;
        return -1;
    }
    return 0;
}

extern "C" long MsgReply(int rcvid, long status, const void *msg, size_t bytes) {
    return reply_later(rcvid, status, 0, msg, bytes);
}

extern "C" int MsgError(int rcvid, int err) {
    return reply_later(rcvid, -1, err, nullptr, 0);
}
