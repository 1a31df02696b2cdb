// The device's texts called directly: the status cut to a small buffer, and a
// write's byte count beyond what a client of the host can send, neither
// reachable through the device; the status parse (what veltor_check reads a
// status with) against what render_status writes and every fault of a line.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "fan_text.h"

namespace {

// The service's start-up values as a state with no cycles counted yet. The text below spells out
// what render_status must print for it, so a change to the FAN_START constants needs the same
// change there.
const fan_state_t kStartState = {FAN_PWM, FAN_START_FREQ_HZ, FAN_START_DUTY, 0, 0, 0.0};
// 85 characters in all: 13 + 15 + 11 + 14 + 13 + 19 for the six lines. The sizes and results in
// the CutToBuffer table are worked out from this length.
const std::string kStart =
    "fan_mode=pwm\nfreq_hz=50.000\nduty=0.300\ncycle_count=0\nlate_count=0\nmax_cycle_ms=0.000\n";

TEST(RenderStatus, CutToBuffer) {
    struct {
        const char *what;
        size_t size;
        // The length kept in the buffer, not the length the whole text would have had as snprintf
        // returns it. With 16 bytes the result is 15, the text "fan_mode=pwm", its line feed and
        // "fr".
        int result;
    } cases[] = {
        {"a 16-byte buffer keeps 15 characters", 16, 15},
        {"a 1-byte buffer keeps only the NUL", 1, 0},
        {"one byte short of the NUL cuts the last line feed", 85, 84},
        {"room for text and NUL keeps it whole", 86, 85},
        {"the device's 512-byte buffer keeps it whole", 512, 85},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char buf[512];
        // No byte is NUL beforehand, so the string read back ends only where render_status itself
        // put the terminator.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(render_status(&kStartState, buf, c.size), c.result) << "length returned";
        EXPECT_EQ(std::string(buf), kStart.substr(0, size_t(c.result))) << "text left in the buffer";
    }
}

TEST(RenderStatus, LargestValuesFitTheDevicesBuffer) {
    // The count is 2^64 - 1, the widest a 64-bit counter prints at 20 digits. The whole text comes
    // to 134 characters, far below the 512 bytes given.
    fan_state_t s = {FAN_HOLD, 200.0, 0.95, 18446744073709551615ul, 18446744073709551615ul, 1e9};
    char buf[512];
    std::string want = "fan_mode=hold\nfreq_hz=200.000\nduty=0.950\ncycle_count=18446744073709551615\n"
                       "late_count=18446744073709551615\nmax_cycle_ms=1000000000.000\n";
    EXPECT_EQ(render_status(&s, buf, sizeof buf), (int)want.size());
    EXPECT_EQ(std::string(buf), want);
}

// What render_status writes parses back to the state, at the limits too.
TEST(ParseStatus, ReadsBackWhatRenderStatusWrites) {
    // Values with at most three decimals, such as 40.125, lose nothing in the printed text, so the
    // doubles can be compared after the round trip. The last state has as many late cycles as
    // cycles, which is still accepted; only more is refused.
    const fan_state_t states[] = {
        kStartState,
        {FAN_HOLD, FAN_FREQ_MAX_HZ, FAN_DUTY_MAX, 18446744073709551615ul, 7, 1e9},
        {FAN_OFF, FAN_FREQ_MIN_HZ, FAN_DUTY_MIN, 12, 12, 40.125},
    };
    for (const fan_state_t &in : states) {
        char text[STATUS_MAX];
        char why[128] = "";
        fan_state_t out;
        memset(&out, 0, sizeof out);
        // An ASSERT, since parsing a text that was never written would tell nothing.
        ASSERT_GT(render_status(&in, text, sizeof text), 0);
        ASSERT_EQ(parse_status(text, &out, why, sizeof why), 0) << text << why;
        EXPECT_EQ(out.mode, in.mode);
        EXPECT_DOUBLE_EQ(out.freq_hz, in.freq_hz);
        EXPECT_DOUBLE_EQ(out.duty, in.duty);
        EXPECT_EQ(out.cycle_count, in.cycle_count);
        EXPECT_EQ(out.late_count, in.late_count);
        EXPECT_DOUBLE_EQ(out.max_cycle_ms, in.max_cycle_ms);
    }
}

// Each way a status can be wrong, refused with the first fault named.
TEST(ParseStatus, RefusesEachFaultNamingIt) {
    // Valid lines from which the cases build a correct beginning, so that the parser gets as far
    // as the faulty line. The cycle count of 3 is what makes a late count of 4 wrong.
    const std::string mode = "fan_mode=pwm\n", freq = "freq_hz=50.000\n", duty = "duty=0.300\n",
                      cycles = "cycle_count=3\n", late = "late_count=0\n", max = "max_cycle_ms=20.100\n";
    struct {
        const char *what;
        std::string text;
        const char *why;
    } cases[] = {
        {"empty", "", "line 1 missing (expected fan_mode=...)"},
        {"another server's text", "hello\n", "line 1 is 'hello', expected fan_mode=..."},
        {"an unknown mode", "fan_mode=fast\n" + freq, "line 1, fan_mode=fast, is out of range"},
        {"lines out of order", mode + duty + freq, "line 2 is 'duty=0.300', expected freq_hz=..."},
        {"a frequency below the limit", mode + "freq_hz=0.500\n", "line 2, freq_hz=0.500, is out of range"},
        {"a frequency above the limit", mode + "freq_hz=200.001\n", "line 2, freq_hz=200.001, is out of range"},
        {"not a number", mode + "freq_hz=nan\n", "line 2, freq_hz=nan, is out of range"},
        {"a blank before the number", mode + "freq_hz= 50\n", "line 2, freq_hz= 50, is out of range"},
        {"a duty above the limit", mode + freq + "duty=0.951\n", "line 3, duty=0.951, is out of range"},
        {"words after a number", mode + freq + "duty=0.3x\n", "line 3, duty=0.3x, is out of range"},
        {"a negative count", mode + freq + duty + "cycle_count=-1\n", "line 4, cycle_count=-1, is out of range"},
        {"a count past 64 bits", mode + freq + duty + "cycle_count=18446744073709551616\n",
         "line 4, cycle_count=18446744073709551616, is out of range"},
        {"more late cycles than cycles", mode + freq + duty + cycles + "late_count=4\n",
         "line 5, late_count=4, is out of range"},
        {"an endless longest cycle", mode + freq + duty + cycles + late + "max_cycle_ms=inf\n",
         "line 6, max_cycle_ms=inf, is out of range"},
        {"the last line feed missing", mode + freq + duty + cycles + late + "max_cycle_ms=20.1",
         "line 6 missing (expected max_cycle_ms=...)"},
        {"a seventh line", mode + freq + duty + cycles + late + max + "extra=1\n", "has more than six lines"},
    };
    for (const auto &c : cases) {
        char why[128] = "";
        // Left unset on purpose: after a refusal only the return value and the reason are checked,
        // never the state.
        fan_state_t out;
        EXPECT_EQ(parse_status(c.text.c_str(), &out, why, sizeof why), -1) << c.what;
        EXPECT_STREQ(why, c.why) << c.what;
    }
}

TEST(CommandTake, AtMost127BytesOfAnyCount) {
    struct {
        const char *what;
        // Kept at 64 bits all the way: (1 << 32) + 5 cut to 32 bits would be 5 and look like a
        // short line, where 127 is expected.
        uint64_t nbytes;
        size_t taken;
    } cases[] = {
        {"nothing", 0, 0},
        {"a short line whole", 5, 5},
        {"127 whole", 127, 127},
        {"128 cut", 128, 127},
        {"above 4 GiB is not taken modulo 2^32", (1ull << 32) + 5, 127},
        {"the largest count", UINT64_MAX, 127},
    };
    for (const auto &c : cases) EXPECT_EQ(command_take(c.nbytes), c.taken) << c.what;
}

TEST(CommandFinish, EndsAfterTheBytesTakenAndTrims) {
    struct {
        const char *what;
        // The case with a NUL inside gives its length, 9, because a string built from the bare
        // literal would end at the NUL and lose "hold".
        std::string bytes;  // in the buffer, got = its size
        std::string line;
    } cases[] = {
        {"ends right after the bytes", "hold", "hold"},
        {"trailing line ends, blanks and tabs go", "off \t\r\n\n", "off"},
        {"leading blanks stay", "  off", "  off"},
        {"vertical tab and form feed stay", "off\v\f", "off\v\f"},
        {"a NUL ends it, trimmed before the NUL", std::string("off \0hold", 9), "off"},
        {"only white space becomes empty", " \t\r\n", ""},
        {"nothing taken is the empty line", "", ""},
        {"127 bytes all kept", std::string(127, 'x'), std::string(127, 'x')},
    };
    for (const auto &c : cases) {
        // The extra byte is for the terminator: the case of 127 bytes needs it at line[127].
        char line[COMMAND_MAX + 1];
        memset(line, 'Z', sizeof line);  // what follows the bytes must not count
        memcpy(line, c.bytes.data(), c.bytes.size());
        // The count is passed separately because the bytes carry no terminator. Only blanks, tabs,
        // carriage returns and line feeds at the end are removed, so "off" with a vertical tab and
        // a form feed comes back unchanged.
        command_finish(line, c.bytes.size());
        EXPECT_EQ(std::string(line), c.line) << c.what;
    }
}

}  // namespace
