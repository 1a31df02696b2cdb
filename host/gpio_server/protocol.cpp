/*
 * Turns raw message bytes into a checked Request and carries it out on the simulated board.
 * decode_request() checks the header, then the size, then the fields, and the first failure
 * settles the error. apply_request() passes such an error on as the outcome and touches the board
 * only when there is none. A caller can run the two halves itself and keep the decoded request, or
 * use handle_gpio_request() for both.
 */
#include "protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gpiosim {

namespace {

// Indexed by subtype, so the order must match the subtype values. The length also sets which
// subtypes decode_request() accepts.
const char *const kNames[] = {
    "RPI_GPIO_SET_SELECT", "RPI_GPIO_GET_SELECT", "RPI_GPIO_WRITE",     "RPI_GPIO_READ",
    "RPI_GPIO_ADD_EVENT",  "RPI_GPIO_PWM_SETUP",  "RPI_GPIO_PWM_DUTY",  "RPI_GPIO_PUD",
};
constexpr uint16_t kSubtypes = sizeof kNames / sizeof kNames[0];

size_t record_size(uint16_t subtype) {
    switch (subtype) {
    case RPI_GPIO_ADD_EVENT: return sizeof(rpi_gpio_event_t);
    case RPI_GPIO_PWM_SETUP: return sizeof(rpi_gpio_pwm_t);
    default: return sizeof(rpi_gpio_msg_t);
    }
}

// Works on a copy that keeps whatever was decoded before the failure, so a refused request can
// still be named and traced.
Request refuse(Request r, int error, const char *why) {
    r.error = error;
    r.why = why;
    return r;
}

constexpr uint32_t kAllDetect =
    RPI_EVENT_EDGE_RISING | RPI_EVENT_EDGE_FALLING | RPI_EVENT_LEVEL_HIGH | RPI_EVENT_LEVEL_LOW;
constexpr uint32_t kDutySteps = 1024;

// Checks of the fields, once the size is known to be right.
Request check_fields(Request r) {
    // Checked before anything else because the board uses the pin as an array index.
    if (!valid_pin(r.gpio)) return refuse(r, EINVAL, "pin");
    switch (r.subtype) {
    case RPI_GPIO_SET_SELECT:
        if (!valid_function(r.value)) return refuse(r, EINVAL, "func");
        break;
    case RPI_GPIO_WRITE:
        if (r.value > 1) return refuse(r, EINVAL, "level");
        break;
    case RPI_GPIO_PUD:
        if (!valid_pull(r.value)) return refuse(r, EINVAL, "pull");
        break;
    case RPI_GPIO_ADD_EVENT:
        if (r.detect == 0 || (r.detect & ~kAllDetect) != 0) return refuse(r, EINVAL, "detect");
        if (r.event.sigev_notify != SIGEV_PULSE) return refuse(r, EINVAL, "notify");
        break;
    case RPI_GPIO_PWM_SETUP:
        if (!is_pwm_pin(r.gpio)) return refuse(r, EINVAL, "nopwm");
        if (r.mode != RPI_PWM_MODE_PWM && r.mode != RPI_PWM_MODE_MS) return refuse(r, EINVAL, "mode");
        if (r.range == 0) return refuse(r, EINVAL, "range");
        break;
    case RPI_GPIO_PWM_DUTY:
        if (!is_pwm_pin(r.gpio)) return refuse(r, EINVAL, "nopwm");
        // The limit is inclusive: 1024 passes, 1025 does not. It is a fixed scale, independent of
        // the range given in a PWM_SETUP.
        if (r.value > kDutySteps) return refuse(r, EINVAL, "duty");
        break;
    default:
        break;  // GET_SELECT and READ carry nothing to check
    }
    return r;
}

}  // namespace

Request decode_request(const void *msg, size_t len) {
    Request r;
    const auto *bytes = static_cast<const unsigned char *>(msg);
    struct _io_msg hdr;
    if (len < sizeof hdr) return refuse(r, EBADMSG, "short");
    // Copied rather than cast, since msg may have any alignment.
    std::memcpy(&hdr, bytes, sizeof hdr);
    r.has_header = true;
    r.type = hdr.type;
    r.mgrid = hdr.mgrid;
    r.subtype = hdr.subtype;
    if (hdr.type != _IO_MSG) return refuse(r, ENOSYS, "type");
    if (hdr.mgrid != RPI_GPIO_IOMGR) return refuse(r, ENOSYS, "mgrid");
    if (hdr.subtype >= kSubtypes) return refuse(r, ENOSYS, "subtype");
    // An exact match keeps the whole-record copies below within len. A WRITE of 20 bytes is
    // refused, as its record has 16.
    if (len != record_size(hdr.subtype)) return refuse(r, EBADMSG, "size");

    // Set before the field checks, so the fields can be read even when check_fields() refuses one
    // of them.
    r.has_fields = true;
    if (hdr.subtype == RPI_GPIO_ADD_EVENT) {
        rpi_gpio_event_t m;
        std::memcpy(&m, bytes, sizeof m);
        r.gpio = m.gpio;
        r.detect = m.detect;
        r.event = m.event;
    } else if (hdr.subtype == RPI_GPIO_PWM_SETUP) {
        rpi_gpio_pwm_t m;
        std::memcpy(&m, bytes, sizeof m);
        r.gpio = m.gpio;
        r.frequency = m.frequency;
        r.range = m.range;
        r.mode = m.mode;
    } else {
        rpi_gpio_msg_t m;
        std::memcpy(&m, bytes, sizeof m);
        r.gpio = m.gpio;
        r.value = m.value;
    }
    return check_fields(r);
}

Outcome apply_request(Sim &sim, const Request &req, const void *msg, const Caller &caller) {
    Outcome out;
    if (req.error) {
        out.status = req.error;
        out.why = req.why;
        return out;
    }
    const int pin = static_cast<int>(req.gpio);
    switch (req.subtype) {
    case RPI_GPIO_SET_SELECT:
        sim.board.set_function(pin, req.value, caller.now_ns);
        break;
    case RPI_GPIO_GET_SELECT:
    case RPI_GPIO_READ:
        // The reply starts as the request itself, so header and pin go back unchanged. This reads
        // a full record from msg, which must be the same bytes req was decoded from: their size
        // was checked there.
        std::memcpy(&out.reply, msg, sizeof out.reply);
        // READ gives the visible level, not the latch: an undriven input with latch 1 and pull
        // down reads 0.
        out.reply.value = req.subtype == RPI_GPIO_READ ? static_cast<uint32_t>(sim.board.level(pin))
                                                       : sim.board.pin(pin).func;
        out.has_reply = true;
        break;
    case RPI_GPIO_WRITE:
        sim.board.write_latch(pin, static_cast<int>(req.value), caller.now_ns);
        break;
    case RPI_GPIO_ADD_EVENT: {
        Registration reg;
        reg.client = caller.client;
        reg.rcvid = caller.rcvid;
        reg.pin = pin;
        reg.detect = req.detect;
        reg.event = req.event;
        sim.add_event(reg);
        break;
    }
    case RPI_GPIO_PWM_SETUP:
        // No time is passed, as PWM settings cause no level change.
        sim.board.pwm_setup(pin, req.frequency, req.range, req.mode);
        break;
    case RPI_GPIO_PWM_DUTY:
        sim.board.pwm_duty(pin, req.value);
        break;
    case RPI_GPIO_PUD:
        sim.board.set_pull(pin, req.value, caller.now_ns);
        break;
    default:
        break;
    }
    return out;
}

Outcome handle_gpio_request(Sim &sim, const void *msg, size_t len, const Caller &caller) {
    Request req = decode_request(msg, len);
    return apply_request(sim, req, msg, caller);
}

// buf is filled only for an unknown subtype; otherwise the result is a constant string. Use the
// returned pointer, and keep buf alive as long as it is in use.
const char *request_name(const Request &req, char *buf, size_t size) {
    if (!req.has_header) return "-";
    if (req.subtype < kSubtypes) return kNames[req.subtype];
    std::snprintf(buf, size, "SUBTYPE_%u", static_cast<unsigned>(req.subtype));
    return buf;
}

}  // namespace gpiosim
