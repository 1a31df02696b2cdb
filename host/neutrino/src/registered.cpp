// What <nto/registered.h> tells about the namespace. A registered path is a
// listening socket bound to a file in the namespace's directory
// (namespace.cpp); the kernel's table of Unix sockets (/proc/net/unix) lists
// every live bound socket with its name (a dead server's leftover file is not
// there), and flag 00010000 marks a listening one. Its inode tells one
// registration from the next, and the process that holds the path is the one
// with that socket among its fds. Only a namespace this process trusts is
// listed.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nto/registered.h>

#include "host.h"

namespace nto {

namespace {

const unsigned long kAcceptFlag = 0x10000;

// Calls fn(path, inode) for every path registered in this namespace, until
// it returns false. false (errno set) when the table cannot be read.
template <typename Fn>
bool each_registered(Fn fn) {
    char prefix[sizeof(sockaddr_un::sun_path)];
    if (!registered_prefix(prefix, sizeof prefix)) return false;
    size_t prefix_len = strlen(prefix);
    uid_t owner;
    int saved = errno;
    if (!namespace_owner(&owner)) {
        if (errno != ENOENT && errno != EACCES) return false;
        errno = saved;
        return true;  // nothing registered, or nothing to trust
    }
    FILE *f = fopen("/proc/net/unix", "re");
    if (!f) return false;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool more = true;
    while (more && (n = getline(&line, &cap, f)) > 0) {
        if (line[n - 1] == '\n') line[--n] = '\0';
        // Num RefCount Protocol Flags Type St Inode Path
        unsigned long flags = 0, inode = 0;
        int name_at = -1;
        if (sscanf(line, "%*s %*s %*s %lx %*s %*s %lu %n", &flags, &inode, &name_at) < 2 || name_at < 0) continue;
        if (!(flags & kAcceptFlag)) continue;
        const char *name = line + name_at;
        if (strncmp(name, prefix, prefix_len) != 0) continue;
        char path[sizeof(sockaddr_un::sun_path)];
        if (!decode_path(name + prefix_len, path, sizeof path) || path[0] != '/') continue;
        more = fn(path, inode);
    }
    free(line);
    fclose(f);
    return true;
}

// The inode of path's registration, 0 when nobody has it; false when the
// table cannot be read.
bool registration_of(const char *path, unsigned long *inode) {
    *inode = 0;
    return each_registered([&](const char *p, unsigned long ino) {
        if (strcmp(p, path) != 0) return true;
        *inode = ino;
        return false;
    });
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

extern "C" int nto_registered_alive(const char *path) {
    unsigned long inode;
    if (!path || !nto::registration_of(path, &inode)) return -1;
    return inode != 0;
}

extern "C" pid_t nto_registered_server(const char *path) {
    unsigned long inode;
    if (!path || !nto::registration_of(path, &inode)) return -1;
    if (inode == 0) {
        errno = ENOENT;
        return -1;
    }
    char want[64];
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    DIR *procs = opendir("/proc");
    if (!procs) return 0;
    pid_t found = 0;
    while (!found) {
        dirent *p = readdir(procs);
        if (!p) break;
        char *end;
        long pid = strtol(p->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        char dir[64];
        snprintf(dir, sizeof dir, "/proc/%ld/fd", pid);
        DIR *fds = opendir(dir);
        if (!fds) continue;  // gone, or not ours to look at
        while (dirent *d = readdir(fds)) {
            char link[64 + sizeof d->d_name], target[64];
            snprintf(link, sizeof link, "%s/%s", dir, d->d_name);
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (strcmp(target, want) == 0) {
                found = (pid_t)pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(procs);
    return found;
}

extern "C" int nto_connection_alive(int fd) {
    int saved = errno;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    bool alive = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    errno = saved;
    return alive ? 1 : 0;
}
