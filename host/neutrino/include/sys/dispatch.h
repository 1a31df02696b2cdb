// Host build of the Neutrino dispatch layer: create a receive point, register a
// path, wait for messages and run their handlers.
#ifndef NTO_HOST_SYS_DISPATCH_H
#define NTO_HOST_SYS_DISPATCH_H

#include <sys/ftype.h>
#include <sys/resmgr.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef resmgr_context_t dispatch_context_t;

#define _RESMGR_FLAG_BEFORE 0x0001
#define _RESMGR_FLAG_AFTER  0x0002
#define _RESMGR_FLAG_DIR    0x0004

// A dispatch handle, or NULL with errno. Its channel has _NTO_CHF_UNBLOCK and
// _NTO_CHF_DISCONNECT.
dispatch_t *dispatch_create(void);
// The same on the channel chid (made with ChannelCreate(), whose flags then
// hold for the dispatch's clients: _NTO_CHF_UNBLOCK or not), or with chid -1 on
// a channel of its own as dispatch_create's. flags (DISPATCH_FLAG_*) are
// taken and ignored. NULL with errno (EINVAL: chid is no channel).
dispatch_t *dispatch_create_channel(int chid, unsigned flags);
int dispatch_destroy(dispatch_t *dpp);

// Register path (absolute) with this dispatch handle. The tables and the handle
// must outlive the registration. Returns the registration id, or -1 with errno
// (EADDRINUSE when a live server already holds the path, ENAMETOOLONG, EINVAL).
int resmgr_attach(dispatch_t *dpp, resmgr_attr_t *attr, const char *path,
                  enum _file_type file_type, unsigned flags,
                  const resmgr_connect_funcs_t *connect_funcs,
                  const resmgr_io_funcs_t *io_funcs, RESMGR_HANDLE_T *handle);
int resmgr_detach(dispatch_t *dpp, int id, unsigned flags);

// A receive context, or NULL with errno (EINVAL when nothing is attached yet).
dispatch_context_t *dispatch_context_alloc(dispatch_t *dpp);
void dispatch_context_free(dispatch_context_t *ctp);

// Wait for the next message from any client. Returns ctp, or NULL with errno:
// EINTR when a signal handler ran in the waiting thread (however it was
// installed), ETIMEDOUT when the dispatch's timeout (dispatch_timeout) passed
// first. Connections that close are cleaned up (their OCBs closed) while
// waiting.
dispatch_context_t *dispatch_block(dispatch_context_t *ctp);

// Bound every later dispatch_block on dpp by reltime (relative; NULL: no
// bound). 0, or -1 with errno (EINVAL for a negative or malformed time).
int dispatch_timeout(dispatch_t *dpp, struct timespec *reltime);

// Run the handler for the message in ctp and reply to the client. 0, or -1
// when the message could not be handled.
int dispatch_handler(dispatch_context_t *ctp);

#ifdef __cplusplus
}
#endif

#endif
