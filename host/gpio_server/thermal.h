// The board the fan cools, as one lumped heat capacity: a heat load warms it,
// and it loses heat towards the ambient temperature through the case, and
// faster while the fan turns (the bridge driving the motor: EN high and IN1
// and IN2 apart). So the temperature follows the EN duty the server sees: a
// fan held off, or a control loop stalled with EN low, shows as heating.
//
// The model's time can run faster than the clock, so a heat step settles in
// seconds. Between two events the fan is either on or off, and the model is
// solved exactly over that stretch, so no step is too long for it.
//
// The sensor the board carries reads the model in millidegrees Celsius,
// unless the control device makes it fail, read garbage or a given value.
#ifndef GPIO_SERVER_THERMAL_H
#define GPIO_SERVER_THERMAL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gpiosim {

// The path the board's temperature is read at.
#define GPIO_SIM_THERMAL_PATH "/dev/gpio/thermal"

class ThermalBoard {
public:
    // The board: a Pi 4 in a small case. Passive, 6 W settle some 60 K above
    // the ambient; with the fan fully on, 15 K.
    static constexpr double kCapacityJPerK = 30.0;
    static constexpr double kCaseWPerK = 0.1;
    static constexpr double kFanWPerK = 0.3;
    static constexpr double kStartAmbientC = 25.0;
    static constexpr double kMaxSpeed = 1000.0;
    // The waveform gets a new value once the temperature has moved this far.
    static constexpr double kRecordStepC = 0.05;

    enum class Sensor { model, fail, garbage, fixed };

    // Record the temperature (the waveform's real-valued signal).
    using RecordFn = std::function<void(uint64_t t_ns, double temp_c)>;

    explicit ThermalBoard(uint64_t t0_ns = 0);
    void set_record(RecordFn fn) { record_ = std::move(fn); }

    // Whether the motor turns, from the bridge's pins, as of t_ns.
    void set_fan(bool on, uint64_t t_ns);
    // The model brought up to t_ns; its temperature then.
    double temperature(uint64_t t_ns);

    // The control words "heat W", "ambient C", "speed X", "sensor
    // model|fail|garbage|<millidegrees>" (words split already): true when
    // words[0] is one of them, with *ok and *reason for the echo.
    bool command(const std::vector<std::string> &words, uint64_t t_ns, bool *ok, std::string *reason);

    // The sensor's read at t_ns: 0 with text (millidegrees and a line feed,
    // or garbage), or an errno when it is made to fail.
    int read_sensor(uint64_t t_ns, std::string *text);

    // "board: temp_c=52.310 heat_w=6.0 ambient_c=25.0 speed=50 fan=on sensor=model"
    std::string report(uint64_t t_ns) const;

private:
    void advance(uint64_t t_ns);
    // The temperature at t_ns should nothing change before it.
    double projected(uint64_t t_ns) const;

    RecordFn record_;
    uint64_t last_ns_;
    double temp_c_ = kStartAmbientC;
    double ambient_c_ = kStartAmbientC;
    double heat_w_ = 0.0;
    double speed_ = 1.0;
    bool fan_ = false;
    Sensor sensor_ = Sensor::model;
    long fixed_mc_ = 0;
    double recorded_c_ = kStartAmbientC;
};

// The bridge pins the fan hangs on, as wired on the board.
constexpr int kFanPinEn = 22;
constexpr int kFanPinIn1 = 27;
constexpr int kFanPinIn2 = 17;

}  // namespace gpiosim

#endif
