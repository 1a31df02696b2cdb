// Round trip of a 16-byte RPI_GPIO_WRITE to rpi_gpio_sim recording with
// --trace and --vcd, against the host layer's bare msg-handler round trip (a
// resource manager whose msg handler replies at once), in one run.
//
//   gpio_server_bench [--count N] [--no-pin]
//
// Unless --no-pin, the client runs on one CPU and both servers on another, so
// the two servers see the same scheduling: left to itself the scheduler
// places the processes differently from run to run (same core, another core,
// a sibling thread), and that alone moves a round trip by far more than the
// servers' own work does.
#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>
#include <sys/neutrino.h>
#include <sys/rpi_gpio.h>

#include <nto/registered.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "emulator.h"

namespace {

const char kBarePath[] = "/bench/bare";

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int bare_msg(resmgr_context_t *ctp, io_msg_t *, RESMGR_OCB_T *) {
    ctp->status = 0;
    return EOK;
}

// The baseline server: the platform's receive loop and a handler that does
// nothing but reply. It runs until killed.
[[noreturn]] void run_bare_server() {
    static resmgr_connect_funcs_t cf;
    static resmgr_io_funcs_t io;
    static iofunc_attr_t attr;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &cf, _RESMGR_IO_NFUNCS, &io);
    io.msg = bare_msg;
    iofunc_attr_init(&attr, S_IFCHR | 0600, nullptr, nullptr);
    dispatch_t *dpp = dispatch_create();
    if (!dpp || resmgr_attach(dpp, nullptr, kBarePath, _FTYPE_ANY, 0, &cf, &io, &attr) < 0) _exit(1);
    dispatch_context_t *ctp = dispatch_context_alloc(dpp);
    if (!ctp) _exit(1);
    for (;;) {
        if (dispatch_block(ctp)) dispatch_handler(ctp);
    }
}

int open_when_ready(const char *path) {
    for (int i = 0; i < 500; ++i) {
        int fd = ::open(path, O_RDWR);
        if (fd >= 0) return fd;
        usleep(10000);
    }
    return -1;
}

// The first two CPUs this process may use (the same one twice when it has
// only one).
void pick_cpus(int *client, int *server) {
    cpu_set_t set;
    CPU_ZERO(&set);
    *client = *server = -1;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        if (*client < 0) *client = c;
        else if (*server < 0) *server = c;
    }
    if (*server < 0) *server = *client;
}

void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

uint64_t percentile(std::vector<uint64_t> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

}  // namespace

int main(int argc, char **argv) {
    long count = 20000;
    bool pin = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--no-pin") == 0) {
            pin = false;
        } else {
            std::fprintf(stderr, "usage: gpio_server_bench [--count N] [--no-pin]\n");
            return 2;
        }
    }
    if (count < 100) count = 100;

    std::string ns = "bench-gpio-" + std::to_string(getpid());
    setenv("NTO_NAMESPACE", ns.c_str(), 1);
    char dir_tmpl[] = "/tmp/gpio-bench-XXXXXX";
    if (!mkdtemp(dir_tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = dir_tmpl;
    std::string trace = dir + "/trace.txt", vcd = dir + "/wave.vcd";

    int client_cpu = -1, server_cpu = -1;
    if (pin) pick_cpus(&client_cpu, &server_cpu);
    std::fflush(nullptr);
    pid_t bare = fork();
    if (bare == 0) {
        pin_to(server_cpu);
        run_bare_server();
    }
    pid_t sim = fork();
    if (sim == 0) {
        pin_to(server_cpu);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::vector<std::string> args = testsupport::with_emulator(
            {RPI_GPIO_SIM_BIN, "--trace", trace, "--vcd", vcd});
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pin_to(client_cpu);
    int bare_fd = open_when_ready(kBarePath);
    int sim_fd = open_when_ready(RPI_GPIO_PATH);
    int rc = 0;
    if (bare_fd < 0 || sim_fd < 0) {
        std::fprintf(stderr, "gpio_server_bench: a server did not come up\n");
        rc = 1;
    }

    std::vector<uint64_t> t_bare, t_sim;
    if (rc == 0) {
        rpi_gpio_msg_t m;
        std::memset(&m, 0, sizeof m);
        m.hdr.type = _IO_MSG;
        m.hdr.mgrid = RPI_GPIO_IOMGR;
        m.hdr.subtype = RPI_GPIO_SET_SELECT;
        m.gpio = 22;
        m.value = RPI_GPIO_FUNC_OUT;
        if (MsgSend(sim_fd, &m, sizeof m, nullptr, 0) != 0) rc = 1;
        m.hdr.subtype = RPI_GPIO_WRITE;
        t_bare.reserve(static_cast<size_t>(count));
        t_sim.reserve(static_cast<size_t>(count));
        // Alternate short blocks so both see the same machine conditions; each
        // WRITE toggles gpio22, so every request is traced and changes the
        // waveform.
        const long block = 100, warmup = 1000;
        for (long done = -warmup; done < count && rc == 0; done += block) {
            for (int side = 0; side < 2; ++side) {
                int fd = side == 0 ? bare_fd : sim_fd;
                std::vector<uint64_t> &out = side == 0 ? t_bare : t_sim;
                for (long k = 0; k < block; ++k) {
                    m.value = static_cast<uint32_t>((done + k) & 1);
                    uint64_t a = now_ns();
                    long r = MsgSend(fd, &m, sizeof m, nullptr, 0);
                    uint64_t b = now_ns();
                    if (r != 0) {
                        std::perror("MsgSend");
                        rc = 1;
                        break;
                    }
                    if (done >= 0) out.push_back(b - a);
                }
            }
        }
    }
    if (bare_fd >= 0) ::close(bare_fd);
    if (sim_fd >= 0) ::close(sim_fd);
    kill(bare, SIGKILL);  // it keeps nothing worth a clean stop
    kill(sim, SIGTERM);
    int st;
    waitpid(bare, &st, 0);
    waitpid(sim, &st, 0);

    if (rc == 0) {
        long lines = 0;
        if (FILE *f = std::fopen(trace.c_str(), "r")) {
            for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
            std::fclose(f);
        }
        uint64_t b50 = percentile(t_bare, 0.50), b99 = percentile(t_bare, 0.99);
        uint64_t s50 = percentile(t_sim, 0.50), s99 = percentile(t_sim, 0.99);
        std::printf("MsgSend round trip of a 16-byte RPI_GPIO_WRITE, %zu each, in ns", t_sim.size());
        if (client_cpu >= 0) std::printf(" (client on CPU %d, servers on CPU %d)", client_cpu, server_cpu);
        std::printf("\n");
        std::printf("%-34s %10s %10s\n", "server", "p50", "p99");
        std::printf("%-34s %10llu %10llu\n", "bare msg handler (host layer)", static_cast<unsigned long long>(b50),
                    static_cast<unsigned long long>(b99));
        std::printf("%-34s %10llu %10llu\n", "rpi_gpio_sim --trace --vcd", static_cast<unsigned long long>(s50),
                    static_cast<unsigned long long>(s99));
        std::printf("%-34s %9.2fx %9.2fx   (goal <= 1.10x)\n", "ratio", static_cast<double>(s50) / b50,
                    static_cast<double>(s99) / b99);
        std::printf("trace lines written: %ld\n", lines);
    }
    // The namespace's directory too (the bare server, killed, leaves its socket).
    char ns_dir[256] = "";
    nto_namespace_dir(ns_dir, sizeof ns_dir);
    std::string rm = "rm -rf '" + dir + "' '" + ns_dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return rc;
}
