/*
 * Serves one path as a Neutrino resource manager whose handlers read out a fixed text, add up
 * written bytes and carry out private test messages. demo_rm_run fills the handler tables,
 * attaches the path and then loops on the calling thread, and the framework calls the handlers
 * from that loop. The handlers find their server's state through the thread-local t_state, which
 * demo_rm_run must set before any of them runs. Several servers can therefore share a process, one
 * to a thread, without locks. Only the globals at namespace scope, such as the slow-request
 * counter, are shared between them.
 */
#include "demo_rm.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/iofunc.h>  // before <sys/dispatch.h>: it sets the tables' OCB type
#include <sys/dispatch.h>
#include <sys/neutrino.h>

extern std::atomic<int> demo_rm_slow_in_progress;

namespace {

// The tables and the attribute sit here beside the counters because the framework goes on using
// them after resmgr_attach returns, so they must live as long as the server.
struct demo_state {
    resmgr_connect_funcs_t connect_funcs;
    resmgr_io_funcs_t io_funcs;
    iofunc_attr_t attr;
    unsigned long long write_bytes;
    unsigned long long write_sum;
    int remembered_rcvid;
    unsigned char remembered_event[32];
    // The request held back by DEMO_LATER; 0 means none is waiting.
    int later_rcvid;
    std::atomic<int> unblocks;
    demo_sched_rec sched_log[DEMO_SCHED_LOG_MAX];
    unsigned sched_count;
    unsigned order_log[DEMO_ORDER_MAX];
    unsigned order_count;
};

thread_local demo_state *t_state;

// The calling thread's scheduling, from the kernel itself.
void own_sched(int *policy, int *prio) {
    // SCHED_RESET_ON_FORK is a flag bit the kernel adds to the policy, so it is masked out to let
    // the result compare equal to plain SCHED_RR or SCHED_OTHER. A priority that cannot be read is
    // given as -1.
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    *policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    *prio = sched_getparam(0, &sp) == 0 ? sp.sched_priority : -1;
}

// Records what one handler ran at, from its start to its end.
struct sched_note {
    demo_sched_rec *rec;
    explicit sched_note(const char *op) : rec(nullptr) {
        // With the log full the handler still runs, and rec stays null so the destructor skips it
        // too. Room returns when DEMO_SCHED_LOG empties the log.
        if (t_state->sched_count >= DEMO_SCHED_LOG_MAX) return;
        rec = &t_state->sched_log[t_state->sched_count++];
        memset(rec, 0, sizeof *rec);
        // Copies at most 7 characters; the memset before it supplies the terminator.
        strncpy(rec->op, op, sizeof rec->op - 1);
        own_sched(&rec->policy_in, &rec->prio_in);
    }
    // Runs on whichever return the handler takes, after its return expression is evaluated, so it
    // also covers the iofunc default called there.
    ~sched_note() {
        if (rec) own_sched(&rec->policy_out, &rec->prio_out);
    }
};

void note_order(unsigned what) {
    if (t_state->order_count < DEMO_ORDER_MAX) t_state->order_log[t_state->order_count++] = what;
}

int demo_open(resmgr_context_t *ctp, io_open_t *msg, RESMGR_HANDLE_T *handle, void *extra) {
    sched_note note("open");
    // Noted before the default decides, so an open that is then refused still leaves its 0 in the
    // log.
    note_order(0);
    return iofunc_open_default(ctp, msg, handle, extra);
}

int demo_lseek(resmgr_context_t *ctp, io_lseek_t *msg, RESMGR_OCB_T *ocb) {
    sched_note note("lseek");
    return iofunc_lseek_default(ctp, msg, ocb);
}

int demo_stat(resmgr_context_t *ctp, io_stat_t *msg, RESMGR_OCB_T *ocb) {
    sched_note note("stat");
    return iofunc_stat_default(ctp, msg, ocb);
}

int demo_close(resmgr_context_t *ctp, void *reserved, RESMGR_OCB_T *ocb) {
    sched_note note("close");
    return iofunc_close_ocb_default(ctp, reserved, ocb);
}

// Called before demo_msg_handler makes its sched_note, so no record is open while the log is sent
// and its count reset.
int demo_sched_log(resmgr_context_t *ctp) {
    resmgr_msgwrite(ctp, t_state->sched_log, t_state->sched_count * sizeof(demo_sched_rec), 0);
    t_state->sched_count = 0;
    ctp->status = (long)syscall(SYS_gettid);
    return EOK;
}

int demo_read(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb) {
    sched_note note("read");
    int r = iofunc_read_verify(ctp, msg, ocb, NULL);
    if (r != EOK) return r;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;
    long len = (long)strlen(DEMO_TEXT);
    long n = 0;
    // At or past the end n stays 0, which the client sees as end of file. With offset 30 and 100
    // bytes asked for, n is first 36 - 30 = 6, the offset moves to 36, and the next read returns
    // 0.
    if (ocb->offset < len) {
        n = len - (long)ocb->offset;
        if (n > (long)msg->i.nbytes) n = msg->i.nbytes;
        resmgr_msgwrite(ctp, &DEMO_TEXT[ocb->offset], (size_t)n, 0);
        ocb->offset += n;
    }
    _IO_SET_READ_NBYTES(ctp, n);
    return EOK;
}

int demo_write(resmgr_context_t *ctp, io_write_t *msg, RESMGR_OCB_T *ocb) {
    sched_note note("write");
    int r = iofunc_write_verify(ctp, msg, ocb, NULL);
    if (r != EOK) return r;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;
    unsigned char buf[4096];
    size_t done = 0;
    // The data is fetched from the client in pieces, since the receive buffer may hold only its
    // start. The offset skips the write header: 10000 bytes arrive as 4096, 4096 and 1808 if each
    // read is filled.
    while (done < msg->i.nbytes) {
        size_t want = msg->i.nbytes - done < sizeof buf ? msg->i.nbytes - done : sizeof buf;
        ssize_t got = resmgr_msgread(ctp, buf, want, sizeof(msg->i) + done);
        if (got <= 0) return errno ? errno : EIO;
        // Adds byte values, so writing "abc" adds 97 + 98 + 99 = 294.
        for (ssize_t i = 0; i < got; ++i) t_state->write_sum += buf[i];
        done += (size_t)got;
    }
    t_state->write_bytes += done;
    _IO_SET_WRITE_NBYTES(ctp, done);
    return EOK;
}

int demo_msg_handler(resmgr_context_t *ctp, io_msg_t *msg, RESMGR_OCB_T *ocb) {
    (void)ocb;
    demo_msg m;
    memset(&m, 0, sizeof m);
    // Copies no more than was received, so fields a short message lacks read as 0. A 12-byte
    // message, for example, ends after value and leaves arg and event zero.
    size_t have = ctp->size < sizeof m ? ctp->size : sizeof m;
    memcpy(&m, msg, have);
    if (m.mgrid != 0xF0DE) return ENOSYS;
    // The two log requests are answered before the sched_note below, so asking for a log does not
    // add to it.
    if (m.subtype == DEMO_SCHED_LOG) return demo_sched_log(ctp);
    if (m.subtype == DEMO_ORDER) {
        resmgr_msgwrite(ctp, t_state->order_log, t_state->order_count * sizeof(unsigned), 0);
        ctp->status = t_state->order_count;
        t_state->order_count = 0;
        return EOK;
    }
    sched_note note("msg");
    switch (m.subtype) {
    case DEMO_ECHO: {
        unsigned char buf[65536];
        ssize_t n = resmgr_msgread(ctp, buf, sizeof buf, 0);
        if (n < 0) return errno;
        resmgr_msgwrite(ctp, buf, (size_t)n, 0);
        ctp->status = n;
        return EOK;
    }
    // The value is returned as the error number, so 0 is EOK and the request succeeds.
    case DEMO_FAIL: return (int)m.value;
    case DEMO_STATUS:
        // The held client is answered first, with status 77, and then forgotten so that it is not
        // answered twice.
        if (t_state->later_rcvid) {
            MsgReply(t_state->later_rcvid, 77, NULL, 0);
            t_state->later_rcvid = 0;
        }
        ctp->status = m.value;
        return EOK;
    case DEMO_WRITE_AT: {
        unsigned char buf[64];
        memset(buf, 0xAB, sizeof buf);
        ctp->status = (long)resmgr_msgwrite(ctp, buf, sizeof buf, m.value);
        return EOK;
    }
    case DEMO_READ_AT: {
        unsigned char buf[65536];
        size_t n = m.arg < sizeof buf ? m.arg : sizeof buf;
        ctp->status = (long)resmgr_msgread(ctp, buf, n, m.value);
        return EOK;
    }
    case DEMO_PULSE: {
        struct nto_sigevent ev;
        memcpy(&ev, m.event, sizeof ev);
        if (MsgDeliverEvent(ctp->rcvid, &ev) != 0) return errno;
        return EOK;
    }
    case DEMO_SLOW:
        // Said first, so a test can wait for the request to be in progress.
        printf("slow request: %u ms\n", (unsigned)m.value);
        fflush(stdout);
        // Raised only around the sleep. It is a process-wide atomic because test threads read it
        // while a server thread changes it.
        demo_rm_slow_in_progress++;
        usleep(m.value * 1000u);
        demo_rm_slow_in_progress--;
        return EOK;
    case DEMO_WSTATS: {
        unsigned long long sum = t_state->write_sum;
        resmgr_msgwrite(ctp, &sum, sizeof sum, 0);
        ctp->status = (long)t_state->write_bytes;
        return EOK;
    }
    case DEMO_REMEMBER:
        // Kept past this request's reply: it serves later to address an event, not to reply again.
        t_state->remembered_rcvid = ctp->rcvid;
        memcpy(t_state->remembered_event, m.event, 32);
        return EOK;
    case DEMO_PULSE_REMEMBERED: {
        struct nto_sigevent ev;
        memcpy(&ev, t_state->remembered_event, sizeof ev);
        int r = MsgDeliverEvent(t_state->remembered_rcvid, &ev);
        // A failed delivery is put in the status and the request itself succeeds, as the asking
        // client need not be the remembered one.
        ctp->status = r == 0 ? 0 : errno;
        return EOK;
    }
    case DEMO_LATER:
        t_state->later_rcvid = ctp->rcvid;
        // The client stays blocked until a DEMO_STATUS answers it.
        return _RESMGR_NOREPLY;
    case DEMO_UNBLOCKS:
        ctp->status = t_state->unblocks.load();
        return EOK;
    case DEMO_SELF_OTHER: {
        struct sched_param sp;
        // SCHED_OTHER accepts only priority 0. The change lasts beyond this request, so later
        // scheduling records show it.
        memset(&sp, 0, sizeof sp);
        if (sched_setscheduler(0, SCHED_OTHER, &sp) != 0) return errno;
        return EOK;
    }
    case DEMO_REPLY_NOW:
        if (MsgReply(ctp->rcvid, (long)m.value, nullptr, 0) != 0) return errno;
        // The client already has its reply, so the framework must not send another.
        return _RESMGR_NOREPLY;
    case DEMO_GATE: {
        char path[256];
        memset(path, 0, sizeof path);
        // The path begins right after the demo_msg. Reading one byte less than the zeroed buffer
        // keeps it terminated.
        ssize_t n = resmgr_msgread(ctp, path, sizeof path - 1, sizeof m);
        if (n <= 0) return EINVAL;
        printf("gate\n");
        fflush(stdout);
        // Polls every millisecond, up to 60000 times. This server handles nothing else meanwhile,
        // so other clients' requests queue; the reply is the same whether the file appeared or
        // time ran out.
        for (int i = 0; i < 60000 && access(path, F_OK) != 0; ++i) usleep(1000);
        return EOK;
    }
    case DEMO_MARK:
        // A mark of 0 looks the same in the log as an open.
        note_order(m.value);
        return EOK;
    case DEMO_PARTS:
        // The framework sends these parts after the handler returns, so they must point at storage
        // that outlives it, as string literals do. The status is their total length, 3 + 4 + 2 =
        // 9.
        SETIOV(&ctp->iov[0], "abc", 3);
        SETIOV(&ctp->iov[1], "defg", 4);
        SETIOV(&ctp->iov[2], "hi", 2);
        ctp->status = 9;
        return _RESMGR_NPARTS(3);
    default: return ENOSYS;
    }
}

// One of the table's other entries: the reply's status is the message type
// the entry was installed for, so a client sees which entry ran.
template <uint16_t Type>
int demo_entry(resmgr_context_t *ctp, void *, RESMGR_OCB_T *) {
    ctp->status = Type;
    return EOK;
}

}  // namespace

bool demo_rm_report_eintr = false;
unsigned demo_rm_chflags = ~0u;
std::atomic<int> demo_rm_slow_in_progress{0};

namespace {

// The unblock entry: counts the pulses, and leaves the request kept (as the
// framework's default does for a request being served).
int demo_unblock(resmgr_context_t *ctp, void *msg, RESMGR_OCB_T *) {
    const struct _pulse *p = static_cast<const struct _pulse *>(msg);
    bool sound = p->code == _PULSE_CODE_UNBLOCK && p->value.sival_int == ctp->rcvid;
    // The weight keeps the two kinds apart in one number: two matching pulses and one other give
    // 1002.
    t_state->unblocks += sound ? 1 : 1000;
    return _RESMGR_NOREPLY;
}

}  // namespace

int demo_rm_run(const char *path, unsigned mode, std::atomic<int> *stop, std::atomic<int> *ready) {
    static thread_local demo_state st;
    // Static storage survives a return, so a second server run on the same thread must start from
    // cleared logs and counters.
    memset(static_cast<void *>(&st), 0, sizeof st);
    t_state = &st;
    dispatch_t *dpp;
    if (demo_rm_chflags == ~0u) {
        dpp = dispatch_create();
    } else {
        int chid = ChannelCreate(demo_rm_chflags);
        dpp = chid == -1 ? nullptr : dispatch_create_channel(chid, 0);
    }
    if (!dpp) return -1;
    // Fills both tables with the defaults, so it must come before the assignments that replace
    // single entries.
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &st.connect_funcs, _RESMGR_IO_NFUNCS, &st.io_funcs);
    st.io_funcs.read = demo_read;
    st.io_funcs.write = demo_write;
    st.io_funcs.msg = demo_msg_handler;
    st.io_funcs.unblock = demo_unblock;
    st.connect_funcs.open = demo_open;
    st.io_funcs.lseek = demo_lseek;
    st.io_funcs.stat = demo_stat;
    st.io_funcs.close_ocb = demo_close;
    st.io_funcs.notify = demo_entry<_IO_NOTIFY>;
    st.io_funcs.pathconf = demo_entry<_IO_PATHCONF>;
    st.io_funcs.chmod = demo_entry<_IO_CHMOD>;
    st.io_funcs.chown = demo_entry<_IO_CHOWN>;
    st.io_funcs.utime = demo_entry<_IO_UTIME>;
    st.io_funcs.openfd = demo_entry<_IO_OPENFD>;
    st.io_funcs.fdinfo = demo_entry<_IO_FDINFO>;
    st.io_funcs.lock = demo_entry<_IO_LOCK>;
    st.io_funcs.space = demo_entry<_IO_SPACE>;
    st.io_funcs.shutdown = demo_entry<_IO_SHUTDOWN>;
    st.io_funcs.mmap = demo_entry<_IO_MMAP>;
    iofunc_attr_init(&st.attr, S_IFCHR | mode, NULL, NULL);
    // Set after iofunc_attr_init, which resets the attribute. The default stat and lseek take the
    // size from here, so seeking to the end gives 36.
    st.attr.nbytes = (long)strlen(DEMO_TEXT);
    resmgr_attr_t rattr;
    memset(&rattr, 0, sizeof rattr);
    // DEMO_PARTS fills three entries of ctp->iov and needs this many.
    rattr.nparts_max = 3;
    // Longer messages arrive only in part, which is why the handlers fetch the data with
    // resmgr_msgread.
    rattr.msg_max_size = 2048;
    if (resmgr_attach(dpp, &rattr, path, _FTYPE_ANY, 0, &st.connect_funcs, &st.io_funcs, &st.attr) == -1) {
        // Saved because dispatch_destroy may change errno, which the caller reads.
        int e = errno;
        dispatch_destroy(dpp);
        errno = e;
        return -1;
    }
    dispatch_context_t *ctp = dispatch_context_alloc(dpp);
    if (ready) *ready = 1;
    // The flag is looked at only between messages, so a stopper must also interrupt the wait. A
    // signal that lands just before dispatch_block interrupts nothing, so it has to be repeated,
    // as ThreadServer does until the server has finished.
    while (!*stop) {
        // Kept apart from ctp, so a null result does not lose the context that is freed after the
        // loop.
        dispatch_context_t *n = dispatch_block(ctp);
        if (!n) {
            if (errno == EINTR) {
                if (demo_rm_report_eintr) {
                    printf("EINTR\n");
                    fflush(stdout);
                }
                continue;
            }
            perror("dispatch_block");
            break;
        }
        ctp = n;
        dispatch_handler(ctp);
    }
    dispatch_context_free(ctp);
    dispatch_destroy(dpp);
    return 0;
}
