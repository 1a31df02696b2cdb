// Event registrations: which client asked for a pulse on which pin and
// condition, and which registrations a level change (or a new registration)
// fires.
//
// When pulses fire, exactly:
//   RISING       on every visible change from 0 to 1;
//   FALLING      on every visible change from 1 to 0;
//   LEVEL_HIGH   on every change to 1, and once at registration when the pin
//                is already 1;
//   LEVEL_LOW    on every change to 0, and once at registration when the pin
//                is already 0.
// A registration fires at most one pulse per change, however many of its bits
// match. Registrations last until the client's connection closes.
#ifndef GPIO_SERVER_EVENTS_H
#define GPIO_SERVER_EVENTS_H

#include <sys/rpi_gpio.h>

#include <cstdint>
#include <vector>

namespace gpiosim {

struct Registration {
    uint64_t client;  // the connection that registered (the OCB on the server)
    int rcvid;        // where MsgDeliverEvent sends it
    int pin;
    uint32_t detect;  // RPI_EVENT_* bits
    rpi_gpio_sigevent_t event;
};

class EventTable {
public:
    void add(const Registration &r) { regs_.push_back(r); }
    void remove_client(uint64_t client);
    void clear() { regs_.clear(); }
    int count(int pin) const;
    size_t size() const { return regs_.size(); }

    // Registrations fired by a change of pin to level (from the other level).
    template <typename Fn> void for_change(int pin, int level, Fn fn) const {
        for (const Registration &r : regs_)
            if (r.pin == pin && fires_on_change(r.detect, level)) fn(r);
    }

    static bool fires_on_change(uint32_t detect, int level);
    static bool fires_on_register(uint32_t detect, int level);

private:
    std::vector<Registration> regs_;
};

}  // namespace gpiosim

#endif
