// l293d_driver: the fan motor on one channel pair of an L293D half-H driver,
// its enable and two direction inputs on BCM GPIO pins (EN 22, IN1 27, IN2 17).
//
// Every operation is a fixed sequence of rpi_gpio calls. Only l293d_init reports
// failure: 0, or the rpi_gpio code of the first pin whose setup failed (that pin
// is also named on standard output). The others ignore the results; a failed
// write shows only in rpi_gpio's own report.
#ifndef FAN_SERVICE_L293D_DRIVER_H
#define FAN_SERVICE_L293D_DRIVER_H

// The bridge's inputs as wired: BCM GPIO numbers.
#define L293D_PIN_EN 22
#define L293D_PIN_IN1 27
#define L293D_PIN_IN2 17

// Make the three pins outputs (EN, IN1, IN2), then stop the motor.
int l293d_init(void);

// EN low, then IN1 and IN2 low: the motor is off.
void l293d_stop(void);

// IN1 high, IN2 low: the direction for running forward.
void l293d_forward(void);

// Set the direction, then raise EN: the motor runs.
void l293d_enable(void);

// EN low alone; the direction inputs keep their levels.
void l293d_disable(void);

// Stop the motor and close the connection to the GPIO server. The pins stay
// outputs at low level.
void l293d_cleanup(void);

#endif
