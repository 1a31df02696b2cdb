#include "server.h"

#include "clock.h"
#include "control.h"
#include "protocol.h"
#include "recorder.h"
#include "replies.h"
#include "sim.h"
#include "trace.h"

#include <sys/iofunc.h>
#include <sys/neutrino.h>
#include <sys/rpi_gpio.h>
#include <nto/registered.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace gpiosim {

namespace {

// A request that came in while the server was hung, kept until "resume".
struct Held {
    int rcvid;
    uint64_t client;
    int pid;
    uint64_t arrival_ns;
    size_t len;    // bytes the client sent
    size_t have;   // of which kept here
    unsigned char bytes[kTraceRawMax];
};

struct State {
    Sim sim;
    Faults faults;
    std::unique_ptr<Recorder> recorder;
    DelayedReplies delayed;
    std::deque<Held> held;
    std::map<const iofunc_ocb_t *, std::string> snapshots;  // control reads in progress

    iofunc_attr_t msg_attr;
    iofunc_attr_t sim_attr;
    iofunc_attr_t thermal_attr;
    resmgr_connect_funcs_t connect_funcs;
    resmgr_io_funcs_t msg_io;
    resmgr_io_funcs_t sim_io;
    resmgr_io_funcs_t thermal_io;
};

std::unique_ptr<State> g_server;

uint64_t client_key(const void *ocb) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ocb)); }

// Carry out one request and record it. When the fault settings say so the
// request fails without effect (fail) or its reply is left to the caller.
Outcome carry_out(const void *msg, size_t have, size_t len, int rcvid, uint64_t client, int pid,
                  uint64_t arrival_ns, uint64_t now_ns, bool held) {
    State &s = *g_server;
    Request req = decode_request(msg, have);
    Outcome out;
    if (injected_failure(s.faults, client)) {
        out.status = s.faults.fail_errno;
        out.why = "injected";
    } else {
        Caller caller;
        caller.client = client;
        caller.rcvid = rcvid;
        caller.now_ns = now_ns;
        out = apply_request(s.sim, req, msg, caller);
    }
    if (s.recorder->tracing()) {
        TraceRecord rec;
        rec.t_ns = arrival_ns;
        rec.pid = pid;
        rec.req = req;
        rec.status = out.status;
        rec.why = out.why;
        rec.has_reply = out.has_reply && out.status == 0;
        rec.reply_value = out.reply.value;
        rec.delay_us = s.faults.delay_us;
        rec.held = held;
        // The scheduling this thread carries the request out at (as glibc
        // keeps it for the thread: no system call on the reply path).
        sched_param sp;
        if (pthread_getschedparam(pthread_self(), &rec.sched_policy, &sp) == 0) rec.sched_prio = sp.sched_priority;
        rec.sched_policy &= ~SCHED_RESET_ON_FORK;
        trace_set_raw(rec, msg, have, len);
        s.recorder->trace(rec);
    }
    return out;
}

LateReply late(int rcvid, uint64_t client, const Outcome &out) {
    LateReply r;
    r.rcvid = rcvid;
    r.client = client;
    r.status = out.status;
    r.has_reply = out.has_reply;
    r.reply = out.reply;
    return r;
}

int gpio_msg(resmgr_context_t *ctp, io_msg_t *msg, RESMGR_OCB_T *ocb) {
    const uint64_t arrival = monotonic_ns();
    State &s = *g_server;
    size_t len = ctp->info.srcmsglen;
    // Only the first bytes matter: no request is longer than 56, and the
    // trace keeps 64.
    size_t have = std::min(len, kTraceRawMax);
    const void *data = msg;
    unsigned char copy[kTraceRawMax];
    if (ctp->size < have) {
        ssize_t got = resmgr_msgread(ctp, copy, have, 0);
        have = got < 0 ? 0 : static_cast<size_t>(got);
        data = copy;
    }
    const uint64_t client = client_key(ocb);
    s.faults.clients.insert(client);

    if (s.faults.hung) {
        Held h;
        h.rcvid = ctp->rcvid;
        h.client = client;
        h.pid = ctp->info.pid;
        h.arrival_ns = arrival;
        h.len = len;
        h.have = have;
        std::memcpy(h.bytes, data, have);
        s.held.push_back(h);
        return _RESMGR_NOREPLY;
    }

    Outcome out = carry_out(data, have, len, ctp->rcvid, client, ctp->info.pid, arrival, arrival, false);
    if (s.faults.delay_us) {
        s.delayed.add(arrival + static_cast<uint64_t>(s.faults.delay_us) * 1000u, late(ctp->rcvid, client, out));
        return _RESMGR_NOREPLY;
    }
    if (out.status) return out.status;
    if (out.has_reply) resmgr_msgwrite(ctp, &out.reply, sizeof out.reply, 0);
    ctp->status = 0;
    return EOK;
}

int gpio_close(resmgr_context_t *ctp, void *reserved, RESMGR_OCB_T *ocb) {
    State &s = *g_server;
    const uint64_t client = client_key(ocb);
    s.sim.events.remove_client(client);
    s.delayed.cancel(client);
    s.faults.clients.erase(client);
    s.faults.fail_clients.erase(client);
    s.held.erase(std::remove_if(s.held.begin(), s.held.end(), [client](const Held &h) { return h.client == client; }),
                 s.held.end());
    if (s.recorder->tracing()) {
        // The trace shows a client's connection ending, so a reader can tell
        // that it let go of the pins.
        TraceRecord rec;
        rec.closed = "CLOSE";
        rec.t_ns = monotonic_ns();
        rec.pid = ctp->info.pid;
        s.recorder->trace(rec);
    }
    return iofunc_close_ocb_default(ctp, reserved, ocb);
}

// Carry out the requests held while hung, in their order of arrival.
void resume_held() {
    State &s = *g_server;
    while (!s.held.empty() && !s.faults.hung) {
        Held h = s.held.front();
        s.held.pop_front();
        uint64_t now = monotonic_ns();
        Outcome out = carry_out(h.bytes, h.have, h.len, h.rcvid, h.client, h.pid, h.arrival_ns, now, true);
        LateReply r = late(h.rcvid, h.client, out);
        if (s.faults.delay_us) s.delayed.add(now + static_cast<uint64_t>(s.faults.delay_us) * 1000u, r);
        else send_late_reply(r);
    }
}

// Reply to a read from the text taken for this open, from its offset on.
int read_snapshot(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb, const std::string &text) {
    size_t off = ocb->offset < 0 ? 0 : static_cast<size_t>(ocb->offset);
    size_t n = off < text.size() ? std::min(text.size() - off, static_cast<size_t>(msg->i.nbytes)) : 0;
    if (n) resmgr_msgwrite(ctp, text.data() + off, n, 0);
    ocb->offset += static_cast<int64_t>(n);
    _IO_SET_READ_NBYTES(ctp, n);
    return EOK;
}

int sim_read(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb) {
    int r = iofunc_read_verify(ctp, msg, ocb, nullptr);
    if (r != EOK) return r;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;
    State &s = *g_server;
    // A read from the start takes a fresh snapshot; reads further on continue
    // the same one, so a reader with a small buffer sees one consistent table.
    if (ocb->offset == 0 || s.snapshots.find(ocb) == s.snapshots.end())
        s.snapshots[ocb] = render_table(s.sim, s.faults, s.held.size(), s.delayed.size(), monotonic_ns());
    return read_snapshot(ctp, msg, ocb, s.snapshots[ocb]);
}

int sim_write(resmgr_context_t *ctp, io_write_t *msg, RESMGR_OCB_T *ocb) {
    int r = iofunc_write_verify(ctp, msg, ocb, nullptr);
    if (r != EOK) return r;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;
    constexpr size_t kMaxCommand = 4096;
    size_t nbytes = msg->i.nbytes;
    if (nbytes > kMaxCommand) return E2BIG;
    char buf[kMaxCommand];
    ssize_t got = resmgr_msgread(ctp, buf, nbytes, sizeof msg->i);
    if (got < 0) return errno;
    State &s = *g_server;
    std::string text(buf, static_cast<size_t>(got));
    bool all_ok = true;
    bool resume = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        CommandResult c = run_command(s.sim, s.faults, line, monotonic_ns());
        std::printf("%s\n", c.echo.c_str());
        std::fflush(stdout);
        all_ok = all_ok && c.ok;
        resume = resume || c.resume;
    }
    if (resume) resume_held();
    if (!all_ok) return EINVAL;
    _IO_SET_WRITE_NBYTES(ctp, nbytes);
    return EOK;
}

// The board's sensor, read like a thermal zone's temp: millidegrees and a
// line feed, taken afresh by a read from the start.
int thermal_read(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb) {
    int r = iofunc_read_verify(ctp, msg, ocb, nullptr);
    if (r != EOK) return r;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE) return ENOSYS;
    State &s = *g_server;
    if (ocb->offset == 0 || s.snapshots.find(ocb) == s.snapshots.end()) {
        std::string text;
        int err = s.sim.thermal.read_sensor(monotonic_ns(), &text);
        if (err) return err;
        s.snapshots[ocb] = text;
    }
    return read_snapshot(ctp, msg, ocb, s.snapshots[ocb]);
}

int sim_close(resmgr_context_t *ctp, void *reserved, RESMGR_OCB_T *ocb) {
    g_server->snapshots.erase(ocb);
    return iofunc_close_ocb_default(ctp, reserved, ocb);
}

int deliver(int rcvid, const rpi_gpio_sigevent_t &ev) { return MsgDeliverEvent(rcvid, &ev); }

}  // namespace

// " (namespace NAME, by PROGRAM pid N)": who holds path, as far as it is seen.
static std::string holder_of(const char *path) {
    char ns[128] = "?";
    nto_namespace_name(ns, sizeof ns);
    std::string out = std::string(" (namespace ") + ns;
    pid_t pid = nto_registered_server(path);
    if (pid > 0) {
        char comm[64] = "", file[64];
        std::snprintf(file, sizeof file, "/proc/%d/comm", (int)pid);
        if (FILE *f = std::fopen(file, "re")) {
            if (std::fgets(comm, sizeof comm, f)) comm[std::strcspn(comm, "\n")] = '\0';
            std::fclose(f);
        }
        out += std::string(", by ") + (*comm ? comm : "pid") + (*comm ? " pid " : " ") + std::to_string(pid);
    }
    return out + ")";
}

// Why path could not be registered: the namespace's own refusal (its
// directory, owner and mode, and what to do) when there is one, else errno.
static std::string registration_refusal(const char *path) {
    int e = errno;
    char why[512];
    if (nto_namespace_check(why, sizeof why) != 0) return std::string("cannot register ") + path + ": " + why;
    return std::string("cannot register ") + path + ": " + std::strerror(e);
}

bool server_start(dispatch_t *dpp, const ServerOptions &opt, std::string *error, bool *busy) {
    *busy = false;
    g_server.reset(new State());
    State &s = *g_server;
    const uint64_t t0 = monotonic_ns();

    int levels[kPinCount];
    for (int p = 0; p < kPinCount; ++p) levels[p] = s.sim.board.level(p);
    s.recorder.reset(new Recorder(t0, opt.max_size));
    Recorder *rec = s.recorder.get();
    s.sim.set_record([rec](int pin, int level, uint64_t t_ns) { rec->change(pin, level, t_ns); });
    s.sim.set_deliver(deliver);
    s.sim.thermal.set_record([rec](uint64_t t_ns, double temp_c) { rec->temperature(temp_c, t_ns); });

    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &s.connect_funcs, _RESMGR_IO_NFUNCS, &s.msg_io);
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &s.connect_funcs, _RESMGR_IO_NFUNCS, &s.sim_io);
    s.msg_io.msg = gpio_msg;
    s.msg_io.close_ocb = gpio_close;
    s.sim_io.read = sim_read;
    s.sim_io.write = sim_write;
    s.sim_io.close_ocb = sim_close;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &s.connect_funcs, _RESMGR_IO_NFUNCS, &s.thermal_io);
    s.thermal_io.read = thermal_read;
    s.thermal_io.close_ocb = sim_close;

    // Owner-only unless widened: another user's program must not drive the
    // pins of this user's simulated board.
    for (iofunc_attr_t *a : {&s.msg_attr, &s.sim_attr}) {
        iofunc_attr_init(a, S_IFCHR | opt.mode, nullptr, nullptr);
        a->uid = getuid();
        a->gid = getgid();
    }
    // The sensor only reads.
    iofunc_attr_init(&s.thermal_attr, S_IFCHR | (opt.mode & 0444), nullptr, nullptr);
    s.thermal_attr.uid = getuid();
    s.thermal_attr.gid = getgid();

    if (resmgr_attach(dpp, nullptr, RPI_GPIO_PATH, _FTYPE_ANY, 0, &s.connect_funcs, &s.msg_io, &s.msg_attr) < 0) {
        *busy = errno == EADDRINUSE;
        *error = *busy ? std::string(RPI_GPIO_PATH " is already served by another GPIO server in this namespace") +
                             holder_of(RPI_GPIO_PATH) + ": stop that one, or start this one with another NTO_NAMESPACE"
                       : registration_refusal(RPI_GPIO_PATH);
        return false;
    }
    if (resmgr_attach(dpp, nullptr, GPIO_SIM_CONTROL_PATH, _FTYPE_ANY, 0, &s.connect_funcs, &s.sim_io,
                      &s.sim_attr) < 0) {
        *error = errno == EADDRINUSE ? std::string(GPIO_SIM_CONTROL_PATH " is already served in this namespace") +
                                           holder_of(GPIO_SIM_CONTROL_PATH) +
                                           ": stop that one, or start this one with another NTO_NAMESPACE"
                                     : registration_refusal(GPIO_SIM_CONTROL_PATH);
        return false;
    }
    if (resmgr_attach(dpp, nullptr, GPIO_SIM_THERMAL_PATH, _FTYPE_ANY, 0, &s.connect_funcs, &s.thermal_io,
                      &s.thermal_attr) < 0) {
        *error = errno == EADDRINUSE ? std::string(GPIO_SIM_THERMAL_PATH " is already served in this namespace") +
                                           holder_of(GPIO_SIM_THERMAL_PATH) +
                                           ": stop that one, or start this one with another NTO_NAMESPACE"
                                     : registration_refusal(GPIO_SIM_THERMAL_PATH);
        return false;
    }
    // The files are opened (and truncated) only now that its paths are ours:
    // a server that finds another one running leaves that one's files alone.
    // Nothing is served before the receive loop starts, so no request can
    // come before the recorder is ready.
    if (!s.recorder->open(opt.trace_path, opt.vcd_path, levels, s.sim.thermal.temperature(t0), error)) return false;
    s.recorder->start();
    s.delayed.start();
    return true;
}

std::string server_stop() {
    State &s = *g_server;
    s.delayed.stop();
    uint64_t now = monotonic_ns();
    s.recorder->stop(now);
    return s.sim.meter.report(now);
}

void server_release() { g_server.reset(); }

}  // namespace gpiosim
