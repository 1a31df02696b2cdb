// Internal interface of the host layer: the real libc entry points, socket
// addresses of registered paths and channels, message exchanges, and the
// client's per-fd bookkeeping.
#ifndef NTO_HOST_SRC_HOST_H
#define NTO_HOST_SRC_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

#include "frame.h"
#include "priority.h"

namespace nto {

// libc's own functions behind the ones this layer interposes. The layer never
// calls its own interposed entry points.
struct RealCalls {
    int (*open)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*close)(int);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*pread)(int, void *, size_t, off_t);
    ssize_t (*pwrite)(int, const void *, size_t, off_t);
    off_t (*lseek)(int, off_t, int);
    int (*fstat)(int, struct stat *);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
    int (*nanosleep)(const struct timespec *, struct timespec *);
    int (*clock_nanosleep)(clockid_t, int, const struct timespec *, struct timespec *);
    int (*pthread_setschedparam)(pthread_t, int, const struct sched_param *);
    int (*pthread_setschedprio)(pthread_t, int);
    int (*sched_setscheduler)(pid_t, int, const struct sched_param *);
    int (*sched_setparam)(pid_t, const struct sched_param *);
};
const RealCalls &real();

// Every socket of the layer is a file in the namespace's directory, which
// only its user can enter (namespace.cpp says where it is and how it is
// checked):
//   path:    "<dir>/<path, '/' as %2F and '%' as %25>"
//   channel: "<dir>/chan.<pid>.<chid>" (public channels only; a private one
//            has no name)
// false (errno ENAMETOOLONG, or EINVAL when NTO_NAMESPACE is no namespace name) when
// the name does not fit.
bool namespace_dir(char *out, size_t size);
bool path_address(const char *path, sockaddr_un *addr, socklen_t *len);
bool channel_address(pid_t pid, int chid, sockaddr_un *addr, socklen_t *len);
bool decode_path(const char *name, char *out, size_t room);

// The namespace's directory and the one above it pass the check (this
// user's, mode 0700, no symlink), made first when make is set and they are
// missing. false with errno: ENOENT (missing), EACCES (refused, and said once
// on stderr with the path, owner and mode).
bool namespace_ready(bool make);
// What a registration says of its path without any server being asked (a
// file beside its socket, "lock.<name>", that the live server holds locked):
// who serves it and the attributes it was registered with.
struct RegistrationRecord {
    pid_t pid = 0;
    mode_t mode = 0;  // type and permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    int64_t size = 0;
};
// Bind fd to path's name and listen, making the namespace's directory when
// it is missing and clearing a dead server's leftover; then write rec (pid:
// this process) beside it and hold it locked while the process lives or
// until unlisten_registered. 0, or -1 with errno (EADDRINUSE: a live server
// has the path; EACCES: the directory is refused).
int listen_registered(int fd, const char *path, int backlog, const RegistrationRecord &rec = RegistrationRecord());
// Take path's name and record away again (a server that stops serving it),
// and the namespace's directory with its last socket.
void unlisten_registered(const char *path);
// The record of path's live registration, with the file's time (the moment
// of registration) when asked; false when no live server holds it (none, or
// a dead one's leftover). No connection is made.
bool registration_record(const char *path, RegistrationRecord *out, struct timespec *when = nullptr);
// A public channel's name, bound to datagram socket fd, and taken away.
int bind_channel(int fd, int chid);
void unbind_channel(int chid);

enum class PeerKind { Other, Path, Channel };
// What a socket address of this namespace, or the peer of socket fd, is; for
// a channel its pid and chid (when asked).
PeerKind address_kind(const sockaddr_un &addr, socklen_t len, pid_t *pid = nullptr, int *chid = nullptr);
PeerKind peer_kind(int fd, pid_t *pid = nullptr, int *chid = nullptr);

constexpr int kClientTimeoutMs = 5000;  // a server waits this long for a client's data

// How long this process waits on a server (nto_bound_server_waits; 0: as
// long as it takes), and the same as a send and connect timeout on a new
// connection's socket fd.
int server_wait_bound_ms();
void bound_socket_waits(int fd);

// Client side: send a message of the given frame kind on fd and serve the
// server's requests for more data until its reply. Returns the reply status or
// -1 with errno.
long transact(int fd, uint32_t kind, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);

// A message in two pieces (a header and the caller's data), sent without
// being copied together.
struct MsgView {
    const unsigned char *p[2];
    size_t n[2];
};
// pass_fd, when not -1, travels with the request (SCM_RIGHTS).
long transact_view(int fd, uint32_t kind, const MsgView &m, void *rmsg, size_t rbytes, int pass_fd = -1);

// Pulses (pulse.cpp), for events and any other sender of pulses (timers).
// A pulse goes out on a connection to a channel (a ConnectAttach coid, or a
// server's copy of one a client passed it): the socket is the address.
// The channel a connection to a channel leads to: chid when it is one of this
// process's, else -1. false (EINVAL) for any other fd.
bool pulse_channel_of(int coid, int *chid);
// Send one pulse (code, value, the priority its receiver handles it at) on
// connection fd; never waits. 0, or -1 with errno (ESRCH: no such channel;
// EAGAIN: its queue is full).
int send_pulse(int fd, int code, uint64_t value, int priority);
// The flags channel chid (of this process) was created with; false when it
// is none.
bool channel_flags(int chid, unsigned *flags);

// Wait until channel chid (of this process) has something to receive (0), or
// until a timer whose pulses go to it expires: that expiry is then taken, so
// no pulse is sent for it, and its pulse goes to *pulse (1). -1 with errno
// (EINTR when a signal handler ran).
struct TimerPulse {
    int code;
    int priority;
    uint64_t value;
};
// A deadline (CLOCK_MONOTONIC ns, or kNoDeadline) ends the wait with -1 and
// ETIMEDOUT.
int wait_channel_or_timer(int chid, TimerPulse *pulse, int64_t deadline);

// Kernel-call timeouts (timeout.cpp). take_timeout: what TimerTimeout()
// armed for this thread's next message call, which uses it up; deadlines are
// CLOCK_MONOTONIC nanoseconds. poll_until: poll() that ends at the deadline
// (0 returned then).
constexpr int64_t kNoDeadline = -1;
struct CallTimeout {
    int states = 0;  // _NTO_TIMEOUT_ bits; 0: none armed
    int64_t deadline = kNoDeadline;
    // The deadline for a wait in state (one of the bits), or kNoDeadline.
    int64_t in(int state) const { return (states & state) ? deadline : kNoDeadline; }
};
CallTimeout take_timeout();
int poll_until(struct pollfd *fds, nfds_t n, int64_t deadline);
bool deadline_passed(int64_t deadline);

// One record per client fd (fdtable.cpp): is fd a connection to a
// registered path (looked up once, remembered until closed or replaced)?
bool is_ours(int fd);
bool known_ours(int fd);  // without asking the kernel
void mark_ours(int fd);
void mark_other(int fd);
void forget_fd(int fd);  // closed or replaced

// A client connection, shared by every fd that names its socket.
struct ClientConn {
    // One exchange at a time, so two threads never take each other's replies.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<pid_t> receiver{0};  // the server thread that receives its requests (0: none known)
    // Its server's channel has _NTO_CHF_UNBLOCK, as each reply says; until
    // the first, as the framework's channels have.
    std::atomic<bool> unblock_chan{true};
    ino_t ino = 0;                   // its socket
    int refs = 0;                    // fds naming it and exchanges holding it
};
// The connection behind fd, kept until release_conn. nullptr (errno set)
// when fd is not open.
ClientConn *hold_conn(int fd);
void release_conn(ClientConn *c);

}  // namespace nto

#endif
