// rpi_gpio: pin-level operations as messages to the Raspberry Pi GPIO resource
// manager. One connection per process, opened by the first operation and kept
// until rpi_gpio_cleanup() or until an exchange finds the server gone;
// gpio_fd_mutex serialises every exchange on it.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/iomsg.h>
#include <sys/neutrino.h>
#include <sys/rpi_gpio.h>

#include <rpi_gpio.h>

// Highest BCM pin the header exposes.
#define GPIO_PIN_MAX 27

// Hardware PWM duty travels in steps of this range.
#define GPIO_PWM_RANGE 1024

static int gpio_fd = -1;
static pthread_mutex_t gpio_fd_mutex = PTHREAD_MUTEX_INITIALIZER;

// A run of failures that began when an exchange found the server gone, until
// an open succeeds again; guarded by gpio_fd_mutex. The failure that found it
// gone is reported in full; after it every operation first tries to open a
// new connection, and those failed attempts are counted, and summed up at
// most once a second, so a service retrying a few hundred times a second
// while the server restarts does not fill its standard error. (No exchange
// is tried without a connection, so none fails in the run.)
static int gpio_gone;                  // the server was found gone
static unsigned long gpio_gone_failed;  // failed attempts to reconnect not yet summed up
static int gpio_gone_errno;            // the latest one's error
static double gpio_gone_since_ms;      // the last summary (or the finding)
// Reports are held back: read without the lock by every report.
static int gpio_quiet;
// Set once by rpi_gpio_shut(): from then on no request goes on the shared
// connection, and none opens it again. Set without the lock,
// so that a thread stuck in an exchange cannot delay it; tested under the
// lock, where each request is sent, so a request either went before it or
// never goes.
static int gpio_shut;

// Milliseconds are enough for a rate of one summary a second.
#define GPIO_SUMMARY_MS 1000.0

static double gpio_now_ms(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1000000.0;
}

// perror may itself change errno (glibc's does when standard error is a
// write-only file), and a failure prints several reports of the same error:
// each report leaves errno as it found it, so the next one names it too.
static void gpio_perror(const char *tag)
{
    int err = errno;
    // A request refused after the stop is what the stop asked for: no report.
    int refused = err == ECANCELED && __atomic_load_n(&gpio_shut, __ATOMIC_SEQ_CST);
    if (!refused && !__atomic_load_n(&gpio_quiet, __ATOMIC_RELAXED)) perror(tag);
    errno = err;
}

// With gpio_fd_mutex held: 1 when the stop has closed the shared connection's
// way to the server, errno ECANCELED.
static int gpio_refused(void)
{
    if (!__atomic_load_n(&gpio_shut, __ATOMIC_SEQ_CST)) return 0;
    errno = ECANCELED;
    return 1;
}

// With gpio_fd_mutex held.
static void gpio_summary_locked(void)
{
    int err = errno;
    fprintf(stderr, "gpio: %lu attempt%s to reconnect failed in the last second (%s)\n", gpio_gone_failed,
            gpio_gone_failed == 1 ? "" : "s", strerror(gpio_gone_errno));
    gpio_gone_failed = 0;
    gpio_gone_since_ms = gpio_now_ms();
    errno = err;
}

// With gpio_fd_mutex held: an exchange failed with err. EBADF (the connection
// no longer leads to a channel) and ESRCH (the server died while the request
// was with it) say the connection itself is dead: no message can pass on it
// again, so it is closed and the next operation opens a new one. Any other
// error (the server's own answer, a signal, a timeout) leaves it as it is.
static void gpio_exchange_failed_locked(int err)
{
    if (err != EBADF && err != ESRCH) return;
    if (gpio_fd != -1) close(gpio_fd);
    gpio_fd = -1;
    if (!gpio_gone) {
        gpio_gone = 1;
        gpio_gone_failed = 0;
        gpio_gone_since_ms = gpio_now_ms();
    }
}

// With gpio_fd_mutex held: the run ends (an open succeeded, or the caller let
// go of the connection), its last failures summed up.
static void gpio_gone_ends_locked(void)
{
    if (gpio_gone && gpio_gone_failed > 0) gpio_summary_locked();
    gpio_gone = 0;
    __atomic_store_n(&gpio_quiet, 0, __ATOMIC_RELAXED);
}

static void gpio_msg_header(struct _io_msg *hdr, uint16_t subtype)
{
    hdr->type = _IO_MSG;
    hdr->combine_len = 0;
    hdr->mgrid = RPI_GPIO_IOMGR;
    hdr->subtype = subtype;
}

// The lock covers the test and the open together, so two first calls racing
// each other open one connection, not two. After the server was found gone,
// every failure up to the next successful open is counted, not reported.
static int gpio_msg_connect(void)
{
    int result = 0;

    pthread_mutex_lock(&gpio_fd_mutex);
    if (gpio_refused()) {
        result = -1;
    } else if (gpio_fd == -1) {
        if (gpio_gone) __atomic_store_n(&gpio_quiet, 1, __ATOMIC_RELAXED);
        gpio_fd = open(RPI_GPIO_PATH, O_RDWR);
        if (gpio_fd == -1) {
            gpio_perror("open");
            result = -1;
            if (gpio_gone) {
                gpio_gone_failed++;
                gpio_gone_errno = errno;
                if (gpio_now_ms() - gpio_gone_since_ms >= GPIO_SUMMARY_MS) gpio_summary_locked();
            }
        } else {
            gpio_gone_ends_locked();
        }
    }
    pthread_mutex_unlock(&gpio_fd_mutex);
    return result;
}

// The three exchange functions hold the lock only across the platform call:
// that keeps requests whole on the connection without making a report on
// standard error wait for, or delay, another thread's exchange. errno is kept
// across the unlock so the report names the call's own failure.
static int gpio_send_msg(const void *msg, size_t size)
{
    pthread_mutex_lock(&gpio_fd_mutex);
    long status = gpio_refused() ? -1 : MsgSend(gpio_fd, msg, size, NULL, 0);
    int err = errno;
    if (status == -1) gpio_exchange_failed_locked(err);
    pthread_mutex_unlock(&gpio_fd_mutex);

    if (status != 0) {
        errno = err;
        gpio_perror("MsgSend");
        return -2;
    }
    return 0;
}

// The request buffer doubles as the reply buffer: the server answers with the
// same record, its value filled in.
static int gpio_send_receive_msg(void *msg, size_t size)
{
    pthread_mutex_lock(&gpio_fd_mutex);
    long status = gpio_refused() ? -1 : MsgSend(gpio_fd, msg, size, msg, size);
    int err = errno;
    if (status == -1) gpio_exchange_failed_locked(err);
    pthread_mutex_unlock(&gpio_fd_mutex);

    if (status != 0) {
        errno = err;
        gpio_perror("MsgSendReceive");
        return -2;
    }
    return 0;
}

static int gpio_msg_register_event(rpi_gpio_sigevent_t *event)
{
    pthread_mutex_lock(&gpio_fd_mutex);
    int status = gpio_refused() ? -1 : MsgRegisterEvent(event, gpio_fd);
    int err = errno;
    if (status == -1) gpio_exchange_failed_locked(err);
    pthread_mutex_unlock(&gpio_fd_mutex);

    if (status != 0) {
        errno = err;
        gpio_perror("MsgRegisterEvent");
        return -3;
    }
    return 0;
}

static int gpio_pin_valid(int gpio_pin)
{
    return gpio_pin >= 0 && gpio_pin <= GPIO_PIN_MAX;
}

// The start every pin operation shares: connect first, then check the pin, so
// a bad pin is -1 (not -4) while the server is unreachable.
static int gpio_begin(int gpio_pin)
{
    if (gpio_msg_connect() != 0) {
        gpio_perror("gpio_msg_connect");
        return -1;
    }
    if (!gpio_pin_valid(gpio_pin))
        return -4;
    return 0;
}

int rpi_gpio_setup(int gpio_pin, unsigned configuration)
{
    int ret = gpio_begin(gpio_pin);
    if (ret != 0)
        return ret;

    rpi_gpio_msg_t msg;
    gpio_msg_header(&msg.hdr, RPI_GPIO_SET_SELECT);
    msg.gpio = (uint32_t)gpio_pin;
    if (configuration == GPIO_IN)
        msg.value = RPI_GPIO_FUNC_IN;
    else if (configuration == GPIO_OUT)
        msg.value = RPI_GPIO_FUNC_OUT;
    else
        return -4;

    if (gpio_send_msg(&msg, sizeof msg) != 0) {
        gpio_perror("gpio_send_msg(inout)");
        return -2;
    }
    return 0;
}

// The pin function is set first; a bad direction is only found after that,
// so the pin is left with its new function and no pull change.
int rpi_gpio_setup_pull(int gpio_pin, unsigned configuration, unsigned direction)
{
    if (rpi_gpio_setup(gpio_pin, configuration) != 0) {
        gpio_perror("rpi_gpio_setup");
        return -1;
    }

    rpi_gpio_msg_t msg;
    gpio_msg_header(&msg.hdr, RPI_GPIO_PUD);
    msg.gpio = (uint32_t)gpio_pin;
    if (direction == GPIO_PUD_OFF)
        msg.value = RPI_GPIO_PUD_OFF;
    else if (direction == GPIO_PUD_UP)
        msg.value = RPI_GPIO_PUD_UP;
    else if (direction == GPIO_PUD_DOWN)
        msg.value = RPI_GPIO_PUD_DOWN;
    else
        return -4;

    if (gpio_send_msg(&msg, sizeof msg) != 0) {
        gpio_perror("gpio_send_msg(pud)");
        return -2;
    }
    return 0;
}

int rpi_gpio_get_setup(int gpio_pin, unsigned *configuration)
{
    int ret = gpio_begin(gpio_pin);
    if (ret != 0)
        return ret;

    rpi_gpio_msg_t msg;
    gpio_msg_header(&msg.hdr, RPI_GPIO_GET_SELECT);
    msg.gpio = (uint32_t)gpio_pin;
    msg.value = 0;

    if (gpio_send_receive_msg(&msg, sizeof msg) != 0) {
        gpio_perror("gpio_send_receive_msg(get_inout)");
        return -2;
    }
    // An alternate function has no public name: refuse it rather than guess.
    if (msg.value == RPI_GPIO_FUNC_IN)
        *configuration = GPIO_IN;
    else if (msg.value == RPI_GPIO_FUNC_OUT)
        *configuration = GPIO_OUT;
    else
        return -4;
    return 0;
}

// The write request for a level: 0, or -4 for a level that is neither.
static int gpio_level_msg(rpi_gpio_msg_t *msg, int gpio_pin, unsigned level)
{
    gpio_msg_header(&msg->hdr, RPI_GPIO_WRITE);
    msg->gpio = (uint32_t)gpio_pin;
    if (level == GPIO_LOW)
        msg->value = 0;
    else if (level == GPIO_HIGH)
        msg->value = 1;
    else
        return -4;
    return 0;
}

int rpi_gpio_output(int gpio_pin, unsigned level)
{
    int ret = gpio_begin(gpio_pin);
    if (ret != 0)
        return ret;

    rpi_gpio_msg_t msg;
    if (gpio_level_msg(&msg, gpio_pin, level) != 0)
        return -4;

    if (gpio_send_msg(&msg, sizeof msg) != 0) {
        gpio_perror("gpio_send_msg(level)");
        return -2;
    }
    return 0;
}

int rpi_gpio_input(int gpio_pin, unsigned *level)
{
    int ret = gpio_begin(gpio_pin);
    if (ret != 0)
        return ret;

    rpi_gpio_msg_t msg;
    gpio_msg_header(&msg.hdr, RPI_GPIO_READ);
    msg.gpio = (uint32_t)gpio_pin;
    msg.value = 1;

    if (gpio_send_receive_msg(&msg, sizeof msg) != 0) {
        gpio_perror("gpio_send_receive_msg(get_highlow)");
        return -2;
    }
    if (msg.value == 0)
        *level = GPIO_LOW;
    else if (msg.value == 1)
        *level = GPIO_HIGH;
    else
        return -4;
    return 0;
}

int rpi_gpio_add_event_detect(int gpio_pin, int coid, unsigned event, unsigned event_id)
{
    int ret = gpio_begin(gpio_pin);
    if (ret != 0)
        return ret;

    // Zeroed whole: the server must see no stray bytes in the padding of the
    // event, nor in match and reserved.
    rpi_gpio_event_t msg;
    memset(&msg, 0, sizeof msg);
    gpio_msg_header(&msg.hdr, RPI_GPIO_ADD_EVENT);
    msg.gpio = (uint32_t)gpio_pin;

    // The public level bits are the other way round from the server's.
    if (event & GPIO_RISING)
        msg.detect |= RPI_EVENT_EDGE_RISING;
    if (event & GPIO_FALLING)
        msg.detect |= RPI_EVENT_EDGE_FALLING;
    if (event & GPIO_HIGH)
        msg.detect |= RPI_EVENT_LEVEL_HIGH;
    if (event & GPIO_LOW)
        msg.detect |= RPI_EVENT_LEVEL_LOW;
    if (msg.detect == RPI_EVENT_NONE)
        return -4;

    // The id is unsigned: widen it through uintptr_t so the upper half of the
    // pulse value is zero, never a sign extension.
    SIGEV_PULSE_INIT(&msg.event, coid, SIGEV_PULSE_PRIO_INHERIT, 0, (uintptr_t)event_id);

    // Registered in place, so the record sent carries the registered event.
    if (gpio_msg_register_event(&msg.event) != 0) {
        gpio_perror("gpio_send_msg(event)");
        return -3;
    }
    if (gpio_send_msg(&msg, sizeof msg) != 0) {
        gpio_perror("gpio_send_msg(event)");
        return -2;
    }
    return 0;
}

int rpi_gpio_setup_pwm(int gpio_pin, unsigned frequency, unsigned mode)
{
    int ret = gpio_begin(gpio_pin);
    if (ret != 0)
        return ret;

    rpi_gpio_pwm_t msg;
    gpio_msg_header(&msg.hdr, RPI_GPIO_PWM_SETUP);
    msg.gpio = (uint32_t)gpio_pin;
    msg.frequency = frequency;
    msg.range = GPIO_PWM_RANGE;
    if (mode == GPIO_PWM_MODE_PWM)
        msg.mode = RPI_PWM_MODE_PWM;
    else if (mode == GPIO_PWM_MODE_MS)
        msg.mode = RPI_PWM_MODE_MS;
    else
        return -4;

    if (gpio_send_msg(&msg, sizeof msg) != 0) {
        gpio_perror("gpio_send_msg(pwm)");
        return -2;
    }
    return 0;
}

// No pin check here: the pin travels as given and the server judges it.
int rpi_gpio_set_pwm_duty_cycle(int gpio_pin, float percentage)
{
    if (gpio_msg_connect() != 0) {
        gpio_perror("gpio_msg_connect");
        return -1;
    }

    // NaN passes both range comparisons and has no integer value: refuse it.
    double duty = percentage;
    if (isnan(duty) || duty < 0.0 || duty > 100.0)
        return -4;

    rpi_gpio_msg_t msg;
    gpio_msg_header(&msg.hdr, RPI_GPIO_PWM_DUTY);
    msg.gpio = (uint32_t)gpio_pin;
    msg.value = (uint32_t)(int32_t)(duty * GPIO_PWM_RANGE / 100.0);

    if (gpio_send_msg(&msg, sizeof msg) != 0) {
        gpio_perror("gpio_send_msg(pwm_duty)");
        return -2;
    }
    return 0;
}

int rpi_gpio_cleanup(void)
{
    int result = 0;

    pthread_mutex_lock(&gpio_fd_mutex);
    if (gpio_fd != -1) {
        int status = close(gpio_fd);
        // The descriptor is given up either way: after a failed close its
        // state is unknown, and the next operation opens a fresh one.
        gpio_fd = -1;
        if (status != 0) {
            gpio_perror("close");
            result = -5;
        }
    }
    gpio_gone_ends_locked();
    pthread_mutex_unlock(&gpio_fd_mutex);
    return result;
}

void rpi_gpio_shut(void)
{
    __atomic_store_n(&gpio_shut, 1, __ATOMIC_SEQ_CST);
}

int rpi_gpio_is_shut(void)
{
    return __atomic_load_n(&gpio_shut, __ATOMIC_SEQ_CST);
}

void rpi_gpio_retrying(void)
{
    pthread_mutex_lock(&gpio_fd_mutex);
    if (gpio_fd == -1 && !gpio_gone) {
        gpio_gone = 1;
        gpio_gone_failed = 0;
        gpio_gone_since_ms = gpio_now_ms();
    }
    pthread_mutex_unlock(&gpio_fd_mutex);
}

int rpi_gpio_connected(void)
{
    pthread_mutex_lock(&gpio_fd_mutex);
    int connected = gpio_fd != -1;
    pthread_mutex_unlock(&gpio_fd_mutex);
    return connected;
}

int rpi_gpio_connect(void)
{
    if (gpio_msg_connect() != 0) {
        gpio_perror("gpio_msg_connect");
        return -1;
    }
    return 0;
}

// Bound the calling thread's next message call: the server must take the
// message and reply within timeout_ms, or the call fails with ETIMEDOUT.
static void gpio_bound_next_call(unsigned timeout_ms)
{
    struct sigevent unblock;
    uint64_t ns = (uint64_t)timeout_ms * 1000000u;

    SIGEV_UNBLOCK_INIT(&unblock);
    TimerTimeout(CLOCK_MONOTONIC, _NTO_TIMEOUT_SEND | _NTO_TIMEOUT_REPLY, &unblock, &ns, NULL);
}

// An arming that the call did not use (an open of a path nobody serves sends
// no message on the host) must not bound a later call: flags without a state
// clear it. On the target the next kernel call takes it either way.
static void gpio_unbound(void)
{
    TimerTimeout(CLOCK_MONOTONIC, 0, NULL, NULL, NULL);
}

// The open's messages are bounded as its exchanges are: a server that has
// stopped answering cannot hold the caller at the open either.
int rpi_gpio_conn_open(unsigned timeout_ms)
{
    gpio_bound_next_call(timeout_ms);
    int fd = open(RPI_GPIO_PATH, O_RDWR);
    int err = errno;
    gpio_unbound();
    if (fd == -1) {
        errno = err;
        gpio_perror("open");
        gpio_perror("rpi_gpio_conn_open");
        return -1;
    }
    return fd;
}

int rpi_gpio_conn_output(int conn, int gpio_pin, unsigned level, unsigned timeout_ms)
{
    if (!gpio_pin_valid(gpio_pin))
        return -4;
    rpi_gpio_msg_t msg;
    if (gpio_level_msg(&msg, gpio_pin, level) != 0)
        return -4;

    gpio_bound_next_call(timeout_ms);
    long status = MsgSend(conn, &msg, sizeof msg, NULL, 0);
    int err = errno;
    gpio_unbound();
    if (status != 0) {
        errno = err;
        gpio_perror("MsgSend");
        gpio_perror("gpio_send_msg(level)");
        return -2;
    }
    return 0;
}

int rpi_gpio_conn_close(int conn)
{
    if (close(conn) != 0) {
        gpio_perror("close");
        return -5;
    }
    return 0;
}
