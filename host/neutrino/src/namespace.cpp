// Socket addresses for registered paths and pulse channels, and who is
// trusted in a namespace.
//
// A namespace is a directory, /tmp/nto-<namespace>, holding one socket per
// registered path. Its ordinary permissions (0755, its owner's) say who may
// register there: its owner and root. A per-user namespace "uid<N>" belongs to
// user N; a named one to the user who made its directory, and a process uses
// a named one only when that is root or its own user, so root never works in
// a namespace another user prepared. A dead server's socket stays behind
// until the next server of that path finds it refused and clears it.
//
// Channels live in the abstract socket namespace (they vanish with their
// process); who may send to one is checked on every pulse (pulse.cpp).
//
// The name itself is checked where NTO_NAMESPACE is read (ns_name.cpp has
// the rule), and a directory this process may not use is refused in one line
// naming it, its owner and mode, and what to do (ns_message.cpp).
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <nto/registered.h>

#include "host.h"
#include "ns_message.h"
#include "ns_name.h"

namespace nto {

static const char kDirPrefix[] = "/tmp/nto-";
static const char kChanPrefix[] = "nto:";

// NTO_NAMESPACE, or one per user ("uid<N>") when it is unset or empty: the
// one place it is read.
static const char *configured_namespace(char (&buf)[64]) {
    const char *ns = getenv("NTO_NAMESPACE");
    if (ns && *ns) return ns;
    snprintf(buf, sizeof buf, "uid%u", (unsigned)getuid());
    return buf;
}

// The namespace's name; nullptr (EINVAL) when NTO_NAMESPACE holds no
// namespace name, which is said once on standard error.
static const char *namespace_name(char (&buf)[64]) {
    const char *ns = configured_namespace(buf);
    if (namespace_name_valid(ns)) return ns;
    say_namespace_name_refused(ns);
    errno = EINVAL;
    return nullptr;
}

// "uid<N>" (digits only): the namespace of user N.
static bool per_user_owner(const char *ns, uid_t *owner) {
    if (strncmp(ns, "uid", 3) != 0 || ns[3] < '0' || ns[3] > '9') return false;
    char *end;
    errno = 0;
    unsigned long n = strtoul(ns + 3, &end, 10);
    if (*end || errno || n != (unsigned long)(uid_t)n || (uid_t)n == (uid_t)-1) return false;
    *owner = (uid_t)n;
    return true;
}

// The namespace's directory into out.
static bool namespace_dir(char *out, size_t size, const char **ns_out = nullptr) {
    static thread_local char ns_buf[64];
    const char *ns = namespace_name(ns_buf);
    if (!ns) return false;
    if ((size_t)snprintf(out, size, "%s%s", kDirPrefix, ns) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (ns_out) *ns_out = ns;
    return true;
}

// A path as one file name: '%' and '/' as "%25" and "%2F".
static bool encode_path(const char *path, char *out, size_t room) {
    size_t o = 0;
    for (const char *p = path; *p; ++p) {
        const char *put = *p == '/' ? "%2F" : *p == '%' ? "%25" : nullptr;
        size_t n = put ? 3 : 1;
        if (o + n >= room) return false;
        if (put) memcpy(out + o, put, 3);
        else out[o] = *p;
        o += n;
    }
    out[o] = '\0';
    return true;
}

bool decode_path(const char *name, char *out, size_t room) {
    size_t o = 0;
    for (const char *p = name; *p; ++p) {
        char c = *p;
        if (c == '%') {
            if (strncmp(p, "%2F", 3) == 0) c = '/';
            else if (strncmp(p, "%25", 3) == 0) c = '%';
            else return false;
            p += 2;
        }
        if (o + 1 >= room) return false;
        out[o++] = c;
    }
    out[o] = '\0';
    return true;
}

// Whether a namespace directory as lstat saw it may be trusted by this
// process: a directory nobody but its owner may write in, owned as its name
// says (uid<N>: by N), or, for a named one, by root or this process's user.
static bool trusted_dir(const struct stat &st, const char *ns, uid_t *owner) {
    if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    uid_t want;
    if (per_user_owner(ns, &want)) {
        if (st.st_uid != want) return false;
    } else if (st.st_uid != 0 && st.st_uid != getuid()) {
        return false;
    }
    *owner = st.st_uid;
    return true;
}

// Why this process may not use the namespace directory dir as lstat saw it,
// as the refusal to print; "" when it may.
static std::string directory_problem(const char *ns, const char *dir, const struct stat &st) {
    uid_t want;
    bool per_user = per_user_owner(ns, &want);
    // Root takes a per-user namespace back when it registers there.
    if (per_user && geteuid() == 0) return "";
    const std::string d = shown_name(dir);
    const std::string elsewhere = "or choose another NTO_NAMESPACE (unset: your own, uid" +
                                  std::to_string((unsigned long)getuid()) + ")";
    if (!S_ISDIR(st.st_mode))
        return directory_refusal(ns, dir, st, "is not a directory", "remove it (rm " + d + ") " + elsewhere);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return directory_refusal(ns, dir, st, "may be written by other users, who could replace its sockets",
                                 "its owner or root removes it (rm -r " + d + ") " + elsewhere);
    if (per_user) {
        if (st.st_uid == want) return "";
        return directory_refusal(ns, dir, st, "belongs to another user than uid " + std::to_string((unsigned long)want) +
                                 ", whose namespace this is",
                                 "root takes it back when it next registers there (or: rm -r " + d + ") " + elsewhere);
    }
    if (st.st_uid == 0 || st.st_uid == getuid()) return "";
    return directory_refusal(ns, dir, st, "belongs to another user: only its owner and root work in it",
                             "its owner removes it once done (rm -r " + d + ") " + elsewhere);
}

bool namespace_owner(uid_t *owner) {
    char dir[sizeof(sockaddr_un::sun_path)];
    const char *ns;
    if (!namespace_dir(dir, sizeof dir, &ns)) return false;
    struct stat st;
    if (lstat(dir, &st) != 0) return false;
    if (!trusted_dir(st, ns, owner)) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool server_trusted(int fd) {
    int saved = errno;
    uid_t owner;
    ucred cred;
    socklen_t len = sizeof cred;
    bool ok = namespace_owner(&owner) && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
              (cred.uid == 0 || cred.uid == owner);
    errno = saved;
    return ok;
}

bool path_address(const char *path, sockaddr_un *addr, socklen_t *len) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (!namespace_dir(addr->sun_path, sizeof addr->sun_path)) return false;
    size_t used = strlen(addr->sun_path);
    if (used + 2 > sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr->sun_path[used++] = '/';
    if (!encode_path(path, addr->sun_path + used, sizeof addr->sun_path - used)) {
        errno = ENAMETOOLONG;
        return false;
    }
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(addr->sun_path) + 1);
    return true;
}

bool registered_prefix(char *out, size_t size) {
    if (!namespace_dir(out, size)) return false;
    size_t n = strlen(out);
    if (n + 2 > size) {
        errno = ENAMETOOLONG;
        return false;
    }
    out[n] = '/';
    out[n + 1] = '\0';
    return true;
}

// Make the namespace's directory ready for this process to register in: made
// (0755, and given to user N for "uid<N>") when missing. One this process may
// not trust is refused (EACCES), except that root takes a per-user namespace
// back from whoever else made its directory, moving that one aside.
static bool prepare_dir(const char *dir, const char *ns) {
    uid_t per_user;
    bool is_per_user = per_user_owner(ns, &per_user);
    for (int tries = 0; tries < 4; ++tries) {
        struct stat st;
        if (lstat(dir, &st) != 0) {
            if (errno != ENOENT) return false;
            if (mkdir(dir, 0755) != 0 && errno != EEXIST) return false;
            if (errno != EEXIST) {
                chmod(dir, 0755);  // whatever the umask
                if (is_per_user && per_user != geteuid() && lchown(dir, per_user, (gid_t)-1) != 0) {
                    int e = errno;
                    rmdir(dir);
                    errno = e;
                    return false;
                }
            }
            continue;  // check what is there now
        }
        uid_t owner;
        if (trusted_dir(st, ns, &owner)) return true;
        if (geteuid() != 0 || !is_per_user) break;
        char aside[sizeof(sockaddr_un::sun_path) + 64];
        snprintf(aside, sizeof aside, "%s.untrusted-%ld-%ld", dir, (long)getpid(), (long)time(nullptr));
        if (rename(dir, aside) != 0) return false;
    }
    errno = EACCES;
    return false;
}

// A socket at addr that refuses a connection is a dead server's leftover.
static bool leftover(const sockaddr_un &addr, socklen_t len) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool refused = connect(s, reinterpret_cast<const sockaddr *>(&addr), len) != 0 && errno == ECONNREFUSED;
    real().close(s);
    return refused;
}

// The namespace directory, open and locked, so that clearing a leftover,
// binding and listening (or unlinking and removing the directory) are one
// step among the namespace's servers. -1 with errno.
static int lock_dir(const char *dir) {
    int d = real().open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return -1;
    while (flock(d, LOCK_EX) != 0 && errno == EINTR) {
    }
    return d;
}

int listen_registered(int fd, const char *path, int backlog) {
    sockaddr_un addr;
    socklen_t len;
    if (!path_address(path, &addr, &len)) return -1;
    char dir[sizeof addr.sun_path];
    const char *ns;
    if (!namespace_dir(dir, sizeof dir, &ns)) return -1;
    for (int tries = 0; tries < 4; ++tries) {
        if (!prepare_dir(dir, ns)) return -1;
        int d = lock_dir(dir);
        if (d < 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        int r = bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
        if (r != 0 && errno == EADDRINUSE && leftover(addr, len)) {
            unlink(addr.sun_path);
            r = bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
        }
        if (r == 0) {
            // Anyone may connect; whether it may open is the server's answer.
            chmod(addr.sun_path, 0666);
            r = listen(fd, backlog);
            if (r != 0) unlink(addr.sun_path);
        }
        int e = errno;
        real().close(d);
        if (r == 0) return 0;
        // ENOENT: the directory went meanwhile, with its last server.
        if (e != ENOENT) {
            errno = e;
            return -1;
        }
    }
    errno = ENOENT;
    return -1;
}

void unlisten_registered(const char *path) {
    int saved = errno;
    sockaddr_un addr;
    socklen_t len;
    char dir[sizeof addr.sun_path];
    if (path_address(path, &addr, &len) && namespace_dir(dir, sizeof dir)) {
        int d = lock_dir(dir);
        if (d >= 0) {
            unlink(addr.sun_path);
            rmdir(dir);  // when it was the namespace's last path
            real().close(d);
        }
    }
    errno = saved;
}

// Channels: "\0nto:<namespace>:#chan:<pid>:<chid>" in the abstract namespace.
bool channel_address(pid_t pid, int chid, sockaddr_un *addr, socklen_t *len) {
    char ns_buf[64];
    const char *ns = namespace_name(ns_buf);
    if (!ns) return false;
    char name[sizeof addr->sun_path];
    int n = snprintf(name, sizeof name, "%s%s:#chan:%d:%d", kChanPrefix, ns, (int)pid, chid);
    if (n < 0 || (size_t)n + 1 > sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path + 1, name, (size_t)n);
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + (size_t)n);
    return true;
}

bool channel_of(const sockaddr_un &addr, socklen_t len, pid_t *pid, int *chid) {
    size_t name_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (name_len < 2 || addr.sun_path[0] != '\0') return false;
    const char *name = addr.sun_path + 1;
    const char *end = addr.sun_path + name_len;
    const char *tag = nullptr;
    for (const char *p = name; end - p >= 7; ++p)
        if (memcmp(p, ":#chan:", 7) == 0) tag = p;
    if (!tag) return false;
    char tail[32];
    size_t n = (size_t)(end - (tag + 7));
    if (n == 0 || n >= sizeof tail) return false;
    memcpy(tail, tag + 7, n);
    tail[n] = '\0';
    int p = 0, c = 0, used = 0;
    if (sscanf(tail, "%d:%d%n", &p, &c, &used) != 2 || (size_t)used != n || p <= 0 || c < 0) return false;
    // Exactly the address such a channel has in this namespace.
    sockaddr_un want;
    socklen_t want_len;
    if (!channel_address(p, c, &want, &want_len) || want_len != len || memcmp(&want, &addr, len) != 0) return false;
    *pid = p;
    *chid = c;
    return true;
}

PeerKind peer_kind(int fd) {
    sockaddr_un addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return PeerKind::Other;
    if (addr.sun_family != AF_UNIX) return PeerKind::Other;
    size_t name_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (name_len == 0) return PeerKind::Other;
    if (addr.sun_path[0] == '\0') {
        pid_t pid;
        int chid;
        return channel_of(addr, len, &pid, &chid) ? PeerKind::Channel : PeerKind::Other;
    }
    // "/tmp/nto-<namespace>/%2F...": a registered path.
    const char *name = addr.sun_path;
    if (strncmp(name, kDirPrefix, sizeof kDirPrefix - 1) != 0) return PeerKind::Other;
    const char *sep = strchr(name + sizeof kDirPrefix - 1, '/');
    if (!sep || strncmp(sep + 1, "%2F", 3) != 0) return PeerKind::Other;
    return PeerKind::Path;
}

}  // namespace nto

extern "C" int nto_namespace_name(char *buf, size_t size) {
    char ns_buf[64];
    const char *ns = nto::namespace_name(ns_buf);
    if (!ns) return -1;
    if (strlen(ns) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(buf, ns);
    return 0;
}

extern "C" int nto_namespace_check(char *msg, size_t size) {
    char ns_buf[64];
    const char *ns = nto::configured_namespace(ns_buf);
    std::string why;
    int error = 0;
    char dir[sizeof(sockaddr_un::sun_path)];
    struct stat st;
    if (!nto::namespace_name_valid(ns)) {
        why = nto::namespace_name_refusal(ns);
        error = EINVAL;
    } else if (!nto::namespace_dir(dir, sizeof dir)) {
        why = std::string("namespace ") + ns + ": its directory's name is too long";
        error = errno;
    } else if (lstat(dir, &st) == 0) {
        why = nto::directory_problem(ns, dir, st);
        if (!why.empty()) error = EACCES;
    }
    if (size) snprintf(msg, size, "%s", why.c_str());
    if (!error) return 0;
    errno = error;
    return -1;
}
