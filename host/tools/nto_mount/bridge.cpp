// FUSE operations of nto-mount. Every read and write goes straight to the
// server (direct I/O: no page cache, one request per call), and nothing is
// cached: names, attributes and absences are looked up again on every access,
// so servers that start or stop show at once. A lookup (getattr, access,
// readdir) reads the namespace's directory and asks no server; only an open
// connects, to the one server that holds the path.
#include "bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include <nto/registered.h>

#include "access.h"
#include "registry.h"

namespace ntomount {

static BridgeConfig g_cfg;

// One open of a mirrored file: the connection, and where the kernel believes
// the file position is. The server keeps the real position of its OCB; a read
// or write that arrives at another position means the caller moved it with
// lseek, and the server is told.
struct Handle {
    int fd;
    off_t kernel_pos;
    std::string path;  // the registered path
    pid_t pid;         // who opened it
    uid_t uid;         // ... as which user (its handle counts against that user)
};

// The opens held, by registered path and opener. The kernel asks for an
// fstat's attributes by path alone, so a path nobody serves any more is EIO
// to a caller that holds an open of it (as its reads and writes are) and
// ENOENT only to others. g_open_mutex guards it and g_open below.
static std::mutex g_open_mutex;
static std::map<std::pair<std::string, pid_t>, int> g_opens;

static void count_open(const std::string &path, pid_t pid, int delta) {
    std::lock_guard<std::mutex> g(g_open_mutex);
    auto key = std::make_pair(path, pid);
    if ((g_opens[key] += delta) <= 0) g_opens.erase(key);
}

static bool holds_open(const std::string &path, pid_t pid) {
    std::lock_guard<std::mutex> g(g_open_mutex);
    return g_opens.count(std::make_pair(path, pid)) != 0;
}

static Handle *handle_of(fuse_file_info *fi) { return reinterpret_cast<Handle *>(fi->fh); }

// Opens whose release has not arrived. The kernel sends a release after the
// last close of a file, without waiting for it, so a bridge told to stop may
// still hold some: they are closed when the mount ends.
static std::set<Handle *> g_open;

static std::string ns_path(const char *fuse_path) {
    if (!g_cfg.single.empty()) return strcmp(fuse_path, "/") == 0 ? g_cfg.single : std::string();
    if (g_cfg.prefix.empty()) return fuse_path;
    return strcmp(fuse_path, "/") == 0 ? g_cfg.prefix : g_cfg.prefix + fuse_path;
}

// What a path below the mount is now. A mirror's root is a directory even
// while nothing is registered below it.
static Kind kind_of(const char *fuse_path, const std::string &path, unsigned long *inode) {
    if (path.empty()) return Kind::None;
    Kind k = classify(path, inode);
    if (k == Kind::None && g_cfg.single.empty() && strcmp(fuse_path, "/") == 0) return Kind::Dir;
    return k;
}

// A connection whose server has gone fails with EBADF or ESRCH; so does a
// server that refuses for its own reasons (EBADF for a read on a write-only
// open). Only the first is EIO to the caller.
static int call_error(int fd, int e) {
    if (e == ETIMEDOUT) return -EIO;  // the server did not answer within kServerWaitMs
    if ((e == EBADF || e == ESRCH || e == EPIPE || e == ECONNRESET) && !nto_connection_alive(fd)) return -EIO;
    return -e;
}

// A registered path's attributes as its server registered them, read from
// the namespace's directory (no server is asked: a lookup costs the servers
// nothing), shown as a regular file (a character device here would be taken
// by the kernel for one of its own).
static void as_file(struct stat *st) {
    st->st_mode = S_IFREG | (st->st_mode & 07777);
    st->st_nlink = 1;
    st->st_rdev = 0;
    st->st_blksize = 4096;
}

static int registered_attr(const std::string &path, struct stat *st) {
    if (nto_registered_stat(path.c_str(), st) != 0) return -ENOENT;  // gone meanwhile
    as_file(st);
    return 0;
}

static void dir_attr(struct stat *st) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    st->st_uid = geteuid();
    st->st_gid = getegid();
}

static int op_getattr(const char *p, struct stat *st, fuse_file_info *fi) {
    if (fi) {
        Handle *h = handle_of(fi);
        if (fstat(h->fd, st) != 0) return call_error(h->fd, errno);
        as_file(st);
        return 0;
    }
    std::string path = ns_path(p);
    if (path.empty()) return -ENOENT;
    switch (kind_of(p, path, nullptr)) {
    case Kind::File: return registered_attr(path, st);
    case Kind::Dir:
        if (!g_cfg.single.empty()) break;
        dir_attr(st);
        return 0;
    case Kind::None:
        if (holds_open(path, fuse_get_context()->pid)) return -EIO;
        break;
    }
    // The single path's mount point stays a file while nothing serves it.
    if (!g_cfg.single.empty()) {
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

static int op_readdir(const char *p, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                      fuse_readdir_flags) {
    std::string path = ns_path(p);
    Kind k = kind_of(p, path, nullptr);
    if (k == Kind::None) return -ENOENT;
    if (!g_cfg.single.empty() || k != Kind::Dir) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "..", nullptr, 0, (fuse_fill_dir_flags)0);
    for (const std::string &name : children(path)) fill(buf, name.c_str(), nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

// The attributes of a registered path as its server registered them, and
// whether the caller may have mask of it by their permission bits. 0, or
// -errno.
static int check_caller(const std::string &path, int mask, const fuse_context *ctx) {
    struct stat st;
    int r = registered_attr(path, &st);
    if (r != 0) return r;
    return may_access(st, ctx, mask);
}

static int op_open(const char *p, fuse_file_info *fi) {
    std::string path = ns_path(p);
    if (path.empty()) return -ENOENT;
    // The server sees what the caller asked for; creating and truncating mean
    // nothing to a device.
    int flags = fi->flags & (O_ACCMODE | O_APPEND | O_NONBLOCK);
    const fuse_context *ctx = fuse_get_context();
    int r = check_caller(path, mask_of_flags(flags), ctx);
    if (r != 0) return r;
    if (!take_handle(ctx->uid)) return -EMFILE;  // this caller holds as many as one may
    // The bridge opens as itself (the namespace's user); the caller's
    // credentials were checked above.
    int fd = nto_open_registered(path.c_str(), flags, 0);
    if (fd < 0) {
        int e = errno;
        put_handle(ctx->uid);
        return e == ETIMEDOUT ? -EIO : -e;
    }
    Handle *h = new Handle{fd, 0, path, ctx->pid, ctx->uid};
    {
        std::lock_guard<std::mutex> g(g_open_mutex);
        g_open.insert(h);
    }
    count_open(path, ctx->pid, 1);
    fi->fh = reinterpret_cast<uint64_t>(h);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

// A name nobody registered cannot be made: the point of the bridge is that
// writing to a device path never leaves a file behind.
static int op_create(const char *, mode_t, fuse_file_info *) { return -ENOENT; }

static int op_release(const char *, fuse_file_info *fi) {
    Handle *h = handle_of(fi);
    {
        std::lock_guard<std::mutex> g(g_open_mutex);
        g_open.erase(h);
    }
    close(h->fd);
    count_open(h->path, h->pid, -1);
    put_handle(h->uid);
    delete h;
    return 0;
}

static int follow_seek(Handle *h, off_t off) {
    if (off == h->kernel_pos) return 0;
    if (lseek(h->fd, off, SEEK_SET) < 0) return call_error(h->fd, errno);
    h->kernel_pos = off;
    return 0;
}

// The result of one read or write message at off: the count, or the errno.
static int io_done(Handle *h, off_t off, ssize_t n) {
    if (n < 0) return call_error(h->fd, errno);
    h->kernel_pos = off + n;
    return (int)n;
}

static int op_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
    Handle *h = handle_of(fi);
    int r = follow_seek(h, off);
    return r != 0 ? r : io_done(h, off, read(h->fd, buf, size));
}

static int op_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
    Handle *h = handle_of(fi);
    int r = follow_seek(h, off);
    return r != 0 ? r : io_done(h, off, write(h->fd, buf, size));
}

// The shell's "> file" truncates; a device has nothing to truncate.
static int op_truncate(const char *p, off_t, fuse_file_info *fi) {
    if (fi) return 0;
    std::string path = ns_path(p);
    return !path.empty() && classify(path, nullptr) == Kind::File ? 0 : -ENOENT;
}

// access(2) and test -r/-w: the path's permission bits, for the caller.
static int op_access(const char *p, int mask) {
    std::string path = ns_path(p);
    Kind k = kind_of(p, path, nullptr);
    if (k == Kind::None) return -ENOENT;
    if (k == Kind::Dir) return (mask & W_OK) ? -EACCES : 0;
    if (mask & X_OK) return -EACCES;
    if (!(mask & (R_OK | W_OK))) return 0;
    return check_caller(path, mask, fuse_get_context());
}

static int op_flush(const char *, fuse_file_info *) { return 0; }
static int op_fsync(const char *, int, fuse_file_info *) { return 0; }

static void *op_init(fuse_conn_info *conn, fuse_config *cfg) {
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    cfg->nullpath_ok = 0;
    // O_TRUNC reaches open (and is dropped there) instead of a separate
    // truncate; no write-back cache, which would merge writes.
    conn->want |= FUSE_CAP_ATOMIC_O_TRUNC & conn->capable;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    return nullptr;
}

static void op_destroy(void *) {
    std::lock_guard<std::mutex> g(g_open_mutex);
    for (Handle *h : g_open) {
        close(h->fd);
        delete h;
    }
    g_open.clear();
}

const fuse_operations *bridge_operations(const BridgeConfig &cfg) {
    g_cfg = cfg;
    static fuse_operations ops;
    memset(&ops, 0, sizeof ops);
    ops.init = op_init;
    ops.destroy = op_destroy;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.create = op_create;
    ops.release = op_release;
    ops.read = op_read;
    ops.write = op_write;
    ops.truncate = op_truncate;
    ops.access = op_access;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    return &ops;
}

}  // namespace ntomount
