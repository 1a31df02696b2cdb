// The resource-manager side of the stand-in GPIO server: /dev/gpio/msg takes
// the GPIO requests (its msg entry serves _IO_MSG), /dev/gpio/sim is the
// control device (read: the status table; write: control commands).
#ifndef GPIO_SERVER_SERVER_H
#define GPIO_SERVER_SERVER_H

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>

#include <cstdint>
#include <string>

namespace gpiosim {

#define GPIO_SIM_CONTROL_PATH "/dev/gpio/sim"

struct ServerOptions {
    std::string trace_path;
    std::string vcd_path;
    unsigned mode = 0600;  // access bits of both paths
    uint64_t max_size = 0;  // bound of each of the trace and the VCD in bytes (0: none)
};

// Set up the board, open the files and register both paths. false with a
// message in *error; *busy is set when another server holds /dev/gpio/msg.
bool server_start(dispatch_t *dpp, const ServerOptions &opt, std::string *error, bool *busy);
// Finish: send the delayed replies, complete the files. The meter report.
std::string server_stop();
// Free the server's state, once the dispatch handle is gone.
void server_release();

}  // namespace gpiosim

#endif
