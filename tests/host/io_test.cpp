// POSIX calls on a registered path, served by the demo resource manager on a
// thread of the test process.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixture.h"

using namespace hosttest;

namespace {

// Member order matters: ns_ is entered before server_ registers its path, and server_ is stopped
// before the namespace is left.
class Io : public ::testing::Test {
protected:
    Io() : ns_(testsupport::unique_namespace("io")), server_("/dev/demo") {}
    testsupport::ScopedNamespace ns_;
    ThreadServer server_;
};

// Collects reads until one returns 0 or fails. The two endings look alike here, so callers compare
// the text to notice a failure.
std::string read_all(int fd, size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = read(fd, buf.data(), chunk);
        if (n <= 0) break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}

TEST_F(Io, ReadsWholeTextThenEndOfFile) {
    int fd = open("/dev/demo", O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buf[256];
    EXPECT_EQ(read(fd, buf, sizeof buf), 36);
    EXPECT_EQ(std::string(buf, 36), DEMO_TEXT);
    EXPECT_EQ(read(fd, buf, sizeof buf), 0) << "second read is end of file";
    close(fd);
}

TEST_F(Io, SlicesAndPerOpenOffsets) {
    int a = open("/dev/demo", O_RDONLY);
    int b = open("/dev/demo", O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    char buf[10];
    ASSERT_EQ(read(a, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // In steps of 7 the 36 bytes arrive as five full reads and one of a single byte, then 0. The
    // first 10 bytes already read through a must not be missing here.
    EXPECT_EQ(read_all(b, 7), DEMO_TEXT) << "a second open starts at 0 whatever the first read";
    EXPECT_EQ(read_all(a, 10), std::string(DEMO_TEXT).substr(10)) << "the first open goes on where it was";
    // dup makes a second fd for the same open, so seeking c back to 0 also moves a, which had
    // reached the end.
    int c = dup(a);
    EXPECT_EQ(lseek(c, 0, SEEK_SET), 0);
    EXPECT_EQ(read(a, buf, 4), 4) << "a dup'd fd shares the open's position";
    EXPECT_EQ(std::string(buf, 4), "0123");
    close(a);
    close(b);
    close(c);
}

// Every case uses a fresh open, first moved to start. With size 36, SEEK_END and -1 give 35; from
// 3, SEEK_CUR and -4 would give -1 and must be refused.
TEST_F(Io, SeekTable) {
    struct Case {
        off_t start;
        off_t offset;
        int whence;
        off_t expect;  // -1: EINVAL
        const char *what;
    } cases[] = {
        {0, 5, SEEK_SET, 5, "set"},
        {5, 3, SEEK_CUR, 8, "from the current position"},
        {5, -5, SEEK_CUR, 0, "back to the start"},
        {0, -1, SEEK_END, 35, "from the end (size 36)"},
        {0, 1000000, SEEK_SET, 1000000, "far past the end"},
        {0, -1, SEEK_SET, -1, "negative result"},
        {3, -4, SEEK_CUR, -1, "negative from the current position"},
        {0, 0, 77, -1, "bad whence"},
    };
    for (const Case &c : cases) {
        int fd = open("/dev/demo", O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, c.start, SEEK_SET), c.start);
        errno = 0;
        off_t r = lseek(fd, c.offset, c.whence);
        EXPECT_EQ(r, c.expect) << c.what;
        if (c.expect < 0) {
            EXPECT_EQ(errno, EINVAL) << c.what;
            // Asks for the position without moving it, to show that the failed call changed
            // nothing.
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.start) << c.what << ": a refused seek leaves the position";
        }
        close(fd);
    }
}

// demo_read finds the offset, 1048576, not below the text length of 36 and replies with 0 bytes
// instead of an error.
TEST_F(Io, ReadAfterSeekPastEndIsEndOfFile) {
    int fd = open("/dev/demo", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1 << 20, SEEK_SET), 1 << 20);
    char buf[8];
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);
    close(fd);
}

TEST_F(Io, AccessFollowsTheOpenMode) {
    struct Case {
        int flags;
        bool can_read;
        bool can_write;
    } cases[] = {
        {O_RDONLY, true, false},
        {O_WRONLY, false, true},
        {O_RDWR, true, true},
    };
    for (const Case &c : cases) {
        int fd = open("/dev/demo", c.flags);
        ASSERT_GE(fd, 0);
        char buf[4];
        errno = 0;
        ssize_t r = read(fd, buf, sizeof buf);
        if (c.can_read) {
            EXPECT_EQ(r, 4) << "flags " << c.flags;
        } else {
            EXPECT_EQ(r, -1) << "flags " << c.flags;
            EXPECT_EQ(errno, EBADF) << "read on an open without read access";
        }
        // Cleared again so that an EBADF left by the read cannot satisfy the check on the write.
        errno = 0;
        ssize_t w = write(fd, "abc", 3);
        if (c.can_write) {
            EXPECT_EQ(w, 3) << "flags " << c.flags;
        } else {
            EXPECT_EQ(w, -1) << "flags " << c.flags;
            EXPECT_EQ(errno, EBADF) << "write on an open without write access";
        }
        close(fd);
    }
}

// The fd is opened O_RDWR so that the handlers' access checks pass and the ENOSYS comes from their
// test of xtype, which accepts only _IO_XTYPE_NONE.
TEST_F(Io, PositionedIoReachesTheHandlerAsOffsetType) {
    int fd = open("/dev/demo", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[8];
    errno = 0;
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ENOSYS) << "the handler refuses positioned reads";
    errno = 0;
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, ENOSYS) << "the handler refuses positioned writes";
    close(fd);
}

// The mode is S_IFCHR joined with ThreadServer's default 0666, and the size is the text length
// that demo_rm_run stores in attr.nbytes.
TEST_F(Io, StatComesFromTheAttribute) {
    int fd = open("/dev/demo", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode, (mode_t)(S_IFCHR | 0666));
    EXPECT_EQ(st.st_size, 36);
    close(fd);
}

// Gets both totals in one exchange: the byte count is MsgSend's return value and the sum of the
// bytes is the reply data. If the send fails, *bytes is -1 and the sum 0.
unsigned long long write_stats(int fd, long *bytes) {
    demo_msg m = make_msg(DEMO_WSTATS);
    unsigned long long sum = 0;
    *bytes = MsgSend(fd, &m, sizeof m, &sum, sizeof sum);
    return sum;
}

TEST_F(Io, WritesOfEverySizeArriveWhole) {
    // Sizes around the frame boundaries, and one far larger than any buffer.
    const size_t sizes[] = {0, 1, 127, 16367, 16368, 16369, 65536, 16u << 20};
    int fd = open("/dev/demo", O_RDWR);
    ASSERT_GE(fd, 0);
    long before_bytes;
    // Expected values build on a first reading of the server's running totals, so the test does
    // not rely on their starting at zero.
    unsigned long long before_sum = write_stats(fd, &before_bytes);
    unsigned long long expect_sum = before_sum;
    long expect_bytes = before_bytes;
    for (size_t n : sizes) {
        std::vector<unsigned char> data(n);
        // Neighbouring bytes differ (3, 10, 17 and so on), so lost or altered data is likely to
        // change the sum. A write of size 0 adds nothing and must return 0.
        for (size_t i = 0; i < n; ++i) data[i] = (unsigned char)(i * 7 + 3);
        for (unsigned char b : data) expect_sum += b;
        expect_bytes += (long)n;
        EXPECT_EQ(write(fd, data.data(), n), (ssize_t)n) << "write of " << n << " bytes";
    }
    long bytes;
    unsigned long long sum = write_stats(fd, &bytes);
    EXPECT_EQ(bytes, expect_bytes) << "every byte reached the handler";
    EXPECT_EQ(sum, expect_sum) << "and in order, unchanged";
    close(fd);
}

TEST_F(Io, NothingRegisteredIsEnoentAndOtherPathsFallThrough) {
    errno = 0;
    EXPECT_EQ(open("/dev/nobody-here", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // No server in this namespace has registered /dev/null, so the call has to reach the real
    // device.
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0) << "an ordinary file opens as usual";
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
}

// The server keeps running in the fixture's namespace while this test looks from another one. The
// local object is destroyed before the fixture, so the server is stopped after this namespace is
// left.
TEST_F(Io, OtherNamespacesDoNotSeeThePath) {
    testsupport::ScopedNamespace other(testsupport::unique_namespace("io-other"));
    errno = 0;
    EXPECT_EQ(open("/dev/demo", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
