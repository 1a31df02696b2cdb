// The thermal governor's decisions and texts, apart from any effect: the
// settings and their parse, a sample's text to a temperature, what one sample
// makes of the governor's state (the command to send and why), the command's
// line for the device, and the log's lines and their parse. veltor_thermal
// carries the decisions out; its tests and the plotting tool use this very
// code.
#ifndef VELTOR_THERMAL_GOVERNOR_H
#define VELTOR_THERMAL_GOVERNOR_H

#include <stddef.h>

#define THERMAL_CURVE_MAX 16

// A sensor reads between these, in degrees Celsius; anything else is a
// failed sample.
#define THERMAL_VALID_MIN_C (-40.0)
#define THERMAL_VALID_MAX_C 150.0

// Duties are commanded to two decimals, so a temperature that drifts by a
// hundredth of a degree does not make a new command.
#define THERMAL_DUTY_STEP 0.01

typedef struct {
    double temp_c;
    double duty;
} thermal_point_t;

typedef struct {
    thermal_point_t curve[THERMAL_CURVE_MAX];
    int points;
    int has_onoff;      // -o given: off below off_c, started again above on_c
    double off_c;
    double on_c;
    double hyst_c;      // -H, on the way down only; 0: none
    double delay_s;     // -d, before a lower command; 0: none
    int has_crit;       // -t given (0 with -t off)
    double crit_c;
    double interval_s;  // -i
    double freq_hz;     // -f
    double refresh_s;   // -r
    double failsafe_s;  // -F
} thermal_settings_t;

// The defaults: a Pi 4 in a closed case, whose firmware throttles at 80 °C.
extern const thermal_settings_t thermal_defaults;

typedef enum {
    THERMAL_NONE = 0,  // nothing commanded yet
    THERMAL_PWM,
    THERMAL_HOLD,
    THERMAL_OFF
} thermal_kind_t;

typedef struct {
    thermal_kind_t kind;
    double duty;  // THERMAL_PWM only
} thermal_cmd_t;

typedef enum {
    THERMAL_WHY_CURVE,         // the curve, at once (up, or down with nothing holding it)
    THERMAL_WHY_STOP,          // below the stop temperature: off
    THERMAL_WHY_START,         // above the start temperature again
    THERMAL_WHY_HYST_HELD,     // a lower duty called for, within the hysteresis
    THERMAL_WHY_DELAY_WAIT,    // a lower command called for, the delay running
    THERMAL_WHY_DELAY_ELAPSED, // the lower command, after the delay
    THERMAL_WHY_CRITICAL,      // at or above the critical temperature: hold
    THERMAL_WHY_CRITICAL_OVER, // below critical minus the hysteresis: the curve again
    THERMAL_WHY_SENSOR_BAD,    // a failed sample, the fail-safe time not yet up
    THERMAL_WHY_SENSOR_FAILED, // failed for the fail-safe time: hold
    THERMAL_WHY_SENSOR_BACK,   // a good sample after the fail-safe: the curve again
    THERMAL_WHY_COUNT
} thermal_why_t;

// "curve", "stop", "start", "hysteresis held", "delay running", "delay
// elapsed", "critical", "critical over", "sensor bad", "sensor failed",
// "sensor back".
const char *thermal_why_name(thermal_why_t why);

typedef enum {
    THERMAL_SAMPLE_OK,
    THERMAL_SAMPLE_UNREADABLE,  // no open, no read, or an empty read
    THERMAL_SAMPLE_GARBAGE,     // not an integer of millidegrees
    THERMAL_SAMPLE_OUT_OF_RANGE // outside THERMAL_VALID_MIN_C to THERMAL_VALID_MAX_C
} thermal_sample_t;

// "ok", "unreadable", "not a temperature", "out of range".
const char *thermal_sample_name(thermal_sample_t s);

// A sensor's text (n bytes, not NUL-terminated) as a temperature: an
// optional '-', decimal digits of millidegrees Celsius, then at most one line
// feed. THERMAL_SAMPLE_OK with *temp_c set, or why it is no temperature.
thermal_sample_t thermal_parse_sample(const char *text, size_t n, double *temp_c);

// What the governor remembers between samples. Zeroed (thermal_start) before
// the first.
typedef struct {
    thermal_cmd_t cmd;     // the command in force (THERMAL_NONE before the first)
    double set_temp_c;     // the temperature that set the current duty
    int stopped;           // off below the stop temperature, until the start one
    int critical;          // holding for the critical temperature
    int failed;            // holding for a failed sensor
    int bad_run;           // the samples have failed since bad_since_s
    double bad_since_s;
    int lower_pending;     // a lower command called for since lower_since_s
    double lower_since_s;
} thermal_state_t;

void thermal_start(thermal_state_t *st);

typedef struct {
    thermal_cmd_t cmd;  // the command in force after this sample
    thermal_why_t why;
    int changed;        // cmd differs from the one before
} thermal_decision_t;

// One sample at now_s (seconds, monotonic): the state before it in *st, the
// state after it left there; returns the command and why. temp_c is read
// only when sample is THERMAL_SAMPLE_OK.
thermal_decision_t thermal_decide(const thermal_settings_t *set, thermal_state_t *st, thermal_sample_t sample,
                                  double temp_c, double now_s);

// The curve's duty at temp_c (interpolated, flat beyond its ends), to
// THERMAL_DUTY_STEP.
double thermal_curve_duty(const thermal_settings_t *set, double temp_c);

// The device's line for cmd ("pwm 50.00 0.45", "hold", "off"); its length.
int thermal_command_line(const thermal_cmd_t *cmd, double freq_hz, char *buf, size_t size);

// Option values. Each returns 0, or -1 with the reason in why ("-c: the
// temperatures must rise: 60 after 70").
int thermal_parse_curve(const char *text, thermal_settings_t *set, char *why, size_t why_size);
int thermal_parse_onoff(const char *text, thermal_settings_t *set, char *why, size_t why_size);
// A plain decimal number (fractions allowed) between min and max.
int thermal_parse_number(const char *text, double min, double max, double *out);

// Whole settings that hold together: 0, or -1 and why (a start temperature
// at or above the critical one, ...).
int thermal_check_settings(const thermal_settings_t *set, char *why, size_t why_size);

// The log. Its first line (and the first of every file it rotates to) gives
// the settings: "# veltor_thermal curve=50:0.30,60:0.55 off=45.0 on=50.0
// hyst=3.0 delay=10.0 crit=80.0 freq=50.00 interval=1.000"
// (off=- on=- and crit=- when not set). Then one line per sample:
// "<seconds since start> <temperature C or -> <pwm D|hold|off|-> <why>".
int thermal_log_header(const thermal_settings_t *set, char *buf, size_t size);
int thermal_log_line(double t_s, thermal_sample_t sample, double temp_c, const thermal_cmd_t *cmd,
                     thermal_why_t why, char *buf, size_t size);

// A log line read back. A header line fills set (curve, on/off, critical)
// and returns 1; a sample line fills the rest and returns 2; anything else 0.
typedef struct {
    double t_s;
    int has_temp;
    double temp_c;
    thermal_cmd_t cmd;
} thermal_log_row_t;

int thermal_log_parse(const char *line, thermal_settings_t *set, thermal_log_row_t *row);

#endif
