// Registered paths, as the host layer lists them.
#include "registry.h"

#include <set>

#include <nto/registered.h>

namespace ntomount {

// Directories are not stored anywhere: each query takes a fresh list of registered paths and
// infers them by prefix, so two calls in a row can disagree.
std::string namespace_name() {
    char buf[128];
    return nto_namespace_name(buf, sizeof buf) == 0 ? buf : "";
}

std::vector<Registered> registered_paths() {
    std::vector<nto_registered_path> list(64);
    // A result above the list's size is the room needed: 65 paths against 64 slots resizes to 65
    // and asks again. A negative result leaves the loop and gives an empty vector.
    int n;
    while ((n = nto_registered_list(list.data(), (int)list.size())) > (int)list.size()) list.resize((size_t)n);
    std::vector<Registered> out;
    for (int i = 0; i < n; ++i) out.push_back({list[i].path, list[i].id});
    return out;
}

Kind classify(const std::string &path, unsigned long *inode) {
    // The added slash keeps "/dev" from matching "/device/x".
    const std::string below = path == "/" ? "/" : path + "/";
    Kind k = path == "/" ? Kind::Dir : Kind::None;
    for (const Registered &r : registered_paths()) {
        if (r.path == path) {
            if (inode) *inode = r.inode;
            return Kind::File;
        }
        // No return here: an exact match later in the list still wins over Dir.
        if (r.path.compare(0, below.size(), below) == 0) k = Kind::Dir;
    }
    return k;
}

std::vector<std::string> children(const std::string &dir) {
    const std::string below = dir == "/" ? "/" : dir + "/";
    std::set<std::string> names;
    for (const Registered &r : registered_paths()) {
        if (r.path.size() <= below.size() || r.path.compare(0, below.size(), below) != 0) continue;
        std::string rest = r.path.substr(below.size());
        // Under "/dev", "/dev/a/b" and "/dev/a/c" both give "a", which the set keeps once.
        names.insert(rest.substr(0, rest.find('/')));
    }
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace ntomount
