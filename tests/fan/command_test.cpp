// The command interpreter called directly: a table of (state, line) ->
// (state, printed lines), the clamps and their notes, the names of the modes,
// the escapes of an unknown line, what reset clears and what the other
// commands keep. What the device does with a write is in device_test.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "fan_command.h"

namespace {

// A state with statistics, so that a command that should keep them shows it.
const fan_state_t kBusy = {FAN_HOLD, 25.0, 0.5, 1200, 3, 41.5};
// Differs from kBusy in each field, so a row that mixes up the two states or falls back on the
// start setting doesn't match by accident.
const fan_state_t kOff = {FAN_OFF, 10.0, 0.2, 7, 0, 100.25};
// Serves twice: as the input of the clamping rows and as the whole state expected after reset,
// with the statistics at zero.
const fan_state_t kStart = {FAN_PWM, FAN_START_FREQ_HZ, FAN_START_DUTY, 0, 0, 0.0};

// Builds an expected state: s is a by-value copy, so the constants stay untouched, and the
// statistics pass through unchanged. A row written with it therefore also demands that the command
// keeps them.
fan_state_t with(fan_state_t s, fan_mode_t mode, double freq, double duty) {
    s.mode = mode;
    s.freq_hz = freq;
    s.duty = duty;
    return s;
}

// Each row is a separate call with its own input state, so rows don't depend on their order. For
// an unknown command the expected state is the input itself, which still has to be written to the
// output.
TEST(FanCommand, TableOfStateAndLineToStateAndReply) {
    struct {
        const char *what;
        fan_state_t in;
        std::string line;
        fan_state_t out;
        // Compared byte for byte, final line feed included. Notes quote the number as typed while
        // the set line shows the value in force with two decimals: 0.9999 is below 1, so it is
        // clamped and noted although both would print as 1.00.
        std::string reply;
    } cases[] = {
        {"pwm in range, statistics kept", kBusy, "pwm 25 0.5", with(kBusy, FAN_PWM, 25.0, 0.5),
         "set mode=pwm freq=25.00 duty=0.50\n"},
        {"pwm at both limits is not clamped", kOff, "pwm 200 0.05", with(kOff, FAN_PWM, 200.0, 0.05),
         "set mode=pwm freq=200.00 duty=0.05\n"},
        {"pwm at the low limits is not clamped", kOff, "pwm 1 0.95", with(kOff, FAN_PWM, 1.0, 0.95),
         "set mode=pwm freq=1.00 duty=0.95\n"},
        {"frequency clamped low: a note", kBusy, "pwm 0 0.5", with(kBusy, FAN_PWM, 1.0, 0.5),
         "set mode=pwm freq=1.00 duty=0.50\nnote: freq 0 clamped to 1\n"},
        {"duty clamped high: a note", kBusy, "pwm 50 2", with(kBusy, FAN_PWM, 50.0, 0.95),
         "set mode=pwm freq=50.00 duty=0.95\nnote: duty 2 clamped to 0.95\n"},
        {"both clamped: one note naming both", kStart, "pwm 1000 2", with(kStart, FAN_PWM, 200.0, 0.95),
         "set mode=pwm freq=200.00 duty=0.95\nnote: freq 1000 clamped to 200, duty 2 clamped to 0.95\n"},
        {"both clamped low, as written", kStart, "pwm 0 0", with(kStart, FAN_PWM, 1.0, 0.05),
         "set mode=pwm freq=1.00 duty=0.05\nnote: freq 0 clamped to 1, duty 0 clamped to 0.05\n"},
        {"a value just below a limit is clamped though it prints as it", kStart, "pwm 0.9999 0.3",
         with(kStart, FAN_PWM, 1.0, 0.3), "set mode=pwm freq=1.00 duty=0.30\nnote: freq 0.9999 clamped to 1\n"},
        {"infinities clamped, shown as written", kStart, "pwm inf -infinity", with(kStart, FAN_PWM, 200.0, 0.05),
         "set mode=pwm freq=200.00 duty=0.05\nnote: freq inf clamped to 200, duty -infinity clamped to 0.05\n"},
        {"any number form the scanner takes", kStart, "pwm 2.5e1 0x0.8p0", with(kStart, FAN_PWM, 25.0, 0.5),
         "set mode=pwm freq=25.00 duty=0.50\n"},
        {"words after the numbers ignored; no blank needed after pwm", kOff, "pwm50 0.5 fast",
         with(kOff, FAN_PWM, 50.0, 0.5), "set mode=pwm freq=50.00 duty=0.50\n"},
        {"hold keeps frequency, duty and statistics", kOff, "hold", with(kOff, FAN_HOLD, 10.0, 0.2),
         "set mode=hold\n"},
        {"on is hold", kOff, "on", with(kOff, FAN_HOLD, 10.0, 0.2), "set mode=hold\n"},
        {"off", kBusy, "off", with(kBusy, FAN_OFF, 25.0, 0.5), "set mode=off\n"},
        {"reset: start setting, statistics cleared", kBusy, "reset", kStart, "reset\n"},
        {"NaN is no command", kBusy, "pwm nan 0.5", kBusy, "unknown command: [pwm nan 0.5]\n"},
        {"one number is no command", kBusy, "pwm 50", kBusy, "unknown command: [pwm 50]\n"},
        {"commands are lower case", kBusy, "PWM 50 0.5", kBusy, "unknown command: [PWM 50 0.5]\n"},
        {"a leading blank spoils a word", kBusy, " off", kBusy, "unknown command: [ off]\n"},
        {"the empty line", kOff, "", kOff, "unknown command: []\n"},
        {"control bytes escaped, line feed and tab kept", kOff, "a\x1b[2J\x7f\tb\nc\xff", kOff,
         "unknown command: [a\\x1b[2J\\x7f\tb\nc\\xff]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char reply[FAN_REPLY_MAX];
        // No zero byte is left in the buffer beforehand, so the terminator that strlen finds below
        // must come from fan_command.
        memset(reply, 'x', sizeof reply);
        fan_state_t out;
        // A field that fan_command leaves unwritten keeps this pattern and fails its comparison;
        // with zeroed memory, the cleared statistics of the reset row could pass unwritten.
        memset(&out, 0xa5, sizeof out);
        size_t n = fan_command(&c.in, c.line.c_str(), &out, reply, sizeof reply);
        EXPECT_EQ(std::string(reply, n), c.reply);
        // The returned length excludes the terminator.
        EXPECT_EQ(n, strlen(reply));
        EXPECT_EQ(out.mode, c.out.mode);
        EXPECT_DOUBLE_EQ(out.freq_hz, c.out.freq_hz);
        EXPECT_DOUBLE_EQ(out.duty, c.out.duty);
        EXPECT_EQ(out.cycle_count, c.out.cycle_count);
        EXPECT_EQ(out.late_count, c.out.late_count);
        EXPECT_DOUBLE_EQ(out.max_cycle_ms, c.out.max_cycle_ms);
    }
}

// The service interprets into its own state: the new state may be the old.
TEST(FanCommand, NewStateInPlace) {
    // Input and output are the same object here, so a field overwritten before it is read would be
    // lost.
    fan_state_t s = kBusy;
    char reply[FAN_REPLY_MAX];
    fan_command(&s, "pwm 0 0.5", &s, reply, sizeof reply);
    EXPECT_EQ(s.mode, FAN_PWM);
    EXPECT_DOUBLE_EQ(s.freq_hz, 1.0);
    // Still 1200: the clamped pwm command must carry the count over even when writing onto its own
    // input.
    EXPECT_EQ(s.cycle_count, kBusy.cycle_count);
    fan_command(&s, "reset", &s, reply, sizeof reply);
    EXPECT_EQ(s.cycle_count, 0u);
    EXPECT_DOUBLE_EQ(s.freq_hz, FAN_START_FREQ_HZ);
}

// The longest replies fit: 127 bytes all escaped, and a pwm line whose two
// 60-byte numbers are both clamped.
TEST(FanCommand, LongestRepliesFitWhole) {
    struct {
        const char *what;
        std::string line;
        // Exact reply length, or 0 to check the end of the text instead. For the escaped row,
        // "unknown command: [" is 18 bytes, each \x01 becomes four characters and "]\n" adds 2: 18
        // + 4 * 127 + 2 = 528.
        size_t len;
    } cases[] = {
        {"127 escaped bytes", std::string(COMMAND_MAX, '\x01'), 18 + 4 * COMMAND_MAX + 2},
        {"two long clamped numbers", "pwm " + std::string(60, '9') + " 0." + std::string(58, '0') + "1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char reply[FAN_REPLY_MAX];
        fan_state_t out;
        size_t n = fan_command(&kStart, c.line.c_str(), &out, reply, sizeof reply);
        // A reply cut to fill the buffer would have n equal to size - 1, so at least one byte must
        // stay spare beyond the terminator. It is an ASSERT because the next check indexes with n.
        ASSERT_LT(n, sizeof reply - 1);
        EXPECT_EQ(reply[n - 1], '\n');
        // The duty note comes last in a pwm reply, so finding its end together with the line feed
        // shows that nothing was cut off after the long frequency.
        if (c.len) EXPECT_EQ(n, c.len);
        else EXPECT_NE(std::string(reply).find(" clamped to 0.05\n"), std::string::npos) << reply;
    }
}

// There is no separate name for "on", which the table above shows setting FAN_HOLD.
TEST(FanModeName, TheStatusWords) {
    EXPECT_STREQ(fan_mode_name(FAN_PWM), "pwm");
    EXPECT_STREQ(fan_mode_name(FAN_HOLD), "hold");
    EXPECT_STREQ(fan_mode_name(FAN_OFF), "off");
}

}  // namespace
