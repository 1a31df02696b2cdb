// GPIO requests from raw message bytes to a result: decode and check a
// request, then carry it out on the simulated board.
//
// handle_gpio_request() is the whole path a request takes on the server apart
// from the transport: it accepts any bytes of any length, never reads past
// len, and leaves the board consistent (Board::consistent()).
//
// Error replies:
//   EBADMSG  shorter than the 8-byte header, or a size other than the record
//            size of its subtype (16, 56 or 24 bytes)
//   ENOSYS   not an _IO_MSG, a manager id other than RPI_GPIO_IOMGR, or an
//            unknown subtype
//   EINVAL   a pin outside 0-27, a function code the header does not define,
//            a level other than 0/1, an unknown pull, detect bits 0 or beyond
//            the four conditions, an event that is not a pulse, PWM on a pin
//            without hardware PWM (only 12, 13, 18, 19), an unknown PWM mode,
//            range 0, or a duty above 1024
#ifndef GPIO_SERVER_PROTOCOL_H
#define GPIO_SERVER_PROTOCOL_H

#include "sim.h"

#include <sys/rpi_gpio.h>

#include <cstddef>
#include <cstdint>

namespace gpiosim {

// A request as read from the wire. Fields past the header are filled only
// when the size is right for the subtype.
struct Request {
    bool has_header = false;
    uint16_t type = 0;
    uint16_t mgrid = 0;
    uint16_t subtype = 0;
    bool has_fields = false;
    uint32_t gpio = 0;
    uint32_t value = 0;      // rpi_gpio_msg_t requests
    uint32_t detect = 0;     // ADD_EVENT
    rpi_gpio_sigevent_t event{};
    uint32_t frequency = 0;  // PWM_SETUP
    uint32_t range = 0;
    uint32_t mode = 0;
    int error = 0;           // 0 when the request is well-formed and valid
    const char *why = "";    // one word naming what is wrong
};

// Who sent it and when its effects happen.
struct Caller {
    uint64_t client = 0;  // the connection (events are kept per connection)
    int rcvid = 0;        // where pulses for its events go
    uint64_t now_ns = 0;  // CLOCK_MONOTONIC time of the effects
};

struct Outcome {
    int status = 0;       // 0 or the errno of the error reply
    const char *why = "";
    bool has_reply = false;
    rpi_gpio_msg_t reply{};  // GET_SELECT and READ: the request, value replaced
};

Request decode_request(const void *msg, size_t len);
// Carry out a request decode_request() found valid.
Outcome apply_request(Sim &sim, const Request &req, const void *msg, const Caller &caller);
// decode_request, then apply_request when it is valid.
Outcome handle_gpio_request(Sim &sim, const void *msg, size_t len, const Caller &caller);

// "RPI_GPIO_WRITE" and so on; "-" without a header; "SUBTYPE_<n>" otherwise.
const char *request_name(const Request &req, char *buf, size_t size);

}  // namespace gpiosim

#endif
