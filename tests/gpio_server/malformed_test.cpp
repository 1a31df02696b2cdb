// Malformed frames get an error reply, are traced, and leave the server
// serving.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

// One row serves twice: the test sends bytes and checks err, then walks the trace over the same
// rows in the same order and checks why.
struct Frame {
    const char *proves;
    std::vector<unsigned char> bytes;
    int err;
    const char *why;  // in the trace; nullptr: the frame never reaches the server's code
};

// Copies the bytes, so frames() can go on changing one record after a row has been built from it.
std::vector<unsigned char> bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return std::vector<unsigned char>(b, b + n);
}

// Starts from a valid 16-byte WRITE and cuts it or pads it with zeros. From 8 bytes up the header
// stays whole, so the length is the one thing wrong: 12 loses the value, 17 gains a single zero
// byte.
std::vector<unsigned char> write_frame(size_t len) {
    rpi_gpio_msg_t m = make_msg(RPI_GPIO_WRITE, 22, 1);
    std::vector<unsigned char> b = bytes_of(&m, sizeof m);
    b.resize(len, 0);
    return b;
}

std::vector<Frame> frames() {
    std::vector<Frame> f;
    rpi_gpio_msg_t m = make_msg(RPI_GPIO_READ, 5, 1);
    // Cuts the 8-byte header in half. The why is null because no trace line is expected for this
    // frame.
    f.push_back({"a 4-byte frame is shorter than the header", bytes_of(&m, 4), EBADMSG, nullptr});
    m.hdr.mgrid = RPI_GPIO_IOMGR + 1;
    f.push_back({"another manager's id", bytes_of(&m, sizeof m), ENOSYS, "mgrid"});
    // Building m afresh also drops the wrong manager id set above, which would otherwise be the
    // reason for the refusal instead of the subtype.
    m = make_msg(8, 5, 1);
    f.push_back({"subtype 8 is unknown", bytes_of(&m, sizeof m), ENOSYS, "subtype"});
    m = make_msg(0xffff, 5, 1);
    f.push_back({"subtype 0xffff is unknown", bytes_of(&m, sizeof m), ENOSYS, "subtype"});
    f.push_back({"a header alone is too short for WRITE", write_frame(8), EBADMSG, "size"});
    f.push_back({"12 bytes are too short for WRITE", write_frame(12), EBADMSG, "size"});
    f.push_back({"17 bytes are too long for WRITE", write_frame(17), EBADMSG, "size"});
    f.push_back({"a 56-byte WRITE is the wrong record", write_frame(56), EBADMSG, "size"});
    f.push_back({"a 4096-byte WRITE is refused", write_frame(4096), EBADMSG, "size"});
    m = make_msg(RPI_GPIO_ADD_EVENT, 5, 1);
    f.push_back({"ADD_EVENT needs 56 bytes, not 16", bytes_of(&m, sizeof m), EBADMSG, "size"});
    m = make_msg(RPI_GPIO_PWM_SETUP, 12, 1);
    f.push_back({"PWM_SETUP needs 24 bytes, not 16", bytes_of(&m, sizeof m), EBADMSG, "size"});
    rpi_gpio_pwm_t p = make_pwm(12, 1000, 1024, 0);
    // A well-formed 24-byte setup record relabelled as PWM_DUTY, so the size has to be checked
    // against the subtype and not just against the known sizes.
    p.hdr.subtype = RPI_GPIO_PWM_DUTY;
    f.push_back({"PWM_DUTY needs 16 bytes, not 24", bytes_of(&p, sizeof p), EBADMSG, "size"});
    rpi_gpio_event_t e;
    // Clears padding and unset fields as well, since these bytes are later compared with the raw
    // field of the trace.
    std::memset(&e, 0, sizeof e);
    e.hdr.type = _IO_MSG;
    e.hdr.mgrid = RPI_GPIO_IOMGR;
    e.hdr.subtype = RPI_GPIO_ADD_EVENT;
    e.gpio = 5;
    e.detect = RPI_EVENT_EDGE_RISING;
    e.event.sigev_notify = 99;
    f.push_back({"an event that is not a pulse", bytes_of(&e, sizeof e), EINVAL, "notify"});
    // The notify kind is made valid before detect is broken, so each event row has a single fault
    // and its why is unambiguous.
    e.event.sigev_notify = SIGEV_PULSE;
    e.detect = 0;
    f.push_back({"detect 0 asks for nothing", bytes_of(&e, sizeof e), EINVAL, "detect"});
    // The first bit above the four defined ones, which together make 0xf.
    e.detect = 0x10;
    f.push_back({"detect bit 0x10 is unknown", bytes_of(&e, sizeof e), EINVAL, "detect"});
    return f;
}

TEST(Malformed, EachKindGetsAnErrorReplyIsTracedAndTheServerServesOn) {
    SimServer sim;
    ASSERT_TRUE(sim.start()) << sim.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<Frame> all = frames();
    for (const Frame &f : all) {
        Result r = send_raw(fd, f.bytes.data(), f.bytes.size(), 16);
        EXPECT_EQ(r.rc, -1) << f.proves << ": expected an error reply";
        EXPECT_EQ(r.err, f.err) << f.proves << ": wrong errno " << strerror(r.err);
        // The same connection still works: nothing stalled or broke.
        Result ok = request(fd, RPI_GPIO_READ, 5, 1);
        EXPECT_EQ(ok.rc, 0) << "after " << f.proves << ": " << strerror(ok.err);
        // Pin 5 is an input with a pull-up, so it reads 1 as long as no refused frame has changed
        // it.
        EXPECT_EQ(ok.value, 1u) << "after " << f.proves;
    }
    ::close(fd);
    ASSERT_TRUE(sim.child.running()) << "the server died: " << sim.child.err();
    ASSERT_EQ(sim.stop(), 0);

    // Every frame that reached the server has its line, in order, between the
    // READs that followed each.
    std::vector<TraceLine> lines = read_trace(sim.trace_path());
    // li is the next unread trace line. A frame with a why takes two lines, its own and that of
    // the READ after it; a frame without one takes just the READ's.
    size_t li = 0;
    for (const Frame &f : all) {
        if (!f.why) {
            ASSERT_LT(li, lines.size());
            EXPECT_EQ(lines[li].request, "RPI_GPIO_READ") << f.proves << ": the platform refuses it before the server";
            ++li;
            continue;
        }
        ASSERT_LT(li + 1, lines.size()) << "trace too short at " << f.proves;
        TraceLine &t = lines[li];
        EXPECT_EQ(t.f["why"], f.why) << f.proves;
        EXPECT_EQ(t.f["result"], strerrorname_np(f.err)) << f.proves;
        EXPECT_EQ(t.f["len"], std::to_string(f.bytes.size())) << f.proves;
        // The trace shows at most 64 bytes of a frame. The 56-byte WRITE appears whole; the
        // 4096-byte one gives 128 hex digits and "...", while its len still says 4096.
        size_t shown = f.bytes.size() < 64 ? f.bytes.size() : 64;
        std::string raw = hex(f.bytes.data(), shown) + (f.bytes.size() > 64 ? "..." : "");
        EXPECT_EQ(t.f["raw"], raw) << f.proves;
        EXPECT_EQ(lines[li + 1].request, "RPI_GPIO_READ") << "after " << f.proves;
        li += 2;
    }
    // With 15 frames, 14 of them traced, that makes 14 * 2 + 1 = 29 lines. A left-over line would
    // mean that a request was logged twice.
    EXPECT_EQ(li, lines.size()) << "one trace line per request";
}

TEST(Malformed, ClientDyingMidStreamLeavesTheServerServing) {
    SimServer sim;
    ASSERT_TRUE(sim.start({}, false)) << sim.child.err();
    // Connections opened and dropped without a word, and one closed right
    // after sending a request, must not disturb anyone else.
    for (int i = 0; i < 20; ++i) {
        int fd = open_gpio();
        ASSERT_GE(fd, 0);
        // Odd rounds send a WRITE and even ones close in silence. The result is ignored, as what
        // matters is the fresh connection served after the loop.
        if (i % 2) request(fd, RPI_GPIO_WRITE, 22, i & 1);
        ::close(fd);
    }
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(request(fd, RPI_GPIO_READ, 5, 1).value, 1u);
    ::close(fd);
    EXPECT_TRUE(sim.child.running());
}

}  // namespace
