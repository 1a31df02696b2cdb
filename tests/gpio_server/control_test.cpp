// The control device's words: each is echoed, unknown ones are named, bad
// arguments refused, and the good ones change what GPIO clients see.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

class Control : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start({}, false)) << sim.child.err();
        fd = open_gpio();
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
    SimServer sim;
    int fd = -1;
};

struct Effect {
    const char *command;
    uint16_t subtype;  // then this request on pin ...
    uint32_t pin;
    uint32_t reply;    // ... replies this
};

// In order: each row starts from what the rows before left.
const Effect kEffects[] = {
    {"drive 5 low", RPI_GPIO_READ, 5, 0},            // an input follows the drive over its pull-up
    {"drive 5 high", RPI_GPIO_READ, 5, 1},
    {"release 5", RPI_GPIO_READ, 5, 1},              // back to its pull-up
    {"drive 20 high", RPI_GPIO_READ, 20, 1},         // over a pull-down
    {"release 20", RPI_GPIO_READ, 20, 0},
    {"func 7 alt2", RPI_GPIO_GET_SELECT, 7, RPI_GPIO_FUNC_ALT_2},
    {"func 7 31", RPI_GPIO_GET_SELECT, 7, RPI_GPIO_FUNC_NULL},  // by code
    {"func 7 out", RPI_GPIO_GET_SELECT, 7, RPI_GPIO_FUNC_OUT},
    {"drive 7 high", RPI_GPIO_READ, 7, 0},           // an output shows its latch, not the drive
    {"func 7 in", RPI_GPIO_READ, 7, 1},              // as an input it shows the drive
    {"  drive   7   low  \n", RPI_GPIO_READ, 7, 0},   // spacing and a newline do not matter
};

TEST_F(Control, CommandsChangeWhatClientsSeeAndAreEchoed) {
    for (const Effect &e : kEffects) {
        int err = 0;
        EXPECT_TRUE(control(e.command, &err)) << "'" << e.command << "' refused: " << strerror(err);
        Result r = request(fd, e.subtype, e.pin, e.subtype == RPI_GPIO_READ ? 1 : 0);
        EXPECT_EQ(r.rc, 0) << "after '" << e.command << "'";
        EXPECT_EQ(r.value, e.reply) << "after '" << e.command << "'";
    }
    EXPECT_TRUE(sim.child.wait_out("sim: drive 7 low\n", 2000ms)) << "commands are echoed on stdout\n"
                                                                   << sim.child.out();
    EXPECT_NE(sim.child.out().find("sim: func 7 alt2\n"), std::string::npos) << sim.child.out();
}

struct Refused {
    const char *command;
    const char *echo;  // on stdout
};

const Refused kRefused[] = {
    {"frobnicate 3", "sim: unknown command: frobnicate 3"},
    {"DRIVE 5 low", "sim: unknown command: DRIVE 5 low"},
    {"drive 28 high", "sim: bad command: drive 28 high (pin must be 0-27)"},
    {"drive 5 up", "sim: bad command: drive 5 up (level must be high or low)"},
    {"drive 5", "sim: bad command: drive 5 (usage: drive <pin> high|low)"},
    {"release -1", "sim: bad command: release -1 (pin must be 0-27)"},
    {"func 5 alt9", "sim: bad command: func 5 alt9"},
    {"func 5 11", "sim: bad command: func 5 11"},
    // A refused value names the range allowed.
    {"fail many", "sim: bad command: fail many (n must be a count from 0 to 1000000)"},
    {"fail 1000001", "sim: bad command: fail 1000001 (n must be a count from 0 to 1000000)"},
    {"fail 1 ENOTANERRNO", "sim: bad command: fail 1 ENOTANERRNO (errno must be a name such as EBUSY or a number from 1 to 4095)"},
    {"fail 1 4096", "sim: bad command: fail 1 4096 (errno must be a name such as EBUSY or a number from 1 to 4095)"},
    {"delay -5", "sim: bad command: delay -5 (delay must be 0-60000000 us)"},
    {"delay 60000001", "sim: bad command: delay 60000001 (delay must be 0-60000000 us)"},
    {"hang now", "sim: bad command: hang now (takes no argument)"},
    // Echoed so that no byte can act on the terminal showing it.
    {"frob\033[31mRED\033[0m", "sim: unknown command: frob\\x1b[31mRED\\x1b[0m"},
    {"ding\a\x7f", "sim: unknown command: ding\\x07\\x7f"},
    {"\x9b" "2J", "sim: unknown command: \\x9b2J"},
    {"gr\xc3\xbcn", "sim: unknown command: gr\\xc3\\xbcn"},
    {"drive 5 h\033igh", "sim: bad command: drive 5 h\\x1bigh (level must be high or low)"},
    {"drive\r5\rhighish", "sim: bad command: drive 5 highish (level must be high or low)"},
};

TEST_F(Control, UnknownAndBadCommandsAreRefusedAndSaySo) {
    for (const Refused &r : kRefused) {
        int err = 0;
        EXPECT_FALSE(control(r.command, &err)) << "'" << r.command << "' was accepted";
        EXPECT_EQ(err, EINVAL) << "'" << r.command << "'";
        EXPECT_TRUE(sim.child.wait_out(r.echo, 2000ms)) << "no line '" << r.echo << "'\n" << sim.child.out();
    }
    EXPECT_EQ(request(fd, RPI_GPIO_READ, 5, 1).value, 1u) << "refused commands changed nothing";
}

TEST_F(Control, MeterCountsRisingEdgesAndClears) {
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 24, RPI_GPIO_FUNC_OUT).rc, 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 24, 1).rc, 0);
        ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 24, 0).rc, 0);
    }
    std::string t = table();
    EXPECT_EQ(pin_row(t, 24).rising, 10u) << t;
    EXPECT_NE(t.find("gpio24 rising=10 period_us="), std::string::npos) << "the meter's line\n" << t;
    ASSERT_TRUE(control("clear"));
    t = table();
    EXPECT_EQ(pin_row(t, 24).rising, 0u) << "clear resets the meter\n" << t;
    EXPECT_NE(t.find("no pin toggled"), std::string::npos) << t;
}

TEST_F(Control, SeveralLinesInOneWrite) {
    ASSERT_TRUE(control("drive 3 low\ndrive 4 low\n"));
    EXPECT_EQ(request(fd, RPI_GPIO_READ, 3, 1).value, 0u);
    EXPECT_EQ(request(fd, RPI_GPIO_READ, 4, 1).value, 0u);
}

}  // namespace
