// Internal interface of the server half: registrations, client connections
// and the host part of a receive context.
#ifndef NTO_HOST_SRC_SERVER_H
#define NTO_HOST_SRC_SERVER_H

#include <sys/epoll.h>

#include <mutex>
#include <string>
#include <vector>

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>

#include "host.h"

namespace nto {

constexpr size_t kReplyInline = kChunk;  // reply bytes that travel in the reply frame itself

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
    sockaddr_un addr;           // the channel its pulse goes to
    socklen_t addr_len;
};

struct Connection {
    int rcvid;
    int fd;
    Registration *reg;
    void *ocb = nullptr;
    const resmgr_io_funcs_t *io = nullptr;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool opened = false;
    bool broken = false;        // drop it once the current message is done
    bool pending = false;       // a handler kept the reply for later
    size_t pending_rbytes = 0;  // reply room of that request
    uint32_t close_sched = 0;   // scheduling of a close since the last request (its close_ocb runs at it)
    std::vector<EventTarget> events;
};

}  // namespace nto

struct nto_host_ctp {
    alignas(16) unsigned char frame[nto::kFrameMax];
    size_t eager_len;  // message bytes present in frame after the header
    unsigned char reply[nto::kReplyInline];
    size_t reply_lo;   // reply bytes [reply_lo, reply_hi) wait in reply for the reply frame
    size_t reply_hi;
    nto::Connection *conn;
    epoll_event ready[64];
    int n_ready;
    int next_ready;
};

namespace nto {

// Every live connection of the process, by rcvid. Held only for lookups and
// for sending on a connection from outside its dispatch thread.
std::mutex &conn_mutex();
Connection *find_conn_locked(int rcvid);

// Send a reply on c whose data belongs at offset lo of the client's reply
// buffer. 0, or -1 with errno.
int send_reply(Connection *c, long status, int err, const void *data, size_t len, size_t lo = 0);

}  // namespace nto

#endif
