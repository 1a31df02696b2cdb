// Helpers for the GPIO server's tests: start rpi_gpio_sim in a namespace of
// its own, talk to /dev/gpio/msg with raw messages, drive the control device
// /dev/gpio/sim, and read back its table, its trace and its waveform.
#ifndef TESTS_GPIO_SERVER_SIM_CLIENT_H
#define TESTS_GPIO_SERVER_SIM_CLIENT_H

#include "proc.h"

#include <sys/rpi_gpio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simtest {

// A running rpi_gpio_sim; this process sees its namespace while the object
// lives. With files on, trace and waveform go to a temporary directory.
class SimServer {
public:
    bool start(const std::vector<std::string> &extra_args = {}, bool files = true);
    // SIGTERM (or sig) and wait; the exit status, or -1 when it did not end.
    int stop(int sig = SIGTERM);

    testsupport::Child child;
    testsupport::TempDir dir;
    std::string ns;
    std::string trace_path() const { return dir.file("trace.txt"); }
    std::string vcd_path() const { return dir.file("wave.vcd"); }

private:
    std::unique_ptr<testsupport::ScopedNamespace> scope_;
};

std::string sim_bin();

// A 16-byte request.
rpi_gpio_msg_t make_msg(uint16_t subtype, uint32_t gpio, uint32_t value);
rpi_gpio_pwm_t make_pwm(uint32_t gpio, uint32_t frequency, uint32_t range, uint32_t mode);

struct Result {
    long rc = 0;
    int err = 0;            // errno when rc is -1
    uint32_t value = 0;     // reply value at offset 12 (when a reply buffer was given)
};

// MsgSend of len bytes; reply_room bytes of reply buffer (0: none).
Result send_raw(int fd, const void *msg, size_t len, size_t reply_room = 0);
// A 16-byte request, with the request itself as reply buffer for GET_SELECT and READ.
Result request(int fd, uint16_t subtype, uint32_t gpio, uint32_t value);

int open_gpio();  // /dev/gpio/msg, read/write; -1 on failure

// Write one command to /dev/gpio/sim; true when the write succeeded (else
// *err gets the errno).
bool control(const std::string &cmd, int *err = nullptr);
std::string table();  // read /dev/gpio/sim to the end

// One pin's row of the table.
struct PinRow {
    bool present = false;
    std::string func, pull, drive, pwm;
    int level = -1;
    int events = -1;
    uint64_t rising = 0;
};
PinRow pin_row(const std::string &table, int pin);
// A "key=value" of the table's first line ("held", "delayed", "hung", "fail").
std::string table_setting(const std::string &table, const std::string &key);

// A trace line split into its fields: the first three positional (ns, pid,
// request) and the rest by key ("held" as key with an empty value).
struct TraceLine {
    uint64_t ns = 0;
    int pid = 0;
    std::string request;
    std::map<std::string, std::string> f;
};
bool parse_trace_line(const std::string &line, TraceLine *out);
// The request lines of a trace; with_closes keeps the lines recording a
// client's connection ending ("CLOSE") too.
std::vector<TraceLine> read_trace(const std::string &path, bool with_closes = false);

// A value change dump as the tests check it.
struct Vcd {
    std::string timescale;                    // "1 us"
    std::vector<std::string> names;           // declared wires, in order
    std::map<std::string, std::string> ids;   // name -> id
    std::map<std::string, int> initial;       // name -> value at #0
    std::map<std::string, std::string> reals; // id -> name of each real variable (the board's temperature)
    struct Change {
        uint64_t t;
        std::string name;
        int value;
    };
    std::vector<Change> changes;              // after the initial values
    uint64_t last_time = 0;                   // the last time stamp
    bool times_ordered = true;
    bool complete_lines = true;               // the text ends with a newline
};
bool parse_vcd(const std::string &text, Vcd *out, std::string *error);
std::vector<Vcd::Change> changes_of(const Vcd &vcd, const std::string &name);

std::string hex(const void *data, size_t len);

}  // namespace simtest

#endif
