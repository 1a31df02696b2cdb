// The frames that carry messages between a client and a resource manager:
// one frame per sendmsg on a SOCK_SEQPACKET connection, a fixed header then
// the frame's bytes. Every side (client, receive loop, msgread/msgwrite,
// replies, close notes, event registration, and the tests' raw peers) builds
// a frame with its make_ function and reads one with its parse_ function;
// nothing else touches the header's fields.
//
// Pulses are datagrams on a channel, with a layout of their own (below).
//
// One exchange: the client sends SEND (the message's first part); the server
// may ask for more with READ_REQ (answered by READ_DATA), may send reply bytes
// ahead with WRITE_DATA, and ends it with one REPLY. EVENT_REG is answered by
// a REPLY too; CLOSE never is. UNBLOCK, sent by a client whose reply wait
// timed out or took a signal after the server received the message (on a
// channel with _NTO_CHF_UNBLOCK), is not answered either: the client goes on
// waiting for the REPLY.
#ifndef NTO_HOST_SRC_FRAME_H
#define NTO_HOST_SRC_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <sys/neutrino.h>

namespace nto {

enum FrameKind : uint32_t {
    FRAME_SEND = 1,   // client: a message
    FRAME_READ_REQ,   // server: send me these bytes of your message
    FRAME_READ_DATA,  // client: the bytes asked for
    FRAME_WRITE_DATA, // server: bytes of the reply, ahead of it
    FRAME_REPLY,      // server: the end of an exchange
    FRAME_EVENT_REG,  // client: register the event that follows
    FRAME_CLOSE,      // client: one of its fds is being closed (may be the connection's end)
    FRAME_UNBLOCK,    // client: its wait for the reply timed out or was interrupted by a signal
};

// The wire header. Each field has one meaning in every frame kind that uses
// it and is 0 in the others.
struct FrameHdr {
    uint32_t kind;
    uint32_t sched;     // SEND, EVENT_REG, CLOSE, UNBLOCK: the sending thread's scheduling word (below)
    uint64_t offset;    // READ_REQ, READ_DATA, WRITE_DATA, REPLY: where the frame's bytes belong
    uint64_t length;    // SEND: the whole message's bytes; READ_REQ: bytes wanted
    uint64_t room;      // SEND: the sender's reply buffer
    int64_t status;     // REPLY: the status
    int32_t error;      // REPLY: the errno, 0 on success
    int32_t receiver;   // REPLY: the server thread that receives the next request (0: none named)
    uint32_t chflags;   // REPLY: the server channel's flags a client acts on (_NTO_CHF_UNBLOCK)
    uint32_t unused;    // 0
};

constexpr size_t kEager = 16384;  // message bytes sent with the request itself
constexpr size_t kChunk = 16384;  // largest data part of any later frame
constexpr size_t kFrameMax = sizeof(FrameHdr) + 16384;

// The scheduling word: policy << 8 | priority for SCHED_FIFO and SCHED_RR at
// priority 1 to 255; 0 for any other scheduling.
uint32_t sched_word(int policy, int priority);
// false (and SCHED_OTHER, 0) for a word that names no real-time scheduling.
bool sched_of_word(uint32_t word, int *policy, int *priority);

// Bytes that follow a header (they stay where they were received or are).
struct Bytes {
    const unsigned char *p;
    size_t n;
};

struct SendFrame {
    uint32_t sched;
    uint64_t length;  // the whole message
    uint64_t room;
    Bytes first;      // its first part (all of it when shorter than kEager)
};
struct ReadReqFrame {
    uint64_t offset;
    uint64_t length;
};
struct DataFrame {  // READ_DATA and WRITE_DATA
    uint64_t offset;
    Bytes data;
};
struct ReplyFrame {
    long status;
    int error;
    pid_t receiver;
    uint64_t offset;  // where data belongs in the reply buffer
    Bytes data;
    unsigned chflags;
};
struct EventRegFrame {
    uint32_t sched;
    Bytes record;  // the event (the connection its pulse goes on travels beside the frame)
};
struct CloseFrame {
    uint32_t sched;
};

// A received frame: its header and the bytes after it.
struct Frame {
    FrameHdr hdr;
    Bytes data;
};

// The headers of each kind; the data goes beside it to send_frame.
FrameHdr make_send(uint32_t sched, uint64_t length, uint64_t room);
FrameHdr make_read_req(uint64_t offset, uint64_t length);
FrameHdr make_read_data(uint64_t offset);
FrameHdr make_write_data(uint64_t offset);
FrameHdr make_reply(long status, int error, pid_t receiver, uint64_t offset, unsigned chflags = 0);
FrameHdr make_event_reg(uint32_t sched);
FrameHdr make_close(uint32_t sched);
FrameHdr make_unblock(uint32_t sched);

// Split n received bytes into header and data. false when shorter than a
// header or longer than any frame.
bool split_frame(const void *buf, size_t n, Frame *out);
// Read a frame as its kind. false when it is another kind or not one of its
// shape: a SEND whose first part is longer than the message or short of it
// below kEager, data beyond kChunk, a CLOSE with bytes.
bool parse_send(const Frame &f, SendFrame *out);
bool parse_read_req(const Frame &f, ReadReqFrame *out);
bool parse_read_data(const Frame &f, DataFrame *out);
bool parse_write_data(const Frame &f, DataFrame *out);
bool parse_reply(const Frame &f, ReplyFrame *out);
bool parse_event_reg(const Frame &f, EventRegFrame *out);
bool parse_close(const Frame &f, CloseFrame *out);
bool parse_unblock(const Frame &f);

// An EVENT_REG frame's record: the event as the client has it. The
// connection its pulse goes on is passed with the frame (SCM_RIGHTS).
struct EventRecord {
    struct nto_sigevent event;
};
constexpr size_t kEventRecordMax = sizeof(struct nto_sigevent);
// The record's bytes into out (kEventRecordMax room); their count.
size_t make_event_record(const struct nto_sigevent &event, unsigned char *out);
// false when the bytes are no such record (not exactly one event).
bool parse_event_record(const Bytes &b, EventRecord *out);

// A pulse, as one datagram to a channel (not a connection's frame).
struct PulseWire {
    int8_t code;
    uint8_t pad;
    int16_t priority;  // the event's: the receiver handles the pulse at it (> 0)
    uint8_t pad2[4];
    uint64_t value;
};
struct PulseFrame {
    int code;
    uint64_t value;
    int priority;
};
PulseWire make_pulse(int code, uint64_t value, int priority);
// false when the n bytes received are not a pulse.
bool parse_pulse(const void *buf, size_t n, PulseFrame *out);

// Send one frame (header plus up to two parts) without SIGPIPE, waiting for
// room when the socket is a blocking one; pass_fd, when not -1, goes with it
// (SCM_RIGHTS). 0, or -1 with errno (EAGAIN: a non-blocking socket is full).
int send_frame(int fd, const FrameHdr &hdr, const void *p1 = nullptr, size_t n1 = 0,
               const void *p2 = nullptr, size_t n2 = 0, int pass_fd = -1);

}  // namespace nto

#endif
