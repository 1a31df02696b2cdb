/*
 * Runs programs and function bodies in child processes and gives tests bounded ways to watch them.
 * Child::start builds an environment and argument list, opens the capture files, forks and
 * executes; the wait and read calls then poll the process and reread those files. ForkedBody
 * instead runs a function in the forked copy and hands back its exit status. Namespace names are
 * recorded in a process-wide list under a mutex, and an exit handler removes their directories.
 * The remaining helpers change the environment, the descriptor limit or a temporary directory and
 * undo that in their destructors.
 */
#include "proc.h"
#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

namespace testsupport {

static void remove_tree(const std::string &path);

// A namespace is a directory the host layer keeps: /run/nto/<namespace> for
// root, /tmp/nto-<uid>/<namespace> for any other user (the user nobody's for
// the tests that act as nobody). A server a test kills leaves its sockets (and
// so the directory) behind; the test process takes away the namespaces it
// made when it exits.
static std::mutex g_made_lock;
static std::vector<std::string> g_made;
// Pid that filled g_made. A fork copies the list too, so this tells a child that the names are its
// parent's.
static pid_t g_made_by = 0;

static void remove_made_namespaces() {
    if (getpid() != g_made_by) return;  // a forked child that exits keeps them
    std::lock_guard<std::mutex> g(g_made_lock);
    std::string own = geteuid() == 0 ? "/run/nto/" : "/tmp/nto-" + std::to_string(geteuid()) + "/";
    for (const std::string &ns : g_made) {
        remove_tree(own + ns);
        if (geteuid() == 0) remove_tree("/tmp/nto-65534/" + ns);
    }
    g_made.clear();
}

std::string unique_namespace(const std::string &tag) {
    static std::atomic<int> counter{0};
    std::string ns = "t-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::lock_guard<std::mutex> g(g_made_lock);
    // First call in this process, or first since a fork: names inherited from the parent are
    // dropped so that this process won't delete them. A handler inherited across the fork may then
    // run as well as this one; the second run finds the list empty.
    if (g_made_by != getpid()) {
        g_made_by = getpid();
        g_made.clear();
        atexit(remove_made_namespaces);
    }
    g_made.push_back(ns);
    return ns;
}

ScopedNamespace::ScopedNamespace(const std::string &ns) : ns_(ns) {
    const char *old = getenv("NTO_NAMESPACE");
    // Kept apart from old_ so that a variable set to an empty value is restored as empty, not
    // unset.
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("NTO_NAMESPACE", ns.c_str(), 1);
}

ScopedNamespace::~ScopedNamespace() {
    if (had_old_)
        setenv("NTO_NAMESPACE", old_.c_str(), 1);
    else
        unsetenv("NTO_NAMESPACE");
}

static std::string make_temp_dir() {
    char tmpl[] = "/tmp/veltor-test-XXXXXX";
    const char *p = mkdtemp(tmpl);
    return p ? std::string(p) : std::string("/tmp");
}

static void remove_tree(const std::string &path) {
    // Empty is a Child that never started; "/tmp" is make_temp_dir's fallback when mkdtemp fails,
    // and must not be deleted.
    if (path.empty() || path == "/tmp") return;
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() { remove_tree(path_); }

Child::~Child() {
    // The child is gone before its directory is, so it can't write there during the removal.
    kill_now();
    remove_tree(dir_);
}

bool Child::start(const std::vector<std::string> &argv, const std::string &ns,
                  const std::vector<std::string> &extra_env) {
    if (argv.empty()) return false;
    // A second start reuses the directory; O_TRUNC then discards the earlier run's captured
    // output.
    if (dir_.empty()) dir_ = make_temp_dir();
    std::string out_path = stdout_path_.empty() ? dir_ + "/stdout" : stdout_path_;
    int out_flags = stdout_path_.empty() ? O_WRONLY | O_CREAT | O_TRUNC | O_APPEND : O_WRONLY;
    std::string err_path = dir_ + "/stderr";

    std::vector<std::string> env_store;
    for (char **e = environ; *e; ++e) {
        // 14 is the length of "NTO_NAMESPACE=" with its equals sign. The inherited entry is left
        // out so that the one added below is not a duplicate.
        if (strncmp(*e, "NTO_NAMESPACE=", 14) == 0) continue;
        env_store.push_back(*e);
    }
    env_store.push_back("NTO_NAMESPACE=" + ns);
    for (const auto &e : extra_env) env_store.push_back(e);
    // Pointers are taken only once env_store is complete: a later push_back could move the strings
    // and leave them dangling.
    std::vector<char *> envp;
    for (auto &e : env_store) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // Under an emulated test run the project's programs start through the
    // emulator too (they are not this machine's programs).
    std::vector<std::string> run_argv = with_emulator(argv);
    std::vector<char *> args;
    for (const auto &a : run_argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // The files are opened before the fork: in the child only calls that take
    // no lock may run (another thread may have held the allocator's or the
    // layer's as it forked), and the layer's open takes both.
    int fds[3] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), ::open(out_path.c_str(), out_flags | O_CLOEXEC, 0644),
                  ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)};
    auto close_fds = [&fds] {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    };
    if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) {
        perror("open");
        close_fds();
        return false;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        close_fds();
        return false;
    }
    if (pid == 0) {
        // Exit status 126 means a redirection failed, 127 below that execve did. In both cases
        // start has already returned true, so the caller learns of it only from the wait status.
        for (int i = 0; i < 3; ++i)
            if (dup2(fds[i], i) != i) _exit(126);
        // The child starts with default signal handling and nothing blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve does not search PATH, so the program must be given as a path.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close_fds();
    pid_ = pid;
    reaped_ = false;
    return true;
}

// Reaps the child when it has ended and drops its status; a later wait_exit then returns false.
bool Child::running() {
    if (reaped_) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void Child::signal(int sig) {
    // Once reaped, the pid may belong to another process, and before any start it is -1, which
    // kill takes as every process it may signal.
    if (!reaped_) ::kill(pid_, sig);
}

bool Child::wait_exit(std::chrono::milliseconds bound, int *status) {
    if (reaped_) return false;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (status) *status = st;
            return true;
        }
        // Checked after the poll, so even a zero bound looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Child::kill_now() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    reaped_ = true;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A last line without a line feed counts, but no empty line follows a final one: "a\nb" gives a
// and b, "a\n" gives just a.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::vector<std::string> complete_lines(const std::string &text) {
    // For "one\ntw" the last line feed is at 3, so the first 4 characters are split and "tw" is
    // left out.
    size_t end = text.rfind('\n');
    return end == std::string::npos ? std::vector<std::string>() : split_lines(text.substr(0, end + 1));
}

std::string Child::out() const { return read_file(dir_ + "/stdout"); }
std::string Child::err() const { return read_file(dir_ + "/stderr"); }
std::vector<std::string> Child::out_lines() const { return split_lines(out()); }

FdLimitAtLeast::FdLimitAtLeast(unsigned long want) {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < want) return;
    ok_ = true;
    // Already high enough: changed_ stays false and the destructor leaves the limit alone.
    if (rl.rlim_cur >= want) return;
    old_cur_ = rl.rlim_cur;
    rl.rlim_cur = want;
    changed_ = setrlimit(RLIMIT_NOFILE, &rl) == 0;
    ok_ = changed_;
}

FdLimitAtLeast::~FdLimitAtLeast() {
    rlimit rl;
    if (!changed_ || getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rl.rlim_cur = old_cur_;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// Give up CAP_SYS_NICE: effective, permitted and inheritable, and out of the
// bounding set too (where this process may change it), so a program the body
// executes does not get it back.
static bool drop_sys_nice() {
    // Version 3 of this interface passes capabilities as two 32-bit words, hence two data entries;
    // pid 0 means the calling thread.
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    // CAP_SYS_NICE is 23, so this is word 0 and bit 1 << 23.
    const unsigned word = CAP_SYS_NICE / 32, bit = 1u << (CAP_SYS_NICE % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    // The result is ignored because a process without CAP_SETPCAP may not do this; only capset
    // decides success.
    prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    return syscall(SYS_capset, &hdr, data) == 0;
}

// Called only in a forked child, as the change can't be undone. For nobody the user id goes last:
// after it the process no longer has the right to change its groups.
static bool become(ChildAs as) {
    switch (as) {
        case ChildAs::kSelf: return true;
        // root's supplementary groups are left behind too
        case ChildAs::kNobody: return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        case ChildAs::kWithoutSysNice: return drop_sys_nice();
    }
    return false;
}

ForkedBody::ForkedBody(ChildAs as, const std::function<int()> &body, const std::string &stderr_file) {
    // The file is opened here, not in the child: the layer's open takes locks
    // and allocates.
    int err_fd = -1;
    if (!stderr_file.empty()) {
        err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // pid_ is still -1 here, so result() reports -1.
        if (err_fd < 0) return;
    }
    // Otherwise the body could flush a copy of the parent's pending output and print it twice.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        if (err_fd >= 0 && dup2(err_fd, 2) != 2) _exit(98);
        if (!become(as)) _exit(99);
        // _exit skips exit handlers and stdio flushing, so the body must flush what it prints.
        // Only the low 8 bits survive: a body returning 256 reads as 0.
        _exit(body());
    }
    if (err_fd >= 0) ::close(err_fd);
}

// Waits once and keeps the answer; later calls, the destructor's among them, return the stored
// value.
int ForkedBody::result() {
    if (pid_ <= 0) return result_;
    int st;
    pid_t r;
    while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    result_ = r > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return result_;
}

int run_as_nobody(const std::function<int()> &body, const std::string &stderr_file) {
    return ForkedBody(ChildAs::kNobody, body, stderr_file).result();
}

int run_forked(const std::function<int()> &body, const std::string &stderr_file) {
    return ForkedBody(ChildAs::kSelf, body, stderr_file).result();
}

int run_without_sys_nice(const std::function<int()> &body, const std::string &stderr_file) {
    return ForkedBody(ChildAs::kWithoutSysNice, body, stderr_file).result();
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Tested before the deadline, so cond runs at least once; a slow cond can overrun the
        // bound.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

bool Child::wait_out(const std::string &text, std::chrono::milliseconds bound) {
    // Rereads the whole file each time, so text written in several pieces, or before this call, is
    // still found.
    return wait_until([&] { return out().find(text) != std::string::npos; }, bound);
}

bool Child::wait_err(const std::string &text, std::chrono::milliseconds bound) {
    return wait_until([&] { return err().find(text) != std::string::npos; }, bound);
}

}  // namespace testsupport
