/*
 * Drops and counts event registrations by scanning one vector, and decides from a registration's
 * detect bits whether a level fires it.
 */
#include "events.h"

#include <algorithm>

namespace gpiosim {

// The remaining registrations keep their relative order, and with it the order in which for_change
// visits them.
void EventTable::remove_client(uint64_t client) {
    regs_.erase(std::remove_if(regs_.begin(), regs_.end(),
                               [client](const Registration &r) { return r.client == client; }),
                regs_.end());
}

int EventTable::count(int pin) const {
    return static_cast<int>(
        std::count_if(regs_.begin(), regs_.end(), [pin](const Registration &r) { return r.pin == pin; }));
}

bool EventTable::fires_on_change(uint32_t detect, int level) {
    if (level) return (detect & (RPI_EVENT_EDGE_RISING | RPI_EVENT_LEVEL_HIGH)) != 0;
    return (detect & (RPI_EVENT_EDGE_FALLING | RPI_EVENT_LEVEL_LOW)) != 0;
}

bool EventTable::fires_on_register(uint32_t detect, int level) {
    return level ? (detect & RPI_EVENT_LEVEL_HIGH) != 0 : (detect & RPI_EVENT_LEVEL_LOW) != 0;
}

}  // namespace gpiosim
