// l293d_driver: pin sequences for the L293D bridge that drives the fan motor.
#include "l293d_driver.h"

#include <rpi_gpio.h>

#include "fan_output.h"

int l293d_init(void)
{
    int ret;

    // A pin that cannot be made an output stops the set-up there: driving the
    // bridge with only some of its inputs under control is not safe.
    ret = rpi_gpio_setup(L293D_PIN_EN, GPIO_OUT);
    if (ret != 0) {
        fan_output_printf("rpi_gpio_setup failed: EN ret=%d\n", ret);
        return ret;
    }
    ret = rpi_gpio_setup(L293D_PIN_IN1, GPIO_OUT);
    if (ret != 0) {
        fan_output_printf("rpi_gpio_setup failed: IN1 ret=%d\n", ret);
        return ret;
    }
    ret = rpi_gpio_setup(L293D_PIN_IN2, GPIO_OUT);
    if (ret != 0) {
        fan_output_printf("rpi_gpio_setup failed: IN2 ret=%d\n", ret);
        return ret;
    }
    l293d_stop();
    return 0;
}

// One write of a sequence, none once the connection has been lost (see the
// header). The first failure of a sequence is its result.
static void drive(int pin, unsigned level, int *result)
{
    int ret = rpi_gpio_connected() ? rpi_gpio_output(pin, level) : -1;
    if (*result == 0) *result = ret;
}

int l293d_stop(void)
{
    int result = 0;

    // EN drops first, so the motor outputs are off before either direction
    // input changes.
    drive(L293D_PIN_EN, GPIO_LOW, &result);
    drive(L293D_PIN_IN1, GPIO_LOW, &result);
    drive(L293D_PIN_IN2, GPIO_LOW, &result);
    return result;
}

void l293d_forward(void)
{
    int result = 0;

    drive(L293D_PIN_IN1, GPIO_HIGH, &result);
    drive(L293D_PIN_IN2, GPIO_LOW, &result);
}

void l293d_enable(void)
{
    // The direction is settled before EN rises, so the bridge never drives the
    // motor with a stale direction.
    int result = 0;

    l293d_forward();
    drive(L293D_PIN_EN, GPIO_HIGH, &result);
}

void l293d_disable(void)
{
    int result = 0;

    drive(L293D_PIN_EN, GPIO_LOW, &result);
}

// The stop sequence is the last that goes on the shared connection: the
// latch comes right after it, so nothing another thread sends later (or
// sends after coming back from an exchange) follows it.
int l293d_cleanup(void)
{
    int result = l293d_stop();

    l293d_latch();
    rpi_gpio_cleanup();
    return result;
}

void l293d_latch(void)
{
    rpi_gpio_shut();
}

int l293d_latched(void)
{
    return rpi_gpio_is_shut();
}

// The connection for a stop apart, opened while the server answers; -1: none.
// Swapped whole, so the thread that prepares it and the one that stops never
// hold the same one.
static int g_stop_conn = -1;

void l293d_stop_prepare(unsigned timeout_ms)
{
    int conn = rpi_gpio_conn_open(timeout_ms);
    int old = __atomic_exchange_n(&g_stop_conn, conn, __ATOMIC_ACQ_REL);

    if (old >= 0) rpi_gpio_conn_close(old);
}

static int stop_on(int conn, unsigned timeout_ms)
{
    static const int pins[3] = {L293D_PIN_EN, L293D_PIN_IN1, L293D_PIN_IN2};
    int result = 0;

    // A write that failed has most likely found the server gone or not
    // answering: the rest would only wait too.
    for (int i = 0; i < 3 && result == 0; i++) result = rpi_gpio_conn_output(conn, pins[i], GPIO_LOW, timeout_ms);
    return result;
}

int l293d_stop_apart(unsigned timeout_ms)
{
    int conn;
    int result;

    // First the latch: whatever the thread that drives the motor does from
    // now on, the stop below is the last sequence the bridge gets.
    l293d_latch();
    conn = __atomic_exchange_n(&g_stop_conn, -1, __ATOMIC_ACQ_REL);
    if (conn >= 0) {
        result = stop_on(conn, timeout_ms);
        rpi_gpio_conn_close(conn);
        if (result == 0) return 0;
        // Opened for a server that has gone since, or one that refuses this
        // connection's requests: a new connection tries once more.
    }
    conn = rpi_gpio_conn_open(timeout_ms);
    if (conn < 0) return -1;
    result = stop_on(conn, timeout_ms);
    rpi_gpio_conn_close(conn);
    return result;
}
