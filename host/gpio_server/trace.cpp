/*
 * Turns request records into lines of text. trace_set_raw copies a bounded prefix of the message
 * into the record, so its buffer may be reused before format_trace_line runs. The closed and why
 * fields are plain pointers, though, and their strings must still exist by then.
 */
#include "trace.h"

#include <sched.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace gpiosim {

void trace_set_raw(TraceRecord &rec, const void *msg, size_t have, size_t total) {
    size_t n = have < kTraceRawMax ? have : kTraceRawMax;
    if (n) std::memcpy(rec.raw, msg, n);
    rec.raw_len = static_cast<uint32_t>(n);
    // Keeps the full size, not the copied one: 100 bytes sent with 80 at hand gives raw_len 64 and
    // len 100.
    rec.len = static_cast<uint32_t>(total);
}

std::string result_name(int err) {
    if (err == 0) return "OK";
    const char *name = strerrorname_np(err);
    if (name) return name;
    return "E" + std::to_string(err);
}

std::string format_trace_line(const TraceRecord &rec) {
    const Request &r = rec.req;
    char buf[512];
    char name_buf[32];
    // The line for a connection's end is complete here, and nothing in req is read for it.
    if (rec.closed) {
        int len = std::snprintf(buf, sizeof buf, "%" PRIu64 " %d %s pin=- result=OK len=0 raw=\n", rec.t_ns, rec.pid,
                                rec.closed);
        return std::string(buf, static_cast<size_t>(len));
    }
    int n = std::snprintf(buf, sizeof buf, "%" PRIu64 " %d %s", rec.t_ns, rec.pid,
                          request_name(r, name_buf, sizeof name_buf));
    std::string line(buf, static_cast<size_t>(n));

    if (!r.has_fields) {
        line += " pin=-";
    } else {
        if (r.subtype == RPI_GPIO_ADD_EVENT) {
            n = std::snprintf(buf, sizeof buf, " pin=%u detect=0x%x notify=%d coid=%d code=%d evvalue=%" PRIuPTR,
                              r.gpio, r.detect, r.event.sigev_notify, r.event.sigev_coid, r.event.sigev_code,
                              reinterpret_cast<uintptr_t>(r.event.sigev_value.sival_ptr));
        } else if (r.subtype == RPI_GPIO_PWM_SETUP) {
            n = std::snprintf(buf, sizeof buf, " pin=%u frequency=%u range=%u mode=%u", r.gpio, r.frequency,
                              r.range, r.mode);
        } else {
            n = std::snprintf(buf, sizeof buf, " pin=%u value=%u", r.gpio, r.value);
        }
        line.append(buf, static_cast<size_t>(n));
    }

    line += " result=" + result_name(rec.status);
    if (rec.has_reply) line += " reply=" + std::to_string(rec.reply_value);
    if (rec.why[0]) line += std::string(" why=") + rec.why;
    if (rec.delay_us) line += " delay_us=" + std::to_string(rec.delay_us);
    if (rec.held) line += " held";
    // The default policy 0 is SCHED_OTHER on Linux and adds nothing; SCHED_RR at priority 60 adds
    // sched=rr60.
    if (rec.sched_policy == SCHED_RR || rec.sched_policy == SCHED_FIFO)
        line += std::string(rec.sched_policy == SCHED_RR ? " sched=rr" : " sched=fifo") + std::to_string(rec.sched_prio);
    line += " len=" + std::to_string(rec.len) + " raw=";
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < rec.raw_len; ++i) {
        // High nibble first: byte 0x1f becomes 1f.
        line += kHex[rec.raw[i] >> 4];
        line += kHex[rec.raw[i] & 0xf];
    }
    // The dots mark bytes sent but not kept, whether cut by the cap or never at hand.
    if (rec.len > rec.raw_len) line += "...";
    line += '\n';
    return line;
}

}  // namespace gpiosim
