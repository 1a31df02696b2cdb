// Requests and their replies, and the pin state they leave, through the real
// server process: raw messages in the wire format, then the system's own
// client library.
#include "sim_client.h"

#include <rpi_gpio.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace simtest;

namespace {

// Sends requests to a live server and checks the reply, the errno and the pin state they leave,
// with raw messages first and through the rpi_gpio client library last. The fixture starts a
// server and opens a descriptor for each test, so pin state carries over within a test but not
// from one test to the next. Two tables of cases are sent row by row over that descriptor. What no
// reply carries, such as PWM settings and edge counts, is taken from the text of table() by
// pin_row.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp makes gtest skip the test body but still run TearDown, which is
        // why TearDown tests fd before closing it.
        ASSERT_TRUE(sim.start({}, false)) << "rpi_gpio_sim did not start: " << sim.child.err();
        fd = open_gpio();
        ASSERT_GE(fd, 0) << "open " RPI_GPIO_PATH ": " << strerror(errno);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        rpi_gpio_cleanup();
    }
    // Destroyed after TearDown has run, so the descriptor is closed before the server object goes
    // away.
    SimServer sim;
    int fd = -1;
};

// Expected replies in the table are never negative, so -1 cannot be mistaken for one.
constexpr int kNoReply = -1;
// Stands in both level_pin and level, but only level is tested to decide whether to read back.
constexpr int kSkip = -1;

struct Step {
    const char *proves;
    uint16_t subtype;
    uint32_t gpio;
    uint32_t value;
    int err;        // expected errno, 0 for success
    int reply;      // expected reply value, or kNoReply
    int level_pin;  // afterwards, READ this pin ...
    int level;      // ... and expect this level (kSkip: no check)
};

// Run in order on one server: each step builds on the state the ones before left.
const Step kSteps[] = {
    {"after reset pin 5 (pull up) reads high", RPI_GPIO_READ, 5, 1, 0, 1, kSkip, kSkip},
    {"after reset pin 0 (pull up) reads high", RPI_GPIO_READ, 0, 1, 0, 1, kSkip, kSkip},
    {"after reset pin 8 (last pull up) reads high", RPI_GPIO_READ, 8, 1, 0, 1, kSkip, kSkip},
    {"after reset pin 9 (first pull down) reads low", RPI_GPIO_READ, 9, 1, 0, 0, kSkip, kSkip},
    {"after reset pin 27 (pull down) reads low", RPI_GPIO_READ, 27, 1, 0, 0, kSkip, kSkip},
    {"after reset pin 22 is an input", RPI_GPIO_GET_SELECT, 22, 0, 0, RPI_GPIO_FUNC_IN, kSkip, kSkip},
    {"a latch written while input stays hidden", RPI_GPIO_WRITE, 22, 1, 0, kNoReply, 22, 0},
    {"becoming an output shows the latch", RPI_GPIO_SET_SELECT, 22, RPI_GPIO_FUNC_OUT, 0, kNoReply, 22, 1},
    {"GET_SELECT reports the output", RPI_GPIO_GET_SELECT, 22, 0, 0, RPI_GPIO_FUNC_OUT, kSkip, kSkip},
    {"WRITE 0 drives an output low", RPI_GPIO_WRITE, 22, 0, 0, kNoReply, 22, 0},
    {"WRITE 1 drives an output high", RPI_GPIO_WRITE, 22, 1, 0, kNoReply, 22, 1},
    {"back to input: the pull (down) decides", RPI_GPIO_SET_SELECT, 22, RPI_GPIO_FUNC_IN, 0, kNoReply, 22, 0},
    {"PUD up pulls an input high", RPI_GPIO_PUD, 22, RPI_GPIO_PUD_UP, 0, kNoReply, 22, 1},
    {"PUD off: a floating input keeps its level", RPI_GPIO_PUD, 22, RPI_GPIO_PUD_OFF, 0, kNoReply, 22, 1},
    {"PUD down pulls an input low", RPI_GPIO_PUD, 22, RPI_GPIO_PUD_DOWN, 0, kNoReply, 22, 0},
    {"the pull does not show on an output", RPI_GPIO_SET_SELECT, 23, RPI_GPIO_FUNC_OUT, 0, kNoReply, 23, 0},
    {"PUD up on an output leaves it low", RPI_GPIO_PUD, 23, RPI_GPIO_PUD_UP, 0, kNoReply, 23, 0},
    {"an alternate function is accepted", RPI_GPIO_SET_SELECT, 12, RPI_GPIO_FUNC_ALT_0, 0, kNoReply, kSkip, kSkip},
    {"GET_SELECT reports ALT0 as 4", RPI_GPIO_GET_SELECT, 12, 0, 0, RPI_GPIO_FUNC_ALT_0, kSkip, kSkip},
    {"ALT5 is accepted", RPI_GPIO_SET_SELECT, 18, RPI_GPIO_FUNC_ALT_5, 0, kNoReply, kSkip, kSkip},
    {"GET_SELECT reports ALT5 as 2", RPI_GPIO_GET_SELECT, 18, 0, 0, RPI_GPIO_FUNC_ALT_5, kSkip, kSkip},
    {"ALT8, the highest, is accepted", RPI_GPIO_SET_SELECT, 13, RPI_GPIO_FUNC_ALT_8, 0, kNoReply, kSkip, kSkip},
    {"NULL (31) is accepted", RPI_GPIO_SET_SELECT, 13, RPI_GPIO_FUNC_NULL, 0, kNoReply, kSkip, kSkip},
    {"GET_SELECT reports NULL as 31", RPI_GPIO_GET_SELECT, 13, 0, 0, RPI_GPIO_FUNC_NULL, kSkip, kSkip},
    {"function 11 is not defined", RPI_GPIO_SET_SELECT, 13, 11, EINVAL, kNoReply, kSkip, kSkip},
    {"function 32 is not defined", RPI_GPIO_SET_SELECT, 13, 32, EINVAL, kNoReply, kSkip, kSkip},
    {"a refused SET_SELECT leaves the function", RPI_GPIO_GET_SELECT, 13, 0, 0, RPI_GPIO_FUNC_NULL, kSkip, kSkip},
    {"READ of pin 28 is refused", RPI_GPIO_READ, 28, 1, EINVAL, kNoReply, kSkip, kSkip},
    {"WRITE of pin 28 is refused", RPI_GPIO_WRITE, 28, 1, EINVAL, kNoReply, kSkip, kSkip},
    {"SET_SELECT of a huge pin is refused", RPI_GPIO_SET_SELECT, 0xffffffffu, 1, EINVAL, kNoReply, kSkip, kSkip},
    {"GET_SELECT of pin 28 is refused", RPI_GPIO_GET_SELECT, 28, 0, EINVAL, kNoReply, kSkip, kSkip},
    {"PUD of pin 28 is refused", RPI_GPIO_PUD, 28, RPI_GPIO_PUD_UP, EINVAL, kNoReply, kSkip, kSkip},
    {"a level other than 0/1 is refused", RPI_GPIO_WRITE, 23, 2, EINVAL, kNoReply, 23, 0},
    {"pull code 3 is refused", RPI_GPIO_PUD, 5, 3, EINVAL, kNoReply, 5, 1},
    {"PWM duty on pin 12 is accepted", RPI_GPIO_PWM_DUTY, 12, 512, 0, kNoReply, kSkip, kSkip},
    {"PWM duty 1024 (full) on pin 19 is accepted", RPI_GPIO_PWM_DUTY, 19, 1024, 0, kNoReply, kSkip, kSkip},
    {"PWM duty above 1024 is refused", RPI_GPIO_PWM_DUTY, 19, 1025, EINVAL, kNoReply, kSkip, kSkip},
    {"PWM duty on pin 17 (no hardware PWM) is refused", RPI_GPIO_PWM_DUTY, 17, 0, EINVAL, kNoReply, kSkip, kSkip},
    {"PWM duty on pin 28 is refused", RPI_GPIO_PWM_DUTY, 28, 0, EINVAL, kNoReply, kSkip, kSkip},
};

// The rows for pin 22 show how a level comes about. Latch 1 written to the input reads 0, as the
// pull down decides; as an output the pin shows the latch, 1, and follows the writes. Back as an
// input it reads 0 again, PUD up makes it 1, PUD off keeps that 1, and PUD down returns it to 0.
// Rows can therefore not be reordered freely.
TEST_F(Requests, TableOfRequestsRepliesAndLevels) {
    // A failed row does not stop the loop. Rows after it may then fail only because of the state
    // it left, so look at the first failure.
    for (const Step &s : kSteps) {
        Result r = request(fd, s.subtype, s.gpio, s.value);
        if (s.err) {
            EXPECT_EQ(r.rc, -1) << s.proves << ": expected an error reply";
            EXPECT_EQ(r.err, s.err) << s.proves << ": wrong errno (" << strerror(r.err) << ")";
        } else {
            EXPECT_EQ(r.rc, 0) << s.proves << ": refused with " << strerror(r.err);
            if (s.reply != kNoReply) {
                EXPECT_EQ(r.value, static_cast<uint32_t>(s.reply)) << s.proves;
            }
        }
        // Runs for refused requests too, to show that they changed nothing: after the refused
        // WRITE of 2, pin 23 must still read 0.
        if (s.level != kSkip) {
            Result lv = request(fd, RPI_GPIO_READ, static_cast<uint32_t>(s.level_pin), 1);
            EXPECT_EQ(lv.rc, 0) << s.proves << ": READ failed";
            EXPECT_EQ(lv.value, static_cast<uint32_t>(s.level)) << s.proves << ": level of pin " << s.level_pin;
        }
    }
}

TEST_F(Requests, RepliesKeepTheRequestRecordAroundTheValue) {
    rpi_gpio_msg_t m = make_msg(RPI_GPIO_READ, 5, 1);
    rpi_gpio_msg_t reply;
    // Fills the reply with a pattern no checked field should have, so a field the server leaves
    // out reads 0xeeeeeeee. The separate buffer also keeps the request's own bytes from passing
    // for a reply.
    std::memset(&reply, 0xee, sizeof reply);
    ASSERT_EQ(MsgSend(fd, &m, sizeof m, &reply, sizeof reply), 0) << strerror(errno);
    EXPECT_EQ(reply.hdr.subtype, RPI_GPIO_READ) << "the reply is the request record with value replaced";
    EXPECT_EQ(reply.gpio, 5u) << "gpio at offset 8 is kept";
    EXPECT_EQ(reply.value, 1u) << "value at offset 12 is the level";
}

struct PwmCase {
    const char *proves;
    uint32_t gpio, frequency, range, mode;
    int err;
};

// The last two rows go to pin 12, which the first row has already set up. They would overwrite its
// record if a refused setup were stored before it is checked.
const PwmCase kPwm[] = {
    {"pin 12 is a hardware-PWM pin", 12, 1000, 1024, RPI_PWM_MODE_PWM, 0},
    {"pin 13 in mark-space mode", 13, 25000, 1024, RPI_PWM_MODE_MS, 0},
    {"pin 18", 18, 1, 1024, RPI_PWM_MODE_PWM, 0},
    {"pin 19", 19, 100, 1024, RPI_PWM_MODE_MS, 0},
    {"pin 17 has no hardware PWM", 17, 1000, 1024, RPI_PWM_MODE_PWM, EINVAL},
    {"pin 28 does not exist", 28, 1000, 1024, RPI_PWM_MODE_PWM, EINVAL},
    {"mode 2 is not a PWM mode", 12, 1000, 1024, 2, EINVAL},
    {"range 0 cannot divide a period", 12, 1000, 0, RPI_PWM_MODE_PWM, EINVAL},
};

TEST_F(Requests, PwmSetupOnlyOnHardwarePwmPinsAndRecorded) {
    for (const PwmCase &c : kPwm) {
        rpi_gpio_pwm_t m = make_pwm(c.gpio, c.frequency, c.range, c.mode);
        Result r = send_raw(fd, &m, sizeof m);
        if (c.err) {
            EXPECT_EQ(r.rc, -1) << c.proves;
            EXPECT_EQ(r.err, c.err) << c.proves;
        } else {
            EXPECT_EQ(r.rc, 0) << c.proves << ": " << strerror(r.err);
        }
    }
    // Pin 13 was set up in the loop with frequency 25000; the duty must join that record and not
    // replace it.
    ASSERT_EQ(request(fd, RPI_GPIO_PWM_DUTY, 13, 256).rc, 0);
    std::string t = table();
    EXPECT_EQ(pin_row(t, 13).pwm, "frequency=25000,range=1024,mode=ms,duty=256") << t;
    // No duty was ever set on pin 12, so it shows 0.
    EXPECT_EQ(pin_row(t, 12).pwm, "frequency=1000,range=1024,mode=pwm,duty=0") << "refused setups leave the record\n" << t;
    EXPECT_FALSE(pin_row(t, 17).present) << "a refused request leaves pin 17 untouched\n" << t;
}

TEST_F(Requests, TableShowsPinsInUse) {
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 22, RPI_GPIO_FUNC_OUT).rc, 0);
    ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 22, 1).rc, 0);
    // Pin 4 is pulled up at reset, so this drops its level from 1 to 0. It is the only request to
    // the pin, and enough to have it listed.
    ASSERT_EQ(request(fd, RPI_GPIO_PUD, 4, RPI_GPIO_PUD_DOWN).rc, 0);
    std::string t = table();
    PinRow p22 = pin_row(t, 22);
    ASSERT_TRUE(p22.present) << t;
    EXPECT_EQ(p22.func, "out") << t;
    EXPECT_EQ(p22.level, 1) << t;
    // Becoming an output shows latch 0 on a pin that was already low, so only the WRITE of 1 makes
    // an edge.
    EXPECT_EQ(p22.rising, 1u) << "one rising edge on pin 22\n" << t;
    PinRow p4 = pin_row(t, 4);
    ASSERT_TRUE(p4.present) << t;
    EXPECT_EQ(p4.func, "in") << t;
    EXPECT_EQ(p4.pull, "down") << t;
    EXPECT_EQ(p4.level, 0) << t;
    EXPECT_FALSE(pin_row(t, 5).present) << "an untouched pin is not listed\n" << t;
}

// The same server through the system's own client library.
TEST_F(Requests, ClientLibraryAgainstTheServer) {
    unsigned v = 0;
    EXPECT_EQ(rpi_gpio_setup(17, GPIO_OUT), 0);
    EXPECT_EQ(rpi_gpio_get_setup(17, &v), 0);
    EXPECT_EQ(v, GPIO_OUT) << "get_setup after setup OUT";
    // Both levels are written and read back, so a pin stuck at either one would fail.
    EXPECT_EQ(rpi_gpio_output(17, GPIO_HIGH), 0);
    EXPECT_EQ(rpi_gpio_input(17, &v), 0);
    EXPECT_EQ(v, GPIO_HIGH) << "an output reads back its level";
    EXPECT_EQ(rpi_gpio_output(17, GPIO_LOW), 0);
    EXPECT_EQ(rpi_gpio_input(17, &v), 0);
    EXPECT_EQ(v, GPIO_LOW);

    // Pin 4 would read high from its reset pull, so the low level below proves that the library's
    // pull request arrived.
    EXPECT_EQ(rpi_gpio_setup_pull(4, GPIO_IN, GPIO_PUD_DOWN), 0);
    EXPECT_EQ(rpi_gpio_input(4, &v), 0);
    EXPECT_EQ(v, GPIO_LOW) << "pin 4 pulled down by the library";

    // The control word sets the function in the server directly, so the next call meets a function
    // that the library was not used to set.
    ASSERT_TRUE(control("func 17 alt3"));
    // A value that is no function code, so any write to v by the failing call would be seen.
    v = 12345;
    EXPECT_EQ(rpi_gpio_get_setup(17, &v), -4) << "the client refuses an alternate function in the reply";
    EXPECT_EQ(v, 12345u) << "and leaves its out-parameter alone";

    EXPECT_EQ(rpi_gpio_setup_pwm(18, 100, GPIO_PWM_MODE_MS), 0);
    EXPECT_EQ(rpi_gpio_set_pwm_duty_cycle(18, 50.0f), 0);
    EXPECT_EQ(rpi_gpio_setup_pwm(17, 100, GPIO_PWM_MODE_PWM), -2) << "the server refuses PWM on pin 17";
    // The calls name no range; 1024 appears in the record all the same, and 50 % of it is the duty
    // of 512.
    EXPECT_EQ(pin_row(table(), 18).pwm, "frequency=100,range=1024,mode=ms,duty=512");
}

}  // namespace
