// Making and reading frames (see frame.h): the only code that knows which
// header field a frame kind uses.
#include "frame.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace nto {

// Both policies are non-zero, so 0 can't be mistaken for a real-time word. With Linux's SCHED_RR
// of 2, priority 10 gives 2 << 8 | 10 = 522. The range check keeps a priority from spilling into
// the policy's byte.
uint32_t sched_word(int policy, int priority) {
    if ((policy != SCHED_RR && policy != SCHED_FIFO) || priority < 1 || priority > 255) return 0;
    return (uint32_t)policy << 8 | (uint32_t)priority;
}

bool sched_of_word(uint32_t word, int *policy, int *priority) {
    int p = (int)(word >> 8 & 0xff);
    int prio = (int)(word & 0xff);
    // The mask above already holds prio to 255, so only the lower bound needs a test. Both outputs
    // are set on failure too, so a caller may use them without looking at the result.
    if ((p != SCHED_RR && p != SCHED_FIFO) || prio < 1) {
        *policy = SCHED_OTHER;
        *priority = 0;
        return false;
    }
    *policy = p;
    *priority = prio;
    return true;
}

// Zeroing the whole header first lets each make_ function set only its own kind's fields; the
// rest, unused included, go out as 0.
static FrameHdr header(FrameKind kind) {
    FrameHdr h;
    memset(&h, 0, sizeof h);
    h.kind = kind;
    return h;
}

// length counts the whole message, not the part sent with this header: a 20000-byte message says
// 20000 while its first part is 16384 bytes. parse_send compares the two.
FrameHdr make_send(uint32_t sched, uint64_t length, uint64_t room) {
    FrameHdr h = header(FRAME_SEND);
    h.sched = sched;
    h.length = length;
    h.room = room;
    return h;
}

FrameHdr make_read_req(uint64_t offset, uint64_t length) {
    FrameHdr h = header(FRAME_READ_REQ);
    h.offset = offset;
    h.length = length;
    return h;
}

FrameHdr make_read_data(uint64_t offset) {
    FrameHdr h = header(FRAME_READ_DATA);
    h.offset = offset;
    return h;
}

FrameHdr make_write_data(uint64_t offset) {
    FrameHdr h = header(FRAME_WRITE_DATA);
    h.offset = offset;
    return h;
}

FrameHdr make_reply(long status, int error, pid_t receiver, uint64_t offset, unsigned chflags) {
    FrameHdr h = header(FRAME_REPLY);
    h.chflags = chflags;
    h.status = status;
    h.error = error;
    h.receiver = receiver;
    h.offset = offset;
    return h;
}

FrameHdr make_event_reg(uint32_t sched) {
    FrameHdr h = header(FRAME_EVENT_REG);
    h.sched = sched;
    return h;
}

FrameHdr make_unblock(uint32_t sched) {
    FrameHdr h = header(FRAME_UNBLOCK);
    h.sched = sched;
    return h;
}

FrameHdr make_close(uint32_t sched) {
    FrameHdr h = header(FRAME_CLOSE);
    h.sched = sched;
    return h;
}

bool split_frame(const void *buf, size_t n, Frame *out) {
    // A bare header passes, with data.n 0. The upper limit is what holds every later data part to
    // kChunk.
    if (n < sizeof(FrameHdr) || n > kFrameMax) return false;
    // The header is copied out, so buf needs no alignment, but data still points into buf: the
    // buffer must stay unchanged while the frame is in use.
    memcpy(&out->hdr, buf, sizeof out->hdr);
    out->data = {static_cast<const unsigned char *>(buf) + sizeof(FrameHdr), n - sizeof(FrameHdr)};
    return true;
}

bool parse_send(const Frame &f, SendFrame *out) {
    if (f.hdr.kind != FRAME_SEND) return false;
    // A 100-byte message must come with all 100 bytes, and an empty one with none. A 20000-byte
    // one needs at least 16384, which is also the most split_frame lets through.
    size_t n = f.data.n;
    // The first part is all of a short message, or kEager bytes at least of a
    // long one.
    if (n > f.hdr.length || (n < kEager && n != f.hdr.length)) return false;
    *out = {f.hdr.sched, f.hdr.length, f.hdr.room, f.data};
    return true;
}

bool parse_read_req(const Frame &f, ReadReqFrame *out) {
    if (f.hdr.kind != FRAME_READ_REQ || f.data.n != 0) return false;
    *out = {f.hdr.offset, f.hdr.length};
    return true;
}

// The data's size isn't tested here; the kChunk limit holds because split_frame built the frame.
bool parse_read_data(const Frame &f, DataFrame *out) {
    if (f.hdr.kind != FRAME_READ_DATA) return false;
    *out = {f.hdr.offset, f.data};
    return true;
}

bool parse_write_data(const Frame &f, DataFrame *out) {
    if (f.hdr.kind != FRAME_WRITE_DATA) return false;
    *out = {f.hdr.offset, f.data};
    return true;
}

bool parse_reply(const Frame &f, ReplyFrame *out) {
    if (f.hdr.kind != FRAME_REPLY) return false;
    *out = {(long)f.hdr.status, (int)f.hdr.error, (pid_t)f.hdr.receiver, f.hdr.offset, f.data, f.hdr.chflags};
    return true;
}

bool parse_event_reg(const Frame &f, EventRegFrame *out) {
    if (f.hdr.kind != FRAME_EVENT_REG) return false;
    *out = {f.hdr.sched, f.data};
    return true;
}

bool parse_unblock(const Frame &f) { return f.hdr.kind == FRAME_UNBLOCK && f.data.n == 0; }

bool parse_close(const Frame &f, CloseFrame *out) {
    if (f.hdr.kind != FRAME_CLOSE || f.data.n != 0) return false;
    *out = {f.hdr.sched};
    return true;
}

size_t make_event_record(const struct nto_sigevent &event, unsigned char *out) {
    memcpy(out, &event, sizeof event);
    return sizeof event;
}

bool parse_event_record(const Bytes &b, EventRecord *out) {
    // Cleared before the size test, so a refused record leaves a zeroed event.
    memset(out, 0, sizeof *out);
    if (b.n != sizeof out->event) return false;
    memcpy(&out->event, b.p, sizeof out->event);
    return true;
}

PulseWire make_pulse(int code, uint64_t value, int priority) {
    PulseWire w;
    // Clears the pad bytes as well, so no leftover stack contents go out in the datagram.
    memset(&w, 0, sizeof w);
    w.code = (int8_t)code;
    w.priority = (int16_t)priority;
    w.value = value;
    return w;
}

bool parse_pulse(const void *buf, size_t n, PulseFrame *out) {
    PulseWire w;
    if (n != sizeof w) return false;
    memcpy(&w, buf, sizeof w);
    *out = {w.code, w.value, w.priority};
    return true;
}

// n1 + n2 must stay within kChunk, or split_frame refuses the frame at the other end. The caller
// still owns pass_fd afterwards: SCM_RIGHTS gives the receiver its own descriptor.
int send_frame(int fd, const FrameHdr &hdr, const void *p1, size_t n1, const void *p2, size_t n2, int pass_fd) {
    iovec iov[3];
    int n = 0;
    iov[n++] = {const_cast<FrameHdr *>(&hdr), sizeof hdr};
    if (n1) iov[n++] = {const_cast<void *>(p1), n1};
    if (n2) iov[n++] = {const_cast<void *>(p2), n2};
    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)n;
    // The cmsghdr member gives the byte array the alignment that control headers need.
    union {
        cmsghdr align;
        unsigned char space[CMSG_SPACE(sizeof(int))];
    } control;
    if (pass_fd >= 0) {
        memset(&control, 0, sizeof control);
        mh.msg_control = &control;
        // Must be set before CMSG_FIRSTHDR, which returns null when the control length is too
        // small for a header.
        mh.msg_controllen = sizeof control;
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &pass_fd, sizeof(int));
    }
    for (;;) {
        ssize_t r = sendmsg(fd, &mh, MSG_NOSIGNAL);
        // A SOCK_SEQPACKET record goes whole or not at all, so there is no partial send to
        // continue, and a retry after EINTR can't duplicate bytes.
        if (r >= 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace nto
