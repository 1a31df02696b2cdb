// Event requests: the 56-byte record with its pulse event, the registration
// that comes before it, and a pulse the server delivers back through it.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rpi_gpio.h>
#include <string.h>
#include <sys/neutrino.h>
#include <sys/rpi_gpio.h>

#include <string>
#include <vector>

#include "client_fixture.h"

namespace gpiotest {
namespace {

// Low byte first, whatever the host's byte order: 0xF023 at offset 4 becomes 23 F0. The offset is
// not checked, so off + 1 must lie inside b.
void put16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

// Low byte first as in put16, over four bytes; off + 3 must lie inside b.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
}

// The event request as the server must see it, laid out by offset: header,
// pin, detect bits, then the pulse event (notify, coid, a 64-bit value whose
// upper half is zero, code 0, priority -1) and zero match and reserved words.
std::vector<uint8_t> expected_event_request(uint32_t pin, uint32_t detect, int coid, uint32_t id) {
    // Starting from zeros makes every byte not written below an expected zero, so stray padding in
    // the request would show up in the comparison.
    std::vector<uint8_t> b(56, 0);
    put16(b, 0, 0x113);
    put16(b, 4, 0xF023);
    put16(b, 6, 4);
    put32(b, 8, pin);
    put32(b, 12, detect);
    // The event begins at offset 16; the second number in each sum is the offset within the event.
    put32(b, 16 + 0, SIGEV_PULSE);
    put32(b, 16 + 8, uint32_t(coid));
    // Only the lower half of the 64-bit value is written. An id of 0x80000000 that was
    // sign-extended would put FF into bytes 36 to 39 and fail.
    put32(b, 16 + 16, id);
    put16(b, 16 + 24, 0);
    // Priority -1 as a 16-bit number.
    put16(b, 16 + 26, 0xFFFF);
    return b;
}

class GpioClientEvents : public GpioClient {
protected:
    void SetUp() override {
        GpioClient::SetUp();
        chid = ChannelCreate(0);
        ASSERT_NE(chid, -1) << "ChannelCreate: " << strerror(errno);
        // A connection from this process to its own channel, so that a pulse sent through coid
        // arrives at chid. The side channel flag keeps the id apart from file descriptors.
        coid = ConnectAttach(ND_LOCAL_NODE, 0, chid, _NTO_SIDE_CHANNEL, 0);
        ASSERT_NE(coid, -1) << "ConnectAttach: " << strerror(errno);
    }
    // Runs even when SetUp failed half way, hence the tests for -1. The connection goes before the
    // channel it leads to, and the base class comes last.
    void TearDown() override {
        if (coid != -1) ConnectDetach(coid);
        if (chid != -1) ChannelDestroy(chid);
        GpioClient::TearDown();
    }
    int chid = -1;
    int coid = -1;
};

// event is what the caller passes, detect the bits expected on the wire for it.
struct EventCase {
    const char *what;
    unsigned event;
    uint32_t detect;
    uint32_t id;
};

TEST_F(GpioClientEvents, EventRequestCarriesMappedBitsAndThePulse) {
    const EventCase cases[] = {
        {"rising and falling edges", GPIO_RISING | GPIO_FALLING, 0x3, 1},
        {"high level is bit 0x4 on the wire", GPIO_HIGH, 0x4, 2},
        {"low level is bit 0x8 on the wire", GPIO_LOW, 0x8, 3},
        {"both levels", GPIO_HIGH | GPIO_LOW, 0xC, 4},
        {"rising plus an unknown bit: the unknown one dropped", GPIO_RISING | 0x10, 0x1, 5},
        {"everything known plus junk", 0xFFFFFFFFu, 0xF, 6},
        {"id 0", GPIO_FALLING, 0x2, 0},
        {"id with the top bit set is zero-extended", GPIO_RISING, 0x1, 0xFFFFFFFFu},
        {"id 0x80000000 is zero-extended", GPIO_RISING, 0x1, 0x80000000u},
    };
    for (const EventCase &c : cases) {
        // Each case starts with an empty record, so the single request found below is its own.
        server.clear_requests();
        int rc = 0;
        std::vector<std::string> err =
            stderr_lines_of([&] { rc = rpi_gpio_add_event_detect(21, coid, c.event, c.id); });
        EXPECT_EQ(rc, 0) << c.what << ": result";
        EXPECT_TRUE(err.empty()) << c.what << ": report " << (err.empty() ? "" : err[0]);
        std::vector<Request> got = server.requests();
        ASSERT_EQ(got.size(), 1u) << c.what << ": number of requests";
        EXPECT_EQ(hex(got[0].bytes), hex(expected_event_request(21, c.detect, coid, c.id))) << c.what << ": bytes";
        EXPECT_EQ(got[0].reply_room, 0u) << c.what << ": an event request takes no reply";
    }
}

TEST_F(GpioClientEvents, RegisteredEventIsDeliveredAsAPulse) {
    // The top bit is set, so an id that was sign-extended on its way through the event and the
    // pulse would differ in the last check.
    const uint32_t id = 0xCAFEF00Du;
    ASSERT_EQ(rpi_gpio_add_event_detect(17, coid, GPIO_RISING, id), 0) << "add_event_detect";
    std::vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 1u) << "event requests";

    // The server answers a pin change with the event exactly as it came in.
    rpi_gpio_event_t req;
    // The sizes must agree before the copy, which reads sizeof req bytes from the record.
    ASSERT_EQ(got[0].bytes.size(), sizeof req) << "event request size";
    memcpy(&req, got[0].bytes.data(), sizeof req);
    // The rcvid of the request tells the kernel which client gets the event.
    ASSERT_EQ(MsgDeliverEvent(got[0].rcvid, &req.event), 0) << "MsgDeliverEvent: " << strerror(errno);

    // Waits at most 5 s for the pulse; the receive below would otherwise block for good if none
    // came.
    pollfd p = {chid, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no pulse within 5 s";
    struct _pulse pulse;
    // Filled with a non-zero pattern, so that a code of 0 in the check below must have been
    // written by the receive.
    memset(&pulse, 0xA5, sizeof pulse);
    ASSERT_EQ(MsgReceivePulse(chid, &pulse, sizeof pulse, nullptr), 0) << "MsgReceivePulse: " << strerror(errno);
    EXPECT_EQ(pulse.code, 0) << "pulse code";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pulse.value.sival_ptr), uintptr_t(id)) << "pulse value";
}

TEST_F(GpioClientEvents, FailedRegistrationSendsNothing) {
    // A coid that names no connection cannot be registered.
    int rc = 0;
    std::vector<std::string> err =
        stderr_lines_of([&] { rc = rpi_gpio_add_event_detect(17, 9999, GPIO_RISING, 1); });
    // A code of its own: -1 stands for no connection and -2 for a failed exchange.
    EXPECT_EQ(rc, -3) << "registration failure";
    ASSERT_EQ(err.size(), 2u) << "reports";
    const std::string first = "MsgRegisterEvent: ", second = "gpio_send_msg(event): ";
    ASSERT_EQ(err[0].rfind(first, 0), 0u) << err[0];
    ASSERT_EQ(err[1].rfind(second, 0), 0u) << err[1];
    // Comparing the texts after the tags shows that the second report still has the errno of the
    // first, without fixing which error it is.
    EXPECT_EQ(err[0].substr(first.size()), err[1].substr(second.size()))
        << "both reports name the registration's own error";
    EXPECT_EQ(server.request_count(), 0u) << "the event request was sent after a failed registration";
}

}  // namespace
}  // namespace gpiotest
