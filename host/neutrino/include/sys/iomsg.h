// Host build of the Neutrino I/O message formats: what a client library sends a
// resource manager for open, read, write, seek, stat and private messages.
#ifndef NTO_HOST_SYS_IOMSG_H
#define NTO_HOST_SYS_IOMSG_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// Message types. Entry k of the I/O table (1-based) serves type _IO_BASE + k.
#define _IO_BASE     0x100
#define _IO_CONNECT  0x100
#define _IO_READ     0x101
#define _IO_WRITE    0x102
#define _IO_CLOSE    0x103
#define _IO_STAT     0x104
#define _IO_NOTIFY   0x105
#define _IO_DEVCTL   0x106
#define _IO_PATHCONF 0x108
#define _IO_LSEEK    0x109
#define _IO_CHMOD    0x10A
#define _IO_CHOWN    0x10B
#define _IO_UTIME    0x10C
#define _IO_OPENFD   0x10D
#define _IO_FDINFO   0x10E
#define _IO_LOCK     0x10F
#define _IO_SPACE    0x110
#define _IO_SHUTDOWN 0x111
#define _IO_MMAP     0x112
#define _IO_MSG      0x113
#define _IO_MAX      511

// Extended types of read and write (low byte of xtype) and flags above it.
#define _IO_XTYPE_NONE      0x00
#define _IO_XTYPE_READCOND  0x01
#define _IO_XTYPE_MQUEUE    0x02
#define _IO_XTYPE_TCPIP     0x03
#define _IO_XTYPE_TCPIP_MSG 0x04
#define _IO_XTYPE_OFFSET    0x05
#define _IO_XTYPE_REGISTRY  0x06
#define _IO_XTYPE_MASK      0x000000FF
#define _IO_XFLAG_DIR_EXTRA_HINT 0x00000100
#define _IO_XFLAG_NONBLOCK  0x00004000
#define _IO_XFLAG_BLOCK     0x00008000

// Open access bits kept in an OCB's ioflag: the open mode plus one.
#define _IO_FLAG_RD 0x00000001
#define _IO_FLAG_WR 0x00000002
#define _IO_FLAG_MASK 0x00000003

struct _xtype_offset {
    int64_t offset;
};

// Open request. On the host it carries the open flags, the creation mode and
// the path the client named.
#define _IO_CONNECT_OPEN 1
struct _io_connect {
    uint16_t type;         // _IO_CONNECT
    uint16_t subtype;      // _IO_CONNECT_OPEN
    uint32_t file_type;
    int32_t ioflag;        // the flags given to open()
    uint32_t mode;         // the mode given to open() with O_CREAT
    uint16_t path_len;     // bytes of path, NUL included
    uint16_t reserved;
    uint32_t reserved2;
    char path[1];
};
typedef union {
    struct _io_connect connect;
} io_open_t;

// Read and write headers come in two forms of the same 16 bytes: the count in
// nbytes alone, or (the 64-bit form) its high half in nbytes_hi where the
// 32-bit form has zero. Handlers take the count with _IO_READ_GET_NBYTES /
// _IO_WRITE_GET_NBYTES rather than from nbytes. The host's clients send only
// the 32-bit form, so here the count is nbytes.
struct _io_read {
    uint16_t type;
    uint16_t combine_len;
    uint32_t nbytes;
    uint32_t xtype;
    uint32_t zero;
};
struct _io_read64 {
    uint16_t type;
    uint16_t combine_len;
    uint32_t nbytes;
    uint32_t xtype;
    uint32_t nbytes_hi;
};
typedef union {
    struct _io_read i;
    struct _io_read64 i64;
} io_read_t;
#define _IO_READ_GET_NBYTES(msg) ((uint64_t)(msg)->i.nbytes)

// A write header; the data follows it directly (after a struct _xtype_offset
// when xtype is _IO_XTYPE_OFFSET).
struct _io_write {
    uint16_t type;
    uint16_t combine_len;
    uint32_t nbytes;
    uint32_t xtype;
    uint32_t zero;
};
struct _io_write64 {
    uint16_t type;
    uint16_t combine_len;
    uint32_t nbytes;
    uint32_t xtype;
    uint32_t nbytes_hi;
};
typedef union {
    struct _io_write i;
    struct _io_write64 i64;
} io_write_t;
#define _IO_WRITE_GET_NBYTES(msg) ((uint64_t)(msg)->i.nbytes)

struct _io_lseek {
    uint16_t type;
    uint16_t combine_len;
    int16_t whence;
    uint16_t zero;
    int64_t offset;
};
typedef union {
    struct _io_lseek i;
    int64_t o;  // reply: the new offset
} io_lseek_t;

struct _io_stat {
    uint16_t type;
    uint16_t combine_len;
    uint32_t zero;
};
typedef union {
    struct _io_stat i;
    struct stat o;  // reply
} io_stat_t;

struct _io_close {
    uint16_t type;
    uint16_t combine_len;
};
typedef union {
    struct _io_close i;
} io_close_t;

struct _io_devctl {
    uint16_t type;
    uint16_t combine_len;
    int32_t dcmd;
    uint32_t nbytes;
    int32_t zero;
};
typedef union {
    struct _io_devctl i;
} io_devctl_t;

// Header of a private message; the manager's own data follows it.
struct _io_msg {
    uint16_t type;         // _IO_MSG
    uint16_t combine_len;
    uint16_t mgrid;        // manager id, _IOMGR_PRIVATE_BASE (<sys/iomgr.h>) and up
    uint16_t subtype;      // the manager's own request code
};
typedef union {
    struct _io_msg i;
} io_msg_t;

#endif
