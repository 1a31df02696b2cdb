// dispatch_handler: decode the received message, run the table entry for it
// (or the framework's default) and reply.
#include <errno.h>
#include <sys/socket.h>

#include "server.h"

using namespace nto;

// Bytes a message of this type needs before its handler may look at it.
static size_t min_size(uint16_t type) {
    switch (type) {
    case _IO_CONNECT: return offsetof(struct _io_connect, path) + 1;
    case _IO_READ: return sizeof(struct _io_read);
    case _IO_WRITE: return sizeof(struct _io_write);
    case _IO_LSEEK: return sizeof(struct _io_lseek);
    case _IO_STAT: return sizeof(struct _io_stat);
    case _IO_DEVCTL: return sizeof(struct _io_devctl);
    case _IO_MSG: return sizeof(struct _io_msg);
    default: return sizeof(uint16_t);
    }
}

static int run_default(resmgr_context_t *ctp, uint16_t type, void *ocb) {
    iofunc_ocb_t *o = static_cast<iofunc_ocb_t *>(ocb);
    switch (type) {
    case _IO_READ: return iofunc_read_default(ctp, reinterpret_cast<io_read_t *>(ctp->msg), o);
    case _IO_WRITE: return iofunc_write_default(ctp, reinterpret_cast<io_write_t *>(ctp->msg), o);
    case _IO_LSEEK: return iofunc_lseek_default(ctp, reinterpret_cast<io_lseek_t *>(ctp->msg), o);
    case _IO_STAT: return iofunc_stat_default(ctp, reinterpret_cast<io_stat_t *>(ctp->msg), o);
    case _IO_DEVCTL: return iofunc_devctl_default(ctp, reinterpret_cast<io_devctl_t *>(ctp->msg), o);
    default: return ENOSYS;
    }
}

// Call one I/O table entry through its own type, the message seen as that
// entry's message. False when the entry is empty.
template <typename Msg>
static bool call_entry(int (*f)(resmgr_context_t *, Msg *, RESMGR_OCB_T *), resmgr_context_t *ctp,
                       RESMGR_OCB_T *ocb, int *result) {
    if (!f) return false;
    *result = f(ctp, static_cast<Msg *>(static_cast<void *>(ctp->msg)), ocb);
    return true;
}

// Run the I/O table's entry for a message type: entry k (1-based) serves
// _IO_BASE + k, in the order below, which is the table's. False when the
// table has no such entry or it is empty; else the entry's result is in
// *result.
static bool io_entry(const resmgr_io_funcs_t *io, uint16_t type, resmgr_context_t *ctp,
                     RESMGR_OCB_T *ocb, int *result) {
    static_assert(sizeof(resmgr_io_funcs_t) ==
                      offsetof(resmgr_io_funcs_t, read) + _RESMGR_IO_NFUNCS * sizeof io->read,
                  "the I/O table is a count and 33 entries");
    static_assert(offsetof(resmgr_io_funcs_t, msg) ==
                      offsetof(resmgr_io_funcs_t, read) + (_IO_MSG - _IO_BASE - 1) * sizeof io->read,
                  "entry k serves _IO_BASE + k");
    unsigned k = (unsigned)type - _IO_BASE;
    if (type <= _IO_BASE || k > _RESMGR_IO_NFUNCS || k > io->nfuncs) return false;
    switch (k) {
    case 1: return call_entry(io->read, ctp, ocb, result);
    case 2: return call_entry(io->write, ctp, ocb, result);
    case 3: return false;  // close_ocb: run when the connection ends, never for a message
    case 4: return call_entry(io->stat, ctp, ocb, result);
    case 5: return call_entry(io->notify, ctp, ocb, result);
    case 6: return call_entry(io->devctl, ctp, ocb, result);
    case 7: return call_entry(io->unblock, ctp, ocb, result);
    case 8: return call_entry(io->pathconf, ctp, ocb, result);
    case 9: return call_entry(io->lseek, ctp, ocb, result);
    case 10: return call_entry(io->chmod, ctp, ocb, result);
    case 11: return call_entry(io->chown, ctp, ocb, result);
    case 12: return call_entry(io->utime, ctp, ocb, result);
    case 13: return call_entry(io->openfd, ctp, ocb, result);
    case 14: return call_entry(io->fdinfo, ctp, ocb, result);
    case 15: return call_entry(io->lock, ctp, ocb, result);
    case 16: return call_entry(io->space, ctp, ocb, result);
    case 17: return call_entry(io->shutdown, ctp, ocb, result);
    case 18: return call_entry(io->mmap, ctp, ocb, result);
    case 19: return call_entry(io->msg, ctp, ocb, result);
    case 20: return call_entry(io->reserved, ctp, ocb, result);
    case 21: return call_entry(io->dup, ctp, ocb, result);
    case 22: return call_entry(io->close_dup, ctp, ocb, result);
    case 23: return call_entry(io->lock_ocb, ctp, ocb, result);
    case 24: return call_entry(io->unlock_ocb, ctp, ocb, result);
    case 25: return call_entry(io->sync, ctp, ocb, result);
    case 26: return call_entry(io->power, ctp, ocb, result);
    case 27: return call_entry(io->acl, ctp, ocb, result);
    case 28: return call_entry(io->pause, ctp, ocb, result);
    case 29: return call_entry(io->unpause, ctp, ocb, result);
    case 30: return call_entry(io->read64, ctp, ocb, result);
    case 31: return call_entry(io->write64, ctp, ocb, result);
    case 32: return call_entry(io->notify64, ctp, ocb, result);
    case 33: return call_entry(io->utime64, ctp, ocb, result);
    default: return false;
    }
}

static int run_handler(resmgr_context_t *ctp, Connection *c) {
    uint16_t type = ctp->msg->type;
    if (ctp->size < min_size(type)) return EBADMSG;
    if (!c->opened) {
        if (type != _IO_CONNECT || ctp->msg->connect.subtype != _IO_CONNECT_OPEN) return EBADMSG;
        const struct _io_connect &m = ctp->msg->connect;
        if (m.path_len == 0 || offsetof(struct _io_connect, path) + m.path_len > ctp->size ||
            ctp->msg->connect.path[m.path_len - 1] != '\0')
            return EBADMSG;
        const resmgr_connect_funcs_t *cf = c->reg->connect_funcs;
        if (!cf->open) return ENOSYS;
        int r = cf->open(ctp, reinterpret_cast<io_open_t *>(ctp->msg), c->reg->handle, nullptr);
        if (r == _RESMGR_DEFAULT)
            r = iofunc_open_default(ctp, reinterpret_cast<io_open_t *>(ctp->msg), c->reg->handle, nullptr);
        if (r == EOK && !c->ocb) r = ENOSYS;  // a handler that bound no OCB opened nothing
        if (r == EOK) c->opened = true;
        return r;
    }
    if (type == _IO_CONNECT) return EBADMSG;
    // The OCB is closed only when the connection ends, never by a message.
    if (type == _IO_CLOSE) return ENOSYS;
    int r;
    if (!io_entry(c->io, type, ctp, static_cast<RESMGR_OCB_T *>(c->ocb), &r)) return ENOSYS;
    if (r == _RESMGR_DEFAULT) r = run_default(ctp, type, c->ocb);
    return r;
}

extern "C" int dispatch_handler(dispatch_context_t *ctp) {
    if (!ctp || !ctp->host || !ctp->host->conn) {
        errno = EINVAL;
        return -1;
    }
    nto_host_ctp *h = ctp->host;
    Connection *c = h->conn;
    int r = run_handler(ctp, c);
    int result = 0;
    bool answered;
    {
        // A handler may pass the rcvid on and have it answered (MsgReply,
        // MsgError) before it returns: then that was the reply.
        std::lock_guard<std::mutex> g(c->lock);
        c->handling = false;
        answered = c->answered;
        if (r == _RESMGR_NOREPLY && !answered) c->pending = true;
    }
    if (answered || r == _RESMGR_NOREPLY) {
        release_message(ctp);  // answered already, or to be answered later
        return 0;
    }
    if (r < 0 && (unsigned)-r > h->nparts) {
        // More parts than the context has: the handler's fault, not the client's.
        send_reply(c, -1, EFAULT, nullptr, 0);
        result = -1;
    } else if (r <= 0) {
        // EOK or _RESMGR_NPARTS(n): the status, and the n parts of ctp->iov one
        // after the other.
        size_t at = 0;
        for (unsigned i = 0; i < (unsigned)-r; ++i) {
            resmgr_msgwrite(ctp, ctp->iov[i].iov_base, ctp->iov[i].iov_len, at);
            at += ctp->iov[i].iov_len;
        }
        send_reply(c, ctp->status, 0, h->reply + h->reply_lo, h->reply_hi - h->reply_lo, h->reply_lo);
    } else {
        send_reply(c, -1, r, nullptr, 0);
        if (!c->opened) c->broken = true;  // a refused open ends the connection
        result = -1;
    }
    release_message(ctp);
    return result;
}
