// Fuzz the host layer's server side with arbitrary bytes as one client frame
// (its flags are the sender's scheduling, which the server thread takes on).
// A resource manager runs on a thread of this process; each input goes to it
// over a fresh raw connection, whose client answers the server's data requests
// as a real client would. Afterwards the frame must have been answered or the
// connection ended within a bound, and a connection opened before it must
// still be served.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>
#include <sys/neutrino.h>

#include "raw_client.h"

namespace {

resmgr_connect_funcs_t g_cf;
resmgr_io_funcs_t g_io;
iofunc_attr_t g_attr;
std::atomic<int> g_ready{0};
int g_good = -1;

int fz_read(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb) {
    int r = iofunc_read_verify(ctp, msg, ocb, NULL);
    if (r != EOK) return r;
    static const char text[] = "status\n";
    size_t n = msg->i.nbytes < sizeof text ? msg->i.nbytes : sizeof text;
    resmgr_msgwrite(ctp, text, n, 0);
    _IO_SET_READ_NBYTES(ctp, n);
    return EOK;
}

int fz_write(resmgr_context_t *ctp, io_write_t *msg, RESMGR_OCB_T *ocb) {
    int r = iofunc_write_verify(ctp, msg, ocb, NULL);
    if (r != EOK) return r;
    char buf[128];
    size_t n = msg->i.nbytes < 127 ? msg->i.nbytes : 127;
    if (resmgr_msgread(ctp, buf, n, sizeof(msg->i)) < 0) return errno;
    _IO_SET_WRITE_NBYTES(ctp, msg->i.nbytes);
    return EOK;
}

int fz_msg(resmgr_context_t *ctp, io_msg_t *msg, RESMGR_OCB_T *ocb) {
    (void)ocb;
    // Read the whole message back (exercising data requests) and echo some.
    unsigned char buf[4096];
    ssize_t n = resmgr_msgread(ctp, buf, sizeof buf, 0);
    if (n < 0) return errno;
    resmgr_msgwrite(ctp, buf, (size_t)n, msg->i.subtype);
    ctp->status = n;
    return EOK;
}

void server() {
    dispatch_t *dpp = dispatch_create();
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &g_cf, _RESMGR_IO_NFUNCS, &g_io);
    g_io.read = fz_read;
    g_io.write = fz_write;
    g_io.msg = fz_msg;
    iofunc_attr_init(&g_attr, S_IFCHR | 0666, NULL, NULL);
    if (resmgr_attach(dpp, NULL, "/dev/fuzz", _FTYPE_ANY, 0, &g_cf, &g_io, &g_attr) < 0) abort();
    dispatch_context_t *ctp = dispatch_context_alloc(dpp);
    g_ready = 1;
    for (;;) {
        dispatch_context_t *n = dispatch_block(ctp);
        if (!n) continue;
        ctp = n;
        dispatch_handler(ctp);
    }
}

void setup() {
    char ns[64];
    snprintf(ns, sizeof ns, "fuzz-frame-%d", (int)getpid());
    setenv("NTO_NAMESPACE", ns, 1);
    std::thread(server).detach();
    while (!g_ready) usleep(1000);
    g_good = open("/dev/fuzz", O_RDWR);
    if (g_good < 0) abort();
}

// The client's side of one exchange: answer data requests with zeros until the
// server replies or hangs up. false when the server neither did in time.
bool settle(int fd) { return rawframe::settle(fd, 10000) >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (setup(), true);
    (void)once;
    int fd = rawframe::connect_path("/dev/fuzz");
    if (fd < 0) abort();
    // Half of the inputs are sent after a valid open, so the I/O paths are
    // reached too; the first byte decides.
    if (size > 0 && (data[0] & 1)) {
        std::vector<unsigned char> open_msg = rawframe::open_message("/dev/fuzz", O_RDWR);
        rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size()));
        if (!settle(fd)) abort();
        data++;
        size--;
    }
    send(fd, data, size, MSG_NOSIGNAL);
    // A close note and an unblock notice are the frames that get no answer
    // (the notice may cross the reply it is about): the connection stays.
    nto::Frame sent;
    nto::CloseFrame note;
    bool unanswered = nto::split_frame(data, size, &sent) && (nto::parse_close(sent, &note) || nto::parse_unblock(sent));
    if (!unanswered && !settle(fd)) {
        fprintf(stderr, "the server neither answered nor dropped the frame\n");
        abort();
    }
    ::close(fd);
    char buf[16];
    lseek(g_good, 0, SEEK_SET);
    if (read(g_good, buf, sizeof buf) != 8) {
        fprintf(stderr, "another connection stopped being served\n");
        abort();
    }
    return 0;
}
