// nto-mount: the registered paths of this namespace as ordinary files, so any
// program (a shell's redirection, a statically linked one, stdio) reaches the
// servers by path.
//
//   nto-mount [--root PREFIX] DIR   the namespace (below PREFIX) under DIR
//   nto-mount --at PATH             one registered path at that same path
//
// It runs in the foreground until SIGINT or SIGTERM, then unmounts.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nto/registered.h>

#include "access.h"
#include "bridge.h"
#include "mountpoint.h"
#include "registry.h"

using namespace ntomount;

static const char kUsage[] =
    "usage: nto-mount [--root PREFIX] DIR\n"
    "       nto-mount --at PATH\n"
    "Shows the paths registered in this NTO_NAMESPACE as files.\n"
    "  DIR          every registered path P appears as DIR/P (with --root, P below PREFIX\n"
    "               appears as DIR/<P without PREFIX>); paths come and go with their servers\n"
    "  --at PATH    (root) the registered PATH at PATH itself, e.g. /dev/veltor0; the file\n"
    "               mounted on is created and removed again, an existing one is never covered;\n"
    "               refused while nothing is registered at PATH\n"
    "Each open is an open on the server, allowed by the path's permission bits for the\n"
    "caller's uid and groups; each read or write one message. SIGINT or SIGTERM unmounts.\n";

static int usage_error(const char *what) {
    fprintf(stderr, "nto-mount: %s\n%s", what, kUsage);
    return 2;
}

static int fail(const std::string &what) {
    fprintf(stderr, "nto-mount: %s\n", what.c_str());
    return 1;
}

// The refusal of --at PATH while nothing is registered at PATH: the
// namespace and what is registered in it (as nto-run --registered lists it).
static std::string nothing_at(const std::string &path) {
    std::string held;
    for (const Registered &r : registered_paths()) {
        pid_t pid = nto_registered_server(r.path.c_str());
        held += (held.empty() ? "" : ", ") + r.path + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "");
    }
    return "nothing is registered at " + path + " in namespace " + namespace_name() + " (registered there: " +
           (held.empty() ? std::string("nothing") : held) +
           "); start its server first, or give this the NTO_NAMESPACE the server runs in";
}

int main(int argc, char **argv) {
    std::string dir, at, prefix;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--at" || a == "--root") {
            if (i + 1 >= argc) return usage_error(("missing value for " + a).c_str());
            (a == "--at" ? at : prefix) = argv[++i];
            continue;
        }
        if (!a.empty() && a[0] == '-') return usage_error(("unknown option: " + a).c_str());
        if (!dir.empty()) return usage_error("one directory only");
        dir = a;
    }
    if (at.empty() == dir.empty()) return usage_error("give either DIR or --at PATH");
    if (!at.empty() && !prefix.empty()) return usage_error("--root goes with DIR, not --at");
    if ((!at.empty() && at[0] != '/') || (!prefix.empty() && prefix[0] != '/'))
        return usage_error("--at and --root take absolute paths");

    // A namespace it cannot work in is refused before anything is mounted.
    char ns_why[512];
    if (nto_namespace_check(ns_why, sizeof ns_why) != 0) {
        fprintf(stderr, "nto-mount: %s\n", ns_why);
        return errno == EINVAL ? 2 : 1;
    }

    std::string why;
    if (!fuse_usable(&why)) return fail("FUSE is not usable here: " + why);

    BridgeConfig cfg;
    std::string point;
    if (!at.empty()) {
        if (geteuid() != 0) return fail("--at needs root (it mounts on a file outside your directories)");
        point = absolute(at);
        // Nothing registered there now: a mount would only be a file every
        // open refuses, so say what the namespace holds instead.
        if (classify(point, nullptr) != Kind::File) return fail(nothing_at(point));
        cfg.single = point;
        if (!prepare(point, &why) || !make_mount_file(point, &why)) return fail(why);
    } else {
        point = absolute(dir);
        cfg.prefix = prefix.empty() ? "" : absolute(prefix);
        if (cfg.prefix == "/") cfg.prefix.clear();
        if (!prepare(point, &why)) return fail(why);
        struct stat st;
        if (stat(point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(dir + " is not a directory");
    }

    // Root serves every user (each path's permission bits decide who gets
    // in); any other user's mount is for that user alone.
    std::string opts = "fsname=nto:" + namespace_name() + ",subtype=nto-mount";
    if (geteuid() == 0) opts += ",allow_other";
    std::vector<const char *> args = {argv[0], "-o", opts.c_str()};
    fuse_args fargs = FUSE_ARGS_INIT((int)args.size(), const_cast<char **>(args.data()));

    fuse *f = fuse_new(&fargs, bridge_operations(cfg), sizeof(fuse_operations), nullptr);
    fuse_opt_free_args(&fargs);
    if (!f) {
        if (!at.empty()) remove_mount_file(point);
        return fail("cannot set up FUSE");
    }
    if (fuse_mount(f, point.c_str()) != 0) {
        fuse_destroy(f);
        if (!at.empty()) remove_mount_file(point);
        return fail("cannot mount on " + point + " (mounting not permitted here?)");
    }
    fuse_session *se = fuse_get_session(f);
    fuse_set_signal_handlers(se);
    if (!at.empty())
        printf("nto-mount: %s of namespace %s at %s\n", point.c_str(), namespace_name().c_str(), point.c_str());
    else
        printf("nto-mount: namespace %s%s%s at %s\n", namespace_name().c_str(), cfg.prefix.empty() ? "" : " below ",
               cfg.prefix.c_str(), point.c_str());
    fflush(stdout);

    // Every open handle holds a connection: as many as the hard limit allows,
    // bounded per caller.
    size_handle_bounds();
    // No server holds up the bridge: a call it has not answered within
    // kServerWaitMs fails with EIO (the bridge's other calls go on meanwhile).
    nto_bound_server_waits(kServerWaitMs);
    fuse_loop_config *lc = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(lc, 0);
    fuse_loop_cfg_set_max_threads(lc, 16);
    int r = fuse_loop_mt(f, lc);
    fuse_loop_cfg_destroy(lc);

    fuse_remove_signal_handlers(se);
    fuse_unmount(f);
    fuse_destroy(f);
    if (!at.empty()) remove_mount_file(point);
    printf("nto-mount: unmounted %s\n", point.c_str());
    return r == 0 || r == SIGINT || r == SIGTERM ? 0 : 1;
}
