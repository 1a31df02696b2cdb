// PWM fidelity of the fan service, measured from the stand-in GPIO server's
// arrival timestamps, against a floor measured in the same run: a minimal loop
// with the same relative sleeps (on a high-resolution timer whose pulse ends
// each, as the service's) and four raw SOCK_SEQPACKET round trips per cycle
// (what one PWM cycle costs in messages: three for enable, one for disable),
// run right after each case. Also the service's CPU use at 200 Hz against the
// floor's and its peak RSS. Then, on the modelled 1 ms clock tick, duty 0.05
// at each frequency for the service as shipped (it sleeps on a
// high-resolution timer) and for the same service with that timer refused
// (it sleeps on the tick), as the commanded duty and period would come out
// of it.
//
//   pwm_bench [seconds per case] [loaded]   (loaded: only the case under load)
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/neutrino.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"

extern char **environ;

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

timespec ms_to_timespec(double ms) {
    if (ms < 0) ms = 0;
    timespec ts;
    ts.tv_sec = (time_t)(ms / 1000);
    ts.tv_nsec = (long)((ms - ts.tv_sec * 1000.0) * 1000000);
    return ts;
}

// The bench's own waits, on the tick.
void sleep_ms(double ms) {
    timespec ts = ms_to_timespec(ms);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// The floor's sleeps, as the service's: a CLOCK_MONOTONIC timer with a
// tolerance below the tick, whose pulse on a private channel ends each.
class PulseTimer {
public:
    PulseTimer() {
        chid_ = ChannelCreate(_NTO_CHF_PRIVATE);
        coid_ = ConnectAttach(0, 0, chid_, _NTO_SIDE_CHANNEL, 0);
        struct sigevent ev;
        SIGEV_PULSE_INIT(&ev, coid_, 60, 1, 0);
        made_ = timer_create(CLOCK_MONOTONIC, &ev, &id_) == 0;
        struct itimerspec tol = {};
        tol.it_value.tv_nsec = 10000;
        if (made_) timer_settime(id_, TIMER_TOLERANCE, &tol, nullptr);
    }
    ~PulseTimer() {
        if (made_) timer_delete(id_);
        ConnectDetach(coid_);
        ChannelDestroy(chid_);
    }
    void sleep_ms(double ms) {
        struct itimerspec when = {};
        when.it_value = ms_to_timespec(ms);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) return;
        struct _pulse p;
        if (!made_ || timer_settime(id_, 0, &when, nullptr) != 0 ||
            MsgReceivePulse(chid_, &p, sizeof p, nullptr) != 0)
            ::sleep_ms(ms);
    }

private:
    int chid_ = -1, coid_ = -1;
    timer_t id_;
    bool made_ = false;
};

pid_t spawn(const std::vector<std::string> &program_args, const std::string &out) {
    std::vector<std::string> args = testsupport::with_emulator(program_args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The stand-in GPIO server, once it serves its control device.
pid_t start_sim(const std::string &trace, const std::string &out) {
    pid_t pid = spawn({RPI_GPIO_SIM_BIN, "--trace", trace}, out);
    for (int i = 0; i < 200; ++i) {
        int fd = open("/dev/gpio/sim", O_RDONLY);
        if (fd >= 0) {
            close(fd);
            break;
        }
        usleep(10000);
    }
    return pid;
}

std::string file_text(const std::string &path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool command(const char *line) {
    int fd = open("/dev/veltor0", O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, line, strlen(line)) == (ssize_t)strlen(line);
    close(fd);
    return ok;
}

long status_field(const char *key) {
    int fd = open("/dev/veltor0", O_RDONLY);
    if (fd < 0) return -1;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char *p = strstr(buf, key);
    return p ? strtol(p + strlen(key) + 1, nullptr, 10) : -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t rp = s.rfind(')');
    if (rp == std::string::npos) return 0;
    std::istringstream in(s.substr(rp + 2));
    std::string field;
    double ut = 0, st = 0;
    for (int i = 3; in >> field; ++i) {
        if (i == 14) ut = atof(field.c_str());
        if (i == 15) {
            st = atof(field.c_str());
            break;
        }
    }
    return (ut + st) / (double)sysconf(_SC_CLK_TCK);
}

long peak_rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

struct Pct {
    double p50, p99;
};

Pct pct(std::vector<double> v) {
    if (v.empty()) return {NAN, NAN};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The floor: the same cycle with raw round trips to an echo thread.
double cpu_clock_seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void set_rr60() {
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = 60;
    pthread_setschedparam(pthread_self(), SCHED_RR, &sp);  // as the service's thread, when allowed
}

// echo_rr60: the echo thread runs at RR 60 too, as priority inheritance runs
// the GPIO server for the control thread. The CPU use is the process's
// (the loop's and the host layer's timer thread) without the echo thread's,
// which stands for the GPIO server.
std::vector<double> floor_overheads(double freq, double duty, double seconds, int late_out[1], double *cpu_out,
                                    bool echo_rr60 = false) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    double echo_cpu = 0;
    std::thread echo([&] {
        if (echo_rr60) set_rr60();
        double cpu0 = cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        char b[64];
        for (;;) {
            ssize_t n = recv(sv[1], b, sizeof b, 0);
            if (n <= 0) break;
            send(sv[1], b, (size_t)n, MSG_NOSIGNAL);
        }
        echo_cpu = cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    });
    std::vector<double> over;
    int late = 0;
    double loop_cpu = 0;
    std::thread loop([&] {
        set_rr60();
        PulseTimer timer;
        double period = 1000.0 / freq, on = period * duty, off = period - on;
        char msg[16] = {};
        char buf[64];
        auto rt = [&] {
            send(sv[0], msg, sizeof msg, MSG_NOSIGNAL);
            recv(sv[0], buf, sizeof buf, 0);
        };
        double cpu0 = cpu_clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        int64_t end = now_ns() + (int64_t)(seconds * 1e9);
        while (now_ns() < end) {
            int64_t t0 = now_ns();
            rt();
            rt();
            rt();
            timer.sleep_ms(on);
            rt();
            timer.sleep_ms(off);
            double cycle = (now_ns() - t0) / 1e6;
            over.push_back(cycle - period);
            if (cycle > period * 1.5) late++;
        }
        loop_cpu = cpu_clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    });
    loop.join();
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    *cpu_out = loop_cpu - echo_cpu;
    close(sv[0]);
    close(sv[1]);
    late_out[0] = late;
    return over;
}

struct Edge {
    int64_t ns;
    int level;
};

// The EN (pin 22) writes the server carried out, in arrival order, from one
// client process (pid) or from any (0): "<ns> <pid> RPI_GPIO_WRITE pin=22
// value=<v> ... result=OK ...".
std::vector<Edge> en_writes(const std::string &trace, pid_t pid = 0) {
    std::vector<Edge> en;
    std::ifstream in(trace);
    for (std::string tl; std::getline(in, tl);) {
        if (tl.find(" RPI_GPIO_WRITE pin=22 ") == std::string::npos || tl.find("result=OK") == std::string::npos)
            continue;
        long long t = 0;
        int from = 0;
        if (sscanf(tl.c_str(), "%lld %d", &t, &from) != 2 || (pid != 0 && from != pid)) continue;
        en.push_back({t, tl.find(" value=1 ") != std::string::npos ? 1 : 0});
    }
    return en;
}

// Duty 0.05 on the modelled tick: the shipped service against the same
// service whose high-resolution timer the host layer refuses
// (NTO_TIMER_TOLERANCE_DENY, a fault-injection knob of the stand-in), so that
// its sleeps end on the tick as an untuned loop's would on the target. The two
// run one after the other, each in a service process of its own, against one
// server started for them; duty and period come from the server's arrival
// times of each process's EN writes.
struct TickRow {
    double freq;
    int64_t from, to;
    long late;
};

void print_tick_rows(const std::string &dir, double seconds) {
    const std::string trace = dir + "/tick-trace";
    const char *old_tick = getenv("NTO_TICK_US");
    std::string saved_tick = old_tick ? old_tick : "";
    setenv("NTO_TICK_US", "1000", 1);
    pid_t sim = start_sim(trace, dir + "/tick-sim.out");

    const char *names[2] = {"shipped", "refused"};
    pid_t pids[2];
    std::vector<TickRow> rows[2];
    bool warned[2] = {false, false};
    for (int v = 0; v < 2; ++v) {
        if (v == 1) setenv("NTO_TIMER_TOLERANCE_DENY", "1", 1);
        std::string out = dir + "/tick-fan-" + names[v] + ".out";
        pids[v] = spawn({VELTOR_RM_BIN}, out);
        unsetenv("NTO_TIMER_TOLERANCE_DENY");
        for (int i = 0; i < 200 && status_field("cycle_count") <= 0; ++i) usleep(10000);
        for (double f : {10.0, 50.0, 200.0}) {
            char line[64];
            snprintf(line, sizeof line, "pwm %g 0.05", f);
            command(line);
            sleep_ms(300 + 2000.0 / f);
            TickRow r = {f, 0, 0, status_field("late_count")};
            r.from = now_ns();
            sleep_ms(seconds * 1000);
            r.to = now_ns();
            r.late = status_field("late_count") - r.late;
            rows[v].push_back(r);
        }
        kill(pids[v], SIGTERM);
        waitpid(pids[v], nullptr, 0);
        warned[v] = file_text(out).find("warning: high-resolution timer unavailable (") != std::string::npos;
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    if (old_tick) setenv("NTO_TICK_US", saved_tick.c_str(), 1);
    else unsetenv("NTO_TICK_US");

    // EN writes per service process.
    std::vector<Edge> en[2] = {en_writes(trace, pids[0]), en_writes(trace, pids[1])};

    printf("\nDuty 0.05 on the modelled 1 ms tick, %.1f s a case: measured duty (EN high time / total) and mean\n"
           "period, against the commanded ones; shipped = the service as it is, refused = its high-resolution\n"
           "timer refused, sleeping on the tick (warning printed: shipped %s, refused %s)\n",
           seconds, warned[0] ? "yes" : "no", warned[1] ? "yes" : "no");
    printf("%6s %8s | %7s %7s %9s %8s %5s | %7s %7s %9s %8s %5s\n", "Hz", "cmd ms", "duty", "d-0.05", "per ms",
           "per/cmd", "late", "duty", "d-0.05", "per ms", "per/cmd", "late");
    bool goal = false;
    for (size_t k = 0; k < rows[0].size(); ++k) {
        double period = 1000.0 / rows[0][k].freq;
        printf("%6.0f %8.3f", rows[0][k].freq, period);
        for (int v = 0; v < 2; ++v) {
            const TickRow &r = rows[v][k];
            // Whole periods inside the window, rising edge to rising edge.
            double high = 0, total = 0;
            int periods = 0;
            const std::vector<Edge> &e = en[v];
            for (size_t i = 0; i + 2 < e.size(); ++i) {
                if (e[i].ns < r.from || e[i + 2].ns > r.to) continue;
                if (e[i].level != 1 || e[i + 1].level != 0 || e[i + 2].level != 1) continue;
                high += (e[i + 1].ns - e[i].ns) / 1e6;
                total += (e[i + 2].ns - e[i].ns) / 1e6;
                ++periods;
            }
            double duty = total > 0 ? high / total : NAN;
            double mean = periods > 0 ? total / periods : NAN;
            printf(" | %7.4f %+7.4f %9.3f %8.3f %5ld", duty, duty - 0.05, mean, mean / period, r.late);
            if (v == 0 && r.freq == 200.0) goal = fabs(duty - 0.05) <= 0.02;
        }
        printf("\n");
    }
    printf("goal (shipped duty at 200 Hz within 0.02 of 0.05): %s\n", goal ? "met" : "NOT met");
}

}  // namespace

// Under load: 200 Hz at duty 0.3 while one busy SCHED_OTHER loop runs on
// every core, with the GPIO server serving the RR 60 control thread at RR 60
// (priority inheritance, the default) and at its own SCHED_OTHER
// (NTO_PRIORITY_INHERIT=0), each against a floor measured right after under
// the same load, whose echo thread runs at RR 60 as inheritance runs the
// server.
namespace loaded {

// One busy loop per core this process may use. Each stops at its own
// deadline, whatever else happens, or when the object goes.
class BusyLoops {
public:
    explicit BusyLoops(double max_seconds) {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        int64_t deadline = now_ns() + (int64_t)(max_seconds * 1e9);
        for (int i = 0; i < CPU_COUNT(&set); ++i)
            threads_.emplace_back([this, deadline] {
                sched_param sp;
                memset(&sp, 0, sizeof sp);
                pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
                while (!stop_.load(std::memory_order_relaxed) && now_ns() < deadline) {
                }
            });
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto &t : threads_) t.join();
    }
    size_t count() const { return threads_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct Run {
    long late = -1;
    std::vector<double> over;  // EN rise to rise, minus the period (ms)
    bool fan_rt = true;        // the control thread got its RR 60
};

Run fan_run(const std::string &dir, const char *tag, bool inherit, double seconds) {
    Run run;
    std::string trace = dir + "/loaded-" + tag + ".trace";
    if (!inherit) setenv("NTO_PRIORITY_INHERIT", "0", 1);
    pid_t sim = start_sim(trace, dir + "/loaded-" + tag + ".sim");
    unsetenv("NTO_PRIORITY_INHERIT");
    std::string fan_out = dir + "/loaded-" + tag + ".fan";
    pid_t fan = spawn({VELTOR_RM_BIN}, fan_out);
    for (int i = 0; i < 200 && status_field("cycle_count") <= 0; ++i) usleep(10000);
    command("pwm 200 0.3");
    sleep_ms(500);
    long late0 = status_field("late_count");
    int64_t from = now_ns();
    sleep_ms(seconds * 1000);
    int64_t to = now_ns();
    run.late = status_field("late_count") - late0;
    kill(fan, SIGTERM);
    waitpid(fan, nullptr, 0);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    run.fan_rt = file_text(fan_out).find("warning: pthread_setschedparam") == std::string::npos;

    int64_t last_rise = -1;
    for (const Edge &e : en_writes(trace)) {
        if (e.level != 1 || e.ns < from || e.ns > to) continue;
        if (last_rise >= 0) run.over.push_back((e.ns - last_rise) / 1e6 - 5.0);
        last_rise = e.ns;
    }
    return run;
}

void run_section(double seconds, const std::string &dir) {
    struct Row {
        const char *name;
        bool inherit;
        Run fan;
        std::vector<double> floor;
        int floor_late = 0;
    } rows[] = {{"inheritance (default)", true, {}, {}, 0}, {"NTO_PRIORITY_INHERIT=0", false, {}, {}, 0}};
    size_t loops = 0;
    for (Row &r : rows) {
        BusyLoops load(2 * seconds + 10);  // bounded even should a step hang
        loops = load.count();
        sleep_ms(200);
        r.fan = fan_run(dir, r.inherit ? "on" : "off", r.inherit, seconds);
        double floor_cpu = 0;  // the floor at 200 Hz, duty 0.3, both threads at RR 60
        r.floor = floor_overheads(200.0, 0.3, seconds, &r.floor_late, &floor_cpu, true);
    }
    printf("\nUnder load: one busy SCHED_OTHER loop on each of %zu cores, 200 Hz duty 0.30, %.1f s a case;\n"
           "cycle overhead in ms (EN rise to rise - 5 ms, from the GPIO server's timestamps), floor: the same\n"
           "cycle with four raw round trips to an RR 60 echo thread, measured right after under the same load\n",
           loops, seconds);
    printf("%-24s | %5s %7s %8s %8s | %5s %8s %8s | %9s\n", "GPIO server", "late", "cycles", "over p50", "over p99",
           "late", "floor50", "floor99", "p99/floor");
    bool goal = true, rt = true;
    for (const Row &r : rows) {
        Pct o = pct(r.fan.over), f = pct(r.floor);
        double ratio = f.p99 > 0 ? o.p99 / f.p99 : NAN;
        printf("%-24s | %5ld %7zu %8.3f %8.3f | %5d %8.3f %8.3f | %9.2f\n", r.name, r.fan.late, r.fan.over.size(),
               o.p50, o.p99, r.floor_late, f.p50, f.p99, ratio);
        if (r.inherit && (r.fan.late != 0 || !(ratio <= 1.5))) goal = false;
        rt = rt && r.fan.fan_rt;
    }
    if (!rt) printf("(the control thread could not get SCHED_RR 60 here: these figures say little)\n");
    printf("goal under load (with inheritance: no late cycle, p99 overhead <= 1.5x the floor's): %s\n",
           goal ? "met" : "NOT met");
}

}  // namespace loaded

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    std::string ns = "bench-pwm-" + std::to_string(getpid());
    setenv("NTO_NAMESPACE", ns.c_str(), 1);
    char dir_tmpl[] = "/tmp/pwm-bench-XXXXXX";
    std::string dir = mkdtemp(dir_tmpl);
    std::string trace = dir + "/trace";
    if (argc > 2 && strcmp(argv[2], "loaded") == 0) {  // the loaded case alone
        loaded::run_section(seconds, dir);
        std::string rm = "rm -rf '" + dir + "'";
        return system(rm.c_str()) == 0 ? 0 : 1;
    }

    pid_t sim = start_sim(trace, dir + "/sim.out");
    pid_t fan = spawn({VELTOR_RM_BIN}, dir + "/fan.out");
    for (int i = 0; i < 200 && status_field("cycle_count") <= 0; ++i) usleep(10000);

    struct Case {
        double freq, duty;
        int64_t from, to;
        long late;
        std::vector<double> floor;
        int floor_late;
    };
    std::vector<Case> cases;
    for (double f : {10.0, 50.0, 200.0})
        for (double d : {0.05, 0.3, 0.95}) cases.push_back({f, d, 0, 0, 0, {}, 0});

    double cpu200 = 0, wall200 = 0, floor_cpu200 = 0;
    for (Case &c : cases) {
        char line[64];
        snprintf(line, sizeof line, "pwm %g %g", c.freq, c.duty);
        command(line);
        sleep_ms(300 + 2000.0 / c.freq);  // let the new mode take over
        long late0 = status_field("late_count");
        double cpu0 = cpu_seconds(fan);
        c.from = now_ns();
        sleep_ms(seconds * 1000);
        c.to = now_ns();
        if (c.freq == 200.0) {
            cpu200 += cpu_seconds(fan) - cpu0;
            wall200 += (c.to - c.from) / 1e9;
        }
        c.late = status_field("late_count") - late0;
        // The floor right after, in the same conditions, with the fan off
        // (a stop sequence every 50 ms) so the two do not compete.
        command("off");
        double floor_cpu = 0;
        c.floor = floor_overheads(c.freq, c.duty, seconds, &c.floor_late, &floor_cpu);
        if (c.freq == 200.0) floor_cpu200 += floor_cpu;
    }
    long rss = peak_rss_kib(fan);
    kill(fan, SIGTERM);
    waitpid(fan, nullptr, 0);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    // EN (pin 22) writes from the trace, in arrival order.
    std::vector<Edge> en = en_writes(trace);

    printf("PWM fidelity, %.1f s a case; errors in ms (measured - nominal), from the GPIO server's timestamps\n", seconds);
    printf("%6s %5s | %8s %8s | %8s %8s | %5s | %8s %8s %5s | %6s\n", "Hz", "duty", "per p50", "per p99", "on p50",
           "on p99", "late", "floor50", "floor99", "late", "ratio");
    bool goal = true;
    for (const Case &c : cases) {
        double period = 1000.0 / c.freq, on_nom = period * c.duty;
        std::vector<double> per_err, on_err;
        int64_t last_rise = -1;
        for (size_t i = 0; i < en.size(); ++i) {
            const Edge &e = en[i];
            if (e.ns < c.from || e.ns > c.to) continue;
            if (e.level == 1) {
                if (last_rise >= 0) per_err.push_back((e.ns - last_rise) / 1e6 - period);
                last_rise = e.ns;
                if (i + 1 < en.size() && en[i + 1].level == 0) on_err.push_back((en[i + 1].ns - e.ns) / 1e6 - on_nom);
            }
        }
        Pct p = pct(per_err), o = pct(on_err), fl = pct(c.floor);
        double ratio = fl.p50 > 0 ? p.p50 / fl.p50 : NAN;
        printf("%6.0f %5.2f | %8.3f %8.3f | %8.3f %8.3f | %5ld | %8.3f %8.3f %5d | %6.2f\n", c.freq, c.duty, p.p50,
               p.p99, o.p50, o.p99, c.late, fl.p50, fl.p99, c.floor_late, ratio);
        if (!(ratio <= 1.2)) goal = false;
        if (c.freq == 200.0 && c.late != 0) goal = false;
    }
    printf("CPU at 200 Hz, %% of one core: service %.2f, floor's loop %.2f, ratio %.2f (goal <= 1.1); "
           "service peak RSS %ld KiB\n",
           wall200 > 0 ? 100.0 * cpu200 / wall200 : 0.0, wall200 > 0 ? 100.0 * floor_cpu200 / wall200 : 0.0,
           floor_cpu200 > 0 ? cpu200 / floor_cpu200 : NAN, rss);
    printf("goal (cycle overhead <= 1.2x the floor's at p50, no late cycle at 200 Hz): %s\n", goal ? "met" : "NOT met");
    print_tick_rows(dir, seconds);
    loaded::run_section(seconds, dir);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
    return 0;
}
