// The request path without the transport, as a fuzzer drives it: any bytes of
// any length give a reply status, and the board stays consistent.
#include "protocol.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

using namespace gpiosim;

namespace {

// The seed is fixed, so a failure "after frame i" returns at the same i on the next run. One Sim
// takes all the frames, so each meets the state the earlier ones left.
TEST(Core, RandomFramesNeverBreakTheBoard) {
    Sim sim;
    int delivered = 0;
    sim.set_deliver([&](int, const rpi_gpio_sigevent_t &) {
        ++delivered;
        return 0;
    });
    std::mt19937 rng(12345);
    Caller caller;
    caller.client = 1;
    caller.rcvid = 1;
    unsigned char buf[80];
    int ok = 0;
    for (int i = 0; i < 200000; ++i) {
        // Mostly well-formed headers with random fields, so the checks past the
        // header get exercised, and some pure noise.
        size_t sizes[] = {0, 3, 8, 16, 24, 56, 17, 80};
        // 0 and 3 are shorter than the 8-byte header, 8 is a header alone, 16, 24 and 56 are the
        // record sizes, and 17 and 80 fit no record. 80 also fills buf, so a larger size here
        // needs a larger buf.
        size_t len = sizes[rng() % 8];
        for (auto &b : buf) b = static_cast<unsigned char>(rng());
        if (rng() % 4) {
            struct _io_msg h = {_IO_MSG, 0, RPI_GPIO_IOMGR, static_cast<uint16_t>(rng() % 9)};
            std::memcpy(buf, &h, sizeof h);
            uint32_t pin = rng() % 30, value = rng() % 4;
            std::memcpy(buf + 8, &pin, 4);
            if (rng() % 2) std::memcpy(buf + 12, &value, 4);
            // In an event record these bytes are the notify kind. Left random they would almost
            // never equal SIGEV_PULSE, ADD_EVENT would be refused, and delivered could stay 0.
            if (rng() % 2) {
                int notify = SIGEV_PULSE;
                std::memcpy(buf + 16, &notify, sizeof notify);
            }
        }
        caller.now_ns = static_cast<uint64_t>(i) * 1000;
        caller.client = rng() % 3;
        Outcome out = handle_gpio_request(sim, buf, len, caller);
        if (out.status == 0) ++ok;
        else ASSERT_TRUE(out.status == EINVAL || out.status == EBADMSG || out.status == ENOSYS) << out.status;
        // Clients are drawn from 0 to 2 here as well as above, so a removal can hit one with live
        // events. It comes before the consistency check, which thus covers it too.
        if (i % 1000 == 0) sim.events.remove_client(rng() % 3);
        ASSERT_TRUE(sim.board.consistent()) << "after frame " << i;
    }
    EXPECT_GT(ok, 1000) << "the generator should hit valid requests too";
    EXPECT_GT(delivered, 0) << "and events with matching changes";
}

TEST(Core, TraceLineOfAWrite) {
    Sim sim;
    rpi_gpio_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.hdr = {_IO_MSG, 0, RPI_GPIO_IOMGR, RPI_GPIO_WRITE};
    m.gpio = 22;
    m.value = 1;
    TraceRecord rec;
    rec.t_ns = 123456789;
    rec.pid = 42;
    rec.req = decode_request(&m, sizeof m);
    Outcome out = apply_request(sim, rec.req, &m, Caller{});
    rec.status = out.status;
    trace_set_raw(rec, &m, sizeof m, sizeof m);
    // The raw field is the record in little-endian memory order: 1301 is _IO_MSG (0x0113), 23f0
    // the manager id, 0200 the subtype, 16000000 pin 22 and 01000000 the value.
    EXPECT_EQ(format_trace_line(rec),
              "123456789 42 RPI_GPIO_WRITE pin=22 value=1 result=OK len=16 raw=1301000023f0020016000000"
              "01000000\n");
}

// A request carried out at a real-time scheduling says which, before len=.
TEST(Core, TraceLineNamesARealTimeScheduling) {
    struct Case {
        int policy, prio;
        const char *field;
    } cases[] = {{SCHED_RR, 60, " sched=rr60 len="}, {SCHED_FIFO, 7, " sched=fifo7 len="}, {SCHED_OTHER, 0, " len="}};
    for (const Case &c : cases) {
        TraceRecord rec;
        rec.req = decode_request("\x13\x01\0\0\x23\xf0\x02\0\x16\0\0\0\x01\0\0\0", 16);
        rec.sched_policy = c.policy;
        rec.sched_prio = c.prio;
        trace_set_raw(rec, "", 0, 16);
        std::string line = format_trace_line(rec);
        // Joining the field straight onto "result=OK" pins its place. For SCHED_OTHER, " len="
        // must follow at once, which proves that no sched= field was written.
        EXPECT_NE(line.find(std::string(" result=OK") + c.field), std::string::npos) << line;
    }
}

}  // namespace
