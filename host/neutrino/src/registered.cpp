// What <nto/registered.h> tells about the namespace. A registered path is a
// listening socket bound to a file in the namespace's directory
// (namespace.cpp), beside a record its live server holds locked, so the
// directory itself is the list: each "%2F..." entry that is a socket whose
// record is held is a registration (a dead server's leftovers are held by
// no one), its inode and time tell one registration from the next, and the
// record says who serves it and with which attributes. No lookup connects
// to a server. A directory that fails its check lists nothing.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nto/registered.h>

#include "host.h"

namespace nto {

namespace {

// A connection to the listening socket at addr: its fd (the server takes it
// and sees it end), -2 when nothing listens there, -1 with errno when that
// cannot be told.
int probe(const sockaddr_un &addr, socklen_t len) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<const sockaddr *>(&addr), len) == 0 || errno == EAGAIN) return s;
    int e = errno;
    real().close(s);
    if (e == ECONNREFUSED || e == ENOENT || e == ENOTSOCK || e == EPROTOTYPE) return -2;
    errno = e;
    return -1;
}

// What tells one registration from the next: its socket file's inode and
// the moment it was made (a file system may give the next file the same
// inode).
unsigned long registration_id(const struct stat &st) {
    return (unsigned long)st.st_ino * 1000003ul ^ (unsigned long)st.st_ctim.tv_sec * 1000000000ul ^
           (unsigned long)st.st_ctim.tv_nsec;
}

// A live server holds its path's record locked; a dead one's leftovers
// (socket and record) are not held by anyone. No server is asked.
bool live(const char *path) { return registration_record(path, nullptr); }

// Calls fn(path, inode) for every path registered in this namespace, until
// it returns false. false (errno set) when the directory cannot be read.
template <typename Fn>
bool each_registered(Fn fn) {
    char dir[sizeof(sockaddr_un::sun_path)];
    if (!namespace_dir(dir, sizeof dir)) return false;
    int saved = errno;
    if (!namespace_ready(false)) {
        if (errno != ENOENT && errno != EACCES) return false;
        errno = saved;
        return true;  // nothing registered, or a directory refused
    }
    DIR *d = opendir(dir);
    if (!d) {
        if (errno != ENOENT) return false;
        errno = saved;
        return true;  // removed with its last path meanwhile
    }
    bool more = true;
    while (more) {
        dirent *e = readdir(d);
        if (!e) break;
        if (strncmp(e->d_name, "%2F", 3) != 0 || (e->d_type != DT_SOCK && e->d_type != DT_UNKNOWN)) continue;
        char path[sizeof(sockaddr_un::sun_path)];
        sockaddr_un addr;
        socklen_t len;
        struct stat st;
        if (!decode_path(e->d_name, path, sizeof path) || !path_address(path, &addr, &len) ||
            lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || !live(path))
            continue;
        more = fn(path, registration_id(st));
    }
    closedir(d);
    errno = saved;
    return true;
}

// The inode of path's registration, 0 when nobody has it; false when that
// cannot be told.
bool registration_of(const char *path, unsigned long *inode) {
    *inode = 0;
    sockaddr_un addr;
    socklen_t len;
    struct stat st;
    int saved = errno;
    if (!path_address(path, &addr, &len)) return false;
    if (!namespace_ready(false) || lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        errno = saved;
        return true;
    }
    if (live(path)) *inode = registration_id(st);
    errno = saved;
    return true;
}

}  // namespace

}  // namespace nto

extern "C" int nto_registered_list(struct nto_registered_path *out, int max) {
    int count = 0;
    bool ok = nto::each_registered([&](const char *p, unsigned long ino) {
        for (int i = 0; i < count && i < max; ++i)
            if (out[i].id == ino && strcmp(out[i].path, p) == 0) return true;  // listed already
        if (count < max) {
            snprintf(out[count].path, sizeof out[count].path, "%s", p);
            out[count].id = ino;
        }
        ++count;
        return true;
    });
    return ok ? count : -1;
}

extern "C" int nto_registered_stat(const char *path, struct stat *st) {
    if (!path || !st) {
        errno = EINVAL;
        return -1;
    }
    nto::RegistrationRecord rec;
    timespec when;
    int saved = errno;
    if (!nto::namespace_ready(false) || !nto::registration_record(path, &rec, &when)) {
        errno = ENOENT;
        return -1;
    }
    errno = saved;
    memset(st, 0, sizeof *st);
    st->st_mode = rec.mode;
    st->st_uid = rec.uid;
    st->st_gid = rec.gid;
    st->st_size = (off_t)rec.size;
    st->st_nlink = 1;
    st->st_atim = st->st_mtim = st->st_ctim = when;
    return 0;
}

extern "C" int nto_registered_alive(const char *path) {
    unsigned long inode;
    if (!path || !nto::registration_of(path, &inode)) return -1;
    return inode != 0;
}

extern "C" pid_t nto_registered_server(const char *path) {
    sockaddr_un addr;
    socklen_t len;
    if (!path || !nto::path_address(path, &addr, &len)) return -1;
    int s = nto::namespace_ready(false) ? nto::probe(addr, len) : -2;
    if (s == -1) return -1;
    if (s == -2) {
        errno = ENOENT;
        return -1;
    }
    // The kernel keeps the listener's credentials with a connection to it.
    ucred cred;
    socklen_t clen = sizeof cred;
    pid_t pid = getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 ? cred.pid : 0;
    nto::real().close(s);
    return pid;
}

extern "C" int nto_connection_alive(int fd) {
    int saved = errno;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    bool alive = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    errno = saved;
    return alive ? 1 : 0;
}
