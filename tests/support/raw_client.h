// A client (and a bare server) that speaks the host layer's frames directly,
// without the layer's own client: for tests and fuzzers that send what a real
// client never would, or answer as a real server never would. Frames are made
// and read with the layer's codec (frame.h), so these peers follow its layout.
#ifndef TESTS_SUPPORT_RAW_CLIENT_H
#define TESTS_SUPPORT_RAW_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "frame.h"

namespace rawframe {

// A connection to the server registered at path in this process's namespace
// (NTO_NAMESPACE), not opened: no open message is sent. -1 when nobody serves
// it.
int connect_path(const char *path);

// A listening socket that takes path's name, as a resource manager's would:
// a bare server. -1 with errno when the name is taken.
int listen_path(const char *path);

// One frame as bytes: a header and its data, ready for send_bytes (for
// frames the tests build whole, or cut or extend on purpose).
std::vector<unsigned char> frame_bytes(const nto::FrameHdr &hdr, const void *data = nullptr, size_t n = 0);

// A SEND carrying the whole message msg (n bytes), with reply room room and
// the scheduling word sched.
std::vector<unsigned char> send_bytes_of(const void *msg, size_t n, uint64_t room = 0, uint32_t sched = 0);

// Send bytes as one frame. true when all went.
bool send_bytes(int fd, const void *p, size_t n);
bool send_bytes(int fd, const std::vector<unsigned char> &b);

// The open message for path, as the layer's client sends it first.
std::vector<unsigned char> open_message(const char *path, int ioflag);

// Receive one frame within timeout_ms. 1 with the frame in buf/out, 0 when the
// server closed the connection, -1 on timeout or a frame that does not parse.
int recv_frame(int fd, std::vector<unsigned char> &buf, nto::Frame *out, int timeout_ms);

// Play a client's part of an exchange: answer data requests with zeros until
// the server replies or hangs up. 1 with the reply's status and errno when it
// replied, 0 when it hung up, -1 when it did neither within timeout_ms.
int settle(int fd, int timeout_ms, long *status = nullptr, int *error = nullptr);

// true when the server ends the connection within timeout_ms (an error reply
// may come first).
bool dropped(int fd, int timeout_ms = 5000);

}  // namespace rawframe

#endif
