// What the library puts on the wire for each operation, what it refuses to
// send, and how it reads the server's replies.
#include <gtest/gtest.h>
#include <rpi_gpio.h>
#include <sys/rpi_gpio.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace gpiotest {
namespace {

struct Sent {
    std::string hex;    // the request's bytes
    size_t reply_room;  // 0 for send-only requests, 16 for the two that read back
};

// The result and the requests are checked separately, because a call can send something and still
// fail: setup_pull with direction 9 returns -4 after its select has gone out.
struct RequestCase {
    const char *what;
    std::function<int()> call;
    int rc;
    std::vector<Sent> sent;
};

// Compares count, order and content, so a swapped pair of requests fails too. The ASSERT guards
// the indexing below; it leaves only this helper, so the caller goes on with its remaining cases.
void expect_sent(const FakeGpioServer &server, const std::vector<Sent> &sent, const char *what) {
    std::vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), sent.size()) << what << ": number of requests";
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(hex(got[i].bytes), sent[i].hex) << what << ": bytes of request " << i;
        EXPECT_EQ(got[i].reply_room, sent[i].reply_room) << what << ": reply buffer of request " << i;
    }
}

// The expected strings show the message as it lies in memory, low byte first. The pin is the
// 32-bit word at offset 8 and, in the 16-byte requests, the value is the word at offset 12: pin 17
// is 0x11 and appears as 11 00 00 00, and value 1 follows as 01 00 00 00. The operation's subtype
// sits at offset 6, which is why the two requests of setup_pull differ there.
TEST_F(GpioClient, EachOperationSendsItsExactRequest) {
    // A duty cycle travels as its share of the range 1024, with the fraction cut off: 33.3% gives
    // 340.99, sent as 340, which is 0x154 or 54 01 00 00. The pwm setup request is longer, 24
    // bytes, with frequency, range and mode after the pin: 19200 is 0x4B00 and appears as 00 4B 00
    // 00, then 1024 as 00 04 00 00.
    const RequestCase cases[] = {
        {"setup pin 17 out: select, value 1", [] { return rpi_gpio_setup(17, GPIO_OUT); }, 0,
         {{"13 01 00 00 23 F0 00 00 11 00 00 00 01 00 00 00", 0}}},
        {"setup pin 4 in: select, value 0", [] { return rpi_gpio_setup(4, GPIO_IN); }, 0,
         {{"13 01 00 00 23 F0 00 00 04 00 00 00 00 00 00 00", 0}}},
        {"setup pin 0, lowest pin accepted", [] { return rpi_gpio_setup(0, GPIO_IN); }, 0,
         {{"13 01 00 00 23 F0 00 00 00 00 00 00 00 00 00 00", 0}}},
        {"setup_pull up travels as 2", [] { return rpi_gpio_setup_pull(23, GPIO_IN, GPIO_PUD_UP); }, 0,
         {{"13 01 00 00 23 F0 00 00 17 00 00 00 00 00 00 00", 0},
          {"13 01 00 00 23 F0 07 00 17 00 00 00 02 00 00 00", 0}}},
        {"setup_pull down travels as 1", [] { return rpi_gpio_setup_pull(24, GPIO_OUT, GPIO_PUD_DOWN); }, 0,
         {{"13 01 00 00 23 F0 00 00 18 00 00 00 01 00 00 00", 0},
          {"13 01 00 00 23 F0 07 00 18 00 00 00 01 00 00 00", 0}}},
        {"setup_pull off travels as 0", [] { return rpi_gpio_setup_pull(25, GPIO_IN, GPIO_PUD_OFF); }, 0,
         {{"13 01 00 00 23 F0 00 00 19 00 00 00 00 00 00 00", 0},
          {"13 01 00 00 23 F0 07 00 19 00 00 00 00 00 00 00", 0}}},
        {"setup_pull direction 9: select sent, then refused",
         [] { return rpi_gpio_setup_pull(26, GPIO_OUT, 9); }, -4,
         {{"13 01 00 00 23 F0 00 00 1A 00 00 00 01 00 00 00", 0}}},
        {"get_setup pin 5: value 0, reply buffer 16",
         [] { unsigned c; return rpi_gpio_get_setup(5, &c); }, 0,
         {{"13 01 00 00 23 F0 01 00 05 00 00 00 00 00 00 00", 16}}},
        {"output pin 22 high: value 1", [] { return rpi_gpio_output(22, GPIO_HIGH); }, 0,
         {{"13 01 00 00 23 F0 02 00 16 00 00 00 01 00 00 00", 0}}},
        {"output pin 27 low: value 0, highest pin accepted", [] { return rpi_gpio_output(27, GPIO_LOW); }, 0,
         {{"13 01 00 00 23 F0 02 00 1B 00 00 00 00 00 00 00", 0}}},
        {"input pin 6: value 1, reply buffer 16", [] { unsigned l; return rpi_gpio_input(6, &l); }, 0,
         {{"13 01 00 00 23 F0 03 00 06 00 00 00 01 00 00 00", 16}}},
        {"pwm setup pin 18, 19200 Hz, pwm mode, range 1024",
         [] { return rpi_gpio_setup_pwm(18, 19200, GPIO_PWM_MODE_PWM); }, 0,
         {{"13 01 00 00 23 F0 05 00 12 00 00 00 00 4B 00 00 00 04 00 00 00 00 00 00", 0}}},
        {"pwm setup pin 13, ms mode, frequency sent untested",
         [] { return rpi_gpio_setup_pwm(13, 0xFFFFFFFFu, GPIO_PWM_MODE_MS); }, 0,
         {{"13 01 00 00 23 F0 05 00 0D 00 00 00 FF FF FF FF 00 04 00 00 01 00 00 00", 0}}},
        {"duty 50% is 512", [] { return rpi_gpio_set_pwm_duty_cycle(18, 50.0f); }, 0,
         {{"13 01 00 00 23 F0 06 00 12 00 00 00 00 02 00 00", 0}}},
        {"duty 33.3% is 340, truncated", [] { return rpi_gpio_set_pwm_duty_cycle(18, 33.3f); }, 0,
         {{"13 01 00 00 23 F0 06 00 12 00 00 00 54 01 00 00", 0}}},
        {"duty 0% is 0, lower bound accepted", [] { return rpi_gpio_set_pwm_duty_cycle(18, 0.0f); }, 0,
         {{"13 01 00 00 23 F0 06 00 12 00 00 00 00 00 00 00", 0}}},
        {"duty 100% is 1024, upper bound accepted", [] { return rpi_gpio_set_pwm_duty_cycle(18, 100.0f); }, 0,
         {{"13 01 00 00 23 F0 06 00 12 00 00 00 00 04 00 00", 0}}},
        {"duty has no pin check: pin 28 is sent", [] { return rpi_gpio_set_pwm_duty_cycle(28, 25.0f); }, 0,
         {{"13 01 00 00 23 F0 06 00 1C 00 00 00 00 01 00 00", 0}}},
    };
    // The server keeps requests from one case to the next, so each round clears them first;
    // otherwise the count in expect_sent would include the earlier cases.
    for (const RequestCase &c : cases) {
        server.clear_requests();
        int rc = 0;
        std::vector<std::string> err = stderr_lines_of([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.rc) << c.what << ": result";
        // Silence is expected of the case that returns -4 as well: that refusal is told by the
        // result alone.
        EXPECT_TRUE(err.empty()) << c.what << ": unexpected report " << (err.empty() ? "" : err[0]);
        expect_sent(server, c.sent, c.what);
    }
}

// An empty tags list means the call must print nothing, since the number of lines has to match
// exactly.
struct RefusedCase {
    const char *what;
    std::function<int()> call;
    int rc;
    std::vector<std::string> tags;  // the reports expected on standard error
};

// Two forms of refusal are pinned down here. A direct check returns -4 and prints nothing, while
// setup_pull turns a failure of its setup step into -1 and one line tagged rpi_gpio_setup. In both
// forms nothing may reach the server.
TEST_F(GpioClient, BadArgumentsAreRefusedWithoutSending) {
    // Pins -1 and 28 sit just outside the range 0 to 27 that the request test shows to be
    // accepted, and 100.5 and -0.1 lie just outside the duty range. NaN needs its own case because
    // each ordered comparison with it is false, so a check for "below 0 or above 100" would let it
    // through.
    const RefusedCase cases[] = {
        {"output pin 28", [] { return rpi_gpio_output(28, GPIO_HIGH); }, -4, {}},
        {"output pin -1", [] { return rpi_gpio_output(-1, GPIO_HIGH); }, -4, {}},
        {"output level 1: levels are 4 and 8", [] { return rpi_gpio_output(5, 1); }, -4, {}},
        {"output level 0", [] { return rpi_gpio_output(5, 0); }, -4, {}},
        {"setup configuration 2", [] { return rpi_gpio_setup(5, 2); }, -4, {}},
        {"setup pin 28", [] { return rpi_gpio_setup(28, GPIO_OUT); }, -4, {}},
        {"get_setup pin 28, out-parameter untouched",
         [] {
             // The preset 77 would be overwritten by a call that stores a result before it checks
             // the pin.
             unsigned c = 77;
             int rc = rpi_gpio_get_setup(28, &c);
             EXPECT_EQ(c, 77u) << "get_setup wrote its out-parameter on a refusal";
             return rc;
         },
         -4, {}},
        {"input pin -1, out-parameter untouched",
         [] {
             unsigned l = 77;
             int rc = rpi_gpio_input(-1, &l);
             EXPECT_EQ(l, 77u) << "input wrote its out-parameter on a refusal";
             return rc;
         },
         -4, {}},
        {"event 0x10: no known bit", [] { return rpi_gpio_add_event_detect(17, 1, 0x10, 1); }, -4, {}},
        {"event 0", [] { return rpi_gpio_add_event_detect(17, 1, 0, 1); }, -4, {}},
        {"event on pin 28", [] { return rpi_gpio_add_event_detect(28, 1, GPIO_RISING, 1); }, -4, {}},
        {"duty 100.5%", [] { return rpi_gpio_set_pwm_duty_cycle(18, 100.5f); }, -4, {}},
        {"duty -0.1%", [] { return rpi_gpio_set_pwm_duty_cycle(18, -0.1f); }, -4, {}},
        {"duty NaN", [] { return rpi_gpio_set_pwm_duty_cycle(18, std::nanf("")); }, -4, {}},
        {"duty infinity", [] { return rpi_gpio_set_pwm_duty_cycle(18, INFINITY); }, -4, {}},
        {"pwm mode 2", [] { return rpi_gpio_setup_pwm(18, 100, 2); }, -4, {}},
        {"pwm pin 28", [] { return rpi_gpio_setup_pwm(28, 100, GPIO_PWM_MODE_PWM); }, -4, {}},
        {"setup_pull pin 28: reported as its setup step",
         [] { return rpi_gpio_setup_pull(28, GPIO_IN, GPIO_PUD_UP); }, -1, {"rpi_gpio_setup"}},
        {"setup_pull configuration 2: reported as its setup step",
         [] { return rpi_gpio_setup_pull(5, 2, GPIO_PUD_UP); }, -1, {"rpi_gpio_setup"}},
    };
    for (const RefusedCase &c : cases) {
        int rc = 0;
        std::vector<std::string> err = stderr_lines_of([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.rc) << c.what << ": result";
        ASSERT_EQ(err.size(), c.tags.size()) << c.what << ": reports on standard error";
        // rfind with position 0 can match only at the start of the line, so this is a prefix test;
        // the error text after the tag is left open. The colon belongs to the prefix: a line
        // starting with "rpi_gpio_setup_pull: " does not pass for the tag rpi_gpio_setup.
        for (size_t i = 0; i < c.tags.size(); i++)
            EXPECT_EQ(err[i].rfind(c.tags[i] + ": ", 0), 0u) << c.what << ": report " << i << " is " << err[i];
        // Requests are not cleared between these cases, so one that slips through makes the later
        // cases fail too; the first failure reported is the one to look at.
        EXPECT_EQ(server.request_count(), 0u) << c.what << ": a refused call reached the server";
    }
}

struct ReplyCase {
    uint32_t reply;
    int rc;
    unsigned out;  // what lands in the out-parameter (the sentinel when refused)
};

// Must differ from each value a successful call can store, or a wrong write would go unnoticed.
const unsigned kUntouched = 0xDEADu;

// The value set on the server comes back in an otherwise successful reply, so a -4 here is the
// client's judgement of the value and not a server error. The alternate functions have no public
// counterpart and must leave the out-parameter alone.
TEST_F(GpioClient, GetSetupMapsOnlyInAndOut) {
    const ReplyCase cases[] = {
        {RPI_GPIO_FUNC_IN, 0, GPIO_IN},
        {RPI_GPIO_FUNC_OUT, 0, GPIO_OUT},
        {RPI_GPIO_FUNC_ALT_5, -4, kUntouched}, {RPI_GPIO_FUNC_ALT_4, -4, kUntouched},
        {RPI_GPIO_FUNC_ALT_0, -4, kUntouched}, {RPI_GPIO_FUNC_ALT_1, -4, kUntouched},
        {RPI_GPIO_FUNC_ALT_2, -4, kUntouched}, {RPI_GPIO_FUNC_ALT_3, -4, kUntouched},
        {RPI_GPIO_FUNC_ALT_6, -4, kUntouched}, {RPI_GPIO_FUNC_ALT_7, -4, kUntouched},
        {RPI_GPIO_FUNC_ALT_8, -4, kUntouched}, {RPI_GPIO_FUNC_NULL, -4, kUntouched},
    };
    for (const ReplyCase &c : cases) {
        server.set_reply_value(c.reply);
        // Set afresh in each round, so a result left by an earlier case cannot pass for this one.
        unsigned config = kUntouched;
        int rc = 0;
        std::vector<std::string> err = stderr_lines_of([&] { rc = rpi_gpio_get_setup(9, &config); });
        EXPECT_EQ(rc, c.rc) << "reply value " << c.reply << ": result";
        EXPECT_EQ(config, c.out) << "reply value " << c.reply << ": out-parameter";
        EXPECT_TRUE(err.empty()) << "reply value " << c.reply << ": a refused reply printed a report";
    }
}

// The wire uses 0 and 1 while the public levels are 4 and 8, so the client has to translate: a
// reply of 1 becomes GPIO_HIGH. Reply 2 catches a client that takes any nonzero value as high, and
// 4 and 8 catch one that passes the value through untranslated.
TEST_F(GpioClient, InputMapsOnlyLowAndHigh) {
    const ReplyCase cases[] = {
        {0, 0, GPIO_LOW},
        {1, 0, GPIO_HIGH},
        {2, -4, kUntouched},
        {4, -4, kUntouched},  // the public GPIO_LOW is not a wire value
        {8, -4, kUntouched},
        {0xFFFFFFFFu, -4, kUntouched},
    };
    for (const ReplyCase &c : cases) {
        server.set_reply_value(c.reply);
        unsigned level = kUntouched;
        int rc = 0;
        std::vector<std::string> err = stderr_lines_of([&] { rc = rpi_gpio_input(9, &level); });
        EXPECT_EQ(rc, c.rc) << "reply value " << c.reply << ": result";
        EXPECT_EQ(level, c.out) << "reply value " << c.reply << ": out-parameter";
        EXPECT_TRUE(err.empty()) << "reply value " << c.reply << ": a refused reply printed a report";
    }
}

}  // namespace
}  // namespace gpiotest
