// The control device's language and its status table.
//
// One command per line (a write may carry several lines):
//   drive <pin> high|low   drive a pin from outside (seen while it is not an
//                          output)
//   release <pin>          stop driving it (its pull decides again)
//   func <pin> <f>         force the pin's function: in, out, alt0..alt8,
//                          null, or the code number
//   fail <n> [errno] [current]
//                          answer the next n GPIO requests with an error
//                          (EIO unless another errno name or number is given);
//                          with "current", only requests on the connections
//                          that have sent a request by then: a connection that
//                          sends its first one later is served as usual
//   delay <us>             hold every GPIO reply back this many microseconds
//                          (0: off)
//   hang                   stop replying to GPIO requests altogether
//   resume                 carry out the held requests, in order, and reply
//   clear                  reset the PWM meters
//   heat <W>, ambient <C>, speed <x>, sensor model|fail|garbage|<m°C>
//                          the board the fan cools (thermal.h)
#ifndef GPIO_SERVER_CONTROL_H
#define GPIO_SERVER_CONTROL_H

#include "sim.h"

#include <cstdint>
#include <set>
#include <string>

namespace gpiosim {

struct Faults {
    int fail_left = 0;      // requests still to fail
    int fail_errno = 0;     // the errno they fail with
    bool fail_scoped = false;          // only on the connections in fail_clients
    std::set<uint64_t> fail_clients;
    std::set<uint64_t> clients;        // connections that have sent a request and are open
    uint32_t delay_us = 0;  // added to every reply
    bool hung = false;      // requests are held until resume
};

struct CommandResult {
    bool ok = false;
    bool resume = false;  // the caller must now carry out the held requests
    std::string echo;     // the line for standard output
};

constexpr uint32_t kMaxDelayUs = 60u * 1000u * 1000u;
// The most requests one fail word can fail.
constexpr uint64_t kMaxFailCount = 1000000;

CommandResult run_command(Sim &sim, Faults &faults, const std::string &line, uint64_t now_ns);

// Whether the next request of client fails by injection (and counts it).
bool injected_failure(Faults &faults, uint64_t client);

// The status table: the fault settings, then one row per pin in use (changed
// since reset, with events, or toggled), then the meter's lines, then the
// board's line.
std::string render_table(const Sim &sim, const Faults &faults, size_t held, size_t delayed, uint64_t now_ns);

// "EIO", "eio" or "5" to 5; false otherwise.
bool parse_errno(const std::string &word, int *err);

}  // namespace gpiosim

#endif
