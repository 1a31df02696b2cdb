// fault_rm: a fan service with one fault, for veltor_check to find. It serves
// /dev/veltor0 as the service does (the same interpreter and status text) and
// drives the bridge through the GPIO server on a high-resolution timer, but in
// pwm mode it drives EN wrong, in one of three ways, or in a fourth that is
// only slow:
//   fault_rm period   every on- and off-time 20 % long
//   fault_rm duty     the duty inverted: high for the off-time, low for the on-time
//   fault_rm en       EN raised once and never moved again
//   fault_rm whole    every period two clock ticks longer than commanded, each
//                     rising edge on a deadline from the first on a
//                     high-resolution timer: at 200 Hz a period of whole ticks
//                     (7 ms on a 1 ms tick), as a high-resolution service's can
//                     be by chance. (One tick, 6 ms, is within the check's
//                     bound where a GPIO round trip takes 90 us or more.)
// The duty fault's rising edges are on deadlines too, so that its period is
// the commanded one however long the GPIO exchanges take, and only its duty
// is wrong.
// Hold and off are as the service's. It runs until a signal ends it.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>
#include <sys/neutrino.h>
#include <sys/stat.h>

#include <rpi_gpio.h>

#include "fan_command.h"
#include "fan_text.h"
#include "fan_timer.h"
#include "l293d_driver.h"

namespace {

enum Fault { kPeriodLong, kDutyInverted, kEnStuck, kWholeTicks };

Fault g_fault;
fan_state_t g_state = {FAN_PWM, FAN_START_FREQ_HZ, FAN_START_DUTY, 0, 0, 0.0};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
fan_timer_t g_timer = FAN_TIMER_NONE;

resmgr_connect_funcs_t g_connect;
resmgr_io_funcs_t g_io;
iofunc_attr_t g_attr;

// One cycle whose rising edge is on the deadline *next_rise (0: now): EN high
// for high ms, the next rise length ms after this one. A deadline long past
// (a setting just changed) is not caught up.
void cycle_on_deadline(double *next_rise, double high, double length) {
    double rise = *next_rise > 0.0 ? *next_rise : fan_now_ms();
    *next_rise = rise + length;
    fan_timer_sleep_ms(&g_timer, rise - fan_now_ms());
    l293d_enable();
    fan_timer_sleep_ms(&g_timer, high);
    l293d_disable();
    fan_timer_sleep_ms(&g_timer, *next_rise - fan_now_ms());
    if (*next_rise < fan_now_ms() - length) *next_rise = 0.0;
}

void *control(void *) {
    struct sched_param param;
    const char *failed = "";
    bool stuck_high = false;
    // kDutyInverted, kWholeTicks: the next rising edge's deadline, 0 for none yet.
    double next_rise = 0.0;
    struct _clockperiod tick = {0, 0};
    ClockPeriod(CLOCK_MONOTONIC, NULL, &tick, 0);

    memset(&param, 0, sizeof param);
    param.sched_priority = FAN_PRIORITY;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (fan_timer_setup(&g_timer, FAN_PRIORITY, &failed) != 0) fprintf(stderr, "fault_rm: %s failed\n", failed);
    if (l293d_init() != 0) {
        printf("fault_rm: l293d_init failed\n");
        fflush(stdout);
        return nullptr;
    }
    printf("fault_rm: l293d_init ok\n");
    fflush(stdout);
    for (;;) {
        pthread_mutex_lock(&g_lock);
        fan_state_t s = g_state;
        pthread_mutex_unlock(&g_lock);
        double period = 1000.0 / s.freq_hz;
        double on = period * s.duty;
        if (s.mode != FAN_PWM) {
            stuck_high = false;
            next_rise = 0.0;
            if (s.mode == FAN_HOLD) l293d_enable();
            else l293d_stop();
            fan_timer_sleep_ms(&g_timer, FAN_PAUSE_MS);
            continue;
        }
        switch (g_fault) {
        case kPeriodLong:
            l293d_enable();
            fan_timer_sleep_ms(&g_timer, 1.2 * on);
            l293d_disable();
            fan_timer_sleep_ms(&g_timer, 1.2 * (period - on));
            break;
        case kDutyInverted:
            cycle_on_deadline(&next_rise, period - on, period);
            break;
        case kEnStuck:
            if (!stuck_high) l293d_enable();
            stuck_high = true;
            fan_timer_sleep_ms(&g_timer, period);
            break;
        case kWholeTicks:
            cycle_on_deadline(&next_rise, on, period + 2 * tick.nsec / 1000000.0);
            break;
        }
        pthread_mutex_lock(&g_lock);
        g_state.cycle_count++;
        pthread_mutex_unlock(&g_lock);
    }
}

int on_read(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb) {
    char text[STATUS_MAX];
    int r = iofunc_read_verify(ctp, msg, ocb, NULL);
    if (r != EOK) return r;
    pthread_mutex_lock(&g_lock);
    fan_state_t s = g_state;
    pthread_mutex_unlock(&g_lock);
    long len = render_status(&s, text, sizeof text);
    long n = 0;
    if (ocb->offset < len) {
        n = len - (long)ocb->offset;
        if ((uint64_t)n > _IO_READ_GET_NBYTES(msg)) n = (long)_IO_READ_GET_NBYTES(msg);
        resmgr_msgwrite(ctp, text + ocb->offset, (size_t)n, 0);
        ocb->offset += n;
    }
    _IO_SET_READ_NBYTES(ctp, n);
    return EOK;
}

int on_write(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb) {
    char line[COMMAND_MAX + 1];
    char reply[FAN_REPLY_MAX];
    int r = iofunc_write_verify(ctp, msg, ocb, NULL);
    if (r != EOK) return r;
    uint64_t nbytes = _IO_WRITE_GET_NBYTES(msg);
    ssize_t got = resmgr_msgread(ctp, line, command_take(nbytes), sizeof(msg->i));
    if (got == -1) return errno;
    command_finish(line, (size_t)got);
    pthread_mutex_lock(&g_lock);
    fan_command(&g_state, line, &g_state, reply, sizeof reply);
    pthread_mutex_unlock(&g_lock);
    _IO_SET_WRITE_NBYTES(ctp, nbytes);
    return EOK;
}

}  // namespace

int main(int argc, char **argv) {
    static const struct {
        const char *name;
        Fault fault;
    } faults[] = {{"period", kPeriodLong}, {"duty", kDutyInverted}, {"en", kEnStuck}, {"whole", kWholeTicks}};
    int i = 0;
    while (argc == 2 && i < 4 && strcmp(argv[1], faults[i].name) != 0) ++i;
    if (argc != 2 || i == 4) {
        fprintf(stderr, "usage: fault_rm period|duty|en|whole\n");
        return 2;
    }
    g_fault = faults[i].fault;

    dispatch_t *dpp = dispatch_create();
    if (dpp == NULL) return 1;
    resmgr_attr_t attr;
    memset(&attr, 0, sizeof attr);
    attr.nparts_max = 1;
    attr.msg_max_size = 2048;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &g_connect, _RESMGR_IO_NFUNCS, &g_io);
    g_io.read = on_read;
    g_io.write = on_write;
    iofunc_attr_init_sized(&g_attr, S_IFCHR | 0666, NULL, NULL, sizeof g_attr);
    if (resmgr_attach(dpp, &attr, FAN_DEVICE_PATH, _FTYPE_ANY, 0, &g_connect, &g_io, &g_attr) == -1) {
        perror("resmgr_attach");
        return 1;
    }
    pthread_t tid;
    if (pthread_create(&tid, NULL, control, NULL) != 0) return 1;
    printf("fault_rm started: %s %s\n", FAN_DEVICE_PATH, faults[i].name);
    fflush(stdout);
    dispatch_context_t *ctp = dispatch_context_alloc(dpp);
    if (ctp == NULL) return 1;
    for (;;) {
        dispatch_context_t *next = dispatch_block(ctp);
        if (next == NULL) {
            if (errno == EINTR) continue;
            return 1;
        }
        ctp = next;
        dispatch_handler(ctp);
    }
}
