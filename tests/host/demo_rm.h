// A small resource manager written only against the Neutrino names, used by
// the host layer's tests in-process (a thread) or as a child process.
#ifndef TESTS_HOST_DEMO_RM_H
#define TESTS_HOST_DEMO_RM_H

#include <atomic>

// The text every read serves (36 bytes); its length is the device size.
#define DEMO_TEXT "0123456789abcdefghijklmnopqrstuvwxyz"

// Requests of the demo's private messages (header subtype), mgrid 0xF0DE.
enum demo_req {
    DEMO_ECHO = 1,        // reply with the whole message, as much as fits
    DEMO_FAIL = 2,        // fail with errno = value
    DEMO_STATUS = 3,      // reply status = value, no data
    DEMO_WRITE_AT = 4,    // msgwrite 64 bytes of 0xAB at offset value; status = bytes written
    DEMO_READ_AT = 5,     // msgread arg bytes at offset value; status = bytes read
    DEMO_PULSE = 6,       // deliver the event carried in the message to this client
    DEMO_SLOW = 7,        // sleep value ms, then reply
    DEMO_WSTATS = 8,      // status = total bytes received by writes; reply: their sum of bytes
    DEMO_REMEMBER = 9,    // remember this client's rcvid and the event carried
    DEMO_PULSE_REMEMBERED = 10,  // deliver the remembered event; status = result, errno in value
    DEMO_LATER = 11,      // do not reply now; the next DEMO_STATUS from anyone also answers this one
    DEMO_SCHED_LOG = 12,  // reply: the handlers' demo_sched_rec records since the last DEMO_SCHED_LOG
                          // (which is not recorded itself), and forget them; status = the serving
                          // thread's Linux thread id
    DEMO_SELF_OTHER = 14, // the serving thread makes itself SCHED_OTHER with the system call itself
                          // (sched_setscheduler, so glibc's copy of its scheduling stays as it was)
    DEMO_PARTS = 13,
    DEMO_UNBLOCKS = 30,   // status = the unblock pulses its unblock entry has had (code and value checked:
                          // one with another code or a value other than a live rcvid counts 1000)
    DEMO_REPLY_NOW = 15,  // MsgReply(status = value) from the handler itself, then return _RESMGR_NOREPLY      // reply in three parts (_RESMGR_NPARTS(3)): "abc", "defg", "hi"; status = 9
    DEMO_GATE = 16,       // print "gate", then hold the serving thread until the file named by the
                          // bytes after the demo_msg exists (60 s at most); status = 0
    DEMO_MARK = 17,       // note value in the order log
    DEMO_ORDER = 18,      // reply: the order log since the last DEMO_ORDER (one unsigned per entry:
                          // a DEMO_MARK's value, 0 for an open), and forget it; status = entries
};
#define DEMO_ORDER_MAX 4096

// What a handler (open, read, write, lseek, stat, msg, close) saw of its own
// thread's scheduling, as the kernel reports it, when it began and when it
// ended (after its resmgr_msgread/resmgr_msgwrite calls).
struct demo_sched_rec {
    char op[8];  // "open", "read", "write", "lseek", "stat", "msg", "close"
    int policy_in, prio_in;
    int policy_out, prio_out;
};
#define DEMO_SCHED_LOG_MAX 64

struct demo_msg {
    unsigned short type, combine_len, mgrid, subtype;
    unsigned value;
    unsigned arg;
    unsigned char event[32];
};

// Run a demo server at path with the given permission bits until *stop is set
// and a signal interrupts its wait. Returns 0, or -1 when registration failed
// (errno set). When ready is given it is set to 1 once the path is registered.
// When set, every interrupted wait prints "EINTR" on standard output.
extern bool demo_rm_report_eintr;

int demo_rm_run(const char *path, unsigned mode, std::atomic<int> *stop, std::atomic<int> *ready);

// When not ~0u: the server's channel is made with ChannelCreate(these flags)
// and given to dispatch_create_channel(); otherwise dispatch_create() makes it
// (with _NTO_CHF_UNBLOCK). Set before the server starts.
extern unsigned demo_rm_chflags;
// DEMO_SLOW requests in their handler now (a server run on a thread of the
// test's process).
extern std::atomic<int> demo_rm_slow_in_progress;

#endif
