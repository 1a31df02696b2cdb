/*
 * Passes each change the board reports to the meter, the fan model, the recorder and then the
 * event table, so a pulse goes out only after its change has been metered and recorded.
 */
#include "sim.h"

namespace gpiosim {

Sim::Sim() {
    board.set_observer([this](int pin, int level, uint64_t t_ns) { changed(pin, level, t_ns); });
}

void Sim::fire(const Registration &r) {
    // With no deliver function set, the event counts as neither sent nor failed.
    if (!deliver_) return;
    if (deliver_(r.rcvid, r.event) == 0) ++pulses_sent;
    else ++pulses_failed;
}

void Sim::add_event(const Registration &r) {
    events.add(r);
    if (EventTable::fires_on_register(r.detect, board.level(r.pin))) fire(r);
}

void Sim::changed(int pin, int level, uint64_t t_ns) {
    meter.edge(pin, level, t_ns);
    if (pin == kFanPinEn || pin == kFanPinIn1 || pin == kFanPinIn2)
        thermal.set_fan(board.level(kFanPinEn) == 1 && board.level(kFanPinIn1) != board.level(kFanPinIn2), t_ns);
    if (record_) record_(pin, level, t_ns);
    events.for_change(pin, level, [this](const Registration &r) { fire(r); });
}

}  // namespace gpiosim
