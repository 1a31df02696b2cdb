// Fault injection through the control device changes what a client sees:
// error replies, late replies, and a server that stops answering until it is
// told to resume; the control device is served throughout.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

// Each test gets its own server and one connection, fd, with pin 22 already an output, so a WRITE
// shows up as the pin's level in a READ or in the table.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start()) << sim.child.err();
        fd = open_gpio();
        ASSERT_GE(fd, 0);
        // Tests lean on this request beyond the pin's function: it makes fd a connection that has
        // already sent something, which "fail ... current" looks at, and it is the first line of
        // the trace.
        ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 22, RPI_GPIO_FUNC_OUT).rc, 0);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
    SimServer sim;
    int fd = -1;
};

TEST_F(Faults, FailAnswersTheNextRequestsWithAnError) {
    // No errno is named, so the failures carry EIO. The count is spent per request of whatever
    // kind: the WRITE takes one, the READ the other.
    ASSERT_TRUE(control("fail 2"));
    EXPECT_TRUE(sim.child.wait_out("sim: fail 2", 2000ms)) << "the command is echoed";
    Result a = request(fd, RPI_GPIO_WRITE, 22, 1);
    Result b = request(fd, RPI_GPIO_READ, 22, 1);
    Result c = request(fd, RPI_GPIO_READ, 22, 1);
    EXPECT_EQ(a.err, EIO) << "first injected failure";
    EXPECT_EQ(b.err, EIO) << "second injected failure";
    EXPECT_EQ(c.rc, 0) << "the third request is served again";
    // Pin 22 has been low since it became an output, so a 1 here would mean that the refused WRITE
    // still reached the latch.
    EXPECT_EQ(c.value, 0u) << "a failed WRITE has no effect";

    ASSERT_TRUE(control("fail 1 EBUSY"));
    EXPECT_EQ(request(fd, RPI_GPIO_WRITE, 22, 1).err, EBUSY) << "the errno named in the command";
    EXPECT_EQ(request(fd, RPI_GPIO_WRITE, 22, 1).rc, 0);
    ASSERT_EQ(sim.stop(), 0);
    int injected = 0;
    for (const TraceLine &t : read_trace(sim.trace_path()))
        if (t.f.count("why") && t.f.at("why") == "injected") ++injected;
    // Two from "fail 2" and one from "fail 1 EBUSY"; the requests served in between must not carry
    // the mark.
    EXPECT_EQ(injected, 3) << "injected failures are traced as such";
}

// "current" confines the failures to the connections that have sent a
// request by then: one opened (or first used) afterwards is served, and the
// count is spent only by the connections it names.
TEST_F(Faults, FailCurrentSparesLaterConnections) {
    // Opened before the command but silent until after it, so this shows that having sent a
    // request is what counts, not having been open.
    int later = open_gpio();
    ASSERT_GE(later, 0);
    ASSERT_TRUE(control("fail 2 EBUSY current"));
    EXPECT_EQ(request(later, RPI_GPIO_WRITE, 22, 1).rc, 0) << "a connection that had sent nothing yet";
    EXPECT_EQ(request(fd, RPI_GPIO_WRITE, 22, 1).err, EBUSY) << "the connection in use when told";
    // Two failures were ordered and two requests sent, yet one is left: the request on the later
    // connection was served without spending any.
    EXPECT_EQ(table_setting(table(), "fail"), "1,current") << "one failure left, scoped";
    // By now this connection has sent a request too, but the set was settled when the command was
    // given, so it is still spared.
    EXPECT_EQ(request(later, RPI_GPIO_WRITE, 22, 0).rc, 0);
    EXPECT_EQ(request(fd, RPI_GPIO_WRITE, 22, 1).err, EBUSY);
    EXPECT_EQ(request(fd, RPI_GPIO_WRITE, 22, 1).rc, 0) << "the count is spent";
    ::close(later);

    int err = 0;
    EXPECT_FALSE(control("fail 1 EIO EBUSY", &err)) << "two errnos";
    EXPECT_EQ(err, EINVAL);
    EXPECT_FALSE(control("fail current", &err)) << "no count";
}

TEST_F(Faults, DelayHoldsRepliesBackWhileTheControlDeviceIsServed) {
    const auto delay = 1500ms;
    // The command takes microseconds: 1500000 is the 1500 ms held in delay. Change both together.
    ASSERT_TRUE(control("delay 1500000"));
    std::atomic<bool> replied{false};
    Result r;
    auto t0 = std::chrono::steady_clock::now();
    // The request blocks until its reply comes, so it needs a thread of its own while this one
    // polls the table. r is read after the join, so it needs no lock.
    std::thread client([&] {
        r = request(fd, RPI_GPIO_WRITE, 22, 1);
        replied = true;
    });
    // While the reply is held back, the control device answers (it reports
    // the waiting reply), so a delay does not stall the server.
    bool seen = testsupport::wait_until([] { return table_setting(table(), "delayed") == "1"; }, 5000ms);
    // Must be sampled before the join, after which replied is true in any case.
    bool early = replied.load();
    client.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(seen) << "the table never showed the delayed reply";
    EXPECT_FALSE(early) << "the reply came before the table showed it waiting";
    EXPECT_EQ(r.rc, 0) << strerror(r.err);
    EXPECT_GE(took, delay) << "the reply came earlier than the delay";
    EXPECT_EQ(pin_row(table(), 22).level, 1) << "a delayed request is carried out";

    ASSERT_TRUE(control("delay 0"));
    EXPECT_EQ(request(fd, RPI_GPIO_WRITE, 22, 0).rc, 0);
}

TEST_F(Faults, HangHoldsRequestsUntilResumeThenAnswersThemInOrder) {
    ASSERT_TRUE(control("hang"));
    // A client blocked in a request cannot send another on the same thread, so the second held
    // request gets its own connection and thread. Opening one has to work while the server hangs.
    int fd2 = open_gpio();
    ASSERT_GE(fd2, 0);
    std::atomic<int> done{0};
    Result first, second;
    std::thread a([&] {
        first = request(fd, RPI_GPIO_WRITE, 22, 1);
        ++done;
    });
    // Waiting for the first request to be held before starting the second thread fixes the arrival
    // order as WRITE, then READ. Without it the READ could arrive first and rightly return 0.
    ASSERT_TRUE(testsupport::wait_until([] { return table_setting(table(), "held") == "1"; }, 5000ms)) << table();
    std::thread b([&] {
        second = request(fd2, RPI_GPIO_READ, 22, 1);
        ++done;
    });
    ASSERT_TRUE(testsupport::wait_until([] { return table_setting(table(), "held") == "2"; }, 5000ms)) << table();
    std::string t = table();
    EXPECT_EQ(table_setting(t, "hung"), "yes") << t;
    EXPECT_EQ(pin_row(t, 22).level, 0) << "a held request is not carried out yet\n" << t;
    EXPECT_EQ(done.load(), 0) << "a client got an answer while the server hung";

    ASSERT_TRUE(control("resume"));
    a.join();
    b.join();
    ::close(fd2);
    EXPECT_EQ(first.rc, 0) << strerror(first.err);
    EXPECT_EQ(second.rc, 0) << strerror(second.err);
    EXPECT_EQ(second.value, 1u) << "the READ held behind the WRITE sees its effect";
    EXPECT_EQ(table_setting(table(), "held"), "0");

    ASSERT_EQ(sim.stop(), 0);
    std::vector<TraceLine> lines = read_trace(sim.trace_path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].f.count("held")) << "held requests are marked in the trace";
    EXPECT_TRUE(lines[2].f.count("held"));
    EXPECT_LT(lines[1].ns, lines[2].ns) << "held requests keep their arrival times, in order";
}

TEST_F(Faults, AClientDyingWhileHeldIsForgotten) {
    ASSERT_TRUE(control("hang"));
    // A child process sends a request and is killed while it is held.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child uses a connection of its own, as the parent keeps fd open and killing the
        // child would not close that one.
        int f = open_gpio();
        request(f, RPI_GPIO_WRITE, 22, 1);
        // Should the request ever return, _exit ends the child without running the parent's copied
        // test state, such as the fixture's teardown and destructors.
        _exit(0);
    }
    ASSERT_TRUE(testsupport::wait_until([] { return table_setting(table(), "held") == "1"; }, 5000ms));
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    // The server learns of the death on its own time, so the count is polled. Resuming before it
    // reaches 0 could still carry out the WRITE.
    ASSERT_TRUE(testsupport::wait_until([] { return table_setting(table(), "held") == "0"; }, 5000ms))
        << "the dead client's request is still held\n" << table();
    ASSERT_TRUE(control("resume"));
    EXPECT_EQ(request(fd, RPI_GPIO_READ, 22, 1).value, 0u) << "the dead client's WRITE was not carried out";
}

}  // namespace
