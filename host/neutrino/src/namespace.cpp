// Socket addresses for registered paths and pulse channels. Every name lives in
// the abstract namespace (it vanishes with the last socket bound to it, however
// the process ends) and carries the namespace name, so processes started with
// different NTO_NAMESPACE values never see each other.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <nto/registered.h>

#include "host.h"

namespace nto {

static const char kPrefix[] = "nto:";

// NTO_NAMESPACE, or one per user ("uid<N>") when it is unset or empty.
static const char *namespace_name(char (&buf)[64]) {
    const char *ns = getenv("NTO_NAMESPACE");
    if (ns && *ns) return ns;
    snprintf(buf, sizeof buf, "uid%u", (unsigned)getuid());
    return buf;
}

// Fills sun_path with "\0nto:<ns>:" followed by tail; the address length
// counts exactly the bytes used (abstract names are not NUL-terminated).
static bool make_address(const char *tail, size_t tail_len, sockaddr_un *addr, socklen_t *len) {
    char ns_buf[64];
    const char *ns = namespace_name(ns_buf);
    size_t ns_len = strlen(ns);
    size_t need = 1 + (sizeof kPrefix - 1) + ns_len + 1 + tail_len;
    if (need > sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    char *p = addr->sun_path;
    *p++ = '\0';
    memcpy(p, kPrefix, sizeof kPrefix - 1);
    p += sizeof kPrefix - 1;
    memcpy(p, ns, ns_len);
    p += ns_len;
    *p++ = ':';
    memcpy(p, tail, tail_len);
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + need);
    return true;
}

bool path_address(const char *path, sockaddr_un *addr, socklen_t *len) {
    return make_address(path, strlen(path), addr, len);
}

bool channel_address(pid_t pid, int chid, sockaddr_un *addr, socklen_t *len) {
    char tail[48];
    int n = snprintf(tail, sizeof tail, "#chan:%d:%d", (int)pid, chid);
    return make_address(tail, (size_t)n, addr, len);
}

PeerKind peer_kind(int fd) {
    sockaddr_un addr;
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return PeerKind::Other;
    if (addr.sun_family != AF_UNIX) return PeerKind::Other;
    size_t name_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    const char *name = addr.sun_path;
    if (name_len < 1 + sizeof kPrefix || name[0] != '\0') return PeerKind::Other;
    if (memcmp(name + 1, kPrefix, sizeof kPrefix - 1) != 0) return PeerKind::Other;
    // Skip the namespace name up to the separator that ends it.
    const char *rest = name + sizeof kPrefix;
    const char *end = name + name_len;
    const char *sep = static_cast<const char *>(memchr(rest, ':', (size_t)(end - rest)));
    if (!sep || sep + 1 >= end) return PeerKind::Other;
    if (sep[1] == '/') return PeerKind::Path;
    if (sep[1] == '#') return PeerKind::Channel;
    return PeerKind::Other;
}

}  // namespace nto

extern "C" int nto_namespace_name(char *buf, size_t size) {
    char ns_buf[64];
    const char *ns = nto::namespace_name(ns_buf);
    if (strlen(ns) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(buf, ns);
    return 0;
}
