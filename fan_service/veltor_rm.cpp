// veltor_rm: the fan device service. Publishes /dev/veltor0, turns each line
// written to it into a change of the fan state, and hands readers a status text
// of key=value lines.
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/dispatch.h>
#include <sys/iofunc.h>
#include <sys/stat.h>

#define DEVICE_PATH "/dev/veltor0"

// What the fan should do, and how the control loop has been doing.
typedef struct {
    char mode[16];              // "pwm", "hold" or "off"
    double freq_hz;             // 1.0 to 200.0
    double duty;                // 0.05 to 0.95
    unsigned long cycle_count;  // PWM cycles since start or "reset"
    unsigned long late_count;   // cycles longer than 1.5 periods
    double max_cycle_ms;        // longest cycle measured
} fan_state_t;

// The fan runs at 50 Hz and 30 % from the start, without any command.
static fan_state_t g_state = {"pwm", 50.0, 0.3, 0, 0, 0.0};
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Set by the stop signals, polled by the receive loop. Accessed with relaxed
// atomic operations because more than one thread looks at it.
static volatile sig_atomic_t g_stop = 0;

static resmgr_connect_funcs_t connect_funcs;
static resmgr_io_funcs_t io_funcs;
static iofunc_attr_t ioattr;

static void handle_signal(int signo)
{
    (void)signo;
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
}

static int stop_requested(void)
{
    return __atomic_load_n(&g_stop, __ATOMIC_RELAXED);
}

// Strip trailing line ends, blanks and tabs; leading white space and other
// control characters (vertical tab, form feed) stay and so spoil the match.
static void trim(char *s)
{
    size_t len = strlen(s);
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r' ||
                       s[len - 1] == ' ' || s[len - 1] == '\t')) {
        s[--len] = '\0';
    }
}

// Interpret one command line. The lock stays held while the echo is printed and
// flushed, so the echoes appear in the order the state changed.
static void apply_command(const char *line)
{
    double f;
    double d;

    pthread_mutex_lock(&g_lock);
    // The scanner accepts "nan"; a NaN passes every clamp and would leave the
    // control loop with no period to time, so such a line is not a command.
    if (sscanf(line, "pwm %lf %lf", &f, &d) == 2 && !isnan(f) && !isnan(d)) {
        // The clamps also bring infinities back into range.
        if (f < 1.0) f = 1.0;
        if (f > 200.0) f = 200.0;
        if (d < 0.05) d = 0.05;
        if (d > 0.95) d = 0.95;
        strcpy(g_state.mode, "pwm");
        g_state.freq_hz = f;
        g_state.duty = d;
        printf("set mode=pwm freq=%.2f duty=%.2f\n", f, d);
    } else if (strcmp(line, "hold") == 0 || strcmp(line, "on") == 0) {
        strcpy(g_state.mode, "hold");
        printf("set mode=hold\n");
    } else if (strcmp(line, "off") == 0) {
        strcpy(g_state.mode, "off");
        printf("set mode=off\n");
    } else if (strcmp(line, "reset") == 0) {
        strcpy(g_state.mode, "pwm");
        g_state.freq_hz = 50.0;
        g_state.duty = 0.3;
        g_state.cycle_count = 0;
        g_state.late_count = 0;
        g_state.max_cycle_ms = 0.0;
        printf("reset\n");
    } else {
        printf("unknown command: [%s]\n", line);
    }
    fflush(stdout);
    pthread_mutex_unlock(&g_lock);
}

// Render a snapshot of the state. Returns the length of the text left in buf:
// size - 1 when it had to be cut, 0 when formatting failed.
static int build_status(char *buf, size_t size)
{
    fan_state_t s;
    int n;

    pthread_mutex_lock(&g_lock);
    s = g_state;
    pthread_mutex_unlock(&g_lock);

    n = snprintf(buf, size,
                 "fan_mode=%s\nfreq_hz=%.3f\nduty=%.3f\ncycle_count=%lu\n"
                 "late_count=%lu\nmax_cycle_ms=%.3f\n",
                 s.mode, s.freq_hz, s.duty, s.cycle_count, s.late_count,
                 s.max_cycle_ms);
    if (n < 0) return 0;
    if ((size_t)n >= size) return (int)(size - 1);
    return n;
}

// A read serves a slice of the status text as it is now, from the open's own
// position.
static int io_read_handler(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb)
{
    char buf[512];
    int status;
    int len;
    size_t n;

    status = iofunc_read_verify(ctp, msg, ocb, NULL);
    if (status != EOK) return status;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;

    len = build_status(buf, sizeof buf);
    // A position before the start names no part of the text.
    if (ocb->offset < 0) return EINVAL;
    if (ocb->offset >= len) {
        _IO_SET_READ_NBYTES(ctp, 0);
        return EOK;
    }
    n = (size_t)(len - ocb->offset);
    if (msg->i.nbytes < n) n = msg->i.nbytes;
    // If the text cannot reach the client, the position stays so that a retry
    // reads the same slice.
    if (resmgr_msgwrite(ctp, buf + ocb->offset, n, 0) == -1) return errno;
    ocb->offset += n;
    _IO_SET_READ_NBYTES(ctp, n);
    return EOK;
}

// One write is one command line: at most 127 bytes of it count, a NUL ends it
// early, and the writer is always told that all its bytes were taken.
static int io_write_handler(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb)
{
    char buf[128];
    int status;
    size_t n;
    ssize_t got;

    status = iofunc_write_verify(ctp, msg, ocb, NULL);
    if (status != EOK) return status;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;

    n = msg->i.nbytes;
    if (n > sizeof buf - 1) n = sizeof buf - 1;
    // A failed copy is reported as such rather than acting on stale bytes; a
    // short copy is interpreted as far as it goes.
    got = resmgr_msgread(ctp, buf, n, sizeof(msg->i));
    if (got == -1) return errno;
    buf[got] = '\0';

    trim(buf);
    apply_command(buf);

    _IO_SET_WRITE_NBYTES(ctp, msg->i.nbytes);
    ocb->attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    return EOK;
}

int main(void)
{
    dispatch_t *dpp;
    dispatch_context_t *ctp;
    resmgr_attr_t resmgr_attr;
    int id;

    signal(SIGINT, handle_signal);
    signal(SIGTERM, handle_signal);

    dpp = dispatch_create();
    if (dpp == NULL) {
        perror("dispatch_create");
        return 1;
    }

    memset(&resmgr_attr, 0, sizeof resmgr_attr);
    resmgr_attr.nparts_max = 1;
    resmgr_attr.msg_max_size = 2048;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect_funcs, _RESMGR_IO_NFUNCS, &io_funcs);
    io_funcs.read = io_read_handler;
    io_funcs.write = io_write_handler;
    iofunc_attr_init_sized(&ioattr, S_IFCHR | 0666, NULL, NULL, sizeof ioattr);

    id = resmgr_attach(dpp, &resmgr_attr, DEVICE_PATH, _FTYPE_ANY, 0,
                       &connect_funcs, &io_funcs, &ioattr);
    if (id == -1) {
        perror("resmgr_attach");
        return 1;
    }

    printf("veltor_rm started: %s\n", DEVICE_PATH);
    fflush(stdout);

    ctp = dispatch_context_alloc(dpp);
    if (ctp == NULL) {
        perror("dispatch_context_alloc");
        return 1;
    }

    while (!stop_requested()) {
        dispatch_context_t *newctp = dispatch_block(ctp);
        if (newctp == NULL) {
            if (errno == EINTR) continue;
            perror("dispatch_block");
            break;
        }
        ctp = newctp;
        dispatch_handler(ctp);
    }
    return 0;
}
