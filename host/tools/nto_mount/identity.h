// Opening a registered path as the process that asked for it. The server
// decides who may open from the credentials the kernel records when the
// connection is made (SO_PEERCRED: the connecting thread's effective uid and
// gid), so the bridge connects with the caller's uid and gid in place of its
// own, and the server's own check applies unchanged.
#ifndef NTO_MOUNT_IDENTITY_H
#define NTO_MOUNT_IDENTITY_H

#include <sys/types.h>

namespace ntomount {

// The connection's fd, or -1 with errno: the server's refusal, ENOENT when
// nothing is registered at path, EACCES when a bridge that is not root is
// asked on behalf of another user.
int open_as(uid_t uid, gid_t gid, const char *path, int flags);

}  // namespace ntomount

#endif
