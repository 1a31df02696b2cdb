// nto-run CMD [ARGS...]: run an unmodified, dynamically linked program with
// the host layer's client half preloaded, so that its open/read/write/... on
// registered paths reach their resource managers.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

static std::string preload_path() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));
        std::string lib = dir + "/../lib/libnto_preload.so";
        if (access(lib.c_str(), R_OK) == 0) return lib;
    }
    return NTO_PRELOAD_LIB;  // where the build put it
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        fprintf(argc < 2 ? stderr : stdout,
                "usage: nto-run CMD [ARGS...]\n"
                "Runs CMD with the Neutrino host layer preloaded: paths registered by resource\n"
                "managers in the namespace NTO_NAMESPACE names (default: one per user) open,\n"
                "read, write, seek and stat as they would on the target.\n");
        return argc < 2 ? 2 : 0;
    }
    std::string lib = preload_path();
    const char *old = getenv("LD_PRELOAD");
    std::string value = lib;
    if (old && *old) value += std::string(":") + old;
    setenv("LD_PRELOAD", value.c_str(), 1);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "nto-run: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
