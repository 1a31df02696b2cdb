// Starting the project's own programs when this build's programs run under an
// emulator (a cross build for another processor, tested under qemu user-mode
// emulation): the words in NTO_TEST_EMULATOR (for example
// "qemu-aarch64 -L /usr/aarch64-linux-gnu") go in front of the first word of a
// command line that names a program built for this build's processor. Host
// programs (/bin/sh, prlimit, python3) run as they are, and a host wrapper keeps
// working: prlimit ... veltor_rm becomes prlimit ... qemu-aarch64 ... veltor_rm.
// Without the variable the command line is left alone. Header only, so that
// benchmarks use it without the test framework.
#ifndef TESTS_SUPPORT_EMULATOR_H
#define TESTS_SUPPORT_EMULATOR_H

#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The ELF machine this code was compiled for.
#if defined(__aarch64__)
constexpr uint16_t kBuildMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr uint16_t kBuildMachine = EM_X86_64;
#elif defined(__arm__)
constexpr uint16_t kBuildMachine = EM_ARM;
#elif defined(__i386__)
constexpr uint16_t kBuildMachine = EM_386;
#else
#error "add this processor's ELF machine"
#endif

// True when path is an ELF file for kBuildMachine.
inline bool is_build_machine_program(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char h[20];
    bool ok = ::read(fd, h, sizeof h) == (ssize_t)sizeof h;
    ::close(fd);
    if (!ok || memcmp(h, ELFMAG, SELFMAG) != 0) return false;
    uint16_t machine;
    memcpy(&machine, h + 18, sizeof machine);  // e_machine, in the file's (= our) byte order
    return machine == kBuildMachine;
}

// The emulator's words from NTO_TEST_EMULATOR, the first resolved through
// PATH; empty when the variable is unset or blank.
inline std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    const char *env = getenv("NTO_TEST_EMULATOR");
    if (!env) return words;
    std::istringstream in(env);
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty() || words[0].find('/') != std::string::npos) return words;
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + words[0];
        if (access(candidate.c_str(), X_OK) == 0) {
            words[0] = candidate;
            break;
        }
    }
    return words;
}

// argv with the emulator's words in front of the first program built for this
// processor, or argv unchanged.
inline std::vector<std::string> with_emulator(const std::vector<std::string> &argv) {
    std::vector<std::string> words = emulator_words();
    if (words.empty()) return argv;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (!is_build_machine_program(argv[i])) continue;
        std::vector<std::string> out(argv.begin(), argv.begin() + i);
        out.insert(out.end(), words.begin(), words.end());
        out.insert(out.end(), argv.begin() + i, argv.end());
        return out;
    }
    return argv;
}

}  // namespace testsupport

#endif
