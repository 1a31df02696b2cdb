// Where a namespace's sockets live, and the one check that keeps other users
// out of them.
//
// A namespace is a directory only its user can enter: <base>/<namespace>,
// where the base is /run/nto for root and /tmp/nto-<uid> for any other user
// (NTO_RUNTIME_DIR names another base). Both directories are made with mode
// 0700 and checked every time they are used, as tmux checks its socket
// directory: owned by this process's effective user, a directory and not a
// symlink, no access for group or others. One that fails the check is refused
// in one line naming it, its owner and mode, and what to do (ns_message.cpp);
// the name itself is checked where NTO_NAMESPACE is read (ns_name.cpp has the
// rule). Every directory above the base, up to /, must be root's or this
// user's and writable by no one else (root's with the sticky bit, as /tmp,
// passes), or another user could swap the base for one of its own between
// two checks. The kernel then refuses
// every other user at connect, bind and sendto, so nothing a peer inside
// sends needs doubting: it is this user (or root).
//
// Inside: one socket per registered path ("%2F"-encoded path) and one per
// public channel ("chan.<pid>.<chid>"). A dead server's socket stays behind
// until the next server of that path finds it refused and clears it.
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <nto/registered.h>

#include "host.h"
#include "ns_message.h"
#include "ns_name.h"

namespace nto {

static const char kChanPrefix[] = "chan.";
static const char kLockPrefix[] = "lock.";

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

// The directory every namespace of this user lives in.
static bool base_dir(char *out, size_t size) {
    const char *env = getenv("NTO_RUNTIME_DIR");
    int n;
    if (env && *env) n = snprintf(out, size, "%s", env);
    else if (geteuid() == 0) n = snprintf(out, size, "/run/nto");
    else n = snprintf(out, size, "/tmp/nto-%u", (unsigned)geteuid());
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool namespace_dir(char *out, size_t size) {
    char ns_buf[64];
    const char *ns = namespace_name(ns_buf);
    if (!ns) return false;
    if (!base_dir(out, size)) return false;
    size_t used = strlen(out);
    if ((size_t)snprintf(out + used, size - used, "/%s", ns) >= size - used) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Why this process may not use dir (the namespace's directory or the one
// above it) as lstat saw it, as the refusal to print; "" when it may.
static std::string directory_problem(const char *ns, const char *dir, const struct stat &st) {
    // (The texts are made only for a refusal: this runs on every open.)
    auto what = [dir] {
        return "remove it (rm -r " + shown_name(dir) + ") so that it is made anew, or choose another NTO_NAMESPACE";
    };
    if (S_ISLNK(st.st_mode)) return directory_refusal(ns, dir, st, "is a symbolic link", what());
    if (!S_ISDIR(st.st_mode)) return directory_refusal(ns, dir, st, "is not a directory", what());
    if (st.st_uid != geteuid())
        return directory_refusal(ns, dir, st,
                                 "belongs to another user than uid " + std::to_string((unsigned long)geteuid()) +
                                     " (this process's), who could serve or listen in its place",
                                 what());
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return directory_refusal(ns, dir, st, "may be written by other users, who could replace its sockets", what());
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return directory_refusal(ns, dir, st, "lets other users in: it must be its owner's alone (mode 0700)", what());
    return "";
}

// Why a directory above the base (as stat saw it, no symlink left in its
// path) would let another user replace what lies below it; "" when it
// cannot: it is root's or this user's, and no one else may write to it,
// unless it is root's with the sticky bit (as /tmp is), where no one may
// rename or remove another's entry.
static std::string ancestor_problem(const char *ns, const char *dir, const struct stat &st) {
    const char *const what = "give NTO_RUNTIME_DIR a directory whose every directory up to / is root's or yours "
                             "and writable by no one else (or unset it for the default)";
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return directory_refusal(ns, dir, st,
                                 "is above the namespace's directory and belongs to another user, who could "
                                 "replace the directories below it",
                                 what);
    bool sticky_root = st.st_uid == 0 && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_root)
        return directory_refusal(ns, dir, st,
                                 "is above the namespace's directory and may be written by other users, who "
                                 "could replace the directories below it",
                                 what);
    return "";
}

// The refusal of the first directory above base, from its parent (or the
// nearest one above that exists) up to /, that fails ancestor_problem; ""
// when none does. The path is resolved first, so
// each directory checked is the one the kernel walks through. A path found
// sound is remembered for the process: the directories above a runtime
// directory are the system's, and this runs on every open.
static std::string ancestors_problem(const char *ns, const char *base) {
    static std::mutex lock;
    static std::set<std::string> &sound = *new std::set<std::string>();
    {
        std::lock_guard<std::mutex> g(lock);
        if (sound.count(base)) return "";
    }
    // The parent, or the nearest directory above it that exists: one of
    // those another user may write could take the missing ones' names.
    std::string parent = base;
    char resolved[PATH_MAX];
    for (;;) {
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        size_t cut = parent.rfind('/');
        if (cut == std::string::npos) parent = ".";
        else parent = cut == 0 ? "/" : parent.substr(0, cut);
        if (realpath(parent.c_str(), resolved)) break;
        if (errno != ENOENT || parent == "/" || parent == ".") return "";
    }
    std::string dir = resolved;
    for (;;) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) return "";
        std::string why = ancestor_problem(ns, dir.c_str(), st);
        if (!why.empty()) return why;
        if (dir == "/") break;
        size_t at = dir.rfind('/');
        dir = at == 0 ? "/" : dir.substr(0, at);
    }
    std::lock_guard<std::mutex> g(lock);
    sound.insert(base);
    return "";
}

// The refusal of the first of the directories above the base, the base and
// the namespace's directory that fails its check (lstat on the last two; a
// missing one is no refusal); "" when none fails. make: a missing one is
// made (0700) first.
static std::string directories_problem(const char *ns, bool make, int *error) {
    char dirs[2][sizeof(sockaddr_un::sun_path)];
    *error = 0;
    if (!base_dir(dirs[0], sizeof dirs[0]) || !namespace_dir(dirs[1], sizeof dirs[1])) {
        *error = errno;
        return "";
    }
    std::string above = ancestors_problem(ns, dirs[0]);
    if (!above.empty()) {
        *error = EACCES;
        return above;
    }
    for (const char *dir : dirs) {
        struct stat st;
        if (lstat(dir, &st) != 0) {
            if (errno != ENOENT || !make || (mkdir(dir, 0700) != 0 && errno != EEXIST) || lstat(dir, &st) != 0) {
                *error = errno;
                return "";
            }
        }
        std::string why = directory_problem(ns, dir, st);
        if (!why.empty()) {
            *error = EACCES;
            return why;
        }
    }
    return "";
}

// Each refusal is said once per process.
static void say_refused(const std::string &why) {
    static std::mutex lock;
    static std::set<std::string> &said = *new std::set<std::string>();
    {
        std::lock_guard<std::mutex> g(lock);
        if (!said.insert(why).second) return;
    }
    std::string line = std::string(program_invocation_short_name) + ": " + why + "\n";
    // Straight to the descriptor: the layer never uses stdio's buffers of the program.
    ssize_t r = real().write(2, line.data(), line.size());
    (void)r;
}

bool namespace_ready(bool make) {
    char ns_buf[64];
    const char *ns = namespace_name(ns_buf);
    if (!ns) return false;
    int error;
    std::string why = directories_problem(ns, make, &error);
    if (!why.empty()) say_refused(why);
    if (error) {
        errno = error;
        return false;
    }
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

// "<namespace dir>/<name>" as a socket address.
static bool entry_address(const char *name, sockaddr_un *addr, socklen_t *len) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (!namespace_dir(addr->sun_path, sizeof addr->sun_path)) return false;
    size_t used = strlen(addr->sun_path);
    if (used + 2 + strlen(name) > sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr->sun_path[used] = '/';
    strcpy(addr->sun_path + used + 1, name);
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(addr->sun_path) + 1);
    return true;
}

bool path_address(const char *path, sockaddr_un *addr, socklen_t *len) {
    char name[sizeof addr->sun_path];
    if (!encode_path(path, name, sizeof name)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return entry_address(name, addr, len);
}

bool channel_address(pid_t pid, int chid, sockaddr_un *addr, socklen_t *len) {
    char name[64];
    snprintf(name, sizeof name, "%s%d.%d", kChanPrefix, (int)pid, chid);
    return entry_address(name, addr, len);
}

// A socket at addr that refuses a connection is a dead server's leftover.
static bool leftover(const sockaddr_un &addr, socklen_t len) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

// "<namespace dir>/lock.<encoded path>": the file a path's live server holds
// locked, with its record in it.
static bool record_file(const char *path, char *out, size_t room) {
    char name[sizeof(sockaddr_un::sun_path)];
    if (!encode_path(path, name, sizeof name) || !namespace_dir(out, room)) {
        errno = ENAMETOOLONG;
        return false;
    }
    size_t used = strlen(out);
    if ((size_t)snprintf(out + used, room - used, "/%s%s", kLockPrefix, name) >= room - used) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The record files this process holds, by path: closed (and so unlocked)
// when the path is taken away, and by the kernel when the process ends.
static std::mutex g_records_lock;
static std::map<std::string, int> &g_records = *new std::map<std::string, int>();

// Write rec for path and lock the file for as long as this process serves
// it. Under the directory's lock, with the socket's name already this
// process's: a lock still held is a looker-up's moment (or a dead server's
// forked child), waited for a while. 0, or -1 with errno.
static int hold_record(const char *path, const RegistrationRecord &rec) {
    char file[PATH_MAX];
    if (!record_file(path, file, sizeof file)) return -1;
    int fd = real().open(file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    char text[128];
    int n = snprintf(text, sizeof text, "pid=%d mode=%o uid=%u gid=%u size=%lld\n", (int)getpid(),
                     (unsigned)rec.mode, (unsigned)rec.uid, (unsigned)rec.gid, (long long)rec.size);
    bool ok = ftruncate(fd, 0) == 0 && real().pwrite(fd, text, (size_t)n, 0) == n;
    for (int tries = 0; ok; ++tries) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if ((errno != EWOULDBLOCK && errno != EINTR) || tries >= 2000) {
            ok = false;
            if (errno == EWOULDBLOCK) errno = EADDRINUSE;
            break;
        }
        usleep(500);
    }
    if (!ok) {
        int e = errno;
        real().close(fd);
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> g(g_records_lock);
    auto it = g_records.find(path);
    if (it != g_records.end()) real().close(it->second);
    g_records[path] = fd;
    return 0;
}

static void drop_record(const char *path) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(g_records_lock);
        auto it = g_records.find(path);
        if (it == g_records.end()) return;
        fd = it->second;
        g_records.erase(it);
    }
    char file[PATH_MAX];
    if (record_file(path, file, sizeof file)) unlink(file);
    real().close(fd);
}

bool registration_record(const char *path, RegistrationRecord *out, struct timespec *when) {
    char file[PATH_MAX];
    int saved = errno;
    if (!record_file(path, file, sizeof file)) return false;
    int fd = real().open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return false;
    }
    bool live = false;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);  // nobody holds it: a dead server's leftover
    } else if (errno == EWOULDBLOCK) {
        char text[128];
        ssize_t n = real().pread(fd, text, sizeof text - 1, 0);
        text[n > 0 ? n : 0] = '\0';
        int pid = 0;
        unsigned mode = 0, uid = 0, gid = 0;
        long long size = 0;
        live = sscanf(text, "pid=%d mode=%o uid=%u gid=%u size=%lld", &pid, &mode, &uid, &gid, &size) == 5;
        if (live && out) {
            out->pid = pid;
            out->mode = (mode_t)mode;
            out->uid = (uid_t)uid;
            out->gid = (gid_t)gid;
            out->size = size;
        }
        struct stat st;
        if (live && when) *when = real().fstat(fd, &st) == 0 ? st.st_mtim : timespec{0, 0};
    }
    real().close(fd);
    errno = saved;
    return live;
}

int listen_registered(int fd, const char *path, int backlog, const RegistrationRecord &rec) {
    sockaddr_un addr;
    socklen_t len;
    char dir[sizeof addr.sun_path];
    if (!path_address(path, &addr, &len) || !namespace_dir(dir, sizeof dir)) return -1;
    for (int tries = 0; tries < 4; ++tries) {
        if (!namespace_ready(true)) return -1;
        int d = lock_dir(dir);
        if (d < 0) {
            if (errno == ENOENT) continue;  // removed with its last path meanwhile
            return -1;
        }
        int r = bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
        if (r != 0 && errno == EADDRINUSE && leftover(addr, len)) {
            unlink(addr.sun_path);
            r = bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
        }
        if (r == 0) {
            r = listen(fd, backlog);
            if (r == 0) r = hold_record(path, rec);
            if (r != 0) {
                int e = errno;
                unlink(addr.sun_path);
                errno = e;
            }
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
            drop_record(path);
            rmdir(dir);  // when it was the namespace's last socket
            real().close(d);
        }
    }
    errno = saved;
}

int bind_channel(int fd, int chid) {
    sockaddr_un addr;
    socklen_t len;
    if (!channel_address(getpid(), chid, &addr, &len)) return -1;
    for (int tries = 0; tries < 4; ++tries) {
        if (!namespace_ready(true)) return -1;
        // One of this user's processes that had this pid before left it.
        unlink(addr.sun_path);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) return 0;
        if (errno != ENOENT) return -1;  // ENOENT: the directory went with its last path meanwhile
    }
    return -1;
}

void unbind_channel(int chid) {
    int saved = errno;
    sockaddr_un addr;
    socklen_t len;
    if (channel_address(getpid(), chid, &addr, &len)) unlink(addr.sun_path);
    errno = saved;
}

// What a socket address in this namespace's directory names: a registered
// path, a channel (its pid and chid), or nothing of the layer's.
PeerKind address_kind(const sockaddr_un &addr, socklen_t len, pid_t *pid, int *chid) {
    size_t name_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (name_len < 2 || addr.sun_path[0] == '\0') return PeerKind::Other;
    char dir[sizeof addr.sun_path];
    if (!namespace_dir(dir, sizeof dir)) return PeerKind::Other;
    size_t n = strlen(dir);
    if (strncmp(addr.sun_path, dir, n) != 0 || addr.sun_path[n] != '/') return PeerKind::Other;
    const char *name = addr.sun_path + n + 1;
    if (strncmp(name, "%2F", 3) == 0) return PeerKind::Path;
    int p = 0, c = 0, used = 0;
    if (strncmp(name, kChanPrefix, sizeof kChanPrefix - 1) == 0 &&
        sscanf(name + sizeof kChanPrefix - 1, "%d.%d%n", &p, &c, &used) == 2 &&
        name[sizeof kChanPrefix - 1 + used] == '\0' && p > 0 && c >= 0) {
        if (pid) *pid = p;
        if (chid) *chid = c;
        return PeerKind::Channel;
    }
    return PeerKind::Other;
}

PeerKind peer_kind(int fd, pid_t *pid, int *chid) {
    sockaddr_un addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sun_family != AF_UNIX)
        return PeerKind::Other;
    return address_kind(addr, len, pid, chid);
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

extern "C" int nto_namespace_dir(char *buf, size_t size) { return nto::namespace_dir(buf, size) ? 0 : -1; }

extern "C" int nto_namespace_check(char *msg, size_t size) {
    char ns_buf[64];
    const char *ns = nto::configured_namespace(ns_buf);
    std::string why;
    int error = 0;
    if (!nto::namespace_name_valid(ns)) {
        why = nto::namespace_name_refusal(ns);
        error = EINVAL;
    } else {
        why = nto::directories_problem(ns, false, &error);
        if (error == ENOENT) error = 0;  // not made yet: made when first needed
        if (error == ENAMETOOLONG) why = std::string("namespace ") + ns + ": its directory's name is too long";
    }
    if (size) snprintf(msg, size, "%s", why.c_str());
    if (!error) return 0;
    errno = error;
    return -1;
}
