// The order a server receives messages in: the highest sender priority
// first, in the order sent within one priority, across every connection; a
// wave of new connections from a low-priority sender does not go ahead of a
// high-priority client's message. The demo server (a process) is held in one
// request (a gate the test opens) while the test's raw clients send frames
// with the scheduling word they stand for; once the gate opens, the order
// log says in which order the server took them (a mark's value, 0 for an
// open).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "host_fixture.h"
#include "raw_client.h"

using namespace hosttest;
using testsupport::Child;

namespace {

using namespace std::chrono_literals;

// A sender as a frame's scheduling word says (priority 0: SCHED_OTHER).
uint32_t word(int priority) { return priority > 0 ? nto::sched_word(SCHED_RR, priority) : 0; }

// A raw connection to /dev/demo that has been opened (its open answered).
int opened_raw() {
    int fd = rawframe::connect_path("/dev/demo");
    if (fd < 0) return -1;
    std::vector<unsigned char> open_msg = rawframe::open_message("/dev/demo", O_RDWR);
    long status = -1;
    if (!rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size())) ||
        rawframe::settle(fd, 10000, &status) != 1 || status != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ReceiveOrder : public ::testing::Test {
protected:
    ReceiveOrder() : ns_(testsupport::unique_namespace("order")) {}

    void SetUp() override {
        ASSERT_TRUE(server_.start({DEMO_RM_BIN, "/dev/demo", "666"}, ns_.name()));
        ASSERT_TRUE(testsupport::wait_until([&] { return (query_ = open("/dev/demo", O_RDWR)) >= 0; }, 10s))
            << server_.err();
        gate_file_ = dir_.file("open");
    }
    void TearDown() override {
        open_gate();
        if (gate_.joinable()) gate_.join();
        if (query_ >= 0) close(query_);
    }

    // Hold the server's one receiving thread in a request until open_gate.
    ::testing::AssertionResult hold_server() {
        std::vector<unsigned char> msg(sizeof(demo_msg) + gate_file_.size() + 1, 0);
        demo_msg m = make_msg(DEMO_GATE);
        memcpy(msg.data(), &m, sizeof m);
        memcpy(msg.data() + sizeof m, gate_file_.c_str(), gate_file_.size());
        // Its open goes before the log is cleared: the log starts with what
        // came while the server was held.
        int fd = open("/dev/demo", O_RDWR);
        if (fd < 0) return ::testing::AssertionFailure() << "cannot open the demo device: " << strerror(errno);
        order();
        gate_ = std::thread([this, msg, fd] {
            gate_status_ = MsgSend(fd, msg.data(), msg.size(), nullptr, 0);
            close(fd);
        });
        ++gates_;
        bool began = testsupport::wait_until([&] { return count_gates() >= gates_; }, 10s);
        if (!began) return ::testing::AssertionFailure() << "the gate request never began";
        return ::testing::AssertionSuccess();
    }
    int count_gates() {
        int n = 0;
        for (const std::string &l : server_.out_lines()) n += l == "gate";
        return n;
    }
    void open_gate() {
        int fd = ::open(gate_file_.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd >= 0) ::close(fd);
    }

    // The order log since the last call (the query itself is not in it).
    std::vector<unsigned> order() {
        std::vector<unsigned> log(DEMO_ORDER_MAX);
        demo_msg m = make_msg(DEMO_ORDER);
        long n = MsgSend(query_, &m, sizeof m, log.data(), log.size() * sizeof(unsigned));
        log.resize(n > 0 ? (size_t)n : 0);
        return log;
    }

    testsupport::ScopedNamespace ns_;
    testsupport::TempDir dir_;
    Child server_;
    int query_ = -1;
    std::string gate_file_;
    std::thread gate_;
    std::atomic<long> gate_status_{-2};
    int gates_ = 0;
};

std::string shown(const std::vector<unsigned> &v) {
    std::string s;
    for (unsigned x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
    return s;
}

// Senders queued (in this order) while the server is busy, one connection
// each, and the order the server must take them in.
TEST_F(ReceiveOrder, HighestPriorityFirstThenInTheOrderSent) {
    struct Sender {
        unsigned mark;
        int priority;
    };
    struct Case {
        const char *what;
        std::vector<Sender> senders;
        std::string expected;
    } cases[] = {
        {"one high-priority sender behind low ones",
         {{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {99, 50}},
         "99 1 2 3 4 5"},
        {"equal priorities keep their order", {{1, 20}, {2, 20}, {3, 20}, {4, 20}, {5, 20}}, "1 2 3 4 5"},
        {"normal senders after every real-time one, each in its order",
         {{1, 0}, {2, 10}, {3, 0}, {4, 30}, {5, 10}, {6, 0}},
         "4 2 5 1 3 6"},
        {"a high-priority sender first is still first", {{7, 60}, {1, 5}, {2, 5}}, "7 1 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> fds;
        for (size_t i = 0; i < c.senders.size(); ++i) fds.push_back(opened_raw());
        for (int fd : fds) ASSERT_GE(fd, 0) << "a raw connection could not be opened";
        ASSERT_TRUE(hold_server());
        for (size_t i = 0; i < c.senders.size(); ++i) {
            demo_msg m = make_msg(DEMO_MARK, c.senders[i].mark);
            ASSERT_TRUE(rawframe::send_bytes(fds[i], rawframe::send_bytes_of(&m, sizeof m, 0, word(c.senders[i].priority))));
        }
        open_gate();
        for (int fd : fds) EXPECT_EQ(rawframe::settle(fd, 10000), 1) << "a mark was not answered";
        gate_.join();
        EXPECT_EQ(gate_status_, 0);
        EXPECT_EQ(shown(order()), c.expected) << server_.err();
        for (int fd : fds) close(fd);
        unlink(gate_file_.c_str());
    }
}

// A wave of connections from a low-priority sender (opens, and connections
// that end at once without a frame) made while the server is busy, before a
// high-priority client's message: the message is taken before all but a few
// of the opens, and every open is served afterwards.
TEST_F(ReceiveOrder, AWaveOfConnectionsDoesNotGoAheadOfAHighPriorityMessage) {
    constexpr int kOpens = 300, kBare = 300;
    int high = opened_raw();
    ASSERT_GE(high, 0);
    ASSERT_TRUE(hold_server());
    std::vector<int> opens;
    std::thread low([&] {
        for (int i = 0; i < kOpens; ++i) {
            int fd = rawframe::connect_path("/dev/demo");
            if (fd < 0) continue;
            std::vector<unsigned char> open_msg = rawframe::open_message("/dev/demo", O_RDWR);
            rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size()));
            opens.push_back(fd);
            int bare = rawframe::connect_path("/dev/demo");
            if (bare >= 0 && i < kBare) close(bare);
        }
    });
    low.join();
    ASSERT_EQ(opens.size(), (size_t)kOpens);
    demo_msg m = make_msg(DEMO_MARK, 99);
    ASSERT_TRUE(rawframe::send_bytes(high, rawframe::send_bytes_of(&m, sizeof m, 0, word(50))));
    open_gate();
    EXPECT_EQ(rawframe::settle(high, 20000), 1);
    for (int fd : opens) EXPECT_EQ(rawframe::settle(fd, 20000), 1) << "an open of the wave was not answered";
    gate_.join();
    std::vector<unsigned> log = order();
    ASSERT_EQ(log.size(), (size_t)kOpens + 1) << shown(log);
    size_t at = (size_t)(std::find(log.begin(), log.end(), 99u) - log.begin());
    EXPECT_LE(at, 3u) << "the high-priority message came after " << at << " opens of the wave";
    for (int fd : opens) close(fd);
    close(high);
}

}  // namespace
