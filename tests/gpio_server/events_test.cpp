// Event pulses: delivered on the conditions a client asked for, to the
// client's own channel, and no more once its connection has closed.
#include "sim_client.h"

#include <rpi_gpio.h>
#include <sys/neutrino.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

// A pulse receiver: a channel of this process and a connection to it.
struct Receiver {
    int chid = -1;
    int coid = -1;
    Receiver() {
        chid = ChannelCreate(0);
        if (chid >= 0) coid = ConnectAttach(ND_LOCAL_NODE, 0, chid, _NTO_SIDE_CHANNEL, 0);
    }
    ~Receiver() {
        if (coid >= 0) ConnectDetach(coid);
        if (chid >= 0) ChannelDestroy(chid);
    }
    // Pulses already waiting (all deliveries happen before the server replies
    // to the request that caused them, so nothing is still on its way).
    std::vector<struct _pulse> take() {
        std::vector<struct _pulse> got;
        for (;;) {
            pollfd p = {chid, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) break;
            struct _pulse pulse;
            if (MsgReceivePulse(chid, &pulse, sizeof pulse, nullptr) != 0) break;
            got.push_back(pulse);
        }
        return got;
    }
};

// Register a pulse (code 0, value id) for pin/detect over connection fd.
int add_event(int fd, int coid, uint32_t pin, uint32_t detect, uint32_t id) {
    rpi_gpio_event_t m;
    std::memset(&m, 0, sizeof m);
    m.hdr.type = _IO_MSG;
    m.hdr.mgrid = RPI_GPIO_IOMGR;
    m.hdr.subtype = RPI_GPIO_ADD_EVENT;
    m.gpio = pin;
    m.detect = detect;
    SIGEV_PULSE_INIT(&m.event, coid, SIGEV_PULSE_PRIO_INHERIT, 0, id);
    if (MsgRegisterEvent(&m.event, fd) != 0) return errno;
    return MsgSend(fd, &m, sizeof m, nullptr, 0) == 0 ? 0 : errno;
}

struct EventCase {
    const char *proves;
    uint32_t detect;
    bool start_high;     // the pin stands high when the event is registered
    int at_register;     // pulses right at registration
    int after_toggles;   // pulses after the pin goes high, low, high, low
};

const EventCase kCases[] = {
    {"rising fires on each 0->1", RPI_EVENT_EDGE_RISING, false, 0, 2},
    {"falling fires on each 1->0", RPI_EVENT_EDGE_FALLING, false, 0, 2},
    {"both edges fire on every change", RPI_EVENT_EDGE_RISING | RPI_EVENT_EDGE_FALLING, false, 0, 4},
    {"level high fires on entering high", RPI_EVENT_LEVEL_HIGH, false, 0, 2},
    {"level high fires at once when already high", RPI_EVENT_LEVEL_HIGH, true, 1, 2},
    {"level low fires at once when already low", RPI_EVENT_LEVEL_LOW, false, 1, 2},
    {"level low does not fire at registration when high", RPI_EVENT_LEVEL_LOW, true, 0, 2},
    {"rising plus level high: one pulse per change", RPI_EVENT_EDGE_RISING | RPI_EVENT_LEVEL_HIGH, false, 0, 2},
    {"all four bits: one pulse per change", 0xf, false, 1, 4},
};

TEST(Events, DeliveredOnTheConditionsAskedFor) {
    SimServer sim;
    ASSERT_TRUE(sim.start({}, false)) << sim.child.err();
    int pin = 10;  // pulled down: low after reset
    for (const EventCase &c : kCases) {
        ++pin;
        ASSERT_TRUE(control("drive " + std::to_string(pin) + (c.start_high ? " high" : " low")));
        Receiver rx;
        ASSERT_GE(rx.coid, 0) << "ChannelCreate/ConnectAttach: " << strerror(errno);
        int fd = open_gpio();
        ASSERT_GE(fd, 0);
        const uint32_t id = 1000 + static_cast<uint32_t>(pin);
        ASSERT_EQ(add_event(fd, rx.coid, static_cast<uint32_t>(pin), c.detect, id), 0) << c.proves;
        std::vector<struct _pulse> got = rx.take();
        EXPECT_EQ(static_cast<int>(got.size()), c.at_register) << c.proves << ": pulses at registration";

        // Start from low so every case sees the same four changes.
        if (c.start_high) {
            ASSERT_TRUE(control("drive " + std::to_string(pin) + " low"));
            rx.take();
        }
        for (const char *lv : {"high", "low", "high", "low"})
            ASSERT_TRUE(control("drive " + std::to_string(pin) + " " + lv));
        got = rx.take();
        EXPECT_EQ(static_cast<int>(got.size()), c.after_toggles) << c.proves << ": pulses after four changes";
        for (const struct _pulse &p : got) {
            EXPECT_EQ(p.code, 0) << c.proves << ": pulse code";
            EXPECT_EQ(static_cast<uint32_t>(p.value.sival_int), id) << c.proves << ": pulse value is the event id";
        }
        ::close(fd);
    }
}

TEST(Events, NoneAfterTheClientClosedAndOthersUnaffected) {
    SimServer sim;
    ASSERT_TRUE(sim.start({}, false)) << sim.child.err();
    Receiver gone_rx, stays_rx;
    int gone = open_gpio(), stays = open_gpio();
    ASSERT_GE(gone, 0);
    ASSERT_GE(stays, 0);
    // Pin 23 as an output, toggled by WRITE from the remaining client.
    ASSERT_EQ(request(stays, RPI_GPIO_SET_SELECT, 23, RPI_GPIO_FUNC_OUT).rc, 0);
    ASSERT_EQ(add_event(gone, gone_rx.coid, 23, RPI_EVENT_EDGE_RISING, 1), 0);
    ASSERT_EQ(add_event(stays, stays_rx.coid, 23, RPI_EVENT_EDGE_RISING, 2), 0);
    ASSERT_EQ(request(stays, RPI_GPIO_WRITE, 23, 1).rc, 0);
    EXPECT_EQ(gone_rx.take().size(), 1u) << "the first client gets its pulse while connected";
    EXPECT_EQ(stays_rx.take().size(), 1u);
    EXPECT_EQ(pin_row(table(), 23).events, 2);

    ::close(gone);
    ASSERT_TRUE(testsupport::wait_until([] { return pin_row(table(), 23).events == 1; }, 5000ms))
        << "the closed connection's event was not dropped\n" << table();
    ASSERT_EQ(request(stays, RPI_GPIO_WRITE, 23, 0).rc, 0);
    ASSERT_EQ(request(stays, RPI_GPIO_WRITE, 23, 1).rc, 0);
    EXPECT_EQ(gone_rx.take().size(), 0u) << "a pulse reached a client after it closed";
    EXPECT_EQ(stays_rx.take().size(), 1u) << "the remaining client still gets its pulses";
    ::close(stays);
}

TEST(Events, ThroughTheClientLibrary) {
    SimServer sim;
    ASSERT_TRUE(sim.start({}, false)) << sim.child.err();
    Receiver rx;
    ASSERT_EQ(rpi_gpio_add_event_detect(6, rx.coid, GPIO_FALLING, 77), 0);
    ASSERT_TRUE(control("drive 6 low"));  // pin 6 is pulled up: this falls
    std::vector<struct _pulse> got = rx.take();
    ASSERT_EQ(got.size(), 1u) << "one falling edge, one pulse";
    EXPECT_EQ(got[0].value.sival_int, 77);
    ASSERT_TRUE(control("release 6"));  // back up: a rising edge, not asked for
    EXPECT_EQ(rx.take().size(), 0u);
    rpi_gpio_cleanup();
}

}  // namespace
