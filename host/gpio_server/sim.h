// The simulated GPIO block as one record: the pins, the event registrations,
// the PWM meter and the board the fan cools, wired so that every visible level
// change reaches the meter, the matching event registrations, the waveform
// recorder and the board's model.
#ifndef GPIO_SERVER_SIM_H
#define GPIO_SERVER_SIM_H

#include "events.h"
#include "meter.h"
#include "pins.h"
#include "thermal.h"

#include <cstdint>
#include <functional>

namespace gpiosim {

class Sim {
public:
    // Deliver a registered pulse (MsgDeliverEvent on the server); 0 or -1.
    using DeliverFn = std::function<int(int rcvid, const rpi_gpio_sigevent_t &ev)>;
    // Record a visible level change (the waveform).
    using RecordFn = std::function<void(int pin, int level, uint64_t t_ns)>;

    Sim();
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    void set_deliver(DeliverFn fn) { deliver_ = std::move(fn); }
    void set_record(RecordFn fn) { record_ = std::move(fn); }

    // Register an event and fire it at once when the pin already stands at a
    // level it asks for.
    void add_event(const Registration &r);
    void fire(const Registration &r);

    Board board;
    EventTable events;
    Meter meter;
    ThermalBoard thermal;
    uint64_t pulses_sent = 0;
    uint64_t pulses_failed = 0;

private:
    void changed(int pin, int level, uint64_t t_ns);

    DeliverFn deliver_;
    RecordFn record_;
};

}  // namespace gpiosim

#endif
