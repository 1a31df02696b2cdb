// l293d_driver: pin sequences for the L293D bridge that drives the fan motor.
#include "l293d_driver.h"

#include <stdio.h>

#include <rpi_gpio.h>

int l293d_init(void)
{
    int ret;

    // A pin that cannot be made an output stops the set-up there: driving the
    // bridge with only some of its inputs under control is not safe.
    ret = rpi_gpio_setup(L293D_PIN_EN, GPIO_OUT);
    if (ret != 0) {
        printf("rpi_gpio_setup failed: EN ret=%d\n", ret);
        return ret;
    }
    ret = rpi_gpio_setup(L293D_PIN_IN1, GPIO_OUT);
    if (ret != 0) {
        printf("rpi_gpio_setup failed: IN1 ret=%d\n", ret);
        return ret;
    }
    ret = rpi_gpio_setup(L293D_PIN_IN2, GPIO_OUT);
    if (ret != 0) {
        printf("rpi_gpio_setup failed: IN2 ret=%d\n", ret);
        return ret;
    }
    l293d_stop();
    return 0;
}

void l293d_stop(void)
{
    // EN drops first, so the motor outputs are off before either direction
    // input changes.
    rpi_gpio_output(L293D_PIN_EN, GPIO_LOW);
    rpi_gpio_output(L293D_PIN_IN1, GPIO_LOW);
    rpi_gpio_output(L293D_PIN_IN2, GPIO_LOW);
}

void l293d_forward(void)
{
    rpi_gpio_output(L293D_PIN_IN1, GPIO_HIGH);
    rpi_gpio_output(L293D_PIN_IN2, GPIO_LOW);
}

void l293d_enable(void)
{
    // The direction is settled before EN rises, so the bridge never drives the
    // motor with a stale direction.
    l293d_forward();
    rpi_gpio_output(L293D_PIN_EN, GPIO_HIGH);
}

void l293d_disable(void)
{
    rpi_gpio_output(L293D_PIN_EN, GPIO_LOW);
}

void l293d_cleanup(void)
{
    l293d_stop();
    rpi_gpio_cleanup();
}
