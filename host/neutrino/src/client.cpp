// POSIX calls on registered paths. open() of a path that a resource manager
// registered connects to it and returns that connection's fd; read, write,
// pread, pwrite, lseek and fstat on such an fd become messages to the server,
// and close ends the connection (the server then closes the OCB). Every other
// path and fd goes straight to libc.
#undef _FORTIFY_SOURCE
#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nto/registered.h>
#include <sys/iomsg.h>

#include "host.h"

namespace nto {

// On Neutrino a close is a message, handled at its sender's priority. Here the
// server learns of the last close from the hang-up, so the closing thread's
// scheduling goes ahead of it. Never waits: a full socket just loses the note.
static void send_close_note(int fd) {
    FrameHdr h = make_close(sched_word_of_caller());
    send(fd, &h, sizeof h, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The server ended a new connection before taking the open. It says why
// first when it could not take the connection at all (out of descriptors);
// otherwise it went away at that moment, as if nothing were registered.
static int refusal_reason(int fd) {
    unsigned char buf[sizeof(FrameHdr)];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    Frame f;
    ReplyFrame r;
    if (n > 0 && split_frame(buf, (size_t)n, &f) && parse_reply(f, &r) && r.error != 0) return r.error;
    return ENOENT;
}

// Connect to the server registered at path. Returns the fd, -1 with errno when
// the server refused the open, or -2 when nothing is registered there. A
// namespace directory that fails its check (another user's, open to others)
// counts as nothing registered: the path is then Linux's own, and nothing of
// the caller's goes there.
static int open_registered(const char *path, int flags, mode_t mode) {
    sockaddr_un addr;
    socklen_t len;
    if (!path || path[0] != '/' || !path_address(path, &addr, &len)) return -2;
    int saved = errno;
    if (!namespace_ready(false)) {
        errno = saved;
        return -2;
    }
    int type = SOCK_SEQPACKET | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0);
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) return -1;  // out of fds: the caller sees EMFILE/ENFILE
    bound_socket_waits(fd);  // a server whose backlog is full is waited for as long as any
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // ENOENT: nothing registered; ECONNREFUSED: a dead server's leftover;
        // EAGAIN: a bounded connect to a server that does not accept in time.
        int e = errno == EAGAIN ? ETIMEDOUT : errno;
        real().close(fd);
        if (e == ENOMEM || e == ENOBUFS || e == ETIMEDOUT) {
            errno = e;
            return -1;
        }
        errno = saved;
        return -2;
    }

    size_t path_len = strlen(path) + 1;
    unsigned char buf[sizeof(struct _io_connect) + 4096];
    if (path_len > 4096) {
        real().close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    struct _io_connect msg;
    memset(&msg, 0, sizeof msg);
    msg.type = _IO_CONNECT;
    msg.subtype = _IO_CONNECT_OPEN;
    msg.ioflag = flags;
    msg.mode = mode;
    msg.path_len = (uint16_t)path_len;
    memcpy(buf, &msg, offsetof(struct _io_connect, path));
    memcpy(buf + offsetof(struct _io_connect, path), path, path_len);
    mark_ours(fd);
    long st = transact(fd, FRAME_SEND, buf, offsetof(struct _io_connect, path) + path_len, nullptr, 0);
    if (st < 0) {
        int e = errno;
        if (e == EBADF || e == ESRCH) e = refusal_reason(fd);
        forget_fd(fd);
        real().close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

static int do_open(const char *path, int flags, mode_t mode) {
    int fd = open_registered(path, flags, mode);
    if (fd != -2) return fd;
    fd = real().open(path, flags, mode);
    if (fd >= 0) mark_other(fd);
    return fd;
}

static int do_openat(int dirfd, const char *path, int flags, mode_t mode) {
    if (path && path[0] == '/') {
        int fd = open_registered(path, flags, mode);
        if (fd != -2) return fd;
    }
    int fd = real().openat(dirfd, path, flags, mode);
    if (fd >= 0) mark_other(fd);
    return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, int);
    return 0;
}

static ssize_t do_read(int fd, void *buf, size_t n, const int64_t *offset) {
    unsigned char msg[sizeof(struct _io_read) + sizeof(struct _xtype_offset)];
    struct _io_read hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.type = _IO_READ;
    hdr.nbytes = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
    hdr.xtype = offset ? _IO_XTYPE_OFFSET : _IO_XTYPE_NONE;
    memcpy(msg, &hdr, sizeof hdr);
    size_t len = sizeof hdr;
    if (offset) {
        struct _xtype_offset xo = {*offset};
        memcpy(msg + len, &xo, sizeof xo);
        len += sizeof xo;
    }
    return transact(fd, FRAME_SEND, msg, len, buf, hdr.nbytes);
}

static ssize_t do_write(int fd, const void *buf, size_t n, const int64_t *offset) {
    if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
    struct _io_write hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.type = _IO_WRITE;
    hdr.nbytes = (uint32_t)n;
    hdr.xtype = offset ? _IO_XTYPE_OFFSET : _IO_XTYPE_NONE;
    size_t head = sizeof hdr + (offset ? sizeof(struct _xtype_offset) : 0);
    unsigned char head_buf[sizeof hdr + sizeof(struct _xtype_offset)];
    memcpy(head_buf, &hdr, sizeof hdr);
    if (offset) {
        struct _xtype_offset xo = {*offset};
        memcpy(head_buf + sizeof hdr, &xo, sizeof xo);
    }
    // Header and data go as one message without being copied together; the
    // server asks for any data past the first frame as it reads it.
    MsgView m = {{head_buf, static_cast<const unsigned char *>(buf)}, {head, n}};
    return transact_view(fd, FRAME_SEND, m, nullptr, 0);
}

static off_t do_lseek(int fd, off_t offset, int whence) {
    struct _io_lseek msg;
    memset(&msg, 0, sizeof msg);
    msg.type = _IO_LSEEK;
    msg.whence = (int16_t)whence;
    msg.offset = offset;
    return (off_t)transact(fd, FRAME_SEND, &msg, sizeof msg, nullptr, 0);
}

static int do_fstat(int fd, struct stat *st) {
    struct _io_stat msg;
    memset(&msg, 0, sizeof msg);
    msg.type = _IO_STAT;
    memset(st, 0, sizeof *st);
    return transact(fd, FRAME_SEND, &msg, sizeof msg, st, sizeof *st) < 0 ? -1 : 0;
}

}  // namespace nto

using namespace nto;

extern "C" {

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(path, flags, mode);
}

int __open_2(const char *path, int flags) { return do_open(path, flags, 0); }
int __open64_2(const char *path, int flags) { return do_open(path, flags, 0); }

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char *path, int flags) { return do_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char *path, int flags) { return do_openat(dirfd, path, flags, 0); }

int close(int fd) {
    if (known_ours(fd)) send_close_note(fd);
    forget_fd(fd);
    return real().close(fd);
}

ssize_t read(int fd, void *buf, size_t n) {
    if (is_ours(fd)) return do_read(fd, buf, n, nullptr);
    return real().read(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t) { return read(fd, buf, n); }

ssize_t write(int fd, const void *buf, size_t n) {
    if (is_ours(fd)) return do_write(fd, buf, n, nullptr);
    return real().write(fd, buf, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
    if (is_ours(fd)) {
        int64_t off = offset;
        return do_read(fd, buf, n, &off);
    }
    return real().pread(fd, buf, n, offset);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t offset) { return pread(fd, buf, n, offset); }
ssize_t __pread_chk(int fd, void *buf, size_t n, off_t offset, size_t) { return pread(fd, buf, n, offset); }
ssize_t __pread64_chk(int fd, void *buf, size_t n, off_t offset, size_t) { return pread(fd, buf, n, offset); }

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) {
    if (is_ours(fd)) {
        int64_t off = offset;
        return do_write(fd, buf, n, &off);
    }
    return real().pwrite(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t offset) { return pwrite(fd, buf, n, offset); }

off_t lseek(int fd, off_t offset, int whence) noexcept {
    if (is_ours(fd)) return do_lseek(fd, offset, whence);
    return real().lseek(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence) noexcept { return lseek(fd, offset, whence); }

int fstat(int fd, struct stat *st) noexcept {
    if (is_ours(fd)) return do_fstat(fd, st);
    return real().fstat(fd, st);
}

int fstat64(int fd, struct stat64 *st) noexcept {
    static_assert(sizeof(struct stat64) == sizeof(struct stat), "one stat layout on this host");
    return fstat(fd, reinterpret_cast<struct stat *>(st));
}

int nto_open_registered(const char *path, int flags, mode_t mode) {
    int fd = open_registered(path, flags, mode);
    if (fd == -2) {
        errno = ENOENT;
        return -1;
    }
    return fd;
}

// Replacing an fd closes what it named: a connection hears of it as from
// close().
static void replacing(int oldfd, int newfd) {
    if (oldfd != newfd && known_ours(newfd) && fcntl(oldfd, F_GETFD) >= 0) send_close_note(newfd);
}

int dup2(int oldfd, int newfd) noexcept {
    replacing(oldfd, newfd);
    int r = real().dup2(oldfd, newfd);
    if (r >= 0 && oldfd != newfd) forget_fd(r);
    return r;
}

int dup3(int oldfd, int newfd, int flags) noexcept {
    replacing(oldfd, newfd);
    int r = real().dup3(oldfd, newfd, flags);
    if (r >= 0) forget_fd(r);
    return r;
}

}  // extern "C"
