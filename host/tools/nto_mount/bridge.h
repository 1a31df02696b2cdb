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

// The longest the bridge waits on a server for one call (an open, a read,
// the attributes of a listing); then that call fails with EIO.
constexpr int kServerWaitMs = 3000;

// The operation table for cfg (kept for the life of the mount).
const fuse_operations *bridge_operations(const BridgeConfig &cfg);

}  // namespace ntomount

#endif
