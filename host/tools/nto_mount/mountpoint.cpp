// Mount points. A bridge killed with SIGKILL leaves its mount behind, and any
// access to it fails with ENOTCONN until it is unmounted: the next nto-mount
// on the same place unmounts it (lazily, so nobody still holding it blocks
// that). A single-path mount point is a file nto-mount created; a record
// under /run/nto-mount says so, so a later nto-mount can take it over and
// nothing else is ever covered or removed.
#include "mountpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ntomount {

const char kFsType[] = "fuse.nto-mount";
static const char kRecordDir[] = "/run/nto-mount";

// open() in this process takes a registered path for the server's (and the
// mount file has the registered path's name): files here are opened with the
// system call itself.
static int linux_open(const char *path, int flags, mode_t mode) {
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

bool fuse_usable(std::string *why) {
    int fd = linux_open("/dev/fuse", O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("/dev/fuse: ") + strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

std::string absolute(const std::string &path) {
    std::string p = path;
    if (p.empty() || p[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
    }
    // Drop "." components, doubled and trailing slashes.
    std::string out;
    std::stringstream ss(p);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == ".." ) {
            size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
            continue;
        }
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
static std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char)s[i + 1])) {
            out += (char)strtol(s.substr(i + 1, 3).c_str(), nullptr, 8);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The file-system type mounted at path ("" when nothing is), and its source
// (an nto-mount's is "nto:<namespace>").
static std::string mounted_type(const std::string &path, std::string *source = nullptr) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, type, src;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, dev, root, point;
        ls >> id >> parent >> dev >> root >> point;
        if (unescape(point) != path) continue;
        size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream rest(line.substr(sep + 3));
        rest >> type >> src;  // the last mount on path is the one seen there
    }
    if (source) *source = unescape(src);
    return type;
}

// The path with every symbolic link resolved (the mount table holds resolved
// paths), or the path itself when it cannot be resolved.
static std::string resolved(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

static std::string record_of(const std::string &path);

// "namespace N, pid P" of the live bridge mounted at point, as far as known.
static std::string holder(const std::string &point, const std::string &source) {
    std::string who = source.compare(0, 4, "nto:") == 0 ? "namespace " + source.substr(4) : "source " + source;
    std::ifstream rec(record_of(point));
    long pid = 0;
    if (rec >> pid && pid > 0 && kill((pid_t)pid, 0) == 0) who += ", pid " + std::to_string(pid);
    return who;
}

static bool run_fusermount(const std::string &path) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = linux_open("/dev/null", O_WRONLY, 0);
        if (null >= 0) dup2(null, 2);
        execlp("fusermount3", "fusermount3", "-u", "-z", path.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool prepare(const std::string &path, std::string *error) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        // Also through a symbolic link to a live bridge's mount.
        for (const std::string &p : {path, resolved(path)}) {
            std::string source;
            if (mounted_type(p, &source) != kFsType) continue;
            *error = path + (p == path ? "" : " (" + p + ")") + " already has a running nto-mount on it (" +
                     holder(p, source) + "); stop that one (or: fusermount3 -u " + p + ")";
            return false;
        }
        return true;
    }
    if (errno != ENOTCONN) return true;  // a missing path is for the caller to judge
    bool cleared = geteuid() == 0 ? umount2(path.c_str(), MNT_DETACH) == 0 : run_fusermount(path);
    if (!cleared || (lstat(path.c_str(), &st) != 0 && errno == ENOTCONN)) {
        *error = path + " is the stale mount of a bridge that died; clear it with: " +
                 (geteuid() == 0 ? "umount -l " : "fusermount3 -uz ") + path;
        return false;
    }
    fprintf(stderr, "nto-mount: cleared the stale mount at %s\n", path.c_str());
    return true;
}

static std::string record_of(const std::string &path) {
    std::string name = path;
    for (char &c : name)
        if (c == '/') c = '%';
    return std::string(kRecordDir) + "/" + name;
}

// The record holds the pid of the bridge using the file, so another bridge
// finding it busy can name it.
static void note_pid(const std::string &record) {
    int fd = linux_open(record.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string pid = std::to_string(getpid()) + "\n";
    if (::write(fd, pid.data(), pid.size()) < 0) {
        // The pid is for messages only.
    }
    ::close(fd);
}

bool make_mount_file(const std::string &path, std::string *error) {
    const std::string record = record_of(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        bool ours = access(record.c_str(), F_OK) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
        if (!ours) {
            *error = path + " exists and was not made by nto-mount; it is left alone";
            return false;
        }
        note_pid(record);
        return true;  // left by a bridge that did not get to remove it
    }
    if (errno != ENOENT) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    mkdir(kRecordDir, 0755);
    int rfd = linux_open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (rfd < 0) {
        *error = record + ": " + strerror(errno);
        return false;
    }
    ::close(rfd);
    int fd = linux_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + strerror(errno);
        unlink(record.c_str());
        return false;
    }
    ::close(fd);
    note_pid(record);
    return true;
}

void remove_mount_file(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(path.c_str());
    unlink(record_of(path).c_str());
}

}  // namespace ntomount
