// Fuzz the fan service's command path: arbitrary bytes as one write to its
// device. The service itself runs on threads of this process (its entry point
// renamed, in a namespace of its own, with no GPIO server, so its control
// thread gives up at once), so every input goes through the real write
// handler, the command cut and the interpreter.
// After every input: the write took all its bytes; exactly one message was
// printed, ending in a line feed (an unrecognised line is shown with every
// byte that is not printable ASCII, a line feed or a tab written as \x and
// two hex digits, so it may hold line feeds but no other control byte); the
// command line is a prefix of the input with nothing cut but trailing line
// ends, blanks and tabs; the status text is six key=value lines with the mode
// pwm, hold or off and frequency and duty in their ranges.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fan_text.h"

int veltor_rm_main(int argc, char *argv[]);

namespace {

int g_dev = -1;

std::string take_output() {
    std::string s;
    off_t end = lseek(1, 0, SEEK_CUR);
    s.resize((size_t)end);
    if (end > 0 && pread(1, &s[0], (size_t)end, 0) != end) abort();
    if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) abort();
    return s;
}

std::string peek_output() {
    std::string s;
    off_t end = lseek(1, 0, SEEK_CUR);
    s.resize((size_t)end);
    if (end > 0 && pread(1, &s[0], (size_t)end, 0) != end) abort();
    return s;
}

// Start the service and wait until it serves and its control thread has
// given up driving the pins (its start-up lines are then all out).
void start_service() {
    char ns[64];
    snprintf(ns, sizeof ns, "fuzz-command-%d", (int)getpid());
    setenv("NTO_NAMESPACE", ns, 1);
    // Standard output goes to a memory file the checks read back.
    int out = memfd_create("out", 0);
    if (out < 0 || dup2(out, 1) != 1) abort();
    close(out);

    // The service installs its own stop handlers; libFuzzer's are put back
    // once it runs, and its threads never take these signals.
    static const int sigs[] = {SIGINT, SIGTERM, SIGALRM};
    struct sigaction saved[3];
    sigset_t block, old;
    sigemptyset(&block);
    for (int i = 0; i < 3; ++i) {
        sigaction(sigs[i], nullptr, &saved[i]);
        sigaddset(&block, sigs[i]);
    }
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread([] {
        static char name[] = "veltor_rm";
        static char *argv[] = {name, nullptr};
        veltor_rm_main(1, argv);
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    for (int tries = 0;; ++tries) {
        std::string s = peek_output();
        if (s.find("veltor_rm started") != std::string::npos && s.find("l293d_init") != std::string::npos &&
            s.back() == '\n')
            break;
        if (tries == 10000) {
            fprintf(stderr, "the service did not start: [%s]\n", s.c_str());
            abort();
        }
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    for (int i = 0; i < 3; ++i) sigaction(sigs[i], &saved[i], nullptr);
    g_dev = open("/dev/veltor0", O_RDWR);
    if (g_dev < 0) abort();
    take_output();
}

// The echo of a line that is no command, as the terminal must see it.
std::string visible(const std::string &line) {
    std::string v;
    for (unsigned char c : line) {
        if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t') {
            v += (char)c;
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            v += esc;
        }
    }
    return v;
}

bool known_message(const std::string &out, const std::string &line) {
    if (out == "set mode=hold\n" || out == "set mode=off\n" || out == "reset\n") return true;
    double f, d;
    char tail;
    if (sscanf(out.c_str(), "set mode=pwm freq=%lf duty=%lf%c", &f, &d, &tail) == 3 && tail == '\n' &&
        out.find('\n') == out.size() - 1)
        return true;
    return out == "unknown command: [" + visible(line) + "]\n";
}

bool trailing_blank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// The line as the device's command cut makes it, checked against what a
// command line is: at most COMMAND_MAX bytes of the input, up to its first NUL,
// less only trailing line ends, blanks and tabs.
std::string command_line(const uint8_t *data, size_t size) {
    char line[COMMAND_MAX + 1];
    size_t n = command_take(size);
    if (n > COMMAND_MAX || n > size) abort();
    memcpy(line, data, n);
    command_finish(line, n);
    size_t len = strlen(line);
    if (memcmp(line, data, len) != 0 || (len > 0 && trailing_blank(line[len - 1]))) abort();
    size_t end = size < COMMAND_MAX ? size : COMMAND_MAX;
    for (size_t i = len; i < end && data[i] != '\0'; ++i)
        if (!trailing_blank((char)data[i])) abort();
    return std::string(line, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (start_service(), true);
    (void)once;
    if (write(g_dev, data, size) != (ssize_t)size) {
        fprintf(stderr, "a write of %zu bytes was not taken whole\n", size);
        abort();
    }
    std::string line = command_line(data, size);
    // The service writes its lines from a thread of its own: the echo may
    // come just after the write has returned. Every write echoes one line.
    for (int tries = 0;; ++tries) {
        std::string s = peek_output();
        if (!s.empty() && s.back() == '\n') break;
        if (tries == 10000) {
            fprintf(stderr, "no echo for [%s]: [%s]\n", line.c_str(), s.c_str());
            abort();
        }
        struct timespec ts = {0, 100000};
        nanosleep(&ts, nullptr);
    }
    std::string out = take_output();
    if (out.empty() || out.back() != '\n' || !known_message(out, line)) {
        fprintf(stderr, "bad message for [%s]: [%s]\n", line.c_str(), out.c_str());
        abort();
    }

    char status[512];
    if (lseek(g_dev, 0, SEEK_SET) != 0) abort();
    ssize_t len = read(g_dev, status, sizeof status - 1);
    if (len <= 0 || status[len - 1] != '\n') abort();
    status[len] = '\0';
    // The one parse of the status, which checks its lines, their order and
    // every value's range.
    fan_state_t state;
    char why[128];
    if (parse_status(status, &state, why, sizeof why) != 0) {
        fprintf(stderr, "bad status after [%s]: %s\n%s", line.c_str(), why, status);
        abort();
    }
    return 0;
}
