/*
 * Models each pin's function, latch, pull and external drive, and derives from them the one level
 * the pin shows. A setter that can move the level stores its field and then calls update(), which
 * recomputes the level and tells the observer only of a real change. The PWM settings are recorded
 * without touching the level. Board methods index the pin array unchecked, so a pin number must
 * pass valid_pin() first.
 */
#include "pins.h"

#include <sys/rpi_gpio.h>

#include <cstdlib>

namespace gpiosim {

bool valid_pin(uint32_t pin) { return pin < static_cast<uint32_t>(kPinCount); }

bool valid_function(uint32_t func) {
    return func <= RPI_GPIO_FUNC_ALT_8 || func == RPI_GPIO_FUNC_NULL;
}

bool valid_pull(uint32_t pull) {
    return pull == RPI_GPIO_PUD_OFF || pull == RPI_GPIO_PUD_DOWN || pull == RPI_GPIO_PUD_UP;
}

bool is_pwm_pin(uint32_t pin) { return pin == 12 || pin == 13 || pin == 18 || pin == 19; }

namespace {

struct FuncName {
    uint32_t code;
    const char *name;
};

// Read in both directions, so a name function_name() gives is one parse_function() takes back.
const FuncName kFuncNames[] = {
    {RPI_GPIO_FUNC_IN, "in"},       {RPI_GPIO_FUNC_OUT, "out"},     {RPI_GPIO_FUNC_ALT_0, "alt0"},
    {RPI_GPIO_FUNC_ALT_1, "alt1"},  {RPI_GPIO_FUNC_ALT_2, "alt2"},  {RPI_GPIO_FUNC_ALT_3, "alt3"},
    {RPI_GPIO_FUNC_ALT_4, "alt4"},  {RPI_GPIO_FUNC_ALT_5, "alt5"},  {RPI_GPIO_FUNC_ALT_6, "alt6"},
    {RPI_GPIO_FUNC_ALT_7, "alt7"},  {RPI_GPIO_FUNC_ALT_8, "alt8"},  {RPI_GPIO_FUNC_NULL, "null"},
};

}  // namespace

const char *function_name(uint32_t func) {
    for (const auto &f : kFuncNames)
        if (f.code == func) return f.name;
    return "?";
}

const char *pull_name(uint32_t pull) {
    switch (pull) {
    case RPI_GPIO_PUD_OFF: return "off";
    case RPI_GPIO_PUD_DOWN: return "down";
    case RPI_GPIO_PUD_UP: return "up";
    default: return "?";
    }
}

bool parse_function(const std::string &word, uint32_t *func) {
    for (const auto &f : kFuncNames) {
        if (word == f.name) {
            *func = f.code;
            return true;
        }
    }
    // Not a name, so try a number. An empty word must stop here, as strtoul would read it as 0, a
    // valid code; three characters at most keep the value small.
    if (word.empty() || word.size() > 3) return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(word.c_str(), &end, 10);
    if (*end != '\0' || !valid_function(static_cast<uint32_t>(v))) return false;
    *func = static_cast<uint32_t>(v);
    return true;
}

Board::Board() { reset(); }

int Board::reset_pull(int p) { return p <= 8 ? RPI_GPIO_PUD_UP : RPI_GPIO_PUD_DOWN; }

void Board::reset() {
    for (int p = 0; p < kPinCount; ++p) {
        pins_[p] = Pin{};
        pins_[p].func = RPI_GPIO_FUNC_IN;
        pins_[p].pull = static_cast<uint32_t>(reset_pull(p));
        // Comes last because visible() reads the function and pull just set: pin 3 starts at 1,
        // pin 20 at 0.
        pins_[p].level = visible(p);
    }
}

// The latch counts even while the pin is an input, so a value written ahead of switching to output
// shows as a change.
bool Board::changed_from_reset(int p) const {
    const Pin &s = pins_[p];
    return s.func != RPI_GPIO_FUNC_IN || s.latch != 0 || s.pull != static_cast<uint32_t>(reset_pull(p)) ||
           s.drive != Drive::none || s.pwm.setup || s.pwm.duty_set;
}

int Board::visible(int p) const {
    const Pin &s = pins_[p];
    // A drive is ignored here but stays stored: latch 1 with drive low shows 1, and falls to 0
    // once the pin becomes an input.
    if (s.func == RPI_GPIO_FUNC_OUT) return s.latch;
    if (s.drive == Drive::high) return 1;
    if (s.drive == Drive::low) return 0;
    if (s.pull == RPI_GPIO_PUD_UP) return 1;
    if (s.pull == RPI_GPIO_PUD_DOWN) return 0;
    return s.level;  // floating: keeps what it had
}

void Board::update(int p, uint64_t t_ns) {
    int now = visible(p);
    if (now == pins_[p].level) return;
    // Stored before the observer runs, so an observer that reads the board sees the new level.
    pins_[p].level = now;
    if (observer_) observer_(p, now, t_ns);
}

void Board::set_function(int p, uint32_t func, uint64_t t_ns) {
    pins_[p].func = func;
    update(p, t_ns);
}

void Board::write_latch(int p, int value, uint64_t t_ns) {
    pins_[p].latch = value ? 1 : 0;
    update(p, t_ns);
}

void Board::set_pull(int p, uint32_t pull, uint64_t t_ns) {
    pins_[p].pull = pull;
    update(p, t_ns);
}

void Board::set_drive(int p, Drive d, uint64_t t_ns) {
    pins_[p].drive = d;
    update(p, t_ns);
}

void Board::pwm_setup(int p, uint32_t frequency, uint32_t range, uint32_t mode) {
    PwmSettings &w = pins_[p].pwm;
    w.setup = true;
    w.frequency = frequency;
    w.range = range;
    w.mode = mode;
}

void Board::pwm_duty(int p, uint32_t duty) {
    pins_[p].pwm.duty_set = true;
    pins_[p].pwm.duty = duty;
}

bool Board::consistent() const {
    for (int p = 0; p < kPinCount; ++p) {
        const Pin &s = pins_[p];
        if (!valid_function(s.func) || !valid_pull(s.pull)) return false;
        if ((s.latch != 0 && s.latch != 1) || (s.level != 0 && s.level != 1)) return false;
        // Catches a level left behind by its fields. On a floating pin visible() returns the
        // stored level, so this cannot fail there.
        if (visible(p) != s.level) return false;
    }
    return true;
}

}  // namespace gpiosim
