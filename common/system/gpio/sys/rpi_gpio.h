// Messages of the Raspberry Pi GPIO resource manager at /dev/gpio/msg.
// Every request is one _IO_MSG message; all fields are in the processor's byte
// order, packed in the order given.
#ifndef RPI_GPIO_SYS_RPI_GPIO_H
#define RPI_GPIO_SYS_RPI_GPIO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/iomgr.h>
#include <sys/iomsg.h>
#include <sys/neutrino.h>

#define RPI_GPIO_PATH "/dev/gpio/msg"

// Manager id carried in every request's header.
#define RPI_GPIO_IOMGR (_IOMGR_PRIVATE_BASE + 0x23)

// The event record embedded in RPI_GPIO_ADD_EVENT. The host build names its
// 32-byte Neutrino layout differently because glibc owns `struct sigevent`.
// QNX compilers define __QNX__ (8.0's documentation) or __QNXNTO__ (older).
#if defined(__QNX__) || defined(__QNXNTO__)
typedef struct sigevent rpi_gpio_sigevent_t;
#else
typedef struct nto_sigevent rpi_gpio_sigevent_t;
#endif

// Request codes (the header's subtype).
typedef enum {
    RPI_GPIO_SET_SELECT = 0,
    RPI_GPIO_GET_SELECT = 1,
    RPI_GPIO_WRITE = 2,
    RPI_GPIO_READ = 3,
    RPI_GPIO_ADD_EVENT = 4,
    RPI_GPIO_PWM_SETUP = 5,
    RPI_GPIO_PWM_DUTY = 6,
    RPI_GPIO_PUD = 7,
} rpi_gpio_subtype_t;

// Pin function codes (value of SET_SELECT, reply value of GET_SELECT).
typedef enum {
    RPI_GPIO_FUNC_IN = 0,
    RPI_GPIO_FUNC_OUT = 1,
    RPI_GPIO_FUNC_ALT_5 = 2,
    RPI_GPIO_FUNC_ALT_4 = 3,
    RPI_GPIO_FUNC_ALT_0 = 4,
    RPI_GPIO_FUNC_ALT_1 = 5,
    RPI_GPIO_FUNC_ALT_2 = 6,
    RPI_GPIO_FUNC_ALT_3 = 7,
    RPI_GPIO_FUNC_ALT_6 = 8,
    RPI_GPIO_FUNC_ALT_7 = 9,
    RPI_GPIO_FUNC_ALT_8 = 10,
    RPI_GPIO_FUNC_NULL = 31,
} rpi_gpio_func_t;

// Pull codes (value of RPI_GPIO_PUD).
typedef enum {
    RPI_GPIO_PUD_OFF = 0,
    RPI_GPIO_PUD_DOWN = 1,
    RPI_GPIO_PUD_UP = 2,
} rpi_gpio_pud_t;

// Conditions of an event request (detect bits).
typedef enum {
    RPI_EVENT_NONE = 0,
    RPI_EVENT_EDGE_RISING = 0x1,
    RPI_EVENT_EDGE_FALLING = 0x2,
    RPI_EVENT_LEVEL_HIGH = 0x4,
    RPI_EVENT_LEVEL_LOW = 0x8,
} rpi_gpio_event_bits_t;

// Hardware PWM channel modes.
typedef enum {
    RPI_PWM_MODE_PWM = 0,
    RPI_PWM_MODE_MS = 1,
} rpi_pwm_mode_t;

// SET_SELECT, GET_SELECT, WRITE, READ, PWM_DUTY, PUD.
typedef struct {
    struct _io_msg hdr;
    uint32_t gpio;
    uint32_t value;
} rpi_gpio_msg_t;

// ADD_EVENT; zeroed whole before it is filled.
typedef struct {
    struct _io_msg hdr;
    uint32_t gpio;
    uint32_t detect;
    rpi_gpio_sigevent_t event;
    uint32_t match;
    uint32_t reserved;
} rpi_gpio_event_t;

// PWM_SETUP.
typedef struct {
    struct _io_msg hdr;
    uint32_t gpio;
    uint32_t frequency;
    uint32_t range;
    uint32_t mode;
} rpi_gpio_pwm_t;

#ifdef __cplusplus
#define RPI_GPIO_STATIC_ASSERT static_assert
#else
#define RPI_GPIO_STATIC_ASSERT _Static_assert
#endif

RPI_GPIO_STATIC_ASSERT(sizeof(struct _io_msg) == 8, "message header is 8 bytes");
RPI_GPIO_STATIC_ASSERT(offsetof(struct _io_msg, mgrid) == 4, "mgrid at 4");
RPI_GPIO_STATIC_ASSERT(offsetof(struct _io_msg, subtype) == 6, "subtype at 6");
RPI_GPIO_STATIC_ASSERT(sizeof(rpi_gpio_msg_t) == 16, "rpi_gpio_msg_t is 16 bytes");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_msg_t, gpio) == 8, "gpio at 8");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_msg_t, value) == 12, "value at 12");
RPI_GPIO_STATIC_ASSERT(sizeof(rpi_gpio_sigevent_t) == 32, "event record is 32 bytes");
RPI_GPIO_STATIC_ASSERT(sizeof(rpi_gpio_event_t) == 56, "rpi_gpio_event_t is 56 bytes");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_event_t, detect) == 12, "detect at 12");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_event_t, event) == 16, "event at 16");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_event_t, match) == 48, "match at 48");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_event_t, reserved) == 52, "reserved at 52");
RPI_GPIO_STATIC_ASSERT(sizeof(rpi_gpio_pwm_t) == 24, "rpi_gpio_pwm_t is 24 bytes");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_pwm_t, frequency) == 12, "frequency at 12");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_pwm_t, range) == 16, "range at 16");
RPI_GPIO_STATIC_ASSERT(offsetof(rpi_gpio_pwm_t, mode) == 20, "mode at 20");

#endif
