// Host build of the Neutrino iofunc layer: the default attribute and OCB
// records, the default handlers, and the checks handlers make first.
#ifndef NTO_HOST_SYS_IOFUNC_H
#define NTO_HOST_SYS_IOFUNC_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// The handler tables of <sys/resmgr.h> take the OCB and handle types from these
// two names, which default to void there. This header sets them to its own
// records first, so it has to come before <sys/resmgr.h> and <sys/dispatch.h>:
// included after them, the tables keep void and a handler taking an
// iofunc_ocb_t * no longer fits them.
struct _iofunc_ocb;
struct _iofunc_attr;
#ifndef RESMGR_OCB_T
#define RESMGR_OCB_T struct _iofunc_ocb
#endif
#ifndef RESMGR_HANDLE_T
#define RESMGR_HANDLE_T struct _iofunc_attr
#endif
#include <sys/resmgr.h>

#ifdef __cplusplus
extern "C" {
#endif

// Attribute flags: a time that wants updating, and that the record changed.
#define IOFUNC_ATTR_MTIME 0x00000001
#define IOFUNC_ATTR_ATIME 0x00000002
#define IOFUNC_ATTR_CTIME 0x00000004
#define IOFUNC_ATTR_DIRTY_SIZE 0x00000100
#define IOFUNC_ATTR_DIRTY_MODE 0x00000200

typedef struct _iofunc_attr {
    uint32_t flags;
    int32_t lock_tid;
    uint16_t lock_count;
    uint16_t count;    // opens
    uint16_t rcount;   // opens for reading
    uint16_t wcount;   // opens for writing
    uint16_t rlocks;
    uint16_t wlocks;
    int64_t nbytes;    // size, used by the default seek and stat
    ino_t inode;
    uid_t uid;
    gid_t gid;
    time_t mtime;
    time_t atime;
    time_t ctime;
    mode_t mode;
    nlink_t nlink;
    dev_t rdev;
} iofunc_attr_t;

typedef struct _iofunc_ocb {
    iofunc_attr_t *attr;
    int32_t ioflag;    // _IO_FLAG_RD / _IO_FLAG_WR and the other open flags
    int64_t offset;
    uint16_t sflag;
    uint16_t flags;
} iofunc_ocb_t;

// Who the client is, from the connection's peer credentials.
struct _client_info {
    uint32_t nd;
    pid_t pid;
    pid_t sid;
    uint32_t flags;
    struct {
        uid_t ruid;
        uid_t euid;
        uid_t suid;
        gid_t rgid;
        gid_t egid;
        gid_t sgid;
        uint32_t ngroups;
        gid_t grouplist[8];
    } cred;
};

void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t *connect,
                      unsigned nio, resmgr_io_funcs_t *io);

void iofunc_attr_init_sized(iofunc_attr_t *attr, mode_t mode, iofunc_attr_t *dattr,
                            struct _client_info *info, size_t size);
#define iofunc_attr_init(attr, mode, dattr, info) \
    iofunc_attr_init_sized((attr), (mode), (dattr), (info), sizeof(*(attr)))

// EOK when the open allows reading (writing), else EBADF; EBADMSG for a
// message too short for what it claims. *nonblock, when given, receives
// O_NONBLOCK or 0.
int iofunc_read_verify(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb, int *nonblock);
int iofunc_write_verify(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb, int *nonblock);

int iofunc_client_info(resmgr_context_t *ctp, int ioflag, struct _client_info *info);

// EOK when the client named in info may open attr with the access in ioflag
// (_IO_FLAG_RD / _IO_FLAG_WR); EACCES otherwise. The superuser always passes.
int iofunc_check_access(resmgr_context_t *ctp, const iofunc_attr_t *attr, mode_t check,
                        const struct _client_info *info);

int iofunc_ocb_attach(resmgr_context_t *ctp, io_open_t *msg, iofunc_ocb_t *ocb,
                      iofunc_attr_t *attr, const resmgr_io_funcs_t *io_funcs);
void iofunc_ocb_detach(resmgr_context_t *ctp, iofunc_ocb_t *ocb);

// Default handlers.
int iofunc_open_default(resmgr_context_t *ctp, io_open_t *msg, iofunc_attr_t *attr, void *extra);
int iofunc_close_ocb_default(resmgr_context_t *ctp, void *reserved, iofunc_ocb_t *ocb);
int iofunc_read_default(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb);
int iofunc_write_default(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb);
int iofunc_lseek_default(resmgr_context_t *ctp, io_lseek_t *msg, iofunc_ocb_t *ocb);
int iofunc_stat_default(resmgr_context_t *ctp, io_stat_t *msg, iofunc_ocb_t *ocb);
int iofunc_devctl_default(resmgr_context_t *ctp, io_devctl_t *msg, iofunc_ocb_t *ocb);

#ifdef __cplusplus
}
#endif

#endif
