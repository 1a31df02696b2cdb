// rpi_gpio_sim: the stand-in Raspberry Pi GPIO server. Options, signals and
// the receive loop; the server itself is in server.cpp.
#include "recorder.h"
#include "server.h"

#include <sys/dispatch.h>
#include <nto/registered.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

// The limits and defaults in this text (16k, pins 0-27, mode 0600) are written by hand and have to
// be changed along with the code.
const char kUsage[] =
    "usage: rpi_gpio_sim [--trace FILE] [--vcd FILE] [--max-size BYTES] [--mode OCTAL] [--help]\n"
    "\n"
    "Stand-in Raspberry Pi GPIO server. Serves the GPIO protocol at /dev/gpio/msg\n"
    "and a control device at /dev/gpio/sim, in the namespace NTO_NAMESPACE names.\n"
    "Runs until SIGINT or SIGTERM, then completes its files, prints the PWM meter\n"
    "and exits 0 (1 when it cannot start, 2 for a wrong option or an NTO_NAMESPACE\n"
    "that is no namespace name).\n"
    "\n"
    "Options:\n"
    "  --trace FILE  write one line per GPIO request (format below)\n"
    "  --vcd FILE    write the pins' levels as a value change dump: $timescale\n"
    "                1 us, wires gpio0..gpio27 in scope gpio, time 0 = start\n"
    "  --max-size BYTES  bound each of the two files (suffix k, M or G: KiB, MiB,\n"
    "                GiB; at least 16k): a file that would pass it is renamed\n"
    "                FILE.1, replacing an older one, and a new one begins (a VCD\n"
    "                with its declarations and every pin's value then), so the\n"
    "                last BYTES are always kept. Without it the files grow freely.\n"
    "                An existing FILE is kept as FILE.1 at start, in either case.\n"
    "  --mode OCTAL  access bits of both paths (default 0600: this user only;\n"
    "                0666 lets every user in)\n"
    "  --help        print this text\n"
    "\n"
    "Pins 0-27 start as after reset: inputs, pull up on 0-8, down on 9-27. An\n"
    "output shows its latch; any other pin shows its drive (control device),\n"
    "else its pull; a floating pin keeps its level.\n"
    "\n"
    "Events: RISING fires on each change 0->1, FALLING on each 1->0; LEVEL_HIGH\n"
    "(LEVEL_LOW) on each change to 1 (0) and once at registration when the pin\n"
    "is already there. One pulse per registration per change; registrations end\n"
    "with the client's connection.\n"
    "\n"
    "Control device /dev/gpio/sim: read it for a table of the pins in use and\n"
    "the meter; write one command per line (each is echoed on standard output):\n"
    "  drive <pin> high|low   drive a pin from outside (seen unless an output)\n"
    "  release <pin>          stop driving it\n"
    "  func <pin> <f>         force its function: in, out, alt0..alt8, null or a code\n"
    "  fail <n> [errno] [current]\n"
    "                         answer the next n GPIO requests with EIO (or errno); with\n"
    "                         current, only those on connections that have sent a request\n"
    "  delay <us>             hold every GPIO reply back (0: off)\n"
    "  hang                   stop answering GPIO requests\n"
    "  resume                 carry out the held requests in order and answer them\n"
    "  clear                  reset the PWM meters\n"
    "  heat <W>, ambient <C>, speed <x>, sensor model|fail|garbage|<m°C>\n"
    "                         the thermal board the fan cools; its temperature is read\n"
    "                         at /dev/gpio/thermal in millidegrees, and is in the VCD\n"
    "                         as the real variable temp_c in scope board\n"
    "An unknown word prints \"sim: unknown command: ...\" and the write fails\n"
    "(EINVAL), as does a bad argument (\"sim: bad command: ...\"). The echo shows\n"
    "any byte that is not printable ASCII as \\xNN.\n"
    "\n"
    "Trace line:\n"
    "  <ns> <pid> <request> pin=<pin> <fields> result=<OK|errno> [reply=<v>]\n"
    "      [why=<word>] [delay_us=<us>] [held] [sched=rr<p>|fifo<p>] len=<bytes>\n"
    "      raw=<hex>\n"
    "  ns: CLOCK_MONOTONIC arrival time; fields: value=<v>, or for ADD_EVENT\n"
    "  detect=0x<bits> notify= coid= code= evvalue=, or for PWM_SETUP frequency=\n"
    "  range= mode=; why: short type mgrid subtype size pin func level pull\n"
    "  detect notify nopwm mode range duty injected; sched: the real-time\n"
    "  scheduling the request was carried out at (the sender's, lent by the\n"
    "  host layer), absent at a normal one.\n"
    "  A client's connection ending: <ns> <pid> CLOSE pin=- result=OK len=0 raw=\n"
    "Errors: EBADMSG wrong size, ENOSYS wrong manager id or subtype, EINVAL a\n"
    "bad pin or value.\n";

// Written by the signal handler and read by the receive loop, hence volatile and of a type that is
// stored in one piece.
volatile sig_atomic_t g_stop = 0;

void on_stop(int) {
    g_stop = 1;
    // Should the signal land just before the loop blocks, this wakes it.
    alarm(1);
}

// Empty, but it has to be installed: the default action of SIGALRM would end the process. Running
// it interrupts the blocked receive, and the loop then tests g_stop again.
void on_alarm(int) {}

// Prints to standard error and returns the exit status for main to pass on; it does not exit
// itself.
int usage_error(const char *what) {
    std::fprintf(stderr, "rpi_gpio_sim: %s\n%s", what, kUsage);
    return 2;
}

// BYTES with an optional k, M or G (powers of 1024).
bool parse_size(const char *text, uint64_t *size) {
    char *end = nullptr;
    errno = 0;
    // strtoull would also accept leading blanks and a sign, and would turn -1 into the largest
    // value, so the first character must be a digit.
    if (*text < '0' || *text > '9') return false;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || end == text) return false;
    unsigned shift = 0;
    // The shift is the power of two of the suffix: "16k" gives 16 << 10 = 16384. Small m and g are
    // not taken; they leave shift at 0 and fail as trailing text.
    if (*end == 'k' || *end == 'K') shift = 10;
    else if (*end == 'M') shift = 20;
    else if (*end == 'G') shift = 30;
    if (shift) ++end;
    // Refuses anything after the one suffix letter, such as 16kB, and any value whose top bits the
    // shift would lose: 17179869184G is 2^34 << 30 and no longer fits in 64 bits.
    if (*end != '\0' || v > (UINT64_MAX >> shift)) return false;
    *size = static_cast<uint64_t>(v) << shift;
    // *size is already written when the value turns out too small, so the caller must go by the
    // result.
    return *size >= gpiosim::Recorder::kMinSize;
}

// Reads base 8 with or without a leading 0, so 600 and 0600 are the same. A digit 8 or 9 ends the
// number and is refused as trailing text, and -1 wraps to a huge value that fails the 0777 limit.
bool parse_mode(const char *text, unsigned *mode) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 8);
    if (errno || end == text || *end != '\0' || v > 0777) return false;
    *mode = static_cast<unsigned>(v);
    return true;
}

void install(int sig, void (*fn)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the receive must return EINTR
    sigaction(sig, &sa, nullptr);
}

}  // namespace

// Reads the options, blocks the stop signals, starts the server, then receives until a signal sets
// g_stop. A failure after dispatch_create undoes just what has been set up by then, in the same
// order as the normal end.
int main(int argc, char **argv) {
    gpiosim::ServerOptions opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            // Acts at once: options after --help are not looked at, while a wrong one before it
            // has already ended the program.
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--trace" || a == "--vcd" || a == "--mode" || a == "--max-size") {
            if (i + 1 >= argc) return usage_error(("missing value for " + a).c_str());
            // The next argument is the value whatever it looks like, so "--trace --vcd" names a
            // file --vcd.
            const char *v = argv[++i];
            if (a == "--trace") opt.trace_path = v;
            else if (a == "--vcd") opt.vcd_path = v;
            else if (a == "--max-size") {
                if (!parse_size(v, &opt.max_size))
                    return usage_error("--max-size takes a byte count of at least 16k, with k, M or G");
            }
            else if (!parse_mode(v, &opt.mode)) return usage_error("--mode takes octal access bits, 0 to 0777");
            continue;
        }
        return usage_error(("unknown option: " + a).c_str());
    }

    // The host layer gives this process the target's clock tick, as it does the
    // programs under test. This server stands in for hardware that answers at
    // once, so none of its own waits (delayed replies, the recorder's flushes)
    // may end on a tick: they are timed condition-variable waits, which the
    // tick leaves alone, never sleeps.

    // The stop signals go to this thread only: the server's helper threads
    // start with them blocked.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGALRM);
    // Threads inherit the mask of the thread that creates them, so this has to come before
    // server_start. A stop signal that arrives during the start stays pending and is not lost.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    install(SIGINT, on_stop);
    install(SIGTERM, on_stop);
    install(SIGALRM, on_alarm);
    // A write to a pipe whose reader has gone then fails with EPIPE instead of killing the process
    // before it has completed its files.
    signal(SIGPIPE, SIG_IGN);

    // A namespace it cannot work in is refused before anything else, saying
    // why and what to do (the name escaped; or the directory, its owner and
    // mode).
    char why[512];
    if (nto_namespace_check(why, sizeof why) != 0) {
        std::fprintf(stderr, "rpi_gpio_sim: %s\n", why);
        return errno == EINVAL ? 2 : 1;
    }

    dispatch_t *dpp = dispatch_create();
    if (!dpp) {
        std::perror("rpi_gpio_sim: dispatch_create");
        return 1;
    }
    std::string error;
    bool busy = false;
    if (!gpiosim::server_start(dpp, opt, &error, &busy)) {
        std::fprintf(stderr, "rpi_gpio_sim: %s\n", error.c_str());
        dispatch_destroy(dpp);
        gpiosim::server_release();
        return 1;
    }
    dispatch_context_t *ctp = dispatch_context_alloc(dpp);
    if (!ctp) {
        std::perror("rpi_gpio_sim: dispatch_context_alloc");
        // The server is already running at this point, so unlike the failed start above it must be
        // stopped before the dispatch handle goes.
        gpiosim::server_stop();
        dispatch_destroy(dpp);
        gpiosim::server_release();
        return 1;
    }
    // Changes this thread's mask only. A stop signal pending since the start is delivered here,
    // sets g_stop, and the loop below ends before its first receive.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);

    char ns[128] = "?";
    nto_namespace_name(ns, sizeof ns);
    std::printf("rpi_gpio_sim: serving /dev/gpio/msg and " GPIO_SIM_CONTROL_PATH " (namespace %s)\n", ns);
    // Standard output is buffered in blocks when it is a pipe or a file; without the flush a
    // program waiting for this line would not see it.
    std::fflush(stdout);

    while (!g_stop) {
        if (!dispatch_block(ctp)) {
            // A signal interrupted the wait: go back and test g_stop. Any other error leaves the
            // loop for the same orderly shutdown.
            if (errno == EINTR) continue;
            std::perror("rpi_gpio_sim: dispatch_block");
            break;
        }
        // Handles what dispatch_block has just received into ctp, so the two calls must alternate.
        dispatch_handler(ctp);
    }

    // The meter's text is kept in a string of its own, because it is printed only after the server
    // has been released. The context is freed before the dispatch handle it was allocated from.
    std::string meter = gpiosim::server_stop();
    dispatch_context_free(ctp);
    dispatch_destroy(dpp);
    gpiosim::server_release();
    std::printf("rpi_gpio_sim: stopped\npwm meter:\n%s", meter.c_str());
    std::fflush(stdout);
    return 0;
}
