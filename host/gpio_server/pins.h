// The stand-in board's pins: function, output latch, pull, an external drive
// from the control device, the recorded hardware-PWM settings, and the level
// that all of these make visible.
#ifndef GPIO_SERVER_PINS_H
#define GPIO_SERVER_PINS_H

#include <cstdint>
#include <functional>
#include <string>

namespace gpiosim {

constexpr int kPinCount = 28;  // BCM 0 to 27

enum class Drive { none, low, high };

struct PwmSettings {
    bool setup = false;      // a PWM_SETUP was accepted
    uint32_t frequency = 0;
    uint32_t range = 0;
    uint32_t mode = 0;
    bool duty_set = false;   // a PWM_DUTY was accepted
    uint32_t duty = 0;
};

struct Pin {
    uint32_t func = 0;   // RPI_GPIO_FUNC_* code
    int latch = 0;       // output latch, 0 or 1
    uint32_t pull = 0;   // RPI_GPIO_PUD_* code
    Drive drive = Drive::none;
    PwmSettings pwm;
    int level = 0;       // the visible level, 0 or 1
};

bool valid_pin(uint32_t pin);
bool valid_function(uint32_t func);
bool valid_pull(uint32_t pull);
bool is_pwm_pin(uint32_t pin);
const char *function_name(uint32_t func);  // "in", "out", "alt0".."alt8", "null"
const char *pull_name(uint32_t pull);      // "off", "down", "up"
// A function given by name ("out", "alt5") or by number ("1", "2").
bool parse_function(const std::string &word, uint32_t *func);

// The pin model. Every operation recomputes the pin's visible level and, when
// it changed, tells the change observer (with the time the change happened).
//
// Visible level: an output shows its latch; any other function (input or an
// alternate function) shows the control device's drive when there is one,
// else its pull (up 1, down 0); with the pull off and nothing driving, the pin
// keeps the level it had, as a floating input would.
class Board {
public:
    using ChangeFn = std::function<void(int pin, int level, uint64_t t_ns)>;

    Board();  // the chip's state after reset

    void set_observer(ChangeFn fn) { observer_ = std::move(fn); }
    void reset();  // back to the state after reset (no observer call)

    const Pin &pin(int p) const { return pins_[p]; }
    int level(int p) const { return pins_[p].level; }
    // Pins whose state differs from the state after reset.
    bool changed_from_reset(int p) const;

    void set_function(int p, uint32_t func, uint64_t t_ns);
    void write_latch(int p, int value, uint64_t t_ns);
    void set_pull(int p, uint32_t pull, uint64_t t_ns);
    void set_drive(int p, Drive d, uint64_t t_ns);
    void pwm_setup(int p, uint32_t frequency, uint32_t range, uint32_t mode);
    void pwm_duty(int p, uint32_t duty);

    // Every pin holds valid codes and shows the level its state implies.
    bool consistent() const;

private:
    static int reset_pull(int p);
    int visible(int p) const;
    void update(int p, uint64_t t_ns);

    Pin pins_[kPinCount];
    ChangeFn observer_;
};

}  // namespace gpiosim

#endif
