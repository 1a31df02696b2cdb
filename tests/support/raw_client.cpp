/*
 * Builds frames as plain bytes, sends them over Unix sequenced-packet sockets and reads the
 * answers, one packet to a frame. Building is separate from sending, so a caller can alter the
 * bytes in between. Replies come in through recv_frame, which settle and dropped call in a loop
 * until the exchange ends. Nothing is kept between calls: the caller owns and closes the
 * descriptors that connect_path and listen_path return.
 */
#include "raw_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/iomsg.h>

#include "host.h"

namespace rawframe {

int connect_path(const char *path) {
    sockaddr_un addr;
    socklen_t len;
    if (!nto::path_address(path, &addr, &len)) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listen_path(const char *path) {
    sockaddr_un addr;
    socklen_t len;
    if (!nto::path_address(path, &addr, &len)) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (nto::listen_registered(fd, path, 16) != 0) {
        // close() may overwrite errno, and the caller needs the one from the failed listen.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

std::vector<unsigned char> frame_bytes(const nto::FrameHdr &hdr, const void *data, size_t n) {
    std::vector<unsigned char> b(sizeof hdr + n);
    memcpy(b.data(), &hdr, sizeof hdr);
    // data may be null when n is 0, and memcpy must not be given a null pointer even for no bytes.
    if (n) memcpy(b.data() + sizeof hdr, data, n);
    return b;
}

std::vector<unsigned char> send_bytes_of(const void *msg, size_t n, uint64_t room, uint32_t sched) {
    return frame_bytes(nto::make_send(sched, n, room), msg, n);
}

// With MSG_NOSIGNAL a peer that has hung up makes this return false instead of raising SIGPIPE.
bool send_bytes(int fd, const void *p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL) == (ssize_t)n; }

bool send_bytes(int fd, const std::vector<unsigned char> &b) { return send_bytes(fd, b.data(), b.size()); }

std::vector<unsigned char> open_message(const char *path, int ioflag) {
    size_t path_len = strlen(path) + 1;
    struct _io_connect c;
    memset(&c, 0, sizeof c);
    c.type = _IO_CONNECT;
    c.subtype = _IO_CONNECT_OPEN;
    c.ioflag = ioflag;
    // The count includes the ending NUL: "/dev/x" gives 7.
    c.path_len = (uint16_t)path_len;
    std::vector<unsigned char> m(offsetof(struct _io_connect, path) + path_len);
    memcpy(m.data(), &c, offsetof(struct _io_connect, path));
    memcpy(m.data() + offsetof(struct _io_connect, path), path, path_len);
    return m;
}

int recv_frame(int fd, std::vector<unsigned char> &buf, nto::Frame *out, int timeout_ms) {
    // The spare 64 bytes let a packet slightly over kFrameMax arrive at its real length, not cut
    // down to the limit.
    buf.resize(nto::kFrameMax + 64);
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;  // e.g. a fuzzer's own timer signal
        if (r != 1) return -1;
        // If poll woke for nothing, this returns EAGAIN and the loop polls again instead of
        // blocking.
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A reset counts as a hang-up, like an orderly close.
        if (n < 0) return errno == ECONNRESET ? 0 : -1;
        if (n == 0) return 0;
        return nto::split_frame(buf.data(), (size_t)n, out) ? 1 : -1;
    }
}

int settle(int fd, int timeout_ms, long *status, int *error) {
    static const unsigned char zeros[nto::kChunk] = {};
    std::vector<unsigned char> buf;
    for (;;) {
        nto::Frame f;
        int r = recv_frame(fd, buf, &f, timeout_ms);
        if (r <= 0) return r;
        nto::ReplyFrame rep;
        nto::ReadReqFrame rq;
        nto::DataFrame wd;
        if (nto::parse_reply(f, &rep)) {
            if (status) *status = rep.status;
            if (error) *error = rep.error;
            return 1;
        }
        if (nto::parse_read_req(f, &rq)) {
            // Compared before narrowing to size_t; a request for kChunk + 1 bytes gets kChunk
            // zeros.
            size_t len = rq.length < sizeof zeros ? (size_t)rq.length : sizeof zeros;
            if (nto::send_frame(fd, nto::make_read_data(rq.offset), zeros, len) != 0) return 0;
        } else if (!nto::parse_write_data(f, &wd)) {
            // Write data is read and discarded; any other kind of frame ends the exchange as a
            // failure.
            return -1;
        }
    }
}

bool dropped(int fd, int timeout_ms) {
    std::vector<unsigned char> buf;
    for (;;) {
        nto::Frame f;
        int r = recv_frame(fd, buf, &f, timeout_ms);
        if (r == 0) return true;
        // A timeout or an unparsable frame is not a hang-up.
        if (r < 0) return false;
        // an error reply may come first; the end follows
    }
}

}  // namespace rawframe
