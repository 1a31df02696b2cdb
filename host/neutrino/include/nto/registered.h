// For a client of the namespace such as a file-system bridge or a start-up
// script's helper: opening a registered path without falling back to Linux
// (its own paths may shadow the registered ones), which paths are registered
// and by whom, and whether a server is still there. How registrations are
// kept (sockets, their names) stays inside the host layer.
#ifndef NTO_REGISTERED_H
#define NTO_REGISTERED_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Like open() of a registered path: the connection's fd, or -1 with the
// server's errno. Nothing registered at path: -1 with ENOENT, and no Linux
// file is looked at.
int nto_open_registered(const char *path, int flags, mode_t mode);

// The namespace this process's registered paths live in: NTO_NAMESPACE, or
// "uid<N>" when it is unset. 0, or -1 with ENAMETOOLONG when buf is too small,
// EINVAL when NTO_NAMESPACE holds no namespace name (letters, digits, '.',
// '_' and '-', starting with a letter or digit, at most 64 bytes). Every call
// of the layer that needs the namespace fails with EINVAL then, and the first
// says why on standard error.
int nto_namespace_name(char *buf, size_t size);

// The directory that namespace's sockets live in, which only this user can
// enter: <base>/<namespace>, the base being NTO_RUNTIME_DIR when set, else
// /run/nto for root and /tmp/nto-<uid> for any other user. 0, or -1 with
// errno (ENAMETOOLONG, EINVAL when NTO_NAMESPACE holds no namespace name).
int nto_namespace_dir(char *buf, size_t size);

// Whether this process can work in its namespace: 0 when NTO_NAMESPACE is a
// namespace name and its directory and the one above it are missing (made by
// the first server) or this user's own (a directory, not a symlink, no access
// for group or others). Otherwise -1 with errno (EINVAL: not a namespace
// name; EACCES: a directory refused) and, in msg, one line saying why: the
// name (escaped), or the directory, its owner and mode, and what to do. A
// tool prints that line and stops.
int nto_namespace_check(char *msg, size_t size);

// One path registered in this process's namespace.
struct nto_registered_path {
    char path[108];    // e.g. "/dev/veltor0"
    unsigned long id;  // another value once another registration (a new server) holds the path
};

// The paths registered now, each once, in no particular order: up to max
// of them into out. Returns how many there are (more than max when out was
// too short), or -1 with errno when the namespace's directory cannot be read.
int nto_registered_list(struct nto_registered_path *out, int max);

// The attributes path was registered with (type and permission bits, owner,
// group and size as its server's attribute had them, the times the moment
// of registration), without asking its server: 0, or -1 with ENOENT when no
// live server has path registered.
struct stat;
int nto_registered_stat(const char *path, struct stat *st);

// 1 when a live server has path registered now, 0 when nobody has, -1 with
// errno when that cannot be told. A server that has ended holds nothing.
int nto_registered_alive(const char *path);

// The process that has path registered: its pid, 0 when path is registered
// but its server does not take connections now (its backlog is full), -1
// with ENOENT when path is not registered.
pid_t nto_registered_server(const char *path);

// For an fd from nto_open_registered (or open of a registered path): 1 while
// its server still serves the connection, 0 once the server has ended it or
// gone. Never waits and takes nothing from the connection.
int nto_connection_alive(int fd);

// Bound every wait of this process on a server (the connect of an open,
// sending a request, its whole exchange up to the reply) to ms milliseconds;
// 0, the default, waits for as long as the server takes. A call whose
// server has not answered in time fails with ETIMEDOUT, and that connection
// is ended (a late reply would belong to nothing): later calls on it fail as
// on a connection whose server has gone. For a process that serves others
// from many servers (a bridge), so that one silent server stalls none of it.
void nto_bound_server_waits(int ms);

#ifdef __cplusplus
}
#endif

#endif
