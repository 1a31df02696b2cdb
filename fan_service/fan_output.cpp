// fan_output: a bounded ring of lines and the thread that writes them to
// standard output (see fan_output.h).
#include "fan_output.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Lines the ring holds while standard output is stalled: a few seconds of a
// busy client's commands, and a few kilobytes of memory per slot count.
#define OUTPUT_SLOTS 64

typedef struct {
    size_t len;
    unsigned long dropped_before;  // lines dropped just before this one
    char text[FAN_OUTPUT_LINE_MAX];
} output_slot_t;

static output_slot_t g_ring[OUTPUT_SLOTS];
static unsigned g_head;                // the oldest line
static unsigned g_count;               // lines in the ring
static unsigned long g_dropped;        // dropped since the last line put
static int g_writing;                  // the thread is writing a line it took
static int g_started;
static pthread_mutex_t g_out_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_out_ready;     // a line was put (the thread waits)
static pthread_cond_t g_out_empty;     // the ring ran empty (a drain waits)

// The whole of len bytes, going on after a short write. A failing standard
// output (closed, or a pipe whose reader has gone) loses the line: the
// service has nowhere else to say it.
static void write_all(const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        len -= (size_t)n;
    }
}

static void write_dropped(unsigned long dropped)
{
    char line[96];
    int n = snprintf(line, sizeof line, "warning: %lu output lines dropped while output was stalled\n", dropped);
    if (n > 0) write_all(line, (size_t)n);
}

// Takes the oldest line, writes it without the lock (this is the one wait on
// standard output in the service), then frees its slot. Dropped lines that
// no later line carries are reported once the ring is empty.
static void *output_thread(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&g_out_lock);
    for (;;) {
        while (g_count == 0 && g_dropped == 0) {
            pthread_cond_broadcast(&g_out_empty);
            pthread_cond_wait(&g_out_ready, &g_out_lock);
        }
        g_writing = 1;
        if (g_count == 0) {
            unsigned long dropped = g_dropped;
            g_dropped = 0;
            pthread_mutex_unlock(&g_out_lock);
            write_dropped(dropped);
            pthread_mutex_lock(&g_out_lock);
        } else {
            // The slot stays taken while it is written, so no new line can
            // overwrite it; only this thread frees slots.
            output_slot_t *slot = &g_ring[g_head];
            unsigned long dropped = slot->dropped_before;
            pthread_mutex_unlock(&g_out_lock);
            if (dropped > 0) write_dropped(dropped);
            write_all(slot->text, slot->len);
            pthread_mutex_lock(&g_out_lock);
            g_head = (g_head + 1) % OUTPUT_SLOTS;
            g_count--;
        }
        g_writing = 0;
    }
    return NULL;
}

int fan_output_start(void)
{
    pthread_condattr_t attr;
    pthread_attr_t tattr;
    pthread_t tid;
    sigset_t all;
    sigset_t old;
    int ret;

    // A drain waits on the monotonic clock, as every bound in the service.
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_out_ready, &attr);
    pthread_cond_init(&g_out_empty, &attr);
    pthread_condattr_destroy(&attr);

    pthread_attr_init(&tattr);
    pthread_attr_setdetachstate(&tattr, PTHREAD_CREATE_DETACHED);
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    ret = pthread_create(&tid, &tattr, output_thread, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&tattr);
    if (ret == 0) {
        pthread_mutex_lock(&g_out_lock);
        g_started = 1;
        pthread_mutex_unlock(&g_out_lock);
    }
    return ret;
}

void fan_output_put(const char *text, size_t len)
{
    output_slot_t *slot;

    if (len > FAN_OUTPUT_LINE_MAX) len = FAN_OUTPUT_LINE_MAX;
    pthread_mutex_lock(&g_out_lock);
    if (!g_started) {
        pthread_mutex_unlock(&g_out_lock);
        write_all(text, len);
        return;
    }
    if (g_count == OUTPUT_SLOTS) {
        g_dropped++;
        pthread_mutex_unlock(&g_out_lock);
        return;
    }
    slot = &g_ring[(g_head + g_count) % OUTPUT_SLOTS];
    memcpy(slot->text, text, len);
    slot->len = len;
    slot->dropped_before = g_dropped;
    g_dropped = 0;
    g_count++;
    pthread_cond_signal(&g_out_ready);
    pthread_mutex_unlock(&g_out_lock);
}

void fan_output_printf(const char *format, ...)
{
    char line[FAN_OUTPUT_LINE_MAX];
    va_list ap;
    int n;

    va_start(ap, format);
    n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n >= sizeof line) {
        n = (int)sizeof line - 1;
        line[n - 1] = '\n';
    }
    fan_output_put(line, (size_t)n);
}

int fan_output_drain(unsigned timeout_ms)
{
    struct timespec until;
    int drained;

    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&g_out_lock);
    while (g_started && (g_count > 0 || g_dropped > 0 || g_writing)) {
        if (pthread_cond_timedwait(&g_out_empty, &g_out_lock, &until) == ETIMEDOUT) break;
    }
    drained = !g_started || (g_count == 0 && g_dropped == 0 && !g_writing);
    pthread_mutex_unlock(&g_out_lock);
    return drained;
}
