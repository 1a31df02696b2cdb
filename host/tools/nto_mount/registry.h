// Which paths are registered in this process's namespace, asked of the host
// layer (<nto/registered.h>) on every call.
#ifndef NTO_MOUNT_REGISTRY_H
#define NTO_MOUNT_REGISTRY_H

#include <string>
#include <vector>

namespace ntomount {

struct Registered {
    std::string path;        // e.g. "/dev/veltor0"
    unsigned long inode;     // its registration: a new server, a new value
};

// The namespace name the host layer uses in this process.
std::string namespace_name();

// Every path registered now. Empty when the table cannot be read.
std::vector<Registered> registered_paths();

enum class Kind { None, File, Dir };

// What path (absolute, no trailing '/') is in the namespace now: a
// registered path, a directory above one, or nothing. inode is set for a
// file.
Kind classify(const std::string &path, unsigned long *inode);

// Names one level below dir ("/" or "/dev"), each once, in sorted order.
std::vector<std::string> children(const std::string &dir);

}  // namespace ntomount

#endif
