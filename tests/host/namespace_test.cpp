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

namespace {

// NTO_RUNTIME_DIR set for the lifetime of the object (unset: "").
class ScopedRuntimeDir {
public:
    explicit ScopedRuntimeDir(const std::string &dir) {
        const char *old = getenv("NTO_RUNTIME_DIR");
        had_ = old != nullptr;
        if (old) old_ = old;
        if (dir.empty()) unsetenv("NTO_RUNTIME_DIR");
        else setenv("NTO_RUNTIME_DIR", dir.c_str(), 1);
    }
    ~ScopedRuntimeDir() {
        if (had_) setenv("NTO_RUNTIME_DIR", old_.c_str(), 1);
        else unsetenv("NTO_RUNTIME_DIR");
    }

private:
    bool had_;
    std::string old_;
};

// A runtime directory is trusted only when no other user can replace it or
// any directory above it: every directory up to / must be root's or this
// user's and writable by no one else, unless it is root's with the sticky bit
// (as /tmp is). One that fails is refused by the layer's check and by every
// tool, naming the directory above, its owner and mode, and what to do; the
// default locations and a private runtime directory work.
TEST(NamespaceDirectory, ARuntimeDirectoryBelowOneOthersMayReplaceIsRefused) {
    testsupport::TempDir tmp;  // this user's, 0700
    const std::string open_dir = tmp.file("open"), sticky = tmp.file("sticky"), others = tmp.file("others");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);  // (past the umask)
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(others.c_str(), 0755), 0);
    const bool root = geteuid() == 0;
    if (root) {
        // Another user's, and (as root's would pass) another user's sticky one.
        ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0) << strerror(errno);
        ASSERT_EQ(chown(sticky.c_str(), 65534, 65534), 0) << strerror(errno);
    }
    struct Case {
        const char *what;
        std::string runtime_dir;  // "": the default
        std::string refused_at;   // "": works; else the directory the refusal names
        std::string mode;
        bool needs_root;
    } cases[] = {
        {"the default location", "", "", "", false},
        {"a private runtime directory", tmp.file("private"), "", "", false},
        {"below this user's directory below another", tmp.file("private") + "/deeper", "", "", false},
        {"below a directory anyone may write", open_dir + "/rt", open_dir, "0777", false},
        {"two levels below it", open_dir + "/a/b", open_dir, "0777", false},
        {"below a sticky directory that is not root's", sticky + "/rt", sticky, "1777", false},
        {"below another user's directory", others + "/rt", others, "0755", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        const std::string ns = testsupport::unique_namespace("rtdir");
        ScopedRuntimeDir rt(c.runtime_dir);
        testsupport::ScopedNamespace scope(ns);
        char msg[1024] = "x";
        int r = nto_namespace_check(msg, sizeof msg);
        if (c.refused_at.empty()) {
            EXPECT_EQ(r, 0) << msg;
            EXPECT_STREQ(msg, "");
            continue;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EACCES);
        const std::string why = msg;
        for (const std::string &part : {"namespace " + ns + ": directory " + c.refused_at + " (owner ",
                                        "mode " + c.mode + ") is above the namespace's directory",
                                        std::string("give NTO_RUNTIME_DIR a directory whose every directory up "
                                                    "to / is root's or yours")})
            EXPECT_NE(why.find(part), std::string::npos) << "no " << part << " in: " << why;
        // Every tool refuses it with the same line, and makes nothing there.
        for (const Tool &t : tools()) {
            SCOPED_TRACE(t.name);
            Child tool;
            int st = 0;
            ASSERT_TRUE(tool.start(t.argv, ns, {"NTO_RUNTIME_DIR=" + c.runtime_dir}));
            ASSERT_TRUE(tool.wait_exit(std::chrono::seconds(20), &st));
            if (std::string(t.name) != "nto-run CMD") {
                EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << tool.err();
            }
            EXPECT_NE(tool.err().find(why), std::string::npos) << tool.err();
        }
        struct stat sb;
        EXPECT_NE(lstat(c.runtime_dir.c_str(), &sb), 0) << "a runtime directory was made below " << c.refused_at;
    }
}

}  // namespace
