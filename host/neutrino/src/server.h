// Internal interface of the server half: registrations, client connections
// and the host part of a receive context.
#ifndef NTO_HOST_SRC_SERVER_H
#define NTO_HOST_SRC_SERVER_H

#include <sys/epoll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>

#include "host.h"
#include "receive_queue.h"

namespace nto {

constexpr size_t kReplyInline = kChunk;  // reply bytes that travel in the reply frame itself
// Events one connection may have registered at once; a further one is
// refused with EAGAIN (the same event again is not a further one).
constexpr size_t kEventsPerConnection = 64;

struct Registration {
    int id;
    int listen_fd;
    std::string path;
    dispatch_t *dpp;
    const resmgr_connect_funcs_t *connect_funcs;
    const resmgr_io_funcs_t *io_funcs;
    RESMGR_HANDLE_T *handle;
};

struct EventTarget {
    struct nto_sigevent event;  // as the client registered it
    int fd;                     // the connection its pulse goes on (the client's, passed over)
    ino_t ino;                  // that connection's socket
};

// One client connection. Its lifetime is counted: the connection table holds
// one reference while the connection is live, and every thread that uses it
// (the receiving thread that took its frame, a late MsgReply, a pulse) holds
// one from find_conn to put_conn; the socket is closed and the record freed
// with the last. Its receive side belongs to one thread at a time (epoll
// hands it out one-shot; that thread re-arms it when done).
struct Connection {
    int rcvid = 0;
    int fd = -1;
    Registration *reg = nullptr;
    pid_t pid = 0;  // the client, as the kernel gave it at connect time
    uid_t uid = 0;
    gid_t gid = 0;
    std::atomic<int> refs{1};
    std::atomic<bool> broken{false};  // end it once the current message is done
    std::atomic<bool> sent_in_exchange{false};  // a frame went to the client since its last request

    // The receiving thread's own.
    void *ocb = nullptr;
    const resmgr_io_funcs_t *io = nullptr;
    bool opened = false;
    uint32_t close_sched = 0;  // scheduling of a close since the last request (its close_ocb runs at it)

    // Shared with other threads (late replies, pulses): under lock.
    std::mutex lock;
    bool dropped = false;       // the client has gone; nothing more is sent or delivered
    bool handling = false;      // a request is in its handler
    bool answered = false;      // ... and MsgReply/MsgError answered it meanwhile
    bool pending = false;       // a handler kept the reply for later
    size_t pending_rbytes = 0;  // reply room of the request being handled or kept
    std::vector<EventTarget> events;
};

}  // namespace nto

// A dispatch handle: its receiving threads wait on epfd for connections'
// frames; its registrations' listening sockets are watched by a thread of
// its own (accept.cpp), which sets up each new connection.
struct _dispatch {
    int epfd = -1;
    int wake_fd = -1;  // readable while the queue holds entries (in epfd)
    nto::ReceiveQueue queue;
    std::atomic<int> waiting{0};     // threads inside dispatch_block
    std::atomic<pid_t> receiver{0};  // the one thread that receives, when there is only one
    unsigned msg_max_size = 0;
    unsigned nparts_max = 0;  // reply parts a context has room for
    std::atomic<int64_t> timeout_ms{-1};  // dispatch_timeout's bound on each wait, -1: none
    unsigned chflags = _NTO_CHF_UNBLOCK | _NTO_CHF_DISCONNECT;  // its channel's, as its clients see them
    std::vector<nto::Registration *> regs;

    // The connection set-up thread, started with the first registration.
    std::mutex accept_lock;  // guards reserve_fd and the registrations' listen_fd against the thread
    int reserve_fd = -1;     // kept free so a client can be told "no descriptors" at the limit
    int accept_epfd = -1;    // the listening sockets, and stop_fd
    int stop_fd = -1;        // an eventfd: readable once the thread is to end
    bool accepting = false;
    pthread_t acceptor;
};

struct nto_host_ctp {
    alignas(16) unsigned char frame[nto::kFrameMax];
    const unsigned char *eager;  // the message's first part, in frame
    size_t eager_len;
    unsigned char reply[nto::kReplyInline];
    size_t reply_lo;   // reply bytes [reply_lo, reply_hi) wait in reply for the reply frame
    size_t reply_hi;
    nto::Connection *conn;  // held while its message is being handled
    unsigned nparts;        // entries of the context's iov
};

namespace nto {

// The live connection with this rcvid, held (nullptr when there is none);
// every find_conn is matched by one put_conn.
Connection *find_conn(int rcvid);
void put_conn(Connection *c);

// Waiting for a client: a deadline kClientTimeoutMs from now, and a wait for
// events on fd until it (signals do not move it). 1 when they came, 0 at the
// deadline, -1 when the socket failed or hung up.
int64_t client_deadline();
int wait_client(int fd, short events, int64_t deadline);

// The one way the server sends on a connection. Its socket never blocks: one
// full at an exchange's first frame holds replies the client has not taken,
// and breaks the connection at once; one full later (in the middle of a reply
// larger than the socket holds) is waited on for kClientTimeoutMs in all at
// most, and a client that has not taken it by then (or has gone) breaks the
// connection. 0, or -1.
int send_to_client(Connection *c, const FrameHdr &hdr, const void *p = nullptr, size_t n = 0);

// Register the event a client sent over c (record: the event), whose pulse
// goes on passed (a descriptor the frame brought, -1: none; kept or closed),
// and answer it. forget_events closes and frees c's registrations.
void register_event(Connection *c, const unsigned char *record, size_t len, int passed);
void forget_events(Connection *c);

// Done with the message ctp holds: its connection waits for the next frame.
void release_message(resmgr_context_t *ctp);

// Connection set-up (accept.cpp), on a thread of the dispatch's own at the
// lowest scheduling, SCHED_OTHER: listening sockets are accepted there, never
// on a receiving thread, so no wave of connections is taken at the priority a
// receiving thread last inherited or ahead of a waiting message. A new
// connection goes to the receiving threads' epoll set; its first frame (the
// open) is ordered by its sender's priority like any other.
// accept_watch: start watching reg's listening socket (the thread is started
// the first time); 0, or -1 with errno. accept_unwatch: stop, and close it.
// accept_stop: end the thread (dispatch_destroy).
int accept_watch(dispatch_t *dpp, Registration *reg);
void accept_unwatch(dispatch_t *dpp, Registration *reg);
void accept_stop(dispatch_t *dpp);
// The receiving threads' side: a connection accept set up joins the epoll
// set (one-shot, as each connection's events are). false when it could not.
bool watch_connection(dispatch_t *dpp, Connection *c);
// The table of connections: a new one gets its rcvid there.
void add_connection(Connection *c);

// Send a reply on c whose data belongs at offset lo of the client's reply
// buffer. 0, or -1 (the connection is broken).
int send_reply(Connection *c, long status, int err, const void *data, size_t len, size_t lo = 0);

}  // namespace nto

#endif
