// The process: options, access, a second server, and stopping.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

int run_to_exit(const std::vector<std::string> &args, testsupport::Child &c, const std::string &ns) {
    std::vector<std::string> argv = {sim_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!c.start(argv, ns)) return -1;
    int st = 0;
    if (!c.wait_exit(10000ms, &st)) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Process, HelpDocumentsOptionsControlWordsAndTraceFormat) {
    testsupport::Child c;
    ASSERT_EQ(run_to_exit({"--help"}, c, testsupport::unique_namespace("simhelp")), 0);
    std::string out = c.out();
    for (const char *word : {"usage: rpi_gpio_sim", "--trace FILE", "--vcd FILE", "--mode OCTAL", "drive <pin>",
                             "release <pin>", "func <pin>", "fail <n>", "delay <us>", "hang", "resume", "clear",
                             "Trace line", "LEVEL_HIGH"})
        EXPECT_NE(out.find(word), std::string::npos) << "--help does not mention " << word;
}

struct BadArgs {
    const char *proves;
    std::vector<std::string> args;
};

const BadArgs kBad[] = {
    {"an unknown option", {"--frobnicate"}},
    {"a stray argument", {"extra"}},
    {"--trace without a file", {"--trace"}},
    {"--vcd without a file", {"--vcd"}},
    {"--mode that is not octal", {"--mode", "999"}},
    {"--mode beyond 0777", {"--mode", "01777"}},
};

TEST(Process, WrongOptionPrintsUsageAndExits2) {
    for (const BadArgs &b : kBad) {
        testsupport::Child c;
        EXPECT_EQ(run_to_exit(b.args, c, testsupport::unique_namespace("simbad")), 2) << b.proves;
        EXPECT_NE(c.err().find("usage: rpi_gpio_sim"), std::string::npos) << b.proves << ": no usage on stderr";
        EXPECT_EQ(c.out(), "") << b.proves << ": nothing on stdout";
    }
}

TEST(Process, SecondServerInTheSameNamespaceIsRefused) {
    SimServer first;
    ASSERT_TRUE(first.start({}, false)) << first.child.err();
    testsupport::Child second;
    EXPECT_EQ(run_to_exit({}, second, first.ns), 1) << "the second server should give up";
    EXPECT_NE(second.err().find("/dev/gpio/msg is already served by another GPIO server"), std::string::npos)
        << second.err();
    // The first one is undisturbed.
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(request(fd, RPI_GPIO_READ, 5, 1).value, 1u);
    ::close(fd);
    EXPECT_TRUE(first.child.running());
}

TEST(Process, UnwritableTraceFileFailsTheStart) {
    testsupport::Child c;
    EXPECT_EQ(run_to_exit({"--trace", "/nonexistent-dir/trace.txt"}, c, testsupport::unique_namespace("simtr")), 1);
    EXPECT_NE(c.err().find("cannot open /nonexistent-dir/trace.txt"), std::string::npos) << c.err();
}

struct ModeCase {
    const char *proves;
    std::vector<std::string> args;
    mode_t mode;
};

const ModeCase kModes[] = {
    {"owner-only by default", {}, 0600},
    {"--mode widens access", {"--mode", "0666"}, 0666},
    {"--mode takes any access bits", {"--mode", "640"}, 0640},
};

TEST(Process, BothPathsCarryTheAccessBits) {
    for (const ModeCase &m : kModes) {
        SimServer sim;
        ASSERT_TRUE(sim.start(m.args, false)) << sim.child.err();
        for (const char *path : {RPI_GPIO_PATH, "/dev/gpio/sim"}) {
            int fd = ::open(path, O_RDONLY);
            ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0) << path;
            EXPECT_EQ(st.st_mode & 0777, m.mode) << m.proves << ": " << path;
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " is a character device";
            EXPECT_EQ(st.st_uid, getuid()) << path << " belongs to the user who started the server";
            ::close(fd);
        }
    }
}

TEST(Process, StopSignalsEndItCleanlyWithTheMeter) {
    for (int sig : {SIGTERM, SIGINT}) {
        SimServer sim;
        ASSERT_TRUE(sim.start({}, false)) << sim.child.err();
        int fd = open_gpio();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 22, RPI_GPIO_FUNC_OUT).rc, 0);
        for (int i = 0; i < 6; ++i) ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 22, i % 2 == 0).rc, 0);
        ::close(fd);
        int st = sim.stop(sig);
        ASSERT_TRUE(WIFEXITED(st)) << "signal " << sig << ": did not exit normally";
        EXPECT_EQ(WEXITSTATUS(st), 0) << "signal " << sig;
        std::string out = sim.child.out();
        EXPECT_NE(out.find("rpi_gpio_sim: stopped"), std::string::npos) << out;
        EXPECT_NE(out.find("pwm meter:\ngpio22 rising=3 "), std::string::npos) << "the meter is printed on stop\n"
                                                                                 << out;
    }
}

}  // namespace
