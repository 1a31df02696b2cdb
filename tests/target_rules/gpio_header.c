/* Compiled, never run: the GPIO client's public header and the GPIO server's
 * message formats are valid C11 (QNX programs are often written in C), with
 * the types 32-bit unsigned. */
#include <stdint.h>

#include <sys/rpi_gpio.h>

#include <rpi_gpio.h>

_Static_assert(sizeof(gpio_config_t) == 4 && (gpio_config_t)-1 > 0, "gpio_config_t is 32-bit unsigned");
_Static_assert(sizeof(gpio_level_t) == 4 && (gpio_level_t)-1 > 0, "gpio_level_t is 32-bit unsigned");
_Static_assert(sizeof(gpio_pull_t) == 4 && (gpio_pull_t)-1 > 0, "gpio_pull_t is 32-bit unsigned");
_Static_assert(sizeof(gpio_level_change_t) == 4 && (gpio_level_change_t)-1 > 0, "32-bit unsigned");
_Static_assert(sizeof(pwm_channel_op_mode_t) == 4 && (pwm_channel_op_mode_t)-1 > 0, "32-bit unsigned");
_Static_assert(GPIO_LOW == 4 && GPIO_HIGH == 8, "the public levels");

int drive_high(int pin)
{
    gpio_level_t level = GPIO_HIGH;
    rpi_gpio_msg_t msg = {{_IO_MSG, 0, RPI_GPIO_IOMGR, RPI_GPIO_WRITE}, 22, 1};
    (void)msg;
    return rpi_gpio_output(pin, level);
}
