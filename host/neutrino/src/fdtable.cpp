// One record per client fd: whether the fd is a connection to a registered
// path, and for one that is, the connection it names. fds that name one
// socket (dup, inheritance) share one connection record, found by the
// socket's inode: its exchange lock and the server thread its requests go to.
//
// An fd number is looked up (getpeername) the first time it is used and
// remembered until this layer sees it closed or replaced; fds inherited
// across exec are recognised the same way. Records live in pages of 1024:
// static ones for fd numbers below 65536 (so a read or write, which a
// signal handler may call, never allocates for an ordinary fd), pages made
// on first use above, up to 2^20 (Linux's default ceiling); a larger fd is
// looked up on every call and still gets its connection's lock.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include "host.h"

namespace nto {

namespace {

enum : uint8_t { FD_UNKNOWN = 0, FD_OURS = 1, FD_OTHER = 2 };

struct FdRecord {
    std::atomic<uint8_t> state{FD_UNKNOWN};
    ClientConn *conn = nullptr;  // FD_OURS once an exchange has run on it (g_table_lock)
};

constexpr int kPageBits = 10;
constexpr int kPageSize = 1 << kPageBits;
constexpr int kPages = 1 << 10;
constexpr int kTableFds = kPageSize * kPages;

constexpr int kStaticPages = 64;
// Constant-initialised: usable before any constructor runs.
FdRecord g_static[kStaticPages][kPageSize];
std::atomic<FdRecord *> g_pages[kPages];

// Guards every record's conn, the inode map and the connections' refs. Held
// only for these short steps, never across an exchange.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<ino_t, ClientConn *> *g_by_ino = nullptr;

// A forked child's one thread must find the table unlocked.
void lock_table() { pthread_mutex_lock(&g_table_lock); }
void unlock_table() { pthread_mutex_unlock(&g_table_lock); }
void fork_safe() {
    static const int registered = pthread_atfork(lock_table, unlock_table, unlock_table);
    (void)registered;
}

FdRecord *record(int fd, bool make) {
    if (fd < 0 || fd >= kTableFds) return nullptr;
    if ((fd >> kPageBits) < kStaticPages) return &g_static[fd >> kPageBits][fd & (kPageSize - 1)];
    std::atomic<FdRecord *> &slot = g_pages[fd >> kPageBits];
    FdRecord *page = slot.load(std::memory_order_acquire);
    if (!page && make) {
        FdRecord *fresh = new FdRecord[kPageSize];
        if (slot.compare_exchange_strong(page, fresh, std::memory_order_acq_rel)) page = fresh;
        else delete[] fresh;  // another thread made it first
    }
    return page ? &page[fd & (kPageSize - 1)] : nullptr;
}

void set_state(int fd, uint8_t s) {
    FdRecord *r = record(fd, s != FD_UNKNOWN);
    if (r) r->state.store(s, std::memory_order_relaxed);
}

// Drop one reference (table lock held); the last one frees it.
void unref_locked(ClientConn *c) {
    if (--c->refs > 0) return;
    auto it = g_by_ino->find(c->ino);
    if (it != g_by_ino->end() && it->second == c) g_by_ino->erase(it);
    pthread_mutex_destroy(&c->lock);
    delete c;
}

}  // namespace

bool is_ours(int fd) {
    if (fd < 0) return false;
    FdRecord *r = record(fd, true);
    if (!r) return peer_kind(fd) == PeerKind::Path;
    uint8_t s = r->state.load(std::memory_order_relaxed);
    if (s == FD_UNKNOWN) {
        s = peer_kind(fd) == PeerKind::Path ? FD_OURS : FD_OTHER;
        r->state.store(s, std::memory_order_relaxed);
    }
    return s == FD_OURS;
}

bool known_ours(int fd) {
    FdRecord *r = record(fd, false);
    return r && r->state.load(std::memory_order_relaxed) == FD_OURS;
}

void mark_ours(int fd) { set_state(fd, FD_OURS); }
void mark_other(int fd) { set_state(fd, FD_OTHER); }

void forget_fd(int fd) {
    FdRecord *r = record(fd, false);
    if (!r) return;
    r->state.store(FD_UNKNOWN, std::memory_order_relaxed);
    lock_table();
    if (r->conn) {
        unref_locked(r->conn);
        r->conn = nullptr;
    }
    unlock_table();
}

ClientConn *hold_conn(int fd) {
    fork_safe();
    FdRecord *r = record(fd, true);
    lock_table();
    ClientConn *c = r ? r->conn : nullptr;
    if (c) {
        ++c->refs;  // the caller's
        unlock_table();
        return c;
    }
    unlock_table();
    // First exchange on this fd number: which socket is it?
    struct stat st;
    if (real().fstat(fd, &st) != 0) return nullptr;
    lock_table();
    c = r ? r->conn : nullptr;  // another thread may have got here first
    if (!c) {
        if (!g_by_ino) g_by_ino = new std::unordered_map<ino_t, ClientConn *>();
        auto it = g_by_ino->find(st.st_ino);
        if (it != g_by_ino->end()) {
            c = it->second;
        } else {
            c = new ClientConn();
            c->ino = st.st_ino;
            (*g_by_ino)[st.st_ino] = c;
        }
        if (r) {
            r->conn = c;
            ++c->refs;  // the fd's
        }
    }
    ++c->refs;  // the caller's
    unlock_table();
    return c;
}

void release_conn(ClientConn *c) {
    lock_table();
    unref_locked(c);
    unlock_table();
}

}  // namespace nto
