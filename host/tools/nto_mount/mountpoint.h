// The place a bridge mounts on: whether FUSE can be used at all, what is
// there already (a live bridge, a dead one's stale mount), and, for a single
// path, the file made to mount on and the record that it was made by us.
#ifndef NTO_MOUNT_MOUNTPOINT_H
#define NTO_MOUNT_MOUNTPOINT_H

#include <string>

namespace ntomount {

// The file-system type nto-mount's mounts show in /proc/self/mountinfo.
extern const char kFsType[];

// /dev/fuse can be opened. Otherwise false with the reason.
bool fuse_usable(std::string *why);

// path made absolute (against the working directory) without asking the
// file system, which a stale mount would refuse; no trailing '/'.
std::string absolute(const std::string &path);

// Makes path ready to mount on: clears the stale mount of a bridge that died
// there; refuses a live bridge's mount. False with a one-line reason (naming
// the command that clears it when this process cannot).
bool prepare(const std::string &path, std::string *error);

// For a single path: creates the empty file to mount on, or takes over the
// one a previous nto-mount made and left; refuses any other existing file.
bool make_mount_file(const std::string &path, std::string *error);
// Removes the file made by make_mount_file and its record.
void remove_mount_file(const std::string &path);

}  // namespace ntomount

#endif
