// l293d_driver: the fan motor on one channel pair of an L293D half-H driver,
// its enable and two direction inputs on BCM GPIO pins (EN 22, IN1 27, IN2 17).
//
// Every operation is a fixed sequence of rpi_gpio calls. l293d_init reports
// failure: 0, or the rpi_gpio code of the first pin whose setup failed (that
// pin is also named on the service's output). l293d_stop and l293d_cleanup
// return 0 when every write of the stop went through, else the first failed
// write's code. The others ignore the results; a failed write shows only in
// rpi_gpio's own report. A sequence sends nothing more once the GPIO
// connection has been lost: the next connection may reach a restarted server
// whose pins are not set up, and the caller runs l293d_init again first.
#ifndef FAN_SERVICE_L293D_DRIVER_H
#define FAN_SERVICE_L293D_DRIVER_H

// The bridge's inputs as wired: BCM GPIO numbers.
#define L293D_PIN_EN 22
#define L293D_PIN_IN1 27
#define L293D_PIN_IN2 17

// Make the three pins outputs (EN, IN1, IN2), then stop the motor.
int l293d_init(void);

// EN low, then IN1 and IN2 low: the motor is off.
int l293d_stop(void);

// IN1 high, IN2 low: the direction for running forward.
void l293d_forward(void);

// Set the direction, then raise EN: the motor runs.
void l293d_enable(void);

// EN low alone; the direction inputs keep their levels.
void l293d_disable(void);

// Stop the motor and close the connection to the GPIO server. The pins stay
// outputs at low level.
int l293d_cleanup(void);

// The stop on a GPIO connection of its own, each of its exchanges (and the
// open) bounded by timeout_ms: for a stop while the thread that drives the
// motor may be stuck in an exchange on the shared connection. The writes end
// at the first that fails. 0, or the first failure's rpi_gpio code.
int l293d_stop_apart(unsigned timeout_ms);

#endif
