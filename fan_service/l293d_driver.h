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

// Stop the motor, latch the stop (below) and close the connection to the
// GPIO server. The pins stay outputs at low level.
int l293d_cleanup(void);

// The stop latch: from now on no sequence of this driver reaches the GPIO
// server but l293d_stop_apart's; every other write fails unsent, also one
// that a thread coming back from a stuck exchange makes. Not undone.
void l293d_latch(void);
// 1 once the stop has been latched.
int l293d_latched(void);

// Open, while the server answers, the connection a later l293d_stop_apart
// uses (replacing one opened before), so that the stop need not open one
// then: an open is several messages, of which a kernel timeout can bound only
// the first.
void l293d_stop_prepare(unsigned timeout_ms);

// The latch, then the stop on a GPIO connection of its own (the one
// l293d_stop_prepare opened, else or when that fails a new one), each of its
// exchanges bounded by timeout_ms: for a stop while the thread that drives
// the motor may be stuck in an exchange on the shared connection. The writes
// end at the first that fails. 0, or the first failure's rpi_gpio code.
int l293d_stop_apart(unsigned timeout_ms);

#endif
