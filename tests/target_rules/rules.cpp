// Compiled, never run: what the platform's headers demand of a resource
// manager's sources. Built as is it must compile; each WRONG_* switch breaks
// one rule, and then the compiler must refuse it.
#if defined(WRONG_INCLUDE_ORDER)
// <sys/dispatch.h> brings in <sys/resmgr.h>, whose tables then take void OCBs.
#include <sys/dispatch.h>
#include <sys/iofunc.h>
#else
#include <sys/iofunc.h>
#include <sys/dispatch.h>
#endif

#if defined(WRONG_MANAGER_ID_HEADER)
// The private manager ids are not part of the message formats.
#include <sys/iomsg.h>
#else
#include <sys/iomgr.h>
#endif

#include <stdint.h>

static int read_handler(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb)
{
    uint64_t nbytes = _IO_READ_GET_NBYTES(msg);
    (void)ocb;
    _IO_SET_READ_NBYTES(ctp, nbytes);
    return EOK;
}

static int write_handler(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb)
{
    _IO_SET_WRITE_NBYTES(ctp, _IO_WRITE_GET_NBYTES(msg));
    ocb->attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    return EOK;
}

static const uint16_t kManagerId = _IOMGR_PRIVATE_BASE + 0x23;

static_assert(kManagerId == 0xF023, "a private manager id");
static_assert((IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME) == 5, "MTIME|CTIME is 5");
static_assert(IOFUNC_ATTR_ATIME == 2, "ATIME is 2");
static_assert(sizeof(io_read_t) == 16 && sizeof(io_write_t) == 16, "16-byte read and write headers");

int install(resmgr_io_funcs_t *io)
{
    io->read = read_handler;
    io->write = write_handler;
    return kManagerId;
}

#if defined(WRONG_FILE_TYPE_LITERAL)
// The file type is an enum _file_type: a plain number does not convert to it.
#define DEVICE_FILE_TYPE 0
#else
#define DEVICE_FILE_TYPE _FTYPE_ANY
#endif

int attach(dispatch_t *dpp, resmgr_connect_funcs_t *connect, resmgr_io_funcs_t *io, iofunc_attr_t *attr)
{
    return resmgr_attach(dpp, NULL, "/dev/example", DEVICE_FILE_TYPE, 0, connect, io, attr);
}
