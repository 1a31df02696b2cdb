// The file-system operations: registered paths as files, the directories
// above them, each open a connection of its own to the server.
#ifndef NTO_MOUNT_BRIDGE_H
#define NTO_MOUNT_BRIDGE_H

#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <string>

namespace ntomount {

struct BridgeConfig {
    // Mirror: a path p below the mount is the registered path prefix + p.
    // Single path: the mount's root is the registered path single.
    std::string prefix;
    std::string single;
};

// The operation table for cfg (kept for the life of the mount).
const fuse_operations *bridge_operations(const BridgeConfig &cfg);

}  // namespace ntomount

#endif
