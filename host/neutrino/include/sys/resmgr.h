// Host build of the Neutrino resource-manager layer: the request context, the
// handler tables, and the calls that copy data to and from a client.
#ifndef NTO_HOST_SYS_RESMGR_H
#define NTO_HOST_SYS_RESMGR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/neutrino.h>
#include <sys/iomsg.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iovec iov_t;
#define SETIOV(iov, base, len) ((iov)->iov_base = (void *)(base), (iov)->iov_len = (len))

// The OCB and handle types the handler tables pass: void unless something
// included earlier (<sys/iofunc.h>, or a manager with its own records) named
// its types first.
#ifndef RESMGR_OCB_T
#define RESMGR_OCB_T void
#endif
#ifndef RESMGR_HANDLE_T
#define RESMGR_HANDLE_T void
#endif

typedef struct _dispatch dispatch_t;

// Every message a resource manager can receive, seen through its first field.
typedef union {
    uint16_t type;
    struct _io_connect connect;
    struct _io_read read;
    struct _io_write write;
    struct _io_lseek lseek;
    struct _io_stat stat;
    struct _io_close close;
    struct _io_devctl devctl;
    struct _io_msg msg;
} resmgr_iomsgs_t;

struct nto_host_ctp;  // the host layer's own per-context state

typedef struct _resmgr_context {
    int rcvid;                 // the client connection the message came on
    struct _msg_info info;
    resmgr_iomsgs_t *msg;      // the received message (its first msg_max_size bytes at most)
    dispatch_t *dpp;
    int id;                    // the registration the message is for
    unsigned msg_max_size;
    long status;               // the count the client's call returns on success
    long offset;
    size_t size;               // bytes of the message in msg
    struct nto_host_ctp *host;
    iov_t iov[1];              // the reply's parts for _RESMGR_NPARTS(n): as many as the largest
                               // nparts_max given to resmgr_attach (at least 1), allocated with it
} resmgr_context_t;

typedef struct _resmgr_attr {
    unsigned flags;
    unsigned nparts_max;
    unsigned msg_max_size;
    int (*other_func)(resmgr_context_t *ctp, void *msg);
    unsigned reserved[4];
} resmgr_attr_t;

#define _RESMGR_CONNECT_NFUNCS 9
#define _RESMGR_IO_NFUNCS 33

typedef int (*nto_io_func_t)(resmgr_context_t *ctp, void *msg, RESMGR_OCB_T *ocb);
typedef int (*nto_connect_func_t)(resmgr_context_t *ctp, void *msg, RESMGR_HANDLE_T *handle, void *extra);

typedef struct _resmgr_connect_funcs {
    unsigned nfuncs;
    int (*open)(resmgr_context_t *ctp, io_open_t *msg, RESMGR_HANDLE_T *handle, void *extra);
    nto_connect_func_t unlink;
    nto_connect_func_t rename;
    nto_connect_func_t mknod;
    nto_connect_func_t readlink;
    nto_connect_func_t link;
    nto_connect_func_t unblock;
    nto_connect_func_t mount;
    nto_connect_func_t reserved;
} resmgr_connect_funcs_t;

typedef struct _resmgr_io_funcs {
    unsigned nfuncs;
    int (*read)(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb);
    int (*write)(resmgr_context_t *ctp, io_write_t *msg, RESMGR_OCB_T *ocb);
    int (*close_ocb)(resmgr_context_t *ctp, void *reserved, RESMGR_OCB_T *ocb);
    int (*stat)(resmgr_context_t *ctp, io_stat_t *msg, RESMGR_OCB_T *ocb);
    nto_io_func_t notify;
    int (*devctl)(resmgr_context_t *ctp, io_devctl_t *msg, RESMGR_OCB_T *ocb);
    nto_io_func_t unblock;
    nto_io_func_t pathconf;
    int (*lseek)(resmgr_context_t *ctp, io_lseek_t *msg, RESMGR_OCB_T *ocb);
    nto_io_func_t chmod;
    nto_io_func_t chown;
    nto_io_func_t utime;
    nto_io_func_t openfd;
    nto_io_func_t fdinfo;
    nto_io_func_t lock;
    nto_io_func_t space;
    nto_io_func_t shutdown;
    nto_io_func_t mmap;
    int (*msg)(resmgr_context_t *ctp, io_msg_t *msg, RESMGR_OCB_T *ocb);
    nto_io_func_t reserved;
    nto_io_func_t dup;
    nto_io_func_t close_dup;
    nto_io_func_t lock_ocb;
    nto_io_func_t unlock_ocb;
    nto_io_func_t sync;
    nto_io_func_t power;
    nto_io_func_t acl;
    nto_io_func_t pause;
    nto_io_func_t unpause;
    nto_io_func_t read64;
    nto_io_func_t write64;
    nto_io_func_t notify64;
    nto_io_func_t utime64;
} resmgr_io_funcs_t;

// A handler's result: an errno value makes the client's call fail with it;
// EOK (and _RESMGR_NPARTS(0)) replies with ctp->status and no further data.
#define _RESMGR_ERRNO(e)  (e)
#define _RESMGR_NPARTS(n) (-(n))
#define _RESMGR_NOREPLY   (-0x7fffffff)
#define _RESMGR_DEFAULT   (-0x7ffffffe)
#define _RESMGR_STATUS(ctp, s) ((ctp)->status = (s))

#define _IO_SET_READ_NBYTES(ctp, n)  ((ctp)->status = (long)(n))
#define _IO_SET_WRITE_NBYTES(ctp, n) ((ctp)->status = (long)(n))

// Copy up to size bytes of the client's message, from offset bytes after its
// start, into msg. Bytes copied (fewer at the end of what the client sent), or
// -1 with errno (ESRCH when the client has gone).
ssize_t resmgr_msgread(resmgr_context_t *ctp, void *msg, size_t size, size_t offset);

// Copy size bytes to the client's reply buffer at offset; nothing lands past the
// size the client gave. Bytes accepted, or -1 with errno.
ssize_t resmgr_msgwrite(resmgr_context_t *ctp, const void *msg, size_t size, size_t offset);

// Tie an OCB to the connection the current message came on (iofunc_ocb_attach
// does this for the default open).
int resmgr_open_bind(resmgr_context_t *ctp, void *ocb, const resmgr_io_funcs_t *iofuncs);

#ifdef __cplusplus
}
#endif

#endif
