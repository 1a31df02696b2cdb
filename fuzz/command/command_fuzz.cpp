// Fuzz the fan service's command path: arbitrary bytes as one write's data,
// cut, terminated and trimmed as the write handler does, then interpreted.
// After every input: exactly one message was printed, ending in a line feed
// (an unrecognised line is shown with every byte that is not printable ASCII,
// a line feed or a tab written as \x and two hex digits, so it may hold line
// feeds but no other control byte); the mode is pwm, hold or off; frequency
// and duty lie in their ranges; the status text is six key=value lines.
#define main veltor_rm_main
#include "veltor_rm.cpp"
#undef main

#include <sys/mman.h>

#include <string>

static int g_out = -1;

static std::string take_output() {
    std::string s;
    off_t end = lseek(g_out, 0, SEEK_CUR);
    s.resize((size_t)end);
    if (end > 0 && pread(g_out, &s[0], (size_t)end, 0) != end) abort();
    if (ftruncate(g_out, 0) != 0 || lseek(g_out, 0, SEEK_SET) != 0) abort();
    return s;
}

// The echo of a line that is no command, as the terminal must see it.
static std::string visible(const char *line) {
    std::string v;
    for (const unsigned char *p = (const unsigned char *)line; *p; ++p) {
        if ((*p >= 0x20 && *p < 0x7f) || *p == '\n' || *p == '\t') {
            v += (char)*p;
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", *p);
            v += esc;
        }
    }
    return v;
}

static bool known_message(const std::string &out, const char *line) {
    if (out == "set mode=hold\n" || out == "set mode=off\n" || out == "reset\n") return true;
    double f, d;
    char tail;
    if (sscanf(out.c_str(), "set mode=pwm freq=%lf duty=%lf%c", &f, &d, &tail) == 3 && tail == '\n' &&
        out.find('\n') == out.size() - 1)
        return true;
    return out == "unknown command: [" + visible(line) + "]\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_out < 0) {
        // Standard output goes to a memory file the checks read back.
        g_out = memfd_create("out", 0);
        if (g_out < 0 || dup2(g_out, 1) != 1) abort();
        close(g_out);
        g_out = 1;
    }
    char buf[128];
    size_t n = size < 127 ? size : 127;
    memcpy(buf, data, n);
    buf[n] = '\0';
    trim(buf);
    apply_command(buf);
    std::string out = take_output();
    if (out.empty() || out.back() != '\n' || !known_message(out, buf)) {
        fprintf(stderr, "bad message for [%s]: [%s]\n", buf, out.c_str());
        abort();
    }

    fan_state_t s;
    pthread_mutex_lock(&g_lock);
    s = g_state;
    pthread_mutex_unlock(&g_lock);
    if (strcmp(s.mode, "pwm") != 0 && strcmp(s.mode, "hold") != 0 && strcmp(s.mode, "off") != 0) abort();
    if (!(s.freq_hz >= 1.0 && s.freq_hz <= 200.0)) abort();
    if (!(s.duty >= 0.05 && s.duty <= 0.95)) abort();

    char status[512];
    int len = build_status(status, sizeof status);
    if (len <= 0 || status[len - 1] != '\n') abort();
    static const char *keys[] = {"fan_mode=", "freq_hz=", "duty=", "cycle_count=", "late_count=", "max_cycle_ms="};
    const char *p = status;
    for (const char *key : keys) {
        if (strncmp(p, key, strlen(key)) != 0) abort();
        const char *nl = strchr(p, '\n');
        if (!nl || nl == p + strlen(key)) abort();
        p = nl + 1;
    }
    if (p != status + len) abort();
    return 0;
}
