// For a client of the namespace such as a file-system bridge: opening a
// registered path without falling back to Linux (its own paths may shadow the
// registered ones), and the names the host layer gives namespaces and paths.
#ifndef NTO_REGISTERED_H
#define NTO_REGISTERED_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Like open() of a registered path: the connection's fd, or -1 with the
// server's errno. Nothing registered at path: -1 with ENOENT, and no Linux
// file is looked at. The server sees the calling thread's effective uid and
// gid as they are during this call.
int nto_open_registered(const char *path, int flags, mode_t mode);

// The namespace this process's registered paths live in: NTO_NAMESPACE, or
// "uid<N>" when it is unset. 0, or -1 with ENAMETOOLONG when buf is too small.
int nto_namespace_name(char *buf, size_t size);

// The abstract socket name a registered path is served on, "nto:<ns>:<path>"
// (/proc/net/unix shows it with a leading '@'). 0, or -1 with ENAMETOOLONG.
int nto_path_socket_name(const char *path, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
