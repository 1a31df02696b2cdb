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

// Runs rpi_gpio_sim as a child process and judges it from outside, by exit status, output, the
// /dev/gpio paths and the recorded files. Cases that expect the program to end by itself go
// through run_to_exit, which allows ten seconds and folds a failed start, a timeout and a death by
// signal into -1, a value no exit status can take. Cases that need a live server hold a SimServer
// and talk to it through open_gpio() and request(). The namespace decides whether two servers
// meet: stand-alone runs take a fresh one, the second-server tests reuse first.ns.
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
    for (const char *word : {"usage: rpi_gpio_sim", "--trace FILE", "--vcd FILE", "--mode OCTAL", "--max-size BYTES", "drive <pin>",
                             "release <pin>", "func <pin>", "fail <n>", "delay <us>", "hang", "resume", "clear",
                             "Trace line", "LEVEL_HIGH"})
        EXPECT_NE(out.find(word), std::string::npos) << "--help does not mention " << word;
}

struct BadArgs {
    const char *proves;
    std::vector<std::string> args;
};

// The numbers sit at the edges: 16383 is one byte under 16k (16 * 1024 = 16384), and 9 is no octal
// digit. 99999999999999 alone fits in 64 bits; only the G suffix takes it to about 1e23, past the
// limit near 1.8e19, so that row needs an overflow check on the product, not just on the digits.
const BadArgs kBad[] = {
    {"an unknown option", {"--frobnicate"}},
    {"a stray argument", {"extra"}},
    {"--trace without a file", {"--trace"}},
    {"--vcd without a file", {"--vcd"}},
    {"--mode that is not octal", {"--mode", "999"}},
    {"--mode beyond 0777", {"--mode", "01777"}},
    {"--max-size without a value", {"--max-size"}},
    {"--max-size 0", {"--max-size", "0"}},
    {"--max-size below 16k", {"--max-size", "16383"}},
    {"--max-size with an unknown suffix", {"--max-size", "5X"}},
    {"--max-size with a lower-case m", {"--max-size", "5m"}},
    {"--max-size negative", {"--max-size", "-1M"}},
    {"--max-size without a number", {"--max-size", "k"}},
    {"--max-size beyond 64 bits", {"--max-size", "99999999999999G"}},
};

TEST(Process, WrongOptionPrintsUsageAndExits2) {
    for (const BadArgs &b : kBad) {
        testsupport::Child c;
        // Status 2 stands for a bad command line, apart from the 1 that the start failures in the
        // other tests give. A server that accepted the option and went on serving would time out
        // and show up here as -1.
        EXPECT_EQ(run_to_exit(b.args, c, testsupport::unique_namespace("simbad")), 2) << b.proves;
        EXPECT_NE(c.err().find("usage: rpi_gpio_sim"), std::string::npos) << b.proves << ": no usage on stderr";
        EXPECT_EQ(c.out(), "") << b.proves << ": nothing on stdout";
    }
}

TEST(Process, SecondServerInTheSameNamespaceIsRefused) {
    SimServer first;
    ASSERT_TRUE(first.start({}, false)) << first.child.err();
    testsupport::Child second;
    // Sharing first.ns makes both servers want the same path. If the second one kept running,
    // run_to_exit would return -1 after its timeout.
    EXPECT_EQ(run_to_exit({}, second, first.ns), 1) << "the second server should give up";
    EXPECT_NE(second.err().find("/dev/gpio/msg is already served by another GPIO server"), std::string::npos)
        << second.err();
    // The first one is undisturbed.
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    // Pin 5 is pulled up at reset, so a 1 here is the level of a server nobody has changed.
    EXPECT_EQ(request(fd, RPI_GPIO_READ, 5, 1).value, 1u);
    ::close(fd);
    EXPECT_TRUE(first.child.running());
}

// A second server given the running one's files (a second session started by
// mistake) must give up before it opens them: every byte stays as it was, and
// the first one goes on appending to them.
TEST(Process, SecondServerLeavesTheFirstOnesFilesAlone) {
    SimServer first;
    ASSERT_TRUE(first.start()) << first.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 20; ++i) request(fd, RPI_GPIO_WRITE, 5, i & 1);
    // The loop's last write left latch 1 (19 & 1) and pin 5 reads high from reset, so neither this
    // nor the next write changes the visible level. The trace grows by these requests; the
    // waveform gets no new change from them.
    request(fd, RPI_GPIO_SET_SELECT, 5, RPI_GPIO_FUNC_OUT);
    request(fd, RPI_GPIO_WRITE, 5, 1);
    ::close(fd);
    // Once the connection's end is in the trace, both files hold everything
    // that happened: the writer writes them together.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return testsupport::read_file(first.trace_path()).find(" CLOSE ") != std::string::npos; }, 5s));
    const std::string trace = testsupport::read_file(first.trace_path());
    const std::string vcd = testsupport::read_file(first.vcd_path());
    // An empty snapshot would be a prefix of anything, so the comparisons below mean something
    // only once the header is in the file.
    ASSERT_NE(vcd.find("$enddefinitions"), std::string::npos);

    testsupport::Child second;
    EXPECT_EQ(run_to_exit({"--trace", first.trace_path(), "--vcd", first.vcd_path()}, second, first.ns), 1);
    EXPECT_NE(second.err().find("already served"), std::string::npos) << second.err();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both whole files.
    EXPECT_TRUE(testsupport::read_file(first.trace_path()) == trace) << "the second server changed the trace";
    EXPECT_TRUE(testsupport::read_file(first.vcd_path()) == vcd) << "the second server changed the waveform";

    // The first one's files go on from where they were, without holes.
    fd = open_gpio();
    ASSERT_GE(fd, 0);
    // This request makes the trace longer than its snapshot, and it is the first to change pin 5's
    // visible level.
    request(fd, RPI_GPIO_WRITE, 5, 0);
    ::close(fd);
    // stop() returns the raw wait status, so 0 means a normal exit with status 0.
    ASSERT_EQ(first.stop(), 0);
    std::string trace_after = testsupport::read_file(first.trace_path());
    std::string vcd_after = testsupport::read_file(first.vcd_path());
    EXPECT_EQ(trace_after.compare(0, trace.size(), trace), 0) << "the trace does not go on from its old end";
    EXPECT_EQ(vcd_after.compare(0, vcd.size(), vcd), 0) << "the waveform does not go on from its old end";
    EXPECT_GT(trace_after.size(), trace.size());
    // Had another process cut the file short while the first server kept writing at its old
    // offset, the gap would read back as NUL bytes.
    EXPECT_EQ(trace_after.find('\0'), std::string::npos) << "NUL bytes in the trace";
    EXPECT_EQ(vcd_after.find('\0'), std::string::npos) << "NUL bytes in the waveform";
}

TEST(Process, UnwritableTraceFileFailsTheStart) {
    testsupport::Child c;
    // The directory does not exist, so the open fails even for root. The option itself is well
    // formed, hence status 1 and not 2.
    EXPECT_EQ(run_to_exit({"--trace", "/nonexistent-dir/trace.txt"}, c, testsupport::unique_namespace("simtr")), 1);
    EXPECT_NE(c.err().find("cannot open /nonexistent-dir/trace.txt"), std::string::npos) << c.err();
}

struct ModeCase {
    const char *proves;
    std::vector<std::string> args;
    mode_t mode;
};

// The 640 row has no leading zero and must still be read as octal; taken as decimal it would be
// 01200. The 0666 row also shows that no umask is applied: a umask of 022 would leave 0644.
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
            // The mask drops the file type bits, which the next check looks at separately.
            EXPECT_EQ(st.st_mode & 0777, m.mode) << m.proves << ": " << path;
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " is a character device";
            // With the default 0600 only the owner gets in, so a wrong uid would lock out the user
            // who started the server.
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
        // The values run 1, 0, 1, 0, 1, 0 from a low pin, which gives the three rising edges the
        // meter must report.
        for (int i = 0; i < 6; ++i) ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 22, i % 2 == 0).rc, 0);
        ::close(fd);
        int st = sim.stop(sig);
        ASSERT_TRUE(WIFEXITED(st)) << "signal " << sig << ": did not exit normally";
        EXPECT_EQ(WEXITSTATUS(st), 0) << "signal " << sig;
        std::string out = sim.child.out();
        EXPECT_NE(out.find("rpi_gpio_sim: stopped"), std::string::npos) << out;
        // The space after the 3 keeps a count such as 30 from matching.
        EXPECT_NE(out.find("pwm meter:\ngpio22 rising=3 "), std::string::npos) << "the meter is printed on stop\n"
                                                                                 << out;
    }
}

}  // namespace
