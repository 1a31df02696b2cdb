// The device's texts called directly: the status cut to a small buffer, and a
// write's byte count beyond what a client of the host can send, neither
// reachable through the device.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "fan_text.h"

namespace {

const fan_state_t kStartState = {"pwm", 50.0, 0.3, 0, 0, 0.0};
const std::string kStart =
    "fan_mode=pwm\nfreq_hz=50.000\nduty=0.300\ncycle_count=0\nlate_count=0\nmax_cycle_ms=0.000\n";

TEST(RenderStatus, CutToBuffer) {
    struct {
        const char *what;
        size_t size;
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
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(render_status(&kStartState, buf, c.size), c.result) << "length returned";
        EXPECT_EQ(std::string(buf), kStart.substr(0, size_t(c.result))) << "text left in the buffer";
    }
}

TEST(RenderStatus, LargestValuesFitTheDevicesBuffer) {
    fan_state_t s = {"hold", 200.0, 0.95, 18446744073709551615ul, 18446744073709551615ul, 1e9};
    char buf[512];
    std::string want = "fan_mode=hold\nfreq_hz=200.000\nduty=0.950\ncycle_count=18446744073709551615\n"
                       "late_count=18446744073709551615\nmax_cycle_ms=1000000000.000\n";
    EXPECT_EQ(render_status(&s, buf, sizeof buf), (int)want.size());
    EXPECT_EQ(std::string(buf), want);
}

TEST(CommandTake, AtMost127BytesOfAnyCount) {
    struct {
        const char *what;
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
        char line[COMMAND_MAX + 1];
        memset(line, 'Z', sizeof line);  // what follows the bytes must not count
        memcpy(line, c.bytes.data(), c.bytes.size());
        command_finish(line, c.bytes.size());
        EXPECT_EQ(std::string(line), c.line) << c.what;
    }
}

}  // namespace
