// The request trace: one record per GPIO request, kept in memory on the reply
// path and turned into a text line by the writer.
//
// Line format (fields separated by one space, one line per request, in the
// order the requests were carried out):
//   <ns> <pid> <request> pin=<pin> <fields> result=<result> [reply=<v>]
//       [why=<word>] [delay_us=<us>] [held] [sched=<policy><prio>] len=<bytes>
//       raw=<hex>
// <ns>      CLOCK_MONOTONIC nanoseconds when the request arrived
// <pid>     the client's process id
// <request> RPI_GPIO_SET_SELECT ... RPI_GPIO_PUD, SUBTYPE_<n> for an unknown
//           subtype, "-" for a message shorter than the header
// pin       the gpio field, "-" when the size was wrong
// <fields>  value=<v> for the 16-byte requests; detect=0x<bits> notify=<n>
//           coid=<c> code=<c> evvalue=<v> for RPI_GPIO_ADD_EVENT;
//           frequency=<f> range=<r> mode=<m> for RPI_GPIO_PWM_SETUP; none when
//           the size was wrong
// result    OK, or the errno name of the error reply (EINVAL, EBADMSG, ...)
// reply     the value replied at offset 12 (GET_SELECT, READ)
// why       what was wrong: short, type, mgrid, subtype, size, pin, func,
//           level, pull, detect, notify, nopwm, mode, range, duty, injected
// delay_us  the reply was held back this long (control word "delay")
// held      the request arrived while the server was hung and was carried
//           out on "resume"
// sched     the request was carried out at this real-time scheduling (rr60,
//           fifo10: the sender's, which the host layer lends the server
//           thread, or the server's own); absent at a normal scheduling
// len       bytes the client sent; raw: those bytes in hex (the first 64,
//           then "...")
// A client's connection ending (close, or the client's death) is recorded as
//   <ns> <pid> CLOSE pin=- result=OK len=0 raw=
#ifndef GPIO_SERVER_TRACE_H
#define GPIO_SERVER_TRACE_H

#include "protocol.h"

#include <cstdint>
#include <string>

namespace gpiosim {

constexpr size_t kTraceRawMax = 64;

struct TraceRecord {
    const char *closed = nullptr;  // "CLOSE" for a connection's end, else a request
    uint64_t t_ns = 0;
    int pid = 0;
    Request req;
    int status = 0;
    const char *why = "";
    bool has_reply = false;
    uint32_t reply_value = 0;
    uint32_t delay_us = 0;
    bool held = false;
    int sched_policy = 0;  // SCHED_RR or SCHED_FIFO: shown with sched_prio; anything else: not shown
    int sched_prio = 0;
    uint32_t len = 0;
    uint32_t raw_len = 0;
    unsigned char raw[kTraceRawMax];
};

// Fill the request bytes (up to kTraceRawMax of them) and the length.
void trace_set_raw(TraceRecord &rec, const void *msg, size_t have, size_t total);
std::string format_trace_line(const TraceRecord &rec);
// "OK" for 0, else the errno's name ("EINVAL"), or "E<n>" for an unnamed one.
std::string result_name(int err);

}  // namespace gpiosim

#endif
