// Permission bits against the caller's credentials, and the bounds on open
// handles (access.h).
#include "access.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace ntomount {

// Descriptors the bridge keeps for itself (FUSE, listings, attribute
// lookups), whatever callers hold.
constexpr long kOwnUse = 64;

// Held by size_handle_bounds, take_handle and put_handle, so checking a bound and counting the
// handle are one step.
static std::mutex g_lock;
static long g_total_bound = 1 << 20;   // handles in all
static long g_others_bound = 1 << 19;  // handles of every user but root and the bridge's own
static long g_user_bound = 1 << 18;    // handles of one such user
static long g_total = 0, g_others = 0;
static std::map<uid_t, long> g_by_uid;

static bool in_group(const fuse_context *caller, gid_t gid) {
    if (caller->gid == gid) return true;
    // Size zero asks only for the number of supplementary groups; an error or none means not a
    // member.
    int n = fuse_getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups((size_t)n);
    n = fuse_getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[(size_t)i] == gid) return true;
    return false;
}

int may_access(const struct stat &st, const fuse_context *caller, int mask) {
    mode_t want = (mode_t)(((mask & R_OK) ? 4 : 0) | ((mask & W_OK) ? 2 : 0) | ((mask & X_OK) ? 1 : 0));
    if (caller->uid == 0) {
        if (!(want & 1) || (st.st_mode & 0111)) return 0;
        return -EACCES;
    }
    // The first class that matches decides alone: with mode 0640 a group member asking W_OK has
    // bits 4 and want 2, so is refused, and an owner with fewer bits than others gets no fallback.
    mode_t bits;
    if (caller->uid == st.st_uid) bits = (st.st_mode >> 6) & 7;
    else if (in_group(caller, st.st_gid)) bits = (st.st_mode >> 3) & 7;
    else bits = st.st_mode & 7;
    return (bits & want) == want ? 0 : -EACCES;
}

int mask_of_flags(int flags) {
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return W_OK;
    case O_RDWR: return R_OK | W_OK;
    default: return R_OK;
    }
}

void size_handle_bounds() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    long limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1ul << 20) ? 1l << 20 : (long)rl.rlim_cur;
    std::lock_guard<std::mutex> g(g_lock);
    // A limit of 1024 gives 960 in all, 720 for ordinary users together and 360 for one; at 128 or
    // below, half the limit is kept back instead of kOwnUse.
    g_total_bound = limit > 2 * kOwnUse ? limit - kOwnUse : limit / 2;
    g_others_bound = g_total_bound - g_total_bound / 4;  // a quarter stays for root and the bridge's user
    g_user_bound = g_others_bound / 2 > 0 ? g_others_bound / 2 : 1;
}

static bool privileged(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool take_handle(uid_t uid) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_total >= g_total_bound) return false;
    if (!privileged(uid)) {
        // The lookup inserts a zero count for a new uid, so a refusal below erases it again and
        // the map keeps only users holding handles.
        long &mine = g_by_uid[uid];
        if (g_others >= g_others_bound || mine >= g_user_bound) {
            if (mine == 0) g_by_uid.erase(uid);
            return false;
        }
        ++mine;
        ++g_others;
    }
    ++g_total;
    return true;
}

// Call once per successful take_handle, with the same uid, because privileged() decides again here
// which counts go down.
void put_handle(uid_t uid) {
    std::lock_guard<std::mutex> g(g_lock);
    --g_total;
    if (privileged(uid)) return;
    --g_others;
    auto it = g_by_uid.find(uid);
    if (it != g_by_uid.end() && --it->second <= 0) g_by_uid.erase(it);
}

}  // namespace ntomount
