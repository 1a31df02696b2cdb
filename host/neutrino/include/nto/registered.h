// Opening a registered path without falling back to Linux: for a client such
// as a file-system bridge, whose own paths may shadow the registered ones.
#ifndef NTO_REGISTERED_H
#define NTO_REGISTERED_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Like open() of a registered path: the connection's fd, or -1 with the
// server's errno. Nothing registered at path: -1 with ENOENT, and no Linux
// file is looked at. The server sees the calling thread's effective uid and
// gid as they are during this call.
int nto_open_registered(const char *path, int flags, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
