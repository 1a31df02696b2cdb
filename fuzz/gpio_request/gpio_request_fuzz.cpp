// Fuzz the stand-in GPIO server's request handling with arbitrary _IO_MSG
// payloads. The first byte picks the client; the rest is the request. No
// crash, and the simulated board stays consistent after every request.
#include <stdlib.h>

#include "protocol.h"
#include "sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static gpiosim::Sim *sim = [] {
        auto *s = new gpiosim::Sim();
        s->set_deliver([](int, const rpi_gpio_sigevent_t &) { return 0; });
        s->set_record([](int, int, uint64_t) {});
        return s;
    }();
    static uint64_t clock_ns = 0;
    if (size == 0) return 0;
    gpiosim::Caller caller;
    caller.client = data[0] % 4;
    caller.rcvid = (int)caller.client + 1;
    caller.now_ns = clock_ns += 1000;
    gpiosim::handle_gpio_request(*sim, data + 1, size - 1, caller);
    if (!sim->board.consistent()) abort();
    return 0;
}
