// Registered paths from /proc/net/unix. Each line ends with the socket's
// inode and, for a bound socket, its name, abstract names shown with a
// leading '@'. Flags 00010000 marks a listening socket.
#include "registry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nto/registered.h>

namespace ntomount {

static const unsigned long kAcceptFlag = 0x10000;

std::string namespace_name() {
    char buf[128];
    return nto_namespace_name(buf, sizeof buf) == 0 ? buf : "";
}

std::vector<Registered> registered_paths() {
    std::vector<Registered> out;
    FILE *f = fopen("/proc/net/unix", "re");
    if (!f) return out;
    char root[128];
    if (nto_path_socket_name("/", root, sizeof root) != 0) {
        fclose(f);
        return out;
    }
    const std::string prefix = std::string("@") + root;  // every registered path's name starts so
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        if (line[n - 1] == '\n') line[--n] = '\0';
        // Num RefCount Protocol Flags Type St Inode Path
        unsigned long flags = 0, inode = 0;
        int name_at = -1;
        if (sscanf(line, "%*s %*s %*s %lx %*s %*s %lu %n", &flags, &inode, &name_at) < 2 || name_at < 0) continue;
        if (!(flags & kAcceptFlag)) continue;
        const char *name = line + name_at;
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        out.push_back({std::string(name + prefix.size() - 1), inode});
    }
    free(line);
    fclose(f);
    return out;
}

Kind classify(const std::string &path, unsigned long *inode) {
    const std::string below = path == "/" ? "/" : path + "/";
    Kind k = path == "/" ? Kind::Dir : Kind::None;
    for (const Registered &r : registered_paths()) {
        if (r.path == path) {
            if (inode) *inode = r.inode;
            return Kind::File;
        }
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
        names.insert(rest.substr(0, rest.find('/')));
    }
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace ntomount
