// Connection lifetime with several receiving threads on one dispatch: each
// connection is handled by one thread at a time, clients that close or stop
// reading mid-request are dropped with their OCB closed exactly once, and
// everyone else is served meanwhile. Meant for the sanitizer builds too.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>
#include <sys/neutrino.h>

#include "host_fixture.h"
#include "raw_client.h"

namespace {

enum conn_op : uint32_t {
    OP_ECHO = 1,       // read the whole message back and reply with it
    OP_SLOW_ECHO = 2,  // the same after arg ms
    OP_BIG_REPLY = 3,  // reply with arg bytes of 0x5A
};

struct conn_msg {
    uint16_t type, combine_len, mgrid, subtype;
    uint32_t op;
    uint32_t arg;
};

conn_msg make(conn_op op, uint32_t arg = 0) {
    conn_msg m;
    memset(&m, 0, sizeof m);
    m.type = _IO_MSG;
    m.mgrid = 0xF0DE;
    m.op = op;
    m.arg = arg;
    return m;
}

// A resource manager on two receiving threads of this process that counts
// opens and closes and notes a connection being handled by two threads at
// once.
class TwoThreadServer {
public:
    explicit TwoThreadServer(const char *path) {
        hosttest::install_wakeup_handler();
        iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &cf_, _RESMGR_IO_NFUNCS, &io_);
        cf_.open = on_open;
        io_.close_ocb = on_close;
        io_.msg = on_msg;
        iofunc_attr_init(&attr_, S_IFCHR | 0666, nullptr, nullptr);
        g_self = this;
        dpp_ = dispatch_create();
        if (!dpp_ || resmgr_attach(dpp_, nullptr, path, _FTYPE_ANY, 0, &cf_, &io_, &attr_) < 0) return;
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this, i] { serve(i); });
    }
    ~TwoThreadServer() {
        stop_ = 1;
        for (size_t i = 0; i < threads_.size(); ++i) {
            while (!done_[i]) {
                pthread_kill(threads_[i].native_handle(), SIGUSR1);
                usleep(1000);
            }
            threads_[i].join();
        }
        if (dpp_) dispatch_destroy(dpp_);
        g_self = nullptr;
    }
    std::atomic<int> opens{0}, closes{0}, overlaps{0};

private:
    static TwoThreadServer *g_self;

    void serve(int me) {
        dispatch_context_t *ctp = dispatch_context_alloc(dpp_);
        while (!stop_) {
            dispatch_context_t *got = dispatch_block(ctp);
            if (!got) continue;  // EINTR: look at stop_
            dispatch_handler(got);
        }
        dispatch_context_free(ctp);
        done_[me] = 1;
    }

    // Notes a handler running for rcvid while another runs for it.
    struct InHandler {
        int rcvid;
        explicit InHandler(int r) : rcvid(r) {
            std::lock_guard<std::mutex> g(g_self->lock_);
            if (!g_self->busy_.insert(rcvid).second) g_self->overlaps++;
        }
        ~InHandler() {
            std::lock_guard<std::mutex> g(g_self->lock_);
            g_self->busy_.erase(rcvid);
        }
    };

    static int on_open(resmgr_context_t *ctp, io_open_t *msg, RESMGR_HANDLE_T *handle, void *extra) {
        InHandler in(ctp->rcvid);
        int r = iofunc_open_default(ctp, msg, handle, extra);
        if (r == EOK) g_self->opens++;
        return r;
    }
    static int on_close(resmgr_context_t *ctp, void *reserved, RESMGR_OCB_T *ocb) {
        InHandler in(ctp->rcvid);
        g_self->closes++;
        return iofunc_close_ocb_default(ctp, reserved, ocb);
    }
    static int on_msg(resmgr_context_t *ctp, io_msg_t *msg, RESMGR_OCB_T *ocb) {
        (void)msg;
        (void)ocb;
        InHandler in(ctp->rcvid);
        conn_msg m;
        if (resmgr_msgread(ctp, &m, sizeof m, 0) != (ssize_t)sizeof m) return EBADMSG;
        if (m.op == OP_BIG_REPLY) {
            std::vector<unsigned char> big(m.arg, 0x5A);
            if (resmgr_msgwrite(ctp, big.data(), big.size(), 0) < 0) return errno;
            ctp->status = (long)big.size();
            return EOK;
        }
        if (m.op == OP_SLOW_ECHO) usleep(m.arg * 1000);
        std::vector<unsigned char> all(ctp->info.srcmsglen);
        ssize_t n = resmgr_msgread(ctp, all.data(), all.size(), 0);
        if (n < 0) return errno;
        resmgr_msgwrite(ctp, all.data(), (size_t)n, 0);
        ctp->status = n;
        return EOK;
    }

    resmgr_connect_funcs_t cf_;
    resmgr_io_funcs_t io_;
    iofunc_attr_t attr_;
    dispatch_t *dpp_ = nullptr;
    std::vector<std::thread> threads_;
    std::atomic<int> done_[2] = {{0}, {0}};
    std::atomic<int> stop_{0};
    std::mutex lock_;
    std::set<int> busy_;
};

TwoThreadServer *TwoThreadServer::g_self = nullptr;

// A raw client: opened, then one request of n bytes (its header says op),
// after which it does what its case says instead of waiting for the reply.
int raw_open(const char *path) {
    int fd = rawframe::connect_path(path);
    if (fd < 0) return -1;
    std::vector<unsigned char> open_msg = rawframe::open_message(path, O_RDWR);
    if (!rawframe::send_bytes(fd, rawframe::send_bytes_of(open_msg.data(), open_msg.size())) ||
        rawframe::settle(fd, 10000) != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

bool raw_request(int fd, const conn_msg &m, size_t total, uint64_t room) {
    std::vector<unsigned char> msg(total < nto::kEager ? total : nto::kEager, 0);
    memcpy(msg.data(), &m, sizeof m);
    return rawframe::send_bytes(fd, rawframe::frame_bytes(nto::make_send(0, total, room), msg.data(), msg.size()));
}

TEST(Connections, TwoReceivingThreadsAndClientsClosingMidRequest) {
    testsupport::ScopedNamespace ns(testsupport::unique_namespace("conns"));
    const char *path = "/dev/conns";
    TwoThreadServer server(path);

    std::atomic<int> bad{0}, served{0};
    std::atomic<bool> stop{false};
    // Well-behaved clients, each on its own connection, all the time.
    std::vector<std::thread> good;
    for (int t = 0; t < 4; ++t) {
        good.emplace_back([&, t] {
            int fd = open(path, O_RDWR);
            if (fd < 0) {
                bad++;
                return;
            }
            std::vector<unsigned char> msg(t % 2 ? 40000 : 64), back(msg.size());
            for (int i = 0; !stop || i < 20; ++i) {
                conn_msg m = make(OP_ECHO, (uint32_t)(t * 100000 + i));
                memcpy(msg.data(), &m, sizeof m);
                std::fill(back.begin(), back.end(), 0);
                if (MsgSend(fd, msg.data(), msg.size(), back.data(), back.size()) != (long)msg.size() ||
                    back != msg)
                    bad++;
                else
                    served++;
            }
            close(fd);
        });
    }
    // Clients that go away mid-request, in each way a request can be cut.
    struct Case {
        const char *what;
        conn_op op;
        size_t total;
        uint32_t arg;
    } cases[] = {
        {"closes while the server asks for the rest of its message", OP_ECHO, 100000, 0},
        {"closes while its request is being handled", OP_SLOW_ECHO, sizeof(conn_msg), 20},
        {"closes with a big reply on its way", OP_BIG_REPLY, sizeof(conn_msg), 1u << 20},
    };
    int cut = 0;
    for (int round = 0; round < 10; ++round) {
        for (const Case &c : cases) {
            int fd = raw_open(path);
            ASSERT_GE(fd, 0) << c.what;
            conn_msg m = make(c.op, c.arg);
            ASSERT_TRUE(raw_request(fd, m, c.total, c.op == OP_BIG_REPLY ? c.arg : c.total)) << c.what;
            if (round % 2) usleep(1000);
            close(fd);
            ++cut;
        }
    }
    stop = true;
    for (std::thread &t : good) t.join();
    EXPECT_EQ(bad.load(), 0) << "every well-behaved exchange got its own reply, whole";
    EXPECT_GT(served.load(), 0);
    EXPECT_TRUE(testsupport::wait_until([&] { return server.closes.load() == server.opens.load(); },
                                        std::chrono::seconds(10)))
        << server.opens.load() << " opens, " << server.closes.load() << " closes";
    EXPECT_EQ(server.opens.load(), 4 + cut);
    EXPECT_EQ(server.overlaps.load(), 0) << "a connection was handled by two threads at once";
}

// A client that asks for a large reply and never reads it is dropped (after
// the server's wait for a client runs out); the other receiving thread
// serves everyone else meanwhile.
TEST(Connections, AClientThatDoesNotReadIsDropped) {
    testsupport::ScopedNamespace ns(testsupport::unique_namespace("conns"));
    const char *path = "/dev/conns";
    TwoThreadServer server(path);
    int lazy = raw_open(path);
    ASSERT_GE(lazy, 0);
    ASSERT_TRUE(raw_request(lazy, make(OP_BIG_REPLY, 8u << 20), sizeof(conn_msg), 8u << 20));
    int fd = open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; ++i) {
        conn_msg m = make(OP_ECHO, (uint32_t)i), r;
        memset(&r, 0, sizeof r);
        ASSERT_EQ(MsgSend(fd, &m, sizeof m, &r, sizeof r), (long)sizeof m) << "request " << i;
        EXPECT_EQ(r.arg, (uint32_t)i);
    }
    close(fd);
    // Its OCB is closed once the server gives up on it; only then does it read.
    EXPECT_TRUE(testsupport::wait_until([&] { return server.closes.load() == 2; }, std::chrono::seconds(30)))
        << server.closes.load() << " closes";
    EXPECT_TRUE(rawframe::dropped(lazy, 10000)) << "the connection that never read its reply ended";
    close(lazy);
}

}  // namespace
