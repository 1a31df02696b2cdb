// build_status called directly: the cut of the text to a small buffer is not
// reachable through the device, whose buffer always holds the whole text.
#define main veltor_rm_main
#include "veltor_rm.cpp"
#undef main

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kStart =
    "fan_mode=pwm\nfreq_hz=50.000\nduty=0.300\ncycle_count=0\nlate_count=0\nmax_cycle_ms=0.000\n";

TEST(BuildStatus, CutToBuffer) {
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
        EXPECT_EQ(build_status(buf, c.size), c.result) << "length returned";
        EXPECT_EQ(std::string(buf), kStart.substr(0, size_t(c.result))) << "text left in the buffer";
    }
}

}  // namespace
