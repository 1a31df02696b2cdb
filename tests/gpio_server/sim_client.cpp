/*
 * Runs the simulator as a child process and gives the tests two ways to reach it: messages on an
 * open GPIO connection, and text commands and a text table through /dev/gpio/sim. A test calls
 * SimServer::start first, because the device paths used here are looked up in the namespace it
 * sets up. Failures come back as return values, error codes or empty strings, so each test decides
 * what to assert. The trace and waveform parsers work on text alone and need no running server.
 */
#include "sim_client.h"

#include <sys/neutrino.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace simtest {

using namespace std::chrono_literals;

std::string sim_bin() { return RPI_GPIO_SIM_BIN; }

bool SimServer::start(const std::vector<std::string> &extra_args, bool files) {
    ns = testsupport::unique_namespace("sim");
    scope_.reset(new testsupport::ScopedNamespace(ns));
    std::vector<std::string> argv = {sim_bin()};
    if (files) {
        argv.insert(argv.end(), {"--trace", trace_path(), "--vcd", vcd_path()});
    }
    // Caller's arguments follow the trace and waveform options on the command line.
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    if (!child.start(argv, ns)) return false;
    // Waiting for this line keeps a test that opens the device right after start() from racing the
    // server's own setup.
    return child.wait_out("rpi_gpio_sim: serving", 5000ms);
}

int SimServer::stop(int sig) {
    child.signal(sig);
    int status = 0;
    if (!child.wait_exit(10000ms, &status)) return -1;
    return status;
}

rpi_gpio_msg_t make_msg(uint16_t subtype, uint32_t gpio, uint32_t value) {
    rpi_gpio_msg_t m;
    // The struct goes out as raw bytes, so clearing it first makes fields not set below, and any
    // padding, zero.
    std::memset(&m, 0, sizeof m);
    m.hdr.type = _IO_MSG;
    m.hdr.combine_len = 0;
    m.hdr.mgrid = RPI_GPIO_IOMGR;
    m.hdr.subtype = subtype;
    m.gpio = gpio;
    m.value = value;
    return m;
}

rpi_gpio_pwm_t make_pwm(uint32_t gpio, uint32_t frequency, uint32_t range, uint32_t mode) {
    rpi_gpio_pwm_t m;
    std::memset(&m, 0, sizeof m);
    m.hdr.type = _IO_MSG;
    m.hdr.mgrid = RPI_GPIO_IOMGR;
    m.hdr.subtype = RPI_GPIO_PWM_SETUP;
    m.gpio = gpio;
    m.frequency = frequency;
    m.range = range;
    m.mode = mode;
    return m;
}

Result send_raw(int fd, const void *msg, size_t len, size_t reply_room) {
    Result r;
    unsigned char reply[64];
    // The fill pattern makes bytes the server never wrote stand out: a call that leaves the reply
    // untouched, with room for 16 bytes or more, yields value 0xeeeeeeee rather than a plausible
    // 0. With less room, value stays 0. Room above 64 is cut to the buffer's size.
    std::memset(reply, 0xee, sizeof reply);
    if (reply_room > sizeof reply) reply_room = sizeof reply;
    errno = 0;
    r.rc = MsgSend(fd, msg, len, reply_room ? reply : nullptr, reply_room);
    r.err = r.rc == -1 ? errno : 0;
    if (reply_room >= 16) std::memcpy(&r.value, reply + 12, sizeof r.value);
    return r;
}

Result request(int fd, uint16_t subtype, uint32_t gpio, uint32_t value) {
    rpi_gpio_msg_t m = make_msg(subtype, gpio, value);
    bool replies = subtype == RPI_GPIO_GET_SELECT || subtype == RPI_GPIO_READ;
    Result r;
    errno = 0;
    r.rc = MsgSend(fd, &m, sizeof m, replies ? &m : nullptr, replies ? sizeof m : 0);
    r.err = r.rc == -1 ? errno : 0;
    // Without a reply buffer m is unchanged, so for subtypes other than the two above this is just
    // the value passed in.
    r.value = m.value;
    return r;
}

int open_gpio() { return ::open(RPI_GPIO_PATH, O_RDWR); }

bool control(const std::string &cmd, int *err) {
    int fd = ::open("/dev/gpio/sim", O_WRONLY);
    if (fd < 0) {
        if (err) *err = errno;
        return false;
    }
    ssize_t n = ::write(fd, cmd.data(), cmd.size());
    // Saved before close(), which may change errno.
    int e = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(cmd.size())) {
        // A short write sets no errno, so it is reported as EIO.
        if (err) *err = n < 0 ? e : EIO;
        return false;
    }
    return true;
}

std::string table() {
    int fd = ::open("/dev/gpio/sim", O_RDONLY);
    // An unopenable device reads as an empty table, so pin_row() then returns a row with present
    // false and events -1, and a polling test simply tries again.
    if (fd < 0) return "";
    std::string text;
    char buf[512];  // small on purpose: the table comes in several reads
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

PinRow pin_row(const std::string &text, int pin) {
    PinRow row;
    for (const std::string &line : testsupport::split_lines(text)) {
        std::istringstream in(line);
        std::string first;
        // Compared as whole words, so pin 2 does not match the row of pin 23, and heading lines
        // are passed over.
        if (!(in >> first) || first != std::to_string(pin)) continue;
        std::string period, high;
        in >> row.func >> row.level >> row.pull >> row.drive >> row.events >> row.rising >> period >> high >> row.pwm;
        row.present = true;
        break;
    }
    return row;
}

std::string table_setting(const std::string &text, const std::string &key) {
    std::istringstream in(text.substr(0, text.find('\n')));
    std::string w;
    // The "=" is part of the comparison, so key "hel" does not match "held=1". A missing key and
    // an empty value both give "".
    while (in >> w)
        if (w.compare(0, key.size() + 1, key + "=") == 0) return w.substr(key.size() + 1);
    return "";
}

bool parse_trace_line(const std::string &line, TraceLine *out) {
    std::istringstream in(line);
    std::string ns, pid;
    if (!(in >> ns >> pid >> out->request)) return false;
    char *end = nullptr;
    out->ns = std::strtoull(ns.c_str(), &end, 10);
    // Rejects a first word with anything after its digits, such as "12x".
    if (*end) return false;
    out->pid = std::atoi(pid.c_str());
    std::string w;
    while (in >> w) {
        // Splits at the first "=", so "a=b=c" is stored as key "a" with value "b=c"; a repeated
        // key keeps its last value.
        size_t eq = w.find('=');
        if (eq == std::string::npos) out->f[w] = "";
        else out->f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return true;
}

std::vector<TraceLine> read_trace(const std::string &path, bool with_closes) {
    std::vector<TraceLine> lines;
    for (const std::string &l : testsupport::complete_lines(testsupport::read_file(path))) {
        TraceLine t;
        // Lines that do not parse are left out without an error.
        if (parse_trace_line(l, &t) && (with_closes || t.request != "CLOSE")) lines.push_back(t);
    }
    return lines;
}

// Works word by word in two phases, declarations up to $enddefinitions and value changes after it.
// Results are added to *out without clearing it, so pass a fresh Vcd; on failure it holds what was
// read so far.
bool parse_vcd(const std::string &text, Vcd *out, std::string *error) {
    out->complete_lines = text.empty() || text.back() == '\n';
    std::istringstream in(text);
    std::string tok;
    std::map<std::string, std::string> by_id;
    bool defs = false, dumpvars = false;
    uint64_t now = 0;
    bool have_time = false;
    while (in >> tok) {
        if (!defs) {
            if (tok == "$timescale") {
                std::string a, b;
                in >> a >> b;
                out->timescale = a + " " + b;
                std::string end;
                in >> end;
                // The number and unit must be separate words: "1us $end" would put "$end" into b
                // and fail here.
                if (end != "$end") {
                    *error = "timescale not in the form '1 us'";
                    return false;
                }
            } else if (tok == "$var") {
                std::string type, size, id, name, end;
                in >> type >> size >> id >> name >> end;
                // The board's temperature is the one real variable.
                if (type == "real" && size == "64" && end == "$end") {
                    out->reals[id] = name;
                    continue;
                }
                if (type != "wire" || size != "1" || end != "$end") {
                    *error = "unexpected $var " + name;
                    return false;
                }
                out->names.push_back(name);
                out->ids[name] = id;
                // Value changes carry only the id, so this reverse map turns them back into names.
                by_id[id] = name;
            } else if (tok == "$enddefinitions") {
                defs = true;
                in >> tok;  // $end
            }
            continue;
        }
        if (tok == "$dumpvars") {
            dumpvars = true;
            continue;
        }
        if (tok == "$end") {
            dumpvars = false;
            continue;
        }
        if (tok[0] == '#') {
            uint64_t t = std::strtoull(tok.c_str() + 1, nullptr, 10);
            // Equal stamps pass; a step backwards only clears the flag and parsing goes on.
            if (have_time && t < now) out->times_ordered = false;
            now = t;
            have_time = true;
            out->last_time = t;
            continue;
        }
        // A real value is two words, as in "r21.5 id". The id is checked against the declarations,
        // but the value is not kept.
        if (tok[0] == 'r') {
            std::string id;
            in >> id;
            if (!out->reals.count(id)) {
                *error = "a real value of an undeclared variable " + id;
                return false;
            }
            continue;
        }
        // A wire's value and id form one word: "1!" sets the wire with id "!" to 1. An undeclared
        // id falls through to the error below.
        if ((tok[0] == '0' || tok[0] == '1') && by_id.count(tok.substr(1))) {
            const std::string &name = by_id[tok.substr(1)];
            int v = tok[0] - '0';
            if (dumpvars) out->initial[name] = v;
            else out->changes.push_back({now, name, v});
            continue;
        }
        *error = "unexpected token " + tok;
        return false;
    }
    // Empty text also ends here, as a failure.
    if (!defs) {
        *error = "no $enddefinitions";
        return false;
    }
    return true;
}

std::vector<Vcd::Change> changes_of(const Vcd &vcd, const std::string &name) {
    std::vector<Vcd::Change> out;
    for (const auto &c : vcd.changes)
        if (c.name == name) out.push_back(c);
    return out;
}

std::string hex(const void *data, size_t len) {
    static const char k[] = "0123456789abcdef";
    const auto *p = static_cast<const unsigned char *>(data);
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        // High half first: 0x5a gives "5", then "a".
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

}  // namespace simtest
