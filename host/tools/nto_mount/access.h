// Who may open what through the bridge. The bridge is the one door to the
// namespace for users other than the session's own (the namespace's
// directory lets no one else in), so it applies each path's permission bits
// to the caller's credentials, as the server would to a client of its own,
// and bounds what one caller may hold.
#ifndef NTO_MOUNT_ACCESS_H
#define NTO_MOUNT_ACCESS_H

#define FUSE_USE_VERSION 312
#include <fuse.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace ntomount {

// Whether the caller may have the access mask (R_OK, W_OK, X_OK) asks of a
// file with these attributes: 0, or -EACCES. Root passes whatever the bits
// say (but X needs some x bit); otherwise the owner's, the group's
// (the caller's own group or one of its supplementary ones) or the others'
// bits decide.
int may_access(const struct stat &st, const fuse_context *caller, int mask);

// The access mask an open's flags ask for.
int mask_of_flags(int flags);

// Raise the descriptor soft limit to the hard one and size the bounds from
// it: every open handle of the bridge costs one descriptor.
void size_handle_bounds();

// Take one open handle for uid (release it with put_handle). false when uid
// holds as many as one caller may: a user other than root and the bridge's
// own holds at most half of what is left after root's reserve.
bool take_handle(uid_t uid);
void put_handle(uid_t uid);

}  // namespace ntomount

#endif
