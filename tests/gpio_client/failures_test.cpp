// Failed exchanges, an unreachable server, and the life of the one connection:
// the reports on standard error in order, the result codes, and when the
// library opens, keeps and gives up its connection.
#include <errno.h>
#include <gtest/gtest.h>
#include <rpi_gpio.h>
#include <signal.h>
#include <sys/neutrino.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "proc.h"

namespace gpiotest {
namespace {

using std::chrono::seconds;

// Every line is exactly "tag: <text of err>", in order.
void expect_reports(const std::vector<std::string> &got, const std::vector<std::string> &tags, int err,
                    const std::string &what) {
    // The count is asserted first because the loop indexes both lists. A failure here leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(got.size(), tags.size()) << what << ": number of reports";
    for (size_t i = 0; i < tags.size(); i++) EXPECT_EQ(got[i], report(tags[i], err)) << what << ": report " << i;
}

// fail_from counts from 0 within the case: 0 fails the first request, 1 lets the first pass and
// fails the second. tags lists the expected reports from the innermost call outwards.
struct FailureCase {
    const char *what;
    size_t fail_from;  // the first request the server fails
    int err;
    std::function<int()> call;
    int rc;
    std::vector<std::string> tags;
};

// 77 is a marker: if it is still there after the call, the library left the caller's variable
// alone. The result is passed on for the table to check.
int get_setup_untouched() {
    unsigned c = 77;
    int rc = rpi_gpio_get_setup(3, &c);
    EXPECT_EQ(c, 77u) << "get_setup wrote its out-parameter after a failed exchange";
    return rc;
}

int input_untouched() {
    unsigned l = 77;
    int rc = rpi_gpio_input(3, &l);
    EXPECT_EQ(l, 77u) << "input wrote its out-parameter after a failed exchange";
    return rc;
}

TEST_F(GpioClient, FailedExchangesReportInOrderAndKeepTheConnection) {
    // The event case needs a coid that can be registered, or it would stop at the registration and
    // never send the request that is meant to fail.
    int chid = ChannelCreate(0);
    ASSERT_NE(chid, -1) << "ChannelCreate";
    int coid = ConnectAttach(ND_LOCAL_NODE, 0, chid, _NTO_SIDE_CHANNEL, 0);
    ASSERT_NE(coid, -1) << "ConnectAttach";

    // setup_pull sends two requests and tells their failures apart: if the select fails it returns
    // -1 and adds a third report, if the pull request fails it returns -2 with the usual two.
    const FailureCase cases[] = {
        {"setup", 0, EIO, [] { return rpi_gpio_setup(3, GPIO_OUT); }, -2, {"MsgSend", "gpio_send_msg(inout)"}},
        {"setup_pull, its select fails", 0, EIO, [] { return rpi_gpio_setup_pull(3, GPIO_IN, GPIO_PUD_UP); }, -1,
         {"MsgSend", "gpio_send_msg(inout)", "rpi_gpio_setup"}},
        {"setup_pull, its pull request fails", 1, EIO,
         [] { return rpi_gpio_setup_pull(3, GPIO_IN, GPIO_PUD_UP); }, -2, {"MsgSend", "gpio_send_msg(pud)"}},
        {"get_setup", 0, EIO, get_setup_untouched, -2, {"MsgSendReceive", "gpio_send_receive_msg(get_inout)"}},
        {"output", 0, EIO, [] { return rpi_gpio_output(3, GPIO_HIGH); }, -2, {"MsgSend", "gpio_send_msg(level)"}},
        {"output, the server's own errno is reported", 0, EPERM, [] { return rpi_gpio_output(3, GPIO_LOW); }, -2,
         {"MsgSend", "gpio_send_msg(level)"}},
        {"input", 0, EIO, input_untouched, -2, {"MsgSendReceive", "gpio_send_receive_msg(get_highlow)"}},
        {"add_event_detect, its request fails after registering", 0, EIO,
         [coid] { return rpi_gpio_add_event_detect(3, coid, GPIO_RISING, 5); }, -2,
         {"MsgSend", "gpio_send_msg(event)"}},
        {"setup_pwm", 0, EIO, [] { return rpi_gpio_setup_pwm(18, 100, GPIO_PWM_MODE_PWM); }, -2,
         {"MsgSend", "gpio_send_msg(pwm)"}},
        {"set_pwm_duty_cycle", 0, EIO, [] { return rpi_gpio_set_pwm_duty_cycle(18, 10.0f); }, -2,
         {"MsgSend", "gpio_send_msg(pwm_duty)"}},
    };
    for (const FailureCase &c : cases) {
        server.clear_requests();
        server.fail_from(c.fail_from, c.err);
        int rc = 0;
        std::vector<std::string> err = stderr_lines_of([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.rc) << c.what << ": result";
        expect_reports(err, c.tags, c.err, c.what);
        // Also shows that a sequence stops at its failure: when the select of setup_pull fails,
        // the count is 1, so no pull request followed.
        EXPECT_EQ(server.request_count(), c.fail_from + 1) << c.what << ": nothing is retried";

        // The connection survives the failure: the next exchange uses it.
        server.fail_from(SIZE_MAX, 0);
        EXPECT_EQ(rpi_gpio_output(3, GPIO_LOW), 0) << c.what << ": the exchange after the failure";
        // opens() counts over the whole test, so it must still be 1 after the last case.
        EXPECT_EQ(server.opens(), 1) << c.what << ": a failed exchange reopened the connection";
    }
    ConnectDetach(coid);
    ChannelDestroy(chid);
}

// Here the exchange itself completes and the server replies, but with a status other than 0. The
// library must treat that like an error answer; only the tags are checked, not the error text.
TEST_F(GpioClient, NonZeroReplyStatusIsAFailedExchange) {
    server.set_reply_status(7);
    int rc = 0;
    std::vector<std::string> err = stderr_lines_of([&] { rc = rpi_gpio_output(3, GPIO_HIGH); });
    EXPECT_EQ(rc, -2) << "a reply status of 7 counts as a failure";
    ASSERT_EQ(err.size(), 2u) << "reports";
    EXPECT_EQ(err[0].rfind("MsgSend: ", 0), 0u) << err[0];
    EXPECT_EQ(err[1].rfind("gpio_send_msg(level): ", 0), 0u) << err[1];
}

// No result or errno per case, since each one must give -1 and ENOENT.
struct AbsentCase {
    const char *what;
    std::function<int()> call;
    std::vector<std::string> tags;
};

TEST_F(GpioClientNoServer, UnreachableServerIsReportedAndRetriedNextTime) {
    const std::vector<std::string> connect = {"open", "gpio_msg_connect"};
    // The last three cases pass bad arguments and still expect -1 with the connection's reports,
    // which fixes the order: connect first, then check the arguments. The event case likewise
    // expects no registration report.
    const AbsentCase cases[] = {
        {"setup", [] { return rpi_gpio_setup(3, GPIO_OUT); }, connect},
        {"setup_pull: its setup step fails",
         [] { return rpi_gpio_setup_pull(3, GPIO_OUT, GPIO_PUD_UP); }, {"open", "gpio_msg_connect", "rpi_gpio_setup"}},
        {"get_setup", [] { unsigned c; return rpi_gpio_get_setup(3, &c); }, connect},
        {"output", [] { return rpi_gpio_output(22, GPIO_HIGH); }, connect},
        {"input", [] { unsigned l; return rpi_gpio_input(3, &l); }, connect},
        {"add_event_detect", [] { return rpi_gpio_add_event_detect(3, 1, GPIO_RISING, 1); }, connect},
        {"setup_pwm", [] { return rpi_gpio_setup_pwm(18, 100, GPIO_PWM_MODE_MS); }, connect},
        {"set_pwm_duty_cycle", [] { return rpi_gpio_set_pwm_duty_cycle(18, 50.0f); }, connect},
        {"bad pin: the connection is tried first", [] { return rpi_gpio_output(28, GPIO_HIGH); }, connect},
        {"bad level: the connection is tried first", [] { return rpi_gpio_output(3, 1); }, connect},
        {"NaN duty: the connection is tried first", [] { return rpi_gpio_set_pwm_duty_cycle(18, std::nanf("")); },
         connect},
    };
    for (const AbsentCase &c : cases) {
        int rc = 0;
        std::vector<std::string> err = stderr_lines_of([&] { rc = c.call(); });
        EXPECT_EQ(rc, -1) << c.what << ": result";
        expect_reports(err, c.tags, ENOENT, c.what);
    }

    // Every failed open left the library unconnected, so once the server is
    // there the next operation simply connects.
    ASSERT_TRUE(server.start()) << "fake GPIO server did not start";
    EXPECT_EQ(rpi_gpio_output(22, GPIO_HIGH), 0) << "the operation after the server appeared";
    EXPECT_EQ(server.opens(), 1) << "connections opened";
    // Only the operation made after the start arrives; the failed ones before it were not kept for
    // later.
    EXPECT_EQ(server.request_count(), 1u) << "requests received";
}

TEST_F(GpioClientNoServer, CleanupWithoutConnectionSucceedsQuietly) {
    // Starts at 1 so that a 0 below must come from the calls.
    int first = 1, second = 1;
    std::vector<std::string> err = stderr_lines_of([&] {
        first = rpi_gpio_cleanup();
        second = rpi_gpio_cleanup();
    });
    EXPECT_EQ(first, 0) << "cleanup before any operation";
    EXPECT_EQ(second, 0) << "cleanup twice";
    EXPECT_TRUE(err.empty()) << "cleanup printed " << (err.empty() ? "" : err[0]);
}

TEST_F(GpioClient, OneConnectionServesEveryOperation) {
    unsigned out = 0;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(rpi_gpio_setup(i, GPIO_OUT), 0) << "setup pin " << i;
        ASSERT_EQ(rpi_gpio_output(i, GPIO_HIGH), 0) << "output pin " << i;
        ASSERT_EQ(rpi_gpio_input(i, &out), 0) << "input pin " << i;
    }
    std::vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 30u) << "requests received";
    // The rcvid stands for the connection a request came in on, so equal values mean that all 30
    // shared one.
    for (const Request &r : got) EXPECT_EQ(r.rcvid, got[0].rcvid) << "a request came on another connection";
    EXPECT_EQ(server.opens(), 1) << "connections opened";
    EXPECT_EQ(server.closes(), 0) << "connections closed";
}

TEST_F(GpioClient, CleanupClosesAndTheNextOperationReconnects) {
    ASSERT_EQ(rpi_gpio_output(22, GPIO_HIGH), 0) << "first operation";
    ASSERT_EQ(server.opens(), 1) << "the first operation connects";

    EXPECT_EQ(rpi_gpio_cleanup(), 0) << "cleanup of an open connection";
    // The server learns of the close in its own time, after cleanup has returned, so the test
    // polls for it.
    EXPECT_TRUE(testsupport::wait_until([&] { return server.closes() == 1; }, seconds(5)))
        << "the server never saw the connection close";

    EXPECT_EQ(rpi_gpio_output(22, GPIO_LOW), 0) << "operation after cleanup";
    EXPECT_EQ(server.opens(), 2) << "the operation after cleanup opens a new connection";
    // One write before and one after the cleanup: neither closing nor reconnecting counts as a
    // request.
    EXPECT_EQ(server.request_count(), 2u) << "requests received";
}

// A fake server in a child process, so it can die the way a real one does.
class ServerProcess {
public:
    // Covers a test that returns early on a failed assertion: the child is still killed and
    // reaped.
    ~ServerProcess() { kill_now(); }
    bool start() {
        // The child sends one byte through this pipe once its server is up (1) or has failed to
        // start (0), so the parent neither guesses nor sleeps.
        int ready[2];
        if (pipe(ready) != 0) return false;
        // Empties the stdio buffers before the fork, so the child holds no copy of pending output
        // that it could print a second time.
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            FakeGpioServer server;
            char ok = server.start() ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            // The child must not return into the test code it was forked from; it waits here until
            // kill_now ends it.
            for (;;) pause();
        }
        // With the parent's copy of the write end closed, a child that dies before writing makes
        // the read below return 0 instead of blocking.
        close(ready[1]);
        char ok = 0;
        // A failed fork leaves pid_ at -1 and is caught before the read.
        bool started = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        return started;
    }
    // May be called repeatedly. The guard matters because kill with pid -1 would signal every
    // process it may reach. SIGKILL gives the server no chance to close anything, and waitpid
    // makes sure the process has ended on return.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

bool summary_line(const std::string &line) {
    return line.rfind("gpio: ", 0) == 0 && line.find(" to reconnect failed in the last second (") != std::string::npos;
}

// The N of summary lines ("gpio: N attempts to reconnect failed ..."), summed.
size_t summed_attempts(const std::vector<std::string> &lines) {
    size_t n = 0;
    for (const std::string &line : lines)
        if (summary_line(line)) n += std::stoul(line.substr(6));
    return n;
}

// A server that has died: the failure that finds it gone is reported in
// full and closes the connection; later operations try to open a new one,
// their failures summed up at most once a second; once a server holds the
// path again the next operation connects to it.
TEST_F(GpioClientNoServer, ADeadServersConnectionIsClosedAndTheNextOperationReconnects) {
    ServerProcess first;
    ASSERT_TRUE(first.start()) << "server process did not start";
    ASSERT_EQ(rpi_gpio_output(22, GPIO_HIGH), 0) << "first operation";
    EXPECT_EQ(rpi_gpio_connected(), 1);
    first.kill_now();

    int rc = 0;
    std::vector<std::string> err = stderr_lines_of([&] { rc = rpi_gpio_output(22, GPIO_LOW); });
    EXPECT_EQ(rc, -2) << "exchange with a server that has died";
    ASSERT_EQ(err.size(), 2u) << "reports of the failure that found the server gone";
    EXPECT_TRUE(err[0] == report("MsgSend", EBADF) || err[0] == report("MsgSend", ESRCH)) << err[0];
    EXPECT_EQ(err[1].rfind("gpio_send_msg(level): ", 0), 0u) << err[1];
    EXPECT_EQ(rpi_gpio_connected(), 0) << "the dead connection is closed";

    // Nobody serves the path now: each operation tries to open it and fails,
    // quietly, for a little over a second.
    size_t ops = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    err = stderr_lines_of([&] {
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_EQ(rpi_gpio_output(22, GPIO_LOW), -1) << "no server to connect to";
            ++ops;
            usleep(2000);
        }
    });
    ASSERT_GE(ops, 10u);
    ASSERT_GE(err.size(), 1u) << "a summary line within the second";
    EXPECT_LE(err.size(), 2u) << "at most one summary line a second";
    for (const std::string &line : err) EXPECT_TRUE(summary_line(line)) << line;
    EXPECT_NE(err[0].find("(" + std::string(strerror(ENOENT)) + ")"), std::string::npos) << err[0];
    size_t summed = summed_attempts(err);

    ASSERT_TRUE(server.start()) << "fake GPIO server did not start";
    err = stderr_lines_of([&] { rc = rpi_gpio_output(22, GPIO_LOW); });
    // What the lines count is what failed: each operation's one attempt to
    // open a new connection.
    EXPECT_EQ(summed + summed_attempts(err), ops) << "attempts to reconnect summed up, against operations tried";
    EXPECT_EQ(rc, 0) << "the operation after a server took the path again";
    EXPECT_EQ(server.opens(), 1) << "connections opened to the new server";
    for (const std::string &line : err) EXPECT_TRUE(summary_line(line)) << "only the last failures' sum: " << line;
    EXPECT_LE(err.size(), 1u);

    // The run is over: a failure is reported in full again.
    server.fail_from(0, EIO);
    err = stderr_lines_of([&] { rc = rpi_gpio_output(22, GPIO_LOW); });
    EXPECT_EQ(rc, -2);
    expect_reports(err, {"MsgSend", "gpio_send_msg(level)"}, EIO, "a failure after the run");
    EXPECT_EQ(rpi_gpio_connected(), 1) << "a server's error answer keeps the connection";
}

// The stop's own connection: its exchanges are its own, and each is bounded
// while the server has not taken it; one the server has taken waits for the
// reply.
TEST_F(GpioClient, AConnectionOfItsOwnBoundsEachExchange) {
    int conn = rpi_gpio_conn_open(500);
    ASSERT_GE(conn, 0) << "open of a connection of its own";
    EXPECT_EQ(rpi_gpio_conn_output(conn, 22, GPIO_LOW, 500), 0);
    EXPECT_EQ(rpi_gpio_conn_output(conn, 28, GPIO_LOW, 500), -4) << "bad pin";
    EXPECT_EQ(rpi_gpio_conn_output(conn, 22, 1, 500), -4) << "bad level";
    std::vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 1u) << "requests received";
    EXPECT_EQ(hex(got[0].bytes), "13 01 00 00 23 F0 02 00 16 00 00 00 00 00 00 00") << "the write's bytes";
    EXPECT_EQ(rpi_gpio_connected(), 0) << "the shared connection is not opened by it";

    // A server that has taken the request and does not reply holds the
    // call past its bound, as a resource manager's channel does on the
    // target: it is told (its unblock entry), and the call ends with its
    // reply.
    server.hold_replies(true);
    using namespace std::chrono_literals;
    std::atomic<int> r{1};
    std::thread caller([&] { r = rpi_gpio_conn_output(conn, 22, GPIO_LOW, 200); });
    ASSERT_TRUE(testsupport::wait_until([&] { return server.unblocks() > 0; }, 5s)) << "the server is told";
    EXPECT_EQ(r.load(), 1) << "the call ended before the reply";
    got = server.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(MsgReply(got.back().rcvid, 0, nullptr, 0), 0);
    caller.join();
    server.hold_replies(false);
    EXPECT_EQ(r.load(), 0) << "the reply ends the call";
    EXPECT_EQ(rpi_gpio_conn_close(conn), 0);
}

}  // namespace
}  // namespace gpiotest
