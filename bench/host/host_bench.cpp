// Round-trip cost of the host layer against the bare transport it is built on,
// measured in one run: (a) a raw SOCK_SEQPACKET ping-pong between two threads,
// (b) MsgSend of 16 bytes to a msg handler that replies with no data, (c) read()
// of 85 bytes through a read handler. Prints p50/p99 and the ratios to (a).
// What priority inheritance costs a request: (d) the raw ping-pong and (e)
// MsgSend of 16 bytes from a client thread at SCHED_RR 30, which the server
// thread takes on for each request (the client lends it before it sends, the
// server thread returns to its own SCHED_OTHER before it waits).
//
// Then the nto-mount bridge, the door for other users, against the same
// calls made by the host layer in the process (as under nto-run): (f)/(g) an
// open and close of the device, (h)/(i) a read() of 85 bytes on an open fd.
//
// Where the threads run decides most of a round trip's cost on a virtual
// machine (a wake-up on another core costs about twice one on the same core),
// so every case is measured with the client and the server pinned alike: both
// on one core, then on two different cores.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>
#include <sys/neutrino.h>

extern char **environ;

static const char kText[] =
    "fan_mode=pwm\nfreq_hz=50.000\nduty=0.300\ncycle_count=0\nlate_count=0\nmax_cycle_ms=0.000\n";

static std::atomic<int> g_stop{0};
static std::atomic<int> g_ready{0};

static int bench_read(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb) {
    int r = iofunc_read_verify(ctp, msg, ocb, NULL);
    if (r != EOK) return r;
    size_t n = sizeof kText - 1;
    if (n > msg->i.nbytes) n = msg->i.nbytes;
    resmgr_msgwrite(ctp, kText, n, 0);
    _IO_SET_READ_NBYTES(ctp, n);
    return EOK;
}

static int bench_msg(resmgr_context_t *ctp, io_msg_t *, RESMGR_OCB_T *) {
    ctp->status = 0;
    return EOK;
}

static void server() {
    static resmgr_connect_funcs_t cf;
    static resmgr_io_funcs_t io;
    static iofunc_attr_t attr;
    dispatch_t *dpp = dispatch_create();
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &cf, _RESMGR_IO_NFUNCS, &io);
    io.read = bench_read;
    io.msg = bench_msg;
    iofunc_attr_init(&attr, S_IFCHR | 0666, NULL, NULL);
    resmgr_attr_t ra;
    memset(&ra, 0, sizeof ra);
    ra.nparts_max = 1;
    ra.msg_max_size = 2048;
    if (resmgr_attach(dpp, &ra, "/dev/bench", _FTYPE_ANY, 0, &cf, &io, &attr) < 0) {
        perror("resmgr_attach");
        exit(1);
    }
    dispatch_context_t *ctp = dispatch_context_alloc(dpp);
    g_ready = 1;
    while (!g_stop) {
        dispatch_context_t *n = dispatch_block(ctp);
        if (!n) continue;
        ctp = n;
        dispatch_handler(ctp);
    }
}

static double now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Stats {
    double p50, p99;
};

static Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

// The bridge rows: nto-mount (beside this program) on a directory of its own,
// and each call through it against the same call made here. false when no
// bridge could be mounted (said why).
static bool bridge_rows(int rounds, int per_round) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    std::string bridge = std::string(self, strrchr(self, '/') - self) + "/nto-mount";
    char tmpl[] = "/tmp/host-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    std::string dir = tmpl, file = dir + "/dev/bench";
    if (access(bridge.c_str(), X_OK) != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        printf("(f)-(i): no bridge here (nto-mount not built, or no /dev/fuse)\n");
        rmdir(tmpl);
        return false;
    }
    pid_t pid;
    const char *argv[] = {bridge.c_str(), tmpl, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    bool spawned = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    struct stat st;
    bool up = false;
    for (int i = 0; spawned && i < 1000 && !up; ++i) {
        up = stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!up) usleep(10000);
    }
    bool ok = up;
    std::vector<double> oc_layer, oc_bridge, rd_layer, rd_bridge;
    char buf[256];
    auto open_close = [&](const char *path, std::vector<double> &out) {
        for (int i = 0; i < per_round / 10; ++i) {
            double t0 = now_ns();
            int fd = open(path, O_RDONLY);
            if (fd < 0) return false;
            close(fd);
            out.push_back(now_ns() - t0);
        }
        return true;
    };
    auto reads = [&](const char *path, std::vector<double> &out) {
        int fd = open(path, O_RDONLY);
        if (fd < 0) return false;
        for (int i = 0; i < per_round; ++i) {
            double t0 = now_ns();
            if (read(fd, buf, 85) != 85) {
                close(fd);
                return false;
            }
            out.push_back(now_ns() - t0);
        }
        close(fd);
        return true;
    };
    for (int r = 0; ok && r < rounds; ++r)
        ok = open_close("/dev/bench", oc_layer) && open_close(file.c_str(), oc_bridge) &&
             reads("/dev/bench", rd_layer) && reads(file.c_str(), rd_bridge);
    if (ok) {
        Stats f = stats(oc_layer), g = stats(oc_bridge), h = stats(rd_layer), i = stats(rd_bridge);
        printf("the bridge against the layer in the process (as under nto-run), unpinned\n");
        printf("  %-34s %10s %10s %8s %8s\n", "call", "p50 (us)", "p99 (us)", "p50/", "p99/");
        printf("  %-34s %10.2f %10.2f\n", "(f) open+close, in the process", f.p50 / 1e3, f.p99 / 1e3);
        printf("  %-34s %10.2f %10.2f %8.2f %8.2f   (g)/(f)\n", "(g) open+close, through the bridge", g.p50 / 1e3,
               g.p99 / 1e3, g.p50 / f.p50, g.p99 / f.p99);
        printf("  %-34s %10.2f %10.2f\n", "(h) read() 85 B, in the process", h.p50 / 1e3, h.p99 / 1e3);
        printf("  %-34s %10.2f %10.2f %8.2f %8.2f   (i)/(h)\n", "(i) read() 85 B, through the bridge", i.p50 / 1e3,
               i.p99 / 1e3, i.p50 / h.p50, i.p99 / h.p99);
    } else {
        printf("(f)-(i): the bridge did not serve %s\n", file.c_str());
    }
    if (spawned) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    rmdir(tmpl);
    return ok;
}

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    int per_round = argc > 2 ? atoi(argv[2]) : 2000;
    std::string ns = "bench-host-" + std::to_string(getpid());
    setenv("NTO_NAMESPACE", ns.c_str(), 1);
    signal(SIGUSR1, [](int) {});

    std::thread srv(server);
    while (!g_ready) usleep(1000);

    // (a) the bare transport: a thread echoing 16-byte packets.
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    std::thread echo([&] {
        char b[64];
        for (;;) {
            ssize_t n = recv(sv[1], b, sizeof b, 0);
            if (n <= 0) break;
            send(sv[1], b, (size_t)n, MSG_NOSIGNAL);
        }
    });

    int fd = open("/dev/bench", O_RDWR);
    if (fd < 0) {
        perror("open /dev/bench");
        return 1;
    }
    struct _io_msg m = {_IO_MSG, 0, 0xF023, 2};
    unsigned char msg16[16] = {};
    memcpy(msg16, &m, sizeof m);
    char buf[256];

    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpus[2] = {-1, -1};
    for (int c = 0, k = 0; c < CPU_SETSIZE && k < 2; ++c)
        if (CPU_ISSET(c, &allowed)) cpus[k++] = c;
    auto pin = [](pthread_t t, int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(t, sizeof set, &set);
    };

    struct Placement {
        const char *name;
        int client_cpu, server_cpu;
    } placements[] = {{"client and server on one core", cpus[0], cpus[0]},
                      {"client and server on two cores", cpus[0], cpus[1]}};
    bool all_goals = true;
    for (const Placement &pl : placements) {
        if (pl.server_cpu < 0) continue;
        pin(pthread_self(), pl.client_cpu);
        pin(srv.native_handle(), pl.server_cpu);
        pin(echo.native_handle(), pl.server_cpu);
        usleep(10000);
        std::vector<double> raw, send16, read85, raw_rr, send_rr;
        bool rr_ok = true;
        // One round of each kind of round trip; false when a call failed.
        auto raw_round = [&](std::vector<double> &out) {
            for (int i = 0; i < per_round; ++i) {
                double t0 = now_ns();
                send(sv[0], msg16, 16, MSG_NOSIGNAL);
                recv(sv[0], buf, sizeof buf, 0);
                out.push_back(now_ns() - t0);
            }
            return true;
        };
        auto send_round = [&](std::vector<double> &out) {
            for (int i = 0; i < per_round; ++i) {
                double t0 = now_ns();
                if (MsgSend(fd, msg16, 16, NULL, 0) != 0) {
                    perror("MsgSend");
                    return false;
                }
                out.push_back(now_ns() - t0);
            }
            return true;
        };
        auto read_round = [&](std::vector<double> &out) {
            for (int i = 0; i < per_round; ++i) {
                double t0 = now_ns();
                if (read(fd, buf, 85) != 85) {
                    perror("read");
                    return false;
                }
                out.push_back(now_ns() - t0);
            }
            return true;
        };
        // Rounds alternate between the kinds, so a noisy moment hits all alike.
        for (int r = 0; r < rounds; ++r) {
            if (!raw_round(raw) || !send_round(send16) || !read_round(read85)) return 1;
            // The same from a real-time client, when this process may have one.
            sched_param rr = {}, other = {};
            rr.sched_priority = 30;
            if (rr_ok && pthread_setschedparam(pthread_self(), SCHED_RR, &rr) == 0) {
                bool ok = raw_round(raw_rr) && send_round(send_rr);
                pthread_setschedparam(pthread_self(), SCHED_OTHER, &other);
                if (!ok) return 1;
            } else {
                rr_ok = false;
            }
        }
        Stats a = stats(raw), b = stats(send16), c = stats(read85);
        printf("%s (%zu samples a row)\n", pl.name, raw.size());
        printf("  %-34s %10s %10s %8s %8s\n", "round trip", "p50 (us)", "p99 (us)", "p50/(a)", "p99/(a)");
        printf("  %-34s %10.2f %10.2f %8.2f %8.2f\n", "(a) raw SEQPACKET ping-pong", a.p50 / 1e3, a.p99 / 1e3, 1.0, 1.0);
        printf("  %-34s %10.2f %10.2f %8.2f %8.2f\n", "(b) MsgSend 16 B to msg handler", b.p50 / 1e3, b.p99 / 1e3,
               b.p50 / a.p50, b.p99 / a.p99);
        printf("  %-34s %10.2f %10.2f %8.2f %8.2f\n", "(c) read() 85 B via read handler", c.p50 / 1e3, c.p99 / 1e3,
               c.p50 / a.p50, c.p99 / a.p99);
        all_goals = all_goals && b.p50 / a.p50 <= 1.3 && c.p50 / a.p50 <= 1.5;
        if (rr_ok) {
            Stats d = stats(raw_rr), e = stats(send_rr);
            printf("  %-34s %10.2f %10.2f %8.2f %8.2f\n", "(d) raw ping-pong, RR 30 client", d.p50 / 1e3, d.p99 / 1e3,
                   d.p50 / a.p50, d.p99 / a.p99);
            printf("  %-34s %10.2f %10.2f %8.2f %8.2f   (e)/(d) %.2f %.2f, (e)/(b) %.2f %.2f\n",
                   "(e) MsgSend 16 B, RR 30 client", e.p50 / 1e3, e.p99 / 1e3, e.p50 / a.p50, e.p99 / a.p99,
                   e.p50 / d.p50, e.p99 / d.p99, e.p50 / b.p50, e.p99 / b.p99);
            all_goals = all_goals && e.p50 / d.p50 <= 1.3;
        } else {
            printf("  (d), (e): no real-time scheduling allowed here (needs root, CAP_SYS_NICE or RLIMIT_RTPRIO)\n");
        }
    }
    printf("goal at p50: (b)/(a) <= 1.3, (c)/(a) <= 1.5 and (e)/(d) <= 1.3: %s\n", all_goals ? "met" : "NOT met");
    sched_setaffinity(0, sizeof allowed, &allowed);
    bridge_rows(rounds, per_round);

    close(fd);
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    g_stop = 1;
    while (srv.joinable()) {
        pthread_kill(srv.native_handle(), SIGUSR1);
        usleep(1000);
        if (g_stop) {
            srv.join();
        }
    }
    return 0;
}
