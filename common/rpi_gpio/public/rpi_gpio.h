// rpi_gpio: pin-level operations on Raspberry Pi GPIO through the GPIO
// resource manager at /dev/gpio/msg.
//
// The connection is opened by the first operation and kept until
// rpi_gpio_cleanup(), or until an exchange finds that the server has gone
// (MsgSend failing with EBADF or ESRCH: the connection can never carry a
// message again). The connection is then closed and the next operation opens
// a new one, to a server that may have been started again with its pins
// reset. Every exchange on it is serialised, so any thread may call any
// operation. Pins are BCM numbers 0 to 27.
//
// Every operation returns:
//    0  success
//   -1  the connection to the GPIO server could not be opened
//       (rpi_gpio_setup_pull: its pin setup failed)
//   -2  the message exchange with the server failed
//   -3  the event could not be registered
//   -4  an argument is out of range, or the server replied with a value the
//       client does not accept
//   -5  closing the connection failed
// Failures are reported on standard error with perror(); out-parameters are
// written only on success. Once the server has gone, the failure that found
// it gone is reported in full; after it each operation first tries to open a
// new connection, and those that fail (until one succeeds) are counted
// instead, at most one line a second:
//   gpio: N attempts to reconnect failed in the last second (<error text>)
#ifndef RPI_GPIO_PUBLIC_RPI_GPIO_H
#define RPI_GPIO_PUBLIC_RPI_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The types are 32-bit unsigned, in C as in C++; the constants are plain
// enumeration constants of those values.
typedef uint32_t gpio_config_t;
enum {
    GPIO_IN = 0,
    GPIO_OUT = 1
};

typedef uint32_t gpio_pull_t;
enum {
    GPIO_PUD_OFF = 0,
    GPIO_PUD_UP = 1,
    GPIO_PUD_DOWN = 2
};

typedef uint32_t gpio_level_t;
enum {
    GPIO_LOW = 4,
    GPIO_HIGH = 8
};

typedef uint32_t gpio_level_change_t;
enum {
    GPIO_RISING = 1,
    GPIO_FALLING = 2
};

typedef uint32_t pwm_channel_op_mode_t;
enum {
    GPIO_PWM_MODE_PWM = 0,
    GPIO_PWM_MODE_MS = 1
};

// Set the pin's function: GPIO_IN or GPIO_OUT.
int rpi_gpio_setup(int gpio_pin, unsigned configuration);

// Set the pin's function, then its pull resistor (gpio_pull_t).
int rpi_gpio_setup_pull(int gpio_pin, unsigned configuration, unsigned direction);

// Read the pin's function back: GPIO_IN or GPIO_OUT (an alternate function is -4).
int rpi_gpio_get_setup(int gpio_pin, unsigned *configuration);

// Drive the pin GPIO_LOW or GPIO_HIGH.
int rpi_gpio_output(int gpio_pin, unsigned level);

// Read the pin's level: GPIO_LOW or GPIO_HIGH.
int rpi_gpio_input(int gpio_pin, unsigned *level);

// Ask for a pulse (code 0, value event_id) on connection coid whenever the pin
// meets a condition in event: GPIO_RISING, GPIO_FALLING, GPIO_HIGH, GPIO_LOW
// (bit set; other bits are ignored, none known is -4).
int rpi_gpio_add_event_detect(int gpio_pin, int coid, unsigned event, unsigned event_id);

// Configure hardware PWM on the pin: frequency as given, range 1024, mode
// pwm_channel_op_mode_t.
int rpi_gpio_setup_pwm(int gpio_pin, unsigned frequency, unsigned mode);

// Set the hardware PWM duty, 0 to 100 percent (not a number is -4).
int rpi_gpio_set_pwm_duty_cycle(int gpio_pin, float percentage);

// Close the connection; the next operation opens a new one.
int rpi_gpio_cleanup(void);

// 1 while the connection is open; 0 before the first operation, after
// rpi_gpio_cleanup() and after the server was found gone. A caller that set
// pins up sets them up again once it has a new connection.
int rpi_gpio_connected(void);

// Open the connection now if there is none: 0, or -1 (reported as a failed
// open).
int rpi_gpio_connect(void);

// The stop: from now on no request goes on the shared connection and none
// opens it again; each fails with -1 or -2 (errno ECANCELED), unreported. A
// request already with the server is not taken back. Connections of the
// caller's own (rpi_gpio_conn_*) are not affected: they carry the stop
// sequence itself. For a process whose last pin writes must not be followed
// by those of a thread that comes back from an exchange later. Not undone.
void rpi_gpio_shut(void);
// 1 once rpi_gpio_shut() has been called.
int rpi_gpio_is_shut(void);

// The caller will keep trying to reach a server that is not there: from now
// until an open succeeds, failed operations are counted and summed up at
// most once a second, as after a server found gone, not each reported.
void rpi_gpio_retrying(void);

// A connection of the caller's own, apart from the shared one, for a thread
// that must reach the server while another may be stuck in an exchange on the
// shared connection. Each call on it waits at most timeout_ms for the server
// to take its message and reply; one that waits longer fails with ETIMEDOUT.
// rpi_gpio_conn_open returns the connection (0 or more) or -1.
int rpi_gpio_conn_open(unsigned timeout_ms);
// Drive the pin GPIO_LOW or GPIO_HIGH on connection conn.
int rpi_gpio_conn_output(int conn, int gpio_pin, unsigned level, unsigned timeout_ms);
int rpi_gpio_conn_close(int conn);

#ifdef __cplusplus
}
#endif

#endif
