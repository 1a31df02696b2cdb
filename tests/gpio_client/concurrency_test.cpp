// Several threads using the library at once: one connection, and only whole,
// well-formed requests reach the server.
#include <gtest/gtest.h>
#include <rpi_gpio.h>
#include <string.h>
#include <sys/rpi_gpio.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "client_fixture.h"

namespace gpiotest {
namespace {

// Thread t drives pin t, so this is also the number of pins in use: check_request rejects pin 6
// and above as one that no thread could have sent.
const int kThreads = 6;
// Must stay a multiple of kKinds, because the final count expects exactly kRounds / kKinds = 150 /
// 6 = 25 requests for each pin and subtype.
const int kRounds = 150;
const int kKinds = 6;

// Thread t works on pin t; round r does operation kind r % kKinds with values
// that identify the round, so each request can be checked on its own.
int run_round(int pin, int round) {
    unsigned out;
    switch (round % kKinds) {
    case 0: return rpi_gpio_output(pin, round % 2 ? GPIO_HIGH : GPIO_LOW);
    case 1: return rpi_gpio_setup(pin, GPIO_OUT);
    case 2: return rpi_gpio_get_setup(pin, &out);
    case 3: return rpi_gpio_input(pin, &out);
    // The remainder keeps the duty within 0 to 100: round 100 asks for 100, round 106 for 5.
    case 4: return rpi_gpio_set_pwm_duty_cycle(pin, float(round % 101));
    // The frequency carries the round number, from 1005 in round 5 to 1149 in round 149, which is
    // the range check_request accepts.
    default: return rpi_gpio_setup_pwm(pin, 1000 + unsigned(round), GPIO_PWM_MODE_MS);
    }
}

// Subtype the round sends, or -1 when the record is broken.
int check_request(const Request &r, std::string *why) {
    // The length is tested before the header is copied out; the exact size test further down then
    // covers the reads at offsets 8 and 12.
    if (r.bytes.size() < sizeof(struct _io_msg)) {
        *why = "shorter than a header";
        return -1;
    }
    struct _io_msg hdr;
    memcpy(&hdr, r.bytes.data(), sizeof hdr);
    if (hdr.type != _IO_MSG || hdr.combine_len != 0 || hdr.mgrid != RPI_GPIO_IOMGR) {
        *why = "bad header " + hex(r.bytes);
        return -1;
    }
    // Only the PWM set-up uses the longer record; the other subtypes share the plain message, so
    // the subtype decides the size.
    size_t want = hdr.subtype == RPI_GPIO_PWM_SETUP ? sizeof(rpi_gpio_pwm_t) : sizeof(rpi_gpio_msg_t);
    if (r.bytes.size() != want) {
        *why = "wrong size " + std::to_string(r.bytes.size()) + " for subtype " + std::to_string(hdr.subtype);
        return -1;
    }
    uint32_t gpio, value;
    memcpy(&gpio, r.bytes.data() + 8, 4);
    memcpy(&value, r.bytes.data() + 12, 4);
    if (gpio >= kThreads) {
        *why = "pin " + std::to_string(gpio) + " that no thread uses";
        return -1;
    }
    // Stays false for a subtype outside the six, which is then reported as bad contents.
    bool ok = false;
    switch (hdr.subtype) {
    case RPI_GPIO_WRITE: ok = value <= 1 && r.reply_room == 0; break;
    case RPI_GPIO_SET_SELECT: ok = value == RPI_GPIO_FUNC_OUT && r.reply_room == 0; break;
    case RPI_GPIO_GET_SELECT: ok = value == 0 && r.reply_room == 16; break;
    case RPI_GPIO_READ: ok = value == 1 && r.reply_room == 16; break;
    case RPI_GPIO_PWM_DUTY: ok = value <= 1024 && r.reply_room == 0; break;
    case RPI_GPIO_PWM_SETUP: {
        rpi_gpio_pwm_t pwm;
        memcpy(&pwm, r.bytes.data(), sizeof pwm);
        ok = pwm.frequency >= 1000 && pwm.frequency < 1000 + kRounds && pwm.range == 1024 &&
             pwm.mode == RPI_PWM_MODE_MS && r.reply_room == 0;
        break;
    }
    default: break;
    }
    if (!ok) *why = "bad contents " + hex(r.bytes);
    return ok ? hdr.subtype : -1;
}

TEST_F(GpioClient, ConcurrentOperationsProduceOnlyWholeRequests) {
    // All threads start unconnected and together, so they also race to open.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int r = 0; r < kRounds; r++)
                if (run_round(t, r) != 0) failures++;
        });
    }
    go = true;
    for (std::thread &th : threads) th.join();

    EXPECT_EQ(failures.load(), 0) << "operations that failed";
    EXPECT_EQ(server.opens(), 1) << "racing first calls must share one connection";

    // Read after the joins, so no request is still under way: 6 threads times 150 rounds gives
    // 900.
    std::vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), size_t(kThreads * kRounds)) << "requests received";
    std::map<std::pair<uint32_t, int>, int> seen;  // (pin, subtype) -> count
    for (size_t i = 0; i < got.size(); i++) {
        std::string why;
        int subtype = check_request(got[i], &why);
        ASSERT_NE(subtype, -1) << "request " << i << ": " << why;
        uint32_t gpio;
        memcpy(&gpio, got[i].bytes.data() + 8, 4);
        seen[{gpio, subtype}]++;
    }
    const int subtypes[kKinds] = {RPI_GPIO_WRITE, RPI_GPIO_SET_SELECT, RPI_GPIO_GET_SELECT,
                                  RPI_GPIO_READ, RPI_GPIO_PWM_DUTY, RPI_GPIO_PWM_SETUP};
    // 36 pairs of 25 make up all 900 requests, so nothing can be lost, doubled or sent to another
    // pin unnoticed. A pair that was never seen reads as 0 and fails.
    for (uint32_t pin = 0; pin < kThreads; pin++)
        for (int k = 0; k < kKinds; k++)
            EXPECT_EQ(seen[std::make_pair(pin, subtypes[k])], kRounds / kKinds)
                << "pin " << pin << " subtype " << subtypes[k];
}

}  // namespace
}  // namespace gpiotest
