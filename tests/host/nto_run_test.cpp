// Unmodified programs (cat, dd, python3) under nto-run against a registered
// path served by the demo resource manager in this process.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "host_fixture.h"

using namespace hosttest;
using testsupport::Child;

namespace {

// nto-run's path as a word of a shell line, whatever the checkout path holds.
const std::string kNtoRun = std::string("'") + NTO_RUN_BIN + "'";

class NtoRun : public ::testing::Test {
protected:
    NtoRun() : ns_(testsupport::unique_namespace("run")), server_("/dev/demo") {}
    // Run a shell line to its end; returns its wait status.
    int run(Child &c, const std::string &line) {
        int st = -1;
        if (!c.start({"/bin/sh", "-c", line}, ns_.name())) return -1;
        if (!c.wait_exit(std::chrono::seconds(20), &st)) return -1;
        return st;
    }
    long written_bytes() {
        int fd = open("/dev/demo", O_RDWR);
        demo_msg m = make_msg(DEMO_WSTATS);
        unsigned long long sum;
        long n = MsgSend(fd, &m, sizeof m, &sum, sizeof sum);
        close(fd);
        return n;
    }
    testsupport::ScopedNamespace ns_;
    ThreadServer server_;
};

TEST_F(NtoRun, CatReadsTheDevice) {
    Child c;
    int st = run(c, kNtoRun + " cat /dev/demo");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.err();
    EXPECT_EQ(c.out(), DEMO_TEXT);
}

TEST_F(NtoRun, DdWritesTheDevice) {
    long before = written_bytes();
    Child c;
    int st = run(c, "printf 'hello' | " + kNtoRun + " dd of=/dev/demo status=none");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.err();
    EXPECT_EQ(written_bytes() - before, 5) << "dd's bytes reached the handler (it moves the fd to 1 first)";
}

TEST_F(NtoRun, PythonOsCalls) {
    const char *script =
        "import os\n"
        "fd = os.open('/dev/demo', os.O_RDWR)\n"
        "print(os.read(fd, 10).decode())\n"
        "print(os.lseek(fd, 30, os.SEEK_SET))\n"
        "print(os.read(fd, 100).decode())\n"
        "print(os.write(fd, b'abc'))\n"
        "try:\n"
        "    os.pread(fd, 4, 0)\n"
        "except OSError as e:\n"
        "    print('pread', e.errno)\n"
        "print(os.fstat(fd).st_size)\n"
        "os.close(fd)\n";
    Child c;
    ASSERT_TRUE(c.start({NTO_RUN_BIN, "python3", "-c", script}, ns_.name()));
    int st = -1;
    ASSERT_TRUE(c.wait_exit(std::chrono::seconds(20), &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.err();
    EXPECT_EQ(c.out(), "0123456789\n30\nuvwxyz\n3\npread " + std::to_string(ENOSYS) + "\n36\n");
}

TEST_F(NtoRun, OrdinaryFilesAreUntouched) {
    testsupport::TempDir dir;
    Child c;
    int st = run(c, kNtoRun + " sh -c 'echo data > " + dir.file("f") + " && cat " + dir.file("f") + "'");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.err();
    EXPECT_EQ(c.out(), "data\n");
}

// A checkout whose path holds a blank: nto-run and its preload library copied
// into bin/ and lib/ below such a directory still reach the device.
TEST_F(NtoRun, WorksFromAPathHoldingABlank) {
    testsupport::TempDir dir;
    const std::string top = dir.file("a b");
    const std::string bin = top + "/bin/nto-run";
    const std::string lib = std::string(NTO_RUN_BIN).substr(0, std::string(NTO_RUN_BIN).rfind('/')) +
                            "/../lib/libnto_preload.so";
    Child cp;
    ASSERT_EQ(run(cp, "mkdir -p '" + top + "/bin' '" + top + "/lib' && cp " + kNtoRun + " '" + bin + "' && cp '" + lib +
                          "' '" + top + "/lib/'"),
              0)
        << cp.err();
    Child c;
    int st = run(c, "'" + bin + "' cat /dev/demo");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.err();
    EXPECT_EQ(c.out(), DEMO_TEXT);
}

}  // namespace
