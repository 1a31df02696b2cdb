// The effective ids are changed for the calling thread only, with the raw
// system calls: glibc's setresuid() would change every thread of the bridge,
// and other threads are opening for other callers at the same moment. The
// real and saved ids stay those of the bridge, so it can change back.
#include "identity.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nto/registered.h>

namespace ntomount {

static bool set_thread_ids(uid_t euid, gid_t egid) {
    // The group first, while the thread may still change it.
    if (syscall(SYS_setresgid, (gid_t)-1, egid, (gid_t)-1) != 0) return false;
    return syscall(SYS_setresuid, (uid_t)-1, euid, (uid_t)-1) == 0;
}

static void restore_thread_ids(uid_t euid, gid_t egid) {
    syscall(SYS_setresuid, (uid_t)-1, euid, (uid_t)-1);
    syscall(SYS_setresgid, (gid_t)-1, egid, (gid_t)-1);
}

int open_as(uid_t uid, gid_t gid, const char *path, int flags) {
    const uid_t my_uid = geteuid();
    const gid_t my_gid = getegid();
    if (uid == my_uid && gid == my_gid) return nto_open_registered(path, flags, 0);
    if (my_uid != 0) {
        errno = EACCES;  // only root can speak for someone else
        return -1;
    }
    if (!set_thread_ids(uid, gid)) {
        int e = errno;
        restore_thread_ids(my_uid, my_gid);
        errno = e;
        return -1;
    }
    int fd = nto_open_registered(path, flags, 0);
    int e = errno;
    restore_thread_ids(my_uid, my_gid);
    errno = e;
    return fd;
}

}  // namespace ntomount
