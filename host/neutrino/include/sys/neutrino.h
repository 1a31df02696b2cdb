// Host build of the Neutrino kernel-call interface: message passing, channels,
// connections and pulse events, provided on Linux by the nto_host library.
#ifndef NTO_HOST_SYS_NEUTRINO_H
#define NTO_HOST_SYS_NEUTRINO_H

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifndef EOK
#define EOK 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The Neutrino event record. glibc's <signal.h> already owns the name
// `struct sigevent` (a 64-byte record), so the 32-byte Neutrino layout is
// defined as `struct nto_sigevent`, and `sigevent` below is made a macro for
// it: a source that names `struct sigevent` after including this header gets
// the Neutrino record, as on the target.
union nto_sigval {
    int sival_int;
    void *sival_ptr;
};

struct nto_sigevent {
    int sigev_notify;                 // offset 0
    int _nto_pad0;                    // offset 4
    union {                           // offset 8
        int _nto_signo;
        int _nto_coid;
        int _nto_id;
        void *_nto_ptr;
    } _nto_un1;
    union nto_sigval sigev_value;     // offset 16
    union {                           // offset 24
        struct {
            short _nto_code;
            short _nto_priority;
        } _nto_st;
        void *_nto_attr;
    } _nto_un2;
};

// glibc's record is complete at this point (<signal.h> above), and its
// declarations that name it (timer_create(), mq_notify(), ...) keep it; the
// host layer's own sources name both records by their own names.
#define sigevent nto_sigevent

#define sigev_coid     _nto_un1._nto_coid
#define sigev_code     _nto_un2._nto_st._nto_code
#define sigev_priority _nto_un2._nto_st._nto_priority

#define SIGEV_PULSE 4
#define SIGEV_PULSE_PRIO_INHERIT (-1)

#define SIGEV_PULSE_INIT(e, coid, prio, code, val)                        \
    ((e)->sigev_notify = SIGEV_PULSE, (e)->sigev_coid = (coid),          \
     (e)->sigev_priority = (short)(prio), (e)->sigev_code = (short)(code), \
     (e)->sigev_value.sival_ptr = (void *)(uintptr_t)(val))

// The event of a kernel-call timeout (TimerTimeout()): the blocked call is
// unblocked and fails with ETIMEDOUT.
#define SIGEV_UNBLOCK 6
#define SIGEV_UNBLOCK_INIT(e) ((e)->sigev_notify = SIGEV_UNBLOCK)

// What a receiver learns about a message's sender.
struct _msg_info {
    uint32_t nd;
    uint32_t srcnd;
    pid_t pid;
    int32_t tid;
    int32_t chid;
    int32_t scoid;
    int32_t coid;
    int16_t priority;
    int16_t flags;
    size_t msglen;     // bytes of the message in the receive buffer
    size_t srcmsglen;  // bytes the sender sent in all
    size_t dstmsglen;  // bytes the sender can take back as reply
};

// A pulse as MsgReceivePulse delivers it.
struct _pulse {
    uint16_t type;
    uint16_t subtype;
    int8_t code;
    uint8_t zero[3];
    union nto_sigval value;
    int32_t scoid;
};

#define _PULSE_TYPE 0
#define _PULSE_SUBTYPE 0

#define ND_LOCAL_NODE 0
#define _NTO_SIDE_CHANNEL 0x40000000
#define _NTO_CHF_PRIVATE 0x0100
// A client whose reply wait times out or is interrupted by a signal once its
// message has been received stays blocked until the server replies; the
// server gets a _PULSE_CODE_UNBLOCK pulse instead (for a resource manager:
// its I/O table's unblock entry). The framework's channels have it.
#define _NTO_CHF_UNBLOCK 0x0002
// The server hears of each client connection that ends (the framework's
// channels have it; on the host every server does).
#define _NTO_CHF_DISCONNECT 0x0008

// The system's pulse codes (negative); value: the rcvid concerned.
#define _PULSE_CODE_UNBLOCK (-32)

// Send smsg (sbytes) on connection coid and wait for the reply; up to rbytes of
// reply data land in rmsg. Returns the status the server replied with, or -1
// with errno (the server's error, EBADF when the connection is gone, ESRCH when
// the server died while the request was in progress).
long MsgSend(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);

// Register a pulse event with the server on connection coid, so that server may
// deliver it. The record is kept as it is (on the host the registration itself
// is the handle). 0, or -1 with errno.
int MsgRegisterEvent(struct nto_sigevent *event, int coid);

// Server side: deliver a registered event to the client behind rcvid.
int MsgDeliverEvent(int rcvid, const struct nto_sigevent *event);

// A channel that receives pulses. On the host the channel id is a file
// descriptor that can be polled for readability.
int ChannelCreate(unsigned flags);
int ChannelDestroy(int chid);

// A connection to a channel of this process (nd and pid are for the local
// node; pid 0 means this process). The result can be named as sigev_coid.
int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags);
int ConnectDetach(int coid);

// Wait for the next pulse on chid. 0, or -1 with errno (EINTR when a signal
// handler ran).
int MsgReceivePulse(int chid, void *pulse, size_t bytes, struct _msg_info *info);

// Server side, for a request whose handler returned _RESMGR_NOREPLY: answer it
// later. rcvid names the client connection (on the host it stays the same for
// every message of one connection, and one request is outstanding at a time).
long MsgReply(int rcvid, long status, const void *msg, size_t bytes);
int MsgError(int rcvid, int err);

// On the host a channel carries only pulses: MsgReceive behaves like
// MsgReceivePulse and returns 0 (the rcvid of a pulse).
int MsgReceive(int chid, void *msg, size_t bytes, struct _msg_info *info);

// The blocking states a kernel-call timeout can bound: waiting to receive
// (MsgReceive, MsgReceivePulse), waiting for the server to take a message
// and waiting for its reply (MsgSend, and the messages behind read(), write()
// and the other calls on a registered path's descriptor).
#define _NTO_TIMEOUT_RECEIVE 0x0100
#define _NTO_TIMEOUT_SEND 0x0200
#define _NTO_TIMEOUT_REPLY 0x0400

// Bound the calling thread's next message call: should it block in one of
// the states in flags, it fails with ETIMEDOUT once *ntime nanoseconds have
// passed (an absolute time on clock id with TIMER_ABSTIME in flags; a NULL
// ntime times the call out as soon as it would block). The next message call
// takes the arming whether it blocks or not, so the bound covers that call
// alone; flags without a state clear it. notify is NULL or a SIGEV_UNBLOCK
// event (the host sends no other kind: ENOTSUP). *otime, when given, gets
// what was left of a bound armed before and not yet taken. Returns the states
// of that earlier arming (0: none), or -1 with errno (EINVAL for another
// clock than CLOCK_MONOTONIC or CLOCK_REALTIME).
//
// On the host, a message counts as taken by the server once it is in the
// connection's socket, and a send bound also covers waiting for another
// thread of this process that has an exchange in progress on the same
// connection. A reply wait that times out ends the connection (its server
// still has the request, and the connection's next frame would be that
// request's reply): later calls on it fail, and its server sees it close.
int TimerTimeout(clockid_t id, int flags, const struct nto_sigevent *notify, const uint64_t *ntime,
                 uint64_t *otime);
// The same with the times as timespec records.
int timer_timeout(clockid_t id, int flags, const struct nto_sigevent *notify, const struct timespec *ntime,
                  struct timespec *otime);

// The clock period (the tick): sleeps and timers that are not high-resolution
// expire on multiples of it (see <nto/timer.h>). nsec is the period in
// nanoseconds; fract, a finer part, is always 0 here.
struct _clockperiod {
    uint32_t nsec;
    int32_t fract;
};

// Read the tick into *old (may be NULL) for CLOCK_REALTIME or CLOCK_MONOTONIC.
// newval is not used: the tick is fixed at boot (procnto -C on the target),
// so a period given there is ignored; reserved is ignored too. On the host
// the tick is modelled per process and comes from NTO_TICK_US, in
// microseconds (1000 when unset or not a number from 0 to 1000000; 0 turns
// the model off, and a read then gives 1 ns, the resolution of the host's own
// sleeps). 0, or -1 with errno (EINVAL for another clock).
int ClockPeriod(clockid_t id, const struct _clockperiod *newval, struct _clockperiod *old, int reserved);

#ifdef __cplusplus
}
#endif

// Timers whose expiry is a pulse (on the target declared by <time.h> and
// this header).
#include <nto/timer.h>

#endif
