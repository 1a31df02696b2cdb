// Test helpers shared by every test binary: child processes started in a
// namespace of their own, their captured output, and waiting with a bound.
#ifndef TESTS_SUPPORT_PROC_H
#define TESTS_SUPPORT_PROC_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A namespace name no other test (or test run) uses: tag, pid and a counter.
std::string unique_namespace(const std::string &tag);

// Set NTO_NAMESPACE in this process (so its own opens see that namespace) for
// the lifetime of the object, restoring the old value afterwards.
class ScopedNamespace {
public:
    explicit ScopedNamespace(const std::string &ns);
    ~ScopedNamespace();
    const std::string &name() const { return ns_; }

private:
    std::string ns_;
    std::string old_;
    bool had_old_;
};

// A child process with standard output and error captured in files (in a
// temporary directory removed with the object). The destructor kills a child
// that is still running.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    // Start argv[0] with NTO_NAMESPACE=ns (and extra "K=V" entries) in the
    // environment. A program of this build runs through the emulator named in
    // NTO_TEST_EMULATOR when that is set (see emulator.h). Returns false (and says why on stderr) when it cannot.
    bool start(const std::vector<std::string> &argv, const std::string &ns,
               const std::vector<std::string> &extra_env = {});

    // Standard output of the next start goes to path (opened for writing, not
    // created: a FIFO, say) instead of the captured file; out() is then empty.
    void stdout_to(const std::string &path) { stdout_path_ = path; }

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Wait for the child to end; true with its wait status when it did within
    // the bound.
    bool wait_exit(std::chrono::milliseconds bound, int *status);
    // Kill and reap.
    void kill_now();

    std::string out() const;  // everything written to stdout so far
    std::string err() const;  // everything written to stderr so far
    std::vector<std::string> out_lines() const;
    const std::string &dir() const { return dir_; }

    // Wait until stdout (or stderr) contains text; false after the bound.
    bool wait_out(const std::string &text, std::chrono::milliseconds bound);
    bool wait_err(const std::string &text, std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    bool reaped_ = true;
    std::string dir_;
    std::string stdout_path_;
};

std::string read_file(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);
// The lines of text that end in a line feed: a file read while its writer is
// part-way through a line leaves that line out.
std::vector<std::string> complete_lines(const std::string &text);

// Who a forked body runs as: this process's user; the unprivileged user
// nobody (uid and gid 65534); this user without CAP_SYS_NICE (the priority
// ability the layer looks for), out of its bounding set too. nobody keeps
// none of root's supplementary groups.
enum class ChildAs { kSelf, kNobody, kWithoutSysNice };

// Body run in a child process forked at once, on the constructing thread, its
// standard error going to stderr_file when one is given; result() waits for
// it. A forked child has only the thread that forked: a lock another thread
// held at that moment (the allocator's, the layer's) stays held in the child
// for ever. So a test that goes on alongside its child forks it here first,
// before it polls or starts threads of its own, and waits for it later.
class ForkedBody {
public:
    ForkedBody(ChildAs as, const std::function<int()> &body, const std::string &stderr_file = "");
    ~ForkedBody() { result(); }
    ForkedBody(const ForkedBody &) = delete;
    ForkedBody &operator=(const ForkedBody &) = delete;
    pid_t pid() const { return pid_; }
    // Body's result (its exit status); 99 when the child could not become
    // who it should be, 98 when its standard error could not be redirected,
    // -1 when it could not be started or was ended by a signal.
    int result();

private:
    pid_t pid_ = -1;
    int result_ = -1;
};

// Run body in a child process as nobody (ForkedBody, waited for): body's
// result, 99 when the child could not drop privileges, -1 when it could not
// be started.
int run_as_nobody(const std::function<int()> &body, const std::string &stderr_file = "");

// The same as this process's user.
int run_forked(const std::function<int()> &body, const std::string &stderr_file = "");

// The same without CAP_SYS_NICE: 99 when it could not be given up.
int run_without_sys_nice(const std::function<int()> &body, const std::string &stderr_file = "");

// Raise this process's soft descriptor limit to at least want (bounded by the
// hard limit) for the lifetime of the object. ok() is false when the hard
// limit is below want.
class FdLimitAtLeast {
public:
    explicit FdLimitAtLeast(unsigned long want);
    ~FdLimitAtLeast();
    bool ok() const { return ok_; }

private:
    unsigned long old_cur_ = 0;
    bool changed_ = false;
    bool ok_ = false;
};

// Poll cond every few milliseconds until it holds or the bound passes.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds bound);

// A directory under /tmp removed (with its files) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport

#endif
