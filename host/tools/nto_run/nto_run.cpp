// nto-run CMD [ARGS...]: run an unmodified, dynamically linked program with
// the host layer's client half preloaded, so that its open/read/write/... on
// registered paths reach their resource managers.
// nto-run --registered [PATH...]: which paths are registered, and by whom.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nto/registered.h>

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

// The program a process runs (its comm), "-" when it cannot be read.
static std::string program_of(pid_t pid) {
    if (pid <= 0) return "-";
    char path[64], name[64];
    snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
    FILE *f = fopen(path, "re");
    if (!f) return "-";
    bool ok = fgets(name, sizeof name, f) != nullptr;
    fclose(f);
    if (!ok) return "-";
    name[strcspn(name, "\n")] = '\0';
    return name;
}

// One line per registered path (all of them, or those named that are):
// "PATH PID PROGRAM", PID and PROGRAM "-" when the server cannot be seen.
// Exit status 0 when there was at least one, 1 when none, 2 on an error.
static int list_registered(int n_paths, char **paths) {
    std::vector<std::string> found;
    if (n_paths == 0) {
        std::vector<nto_registered_path> list(64);
        int n;
        while ((n = nto_registered_list(list.data(), (int)list.size())) > (int)list.size()) list.resize((size_t)n);
        if (n < 0) {
            fprintf(stderr, "nto-run: cannot list registered paths: %s\n", strerror(errno));
            return 2;
        }
        for (int i = 0; i < n; ++i) found.push_back(list[i].path);
    }
    for (int i = 0; i < n_paths; ++i) {
        int alive = nto_registered_alive(paths[i]);
        if (alive < 0) {
            fprintf(stderr, "nto-run: %s: %s\n", paths[i], strerror(errno));
            return 2;
        }
        if (alive) found.push_back(paths[i]);
    }
    for (const std::string &p : found) {
        pid_t pid = nto_registered_server(p.c_str());
        if (pid > 0) printf("%s %d %s\n", p.c_str(), (int)pid, program_of(pid).c_str());
        else if (pid == 0) printf("%s - -\n", p.c_str());
    }
    return found.empty() ? 1 : 0;
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        fprintf(argc < 2 ? stderr : stdout,
                "usage: nto-run CMD [ARGS...]\n"
                "       nto-run --registered [PATH...]\n"
                "Runs CMD with the Neutrino host layer preloaded: paths registered by resource\n"
                "managers in the namespace NTO_NAMESPACE names (default: one per user) open,\n"
                "read, write, seek and stat as they would on the target.\n"
                "--registered prints \"PATH PID PROGRAM\" for each registered path (each of\n"
                "the PATHs that is registered), \"-\" for a server it cannot see; exit status 1\n"
                "when there is none.\n");
        return argc < 2 ? 2 : 0;
    }
    // A name that is no namespace name is refused before anything runs; a
    // directory this user may not trust is said (nothing in it is seen).
    char why[512];
    if (nto_namespace_check(why, sizeof why) != 0) {
        fprintf(stderr, "nto-run: %s\n", why);
        if (errno == EINVAL) return 2;
    }
    if (strcmp(argv[1], "--registered") == 0) return list_registered(argc - 2, argv + 2);
    std::string lib = preload_path();
    // LD_PRELOAD splits its list at blanks and colons: a library whose path
    // holds one is named by its file name alone and its directory put first
    // in LD_LIBRARY_PATH (split at colons only), where the loader finds it.
    std::string entry = lib;
    if (lib.find_first_of(" \t:") != std::string::npos) {
        std::string dir = lib.substr(0, lib.rfind('/'));
        if (dir.find(':') != std::string::npos) {
            fprintf(stderr, "nto-run: %s: the library's directory holds a ':', which the dynamic loader cannot take\n",
                    lib.c_str());
            return 127;
        }
        entry = lib.substr(lib.rfind('/') + 1);
        const char *old_dirs = getenv("LD_LIBRARY_PATH");
        std::string dirs = dir + (old_dirs && *old_dirs ? std::string(":") + old_dirs : std::string());
        setenv("LD_LIBRARY_PATH", dirs.c_str(), 1);
    }
    const char *old = getenv("LD_PRELOAD");
    std::string value = entry;
    if (old && *old) value += std::string(":") + old;
    setenv("LD_PRELOAD", value.c_str(), 1);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "nto-run: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
