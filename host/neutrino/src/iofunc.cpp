// The iofunc defaults: attribute and OCB records, access checks, the verify
// calls, and the default open, close, read, write, seek and stat handlers.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "server.h"

using namespace nto;

extern "C" {

// Either table may be null and is then skipped. A program calls this first and then puts its own
// handlers over the defaults.
void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t *connect, unsigned nio,
                      resmgr_io_funcs_t *io) {
    if (connect) {
        // Entries left null count as empty, and handler.cpp answers ENOSYS for them.
        memset(connect, 0, sizeof *connect);
        connect->nfuncs = nconnect < _RESMGR_CONNECT_NFUNCS ? nconnect : _RESMGR_CONNECT_NFUNCS;
        connect->open = iofunc_open_default;
    }
    if (io) {
        memset(io, 0, sizeof *io);
        // io_entry refuses entries beyond nfuncs, even filled ones: with nio 4, messages reach
        // read, write and stat, but not lseek, which is entry 9.
        io->nfuncs = nio < _RESMGR_IO_NFUNCS ? nio : _RESMGR_IO_NFUNCS;
        io->read = iofunc_read_default;
        io->write = iofunc_write_default;
        io->close_ocb = iofunc_close_ocb_default;
        io->stat = iofunc_stat_default;
        io->devctl = iofunc_devctl_default;
        io->lseek = iofunc_lseek_default;
    }
}

void iofunc_attr_init_sized(iofunc_attr_t *attr, mode_t mode, iofunc_attr_t *dattr,
                            struct _client_info *info, size_t size) {
    (void)dattr;
    // The smaller size wins: a larger attribute that begins with iofunc_attr_t keeps its extra
    // bytes as they were.
    memset(attr, 0, size < sizeof *attr ? size : sizeof *attr);
    attr->mode = mode;
    attr->nlink = 1;
    time_t now = time(nullptr);
    attr->mtime = attr->atime = attr->ctime = now;
    // Without info the owner and group stay 0 from the memset.
    if (info) {
        attr->uid = info->cred.euid;
        attr->gid = info->cred.egid;
    }
}

int iofunc_client_info(resmgr_context_t *ctp, int ioflag, struct _client_info *info) {
    (void)ioflag;
    if (!ctp || !ctp->host || !ctp->host->conn || !info) return EINVAL;
    const Connection *c = ctp->host->conn;
    memset(info, 0, sizeof *info);
    info->pid = c->pid;
    // The connection holds one uid and one gid, so the real, effective and saved ids all come out
    // the same.
    info->cred.ruid = info->cred.euid = info->cred.suid = c->uid;
    info->cred.rgid = info->cred.egid = info->cred.sgid = c->gid;
    return EOK;
}

int iofunc_check_access(resmgr_context_t *ctp, const iofunc_attr_t *attr, mode_t check,
                        const struct _client_info *info) {
    (void)ctp;
    if (info->cred.euid == 0) return EOK;  // the superuser always passes
    mode_t bits;
    // The first class that matches decides alone: an owner whose bits refuse access is not helped
    // by wider group or other bits. With mode 0640, a client in the group gets bits 4, so reading
    // (want 4) passes, while reading and writing (want 6) gives EACCES.
    if (info->cred.euid == attr->uid)
        bits = (attr->mode >> 6) & 7;
    else if (info->cred.egid == attr->gid)
        bits = (attr->mode >> 3) & 7;
    else
        bits = attr->mode & 7;
    // The caller names the access with the owner constants whichever class applies; here they
    // become the plain 4, 2, 1 that bits uses. A check of 0 asks for nothing and passes.
    mode_t want = 0;
    if (check & S_IRUSR) want |= 4;
    if (check & S_IWUSR) want |= 2;
    if (check & S_IXUSR) want |= 1;
    return (bits & want) == want ? EOK : EACCES;
}

// With several receiving threads, an open and a close of one attribute can
// run at the same time; its counts change under this lock.
static std::mutex g_count_lock;

int iofunc_ocb_attach(resmgr_context_t *ctp, io_open_t *msg, iofunc_ocb_t *ocb,
                      iofunc_attr_t *attr, const resmgr_io_funcs_t *io_funcs) {
    int oflag = msg->connect.ioflag;
    // Set before anything can fail, since iofunc_ocb_detach finds the counts to lower through it.
    ocb->attr = attr;
    // The access bits are the open mode plus one: read 1, write 2, both 3.
    ocb->ioflag = (oflag & ~O_ACCMODE) | ((oflag & O_ACCMODE) + 1);
    {
        std::lock_guard<std::mutex> g(g_count_lock);
        ocb->offset = (oflag & O_APPEND) ? attr->nbytes : 0;
        attr->count++;
        if (ocb->ioflag & _IO_FLAG_RD) attr->rcount++;
        if (ocb->ioflag & _IO_FLAG_WR) attr->wcount++;
    }
    // The counts are already raised when the bind fails, so on EINVAL the caller must still call
    // iofunc_ocb_detach, as iofunc_open_default does.
    return resmgr_open_bind(ctp, ocb, io_funcs) == 0 ? EOK : EINVAL;
}

// Undoes the counting of iofunc_ocb_attach but does not free the OCB. The access bits in ioflag
// choose which counts drop, so they must not change in between.
void iofunc_ocb_detach(resmgr_context_t *ctp, iofunc_ocb_t *ocb) {
    (void)ctp;
    iofunc_attr_t *attr = ocb->attr;
    if (!attr) return;
    std::lock_guard<std::mutex> g(g_count_lock);
    // The tests for zero keep an unmatched detach from taking a count below 0.
    if (attr->count) attr->count--;
    if ((ocb->ioflag & _IO_FLAG_RD) && attr->rcount) attr->rcount--;
    if ((ocb->ioflag & _IO_FLAG_WR) && attr->wcount) attr->wcount--;
}

// The checks come before the allocation, so a refused open has nothing to undo. After success the
// OCB lives until iofunc_close_ocb_default frees it.
int iofunc_open_default(resmgr_context_t *ctp, io_open_t *msg, iofunc_attr_t *attr, void *extra) {
    (void)extra;
    if (!attr) return ENOENT;
    struct _client_info info;
    int r = iofunc_client_info(ctp, 0, &info);
    if (r != EOK) return r;
    int acc = msg->connect.ioflag & O_ACCMODE;
    // Both access bits set is no open mode, and the plus one in iofunc_ocb_attach would turn 3
    // into 4, outside the read and write bits.
    if (acc == O_ACCMODE) return EINVAL;
    mode_t check = 0;
    if (acc == O_RDONLY || acc == O_RDWR) check |= S_IRUSR;
    if (acc == O_WRONLY || acc == O_RDWR) check |= S_IWUSR;
    r = iofunc_check_access(ctp, attr, check, &info);
    if (r != EOK) return r;
    iofunc_ocb_t *ocb = static_cast<iofunc_ocb_t *>(calloc(1, sizeof *ocb));
    if (!ocb) return ENOMEM;
    r = iofunc_ocb_attach(ctp, msg, ocb, attr, nullptr);
    if (r != EOK) {
        iofunc_ocb_detach(ctp, ocb);
        free(ocb);
    }
    return r;
}

// Ends in free(), so it suits only OCBs from the malloc family, such as those of
// iofunc_open_default.
int iofunc_close_ocb_default(resmgr_context_t *ctp, void *reserved, iofunc_ocb_t *ocb) {
    (void)reserved;
    if (!ocb) return EOK;
    // Has to precede free(), as it reads the OCB's attr and ioflag.
    iofunc_ocb_detach(ctp, ocb);
    free(ocb);
    return EOK;
}

// Shared by the read and write checks; need is the access bit the OCB must have been opened with.
// Failures come back as positive errno values, which a handler can return as they are.
static int verify(resmgr_context_t *ctp, iofunc_ocb_t *ocb, int need, uint32_t xtype,
                  size_t data_bytes, bool is_write, int *nonblock) {
    if (!(ocb->ioflag & need)) return EBADF;
    size_t head = sizeof(struct _io_read);
    if ((xtype & _IO_XTYPE_MASK) == _IO_XTYPE_OFFSET) {
        // An offset message carries this struct between its header and its data, so it counts
        // towards the length required.
        head += sizeof(struct _xtype_offset);
        if (ctp->info.srcmsglen < head) return EBADMSG;
        if (is_write) {
            struct _xtype_offset xo;
            if (resmgr_msgread(ctp, &xo, sizeof xo, sizeof(struct _io_write)) != (ssize_t)sizeof xo) return EBADMSG;
            if (xo.offset < 0) return EINVAL;
        }
    }
    // For a write of 100 bytes the message must be at least head + 100 long, so the nbytes a
    // client states cannot exceed what it sent.
    if (is_write && ctp->info.srcmsglen < head + data_bytes) return EBADMSG;
    if (nonblock) *nonblock = (ocb->ioflag & O_NONBLOCK) ? O_NONBLOCK : 0;
    return EOK;
}

int iofunc_read_verify(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb, int *nonblock) {
    return verify(ctp, ocb, _IO_FLAG_RD, msg->i.xtype, 0, false, nonblock);
}

int iofunc_write_verify(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb, int *nonblock) {
    return verify(ctp, ocb, _IO_FLAG_WR, msg->i.xtype, msg->i.nbytes, true, nonblock);
}

int iofunc_read_default(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb) {
    int r = iofunc_read_verify(ctp, msg, ocb, nullptr);
    if (r != EOK) return r;
    _IO_SET_READ_NBYTES(ctp, 0);  // like /dev/null: always at the end
    return EOK;
}

int iofunc_write_default(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb) {
    int r = iofunc_write_verify(ctp, msg, ocb, nullptr);
    if (r != EOK) return r;
    _IO_SET_WRITE_NBYTES(ctp, msg->i.nbytes);  // like /dev/null: taken and dropped
    return EOK;
}

int iofunc_lseek_default(resmgr_context_t *ctp, io_lseek_t *msg, iofunc_ocb_t *ocb) {
    int64_t base;
    switch (msg->i.whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = ocb->offset; break;
    case SEEK_END: base = ocb->attr ? ocb->attr->nbytes : 0; break;
    default: return EINVAL;
    }
    int64_t pos;
    // pos is stored only after this check, so a refused seek leaves the old position. With nbytes
    // 100, SEEK_END and -30 give 70; SEEK_SET and -1 give EINVAL.
    if (__builtin_add_overflow(base, msg->i.offset, &pos) || pos < 0) return EINVAL;
    ocb->offset = pos;
    ctp->status = (long)pos;  // the client's lseek() returns the new position
    return EOK;
}

int iofunc_stat_default(resmgr_context_t *ctp, io_stat_t *msg, iofunc_ocb_t *ocb) {
    (void)msg;
    struct stat st;
    memset(&st, 0, sizeof st);
    const iofunc_attr_t *a = ocb->attr;
    // An OCB without an attribute reports zeros, apart from the block size.
    if (a) {
        st.st_mode = a->mode;
        st.st_size = a->nbytes;
        st.st_uid = a->uid;
        st.st_gid = a->gid;
        st.st_ino = a->inode;
        st.st_nlink = a->nlink;
        st.st_rdev = a->rdev;
        st.st_mtime = a->mtime;
        st.st_atime = a->atime;
        st.st_ctime = a->ctime;
    }
    st.st_blksize = 4096;
    // The struct goes straight into the reply and not through ctp->iov, so the handler returns
    // EOK, meaning no parts, and dispatch_handler adds none.
    resmgr_msgwrite(ctp, &st, sizeof st, 0);
    ctp->status = 0;
    return EOK;
}

int iofunc_devctl_default(resmgr_context_t *ctp, io_devctl_t *msg, iofunc_ocb_t *ocb) {
    (void)ctp;
    (void)msg;
    (void)ocb;
    // A positive result makes dispatch_handler reply with status -1 and this errno, the usual one
    // for an unsupported device control.
    return ENOTTY;
}

}  // extern "C"
