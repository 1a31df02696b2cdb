// Namespace names and namespace directories as every tool meets them: a name
// that is not one is refused in one line showing it escaped, by the layer's
// own check and by each tool before it does anything; a directory the
// process may not trust is refused naming it, its owner and mode, and what
// to do.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nto/registered.h>

#include "proc.h"

using testsupport::Child;

namespace {

struct BadName {
    std::string name;
    std::string shown;  // how a refusal shows it
};

const std::vector<BadName> kBad = {
    {"a/b", "a/b"}, {"..", ".."}, {"-rf", "-rf"}, {".hidden", ".hidden"}, {"_x", "_x"}, {"x:y", "x:y"},
    {"x y", "x\\x20y"}, {"\x1b[31mred", "\\x1b[31mred"}, {"caf\xc3\xa9", "caf\\xc3\\xa9"}, {"tab\there", "tab\\x09here"},
    {"a\\b", "a\\x5cb"}, {"q'uote", "q\\x27uote"}, {std::string(65, 'n'), std::string(65, 'n')},
};
const std::vector<std::string> kGood = {"a", "7", "A.b_c-9", "uid1000", std::string(64, 'n')};

bool printable(const std::string &text) {
    for (unsigned char c : text)
        if (c != '\n' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

TEST(NamespaceName, TheLayersCheckTakesOnlyNamespaceNames) {
    for (const std::string &name : kGood) {
        testsupport::ScopedNamespace ns(name);
        char msg[512] = "x";
        EXPECT_EQ(nto_namespace_check(msg, sizeof msg), 0) << name << ": " << msg;
        EXPECT_STREQ(msg, "") << name;
        char buf[128];
        EXPECT_EQ(nto_namespace_name(buf, sizeof buf), 0) << name;
        EXPECT_EQ(std::string(buf), name);
    }
    for (const BadName &b : kBad) {
        testsupport::ScopedNamespace ns(b.name);
        char msg[512] = "";
        errno = 0;
        EXPECT_EQ(nto_namespace_check(msg, sizeof msg), -1) << b.shown;
        EXPECT_EQ(errno, EINVAL) << b.shown;
        EXPECT_NE(std::string(msg).find("NTO_NAMESPACE '" + b.shown + "' is not a namespace name"), std::string::npos)
            << msg;
        EXPECT_TRUE(printable(msg)) << b.shown;
        char buf[128];
        EXPECT_EQ(nto_namespace_name(buf, sizeof buf), -1) << b.shown;
        EXPECT_EQ(errno, EINVAL);
    }
}

// Each tool, given a name that is no namespace name: status 2 and one line.
struct Tool {
    const char *name;
    std::vector<std::string> argv;
};
std::vector<Tool> tools() {
    std::vector<Tool> t = {{"nto-run", {NTO_RUN_BIN, "--registered"}},
                           {"nto-run CMD", {NTO_RUN_BIN, "true"}},
                           {"rpi_gpio_sim", {RPI_GPIO_SIM_BIN}}};
    if (*NTO_MOUNT_BIN) t.push_back({"nto-mount", {NTO_MOUNT_BIN, "--at", "/dev/nto-namespace-test"}});
    return t;
}

int run(Child &c, const std::vector<std::string> &argv, const std::string &ns) {
    int st = 0;
    if (!c.start(argv, ns) || !c.wait_exit(std::chrono::seconds(20), &st)) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(NamespaceName, EveryToolRefusesOtherNamesInOneEscapedLine) {
    for (const Tool &t : tools()) {
        for (const BadName &b : kBad) {
            SCOPED_TRACE(std::string(t.name) + " with " + b.shown);
            Child c;
            EXPECT_EQ(run(c, t.argv, b.name), 2) << c.err();
            std::string err = c.err();
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("NTO_NAMESPACE '" + b.shown + "' is not a namespace name"), std::string::npos) << err;
            EXPECT_TRUE(printable(err + c.out())) << "a raw byte of the name: " << err;
        }
    }
}

// A namespace directory others may write in: every tool refuses it naming
// the directory, its owner and mode, and what to do.
TEST(NamespaceDirectory, OneOthersMayWriteInIsRefusedSayingWhatToDo) {
    const std::string ns = testsupport::unique_namespace("nsdir");
    std::string dir;
    {
        testsupport::ScopedNamespace scope(ns);
        char buf[256];
        ASSERT_EQ(nto_namespace_dir(buf, sizeof buf), 0);
        dir = buf;
    }
    // The directory above it as the layer makes it, this user's alone.
    const std::string base = dir.substr(0, dir.rfind('/'));
    ASSERT_TRUE(mkdir(base.c_str(), 0700) == 0 || errno == EEXIST) << strerror(errno);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << strerror(errno);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    for (const Tool &t : tools()) {
        SCOPED_TRACE(t.name);
        Child c;
        int rc = run(c, t.argv, ns);
        // (nto-run CMD says it, then runs CMD, which sees nothing registered)
        if (std::string(t.name) != "nto-run CMD") {
            EXPECT_NE(rc, 0) << c.err();
        }
        const std::string err = c.err();
        for (const std::string &part : {"namespace " + ns + ": directory " + dir + " (owner ",
                                        std::string("mode 0777) may be written by other users"),
                                        "rm -r " + dir, std::string("choose another NTO_NAMESPACE")})
            EXPECT_NE(err.find(part), std::string::npos) << "no " << part << " in: " << err;
    }
    rmdir(dir.c_str());
}

}  // namespace
