// /dev/veltor0 from the outside: the command language, reads of the status
// text, refused requests, and the process's start and stop.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fan_service.h"

using namespace fantest;
using namespace std::chrono_literals;
using testsupport::Child;

namespace {

std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

struct CommandCase {
    const char *what;    // what the row proves
    std::string bytes;   // the one write
    std::string echo;    // what the service prints for it (without the final line feed)
    std::string status;  // the status text afterwards
};

// Every row starts from "pwm 20 0.4", so a row that changes nothing shows it.
const std::string kBefore = status_text("pwm", 20, 0.4);

std::vector<CommandCase> command_cases() {
    std::string hold127 = "hold" + std::string(123, ' ');  // the first 127 bytes trim to "hold"
    std::string x127 = "hold" + std::string(122, ' ') + "X";  // the 127th byte spoils it
    return {
        {"upper clamps", "pwm 1000 2", "set mode=pwm freq=200.00 duty=0.95", status_text("pwm", 200, 0.95)},
        {"lower clamps", "pwm 0 0", "set mode=pwm freq=1.00 duty=0.05", status_text("pwm", 1, 0.05)},
        {"infinities are clamped", "pwm inf -inf", "set mode=pwm freq=200.00 duty=0.05", status_text("pwm", 200, 0.05)},
        {"no blank needed after pwm", "pwm50 0.5", "set mode=pwm freq=50.00 duty=0.50", status_text("pwm", 50, 0.5)},
        {"words after the numbers ignored", "pwm 20 0.5 and more words", "set mode=pwm freq=20.00 duty=0.50", status_text("pwm", 20, 0.5)},
        {"any scanner number form", "pwm 0x1p4 1e-1", "set mode=pwm freq=16.00 duty=0.10", status_text("pwm", 16, 0.1)},
        {"a line feed counts as a blank", "pwm\t30\n0.25", "set mode=pwm freq=30.00 duty=0.25", status_text("pwm", 30, 0.25)},
        {"second line after pwm ignored", "pwm 10 0.5\nhold", "set mode=pwm freq=10.00 duty=0.50", status_text("pwm", 10, 0.5)},
        {"a NaN frequency is refused", "pwm nan 0.5", "unknown command: [pwm nan 0.5]", kBefore},
        {"a NaN duty is refused", "pwm 30 NAN", "unknown command: [pwm 30 NAN]", kBefore},
        {"capitals are not pwm", "PWM 50 0.5", "unknown command: [PWM 50 0.5]", kBefore},
        {"one number is not enough", "pwm 50", "unknown command: [pwm 50]", kBefore},
        {"hold keeps freq and duty", "hold", "set mode=hold", status_text("hold", 20, 0.4)},
        {"on is hold", "on", "set mode=hold", status_text("hold", 20, 0.4)},
        {"off", "off", "set mode=off", status_text("off", 20, 0.4)},
        {"trailing blanks and line ends trimmed", "off \t\r\n", "set mode=off", status_text("off", 20, 0.4)},
        {"a leading blank spoils the match", " off", "unknown command: [ off]", kBefore},
        {"a vertical tab is not trimmed", "off\v", "unknown command: [off\v]", kBefore},
        {"the empty line", "\n", "unknown command: []", kBefore},
        {"white space only trims to empty", " \t\r\n \n", "unknown command: []", kBefore},
        {"a 0-byte write is the empty line", "", "unknown command: []", kBefore},
        {"NUL ends the command", std::string("off\0hold", 8), "set mode=off", status_text("off", 20, 0.4)},
        {"two lines are one command", "hold\noff\n", "unknown command: [hold\noff]", kBefore},
        {"capital ON is unknown", "ON", "unknown command: [ON]", kBefore},
        {"200 bytes: only the first 127 count", hold127 + std::string(73, 'Z'), "set mode=hold", status_text("hold", 20, 0.4)},
        {"128 bytes: the last one is cut", hold127 + "X", "set mode=hold", status_text("hold", 20, 0.4)},
        {"200 bytes: the 127th byte counts", x127 + std::string(73, 'Z'), "unknown command: [" + x127 + "]", kBefore},
        {"reset restores the defaults", "reset", "reset", kStartStatus},
    };
}

TEST(FanDevice, CommandLanguage) {
    FanService svc("cmd");
    ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
    for (const CommandCase &c : command_cases()) {
        SCOPED_TRACE(std::string(c.what) + ": write [" + printable(c.bytes) + "]");
        ASSERT_EQ(send_bytes("pwm 20 0.4"), 10) << "setting up the row";
        ASSERT_EQ(svc.new_output(), "set mode=pwm freq=20.00 duty=0.40\n");

        EXPECT_EQ(send_bytes(c.bytes), ssize_t(c.bytes.size())) << "the writer must be told all bytes were taken";
        EXPECT_EQ(printable(svc.new_output()), printable(c.echo + "\n")) << "echo line";
        EXPECT_EQ(read_status(), c.status) << "status afterwards";
    }
}

// One step of a read scenario on one of two opens.
struct ReadStep {
    enum Kind { Open, Read, Seek, Command } kind;
    int fd;               // which open (0 or 1)
    long arg;             // bytes asked (Read), position (Seek)
    std::string expect;   // Read: the bytes returned; Command: the bytes written
};

struct ReadCase {
    const char *what;
    std::vector<ReadStep> steps;
};

std::vector<ReadCase> read_cases() {
    const std::string t = kStartStatus;
    const std::string hold = status_text("hold", 50, 0.3);
    std::vector<ReadStep> slices = {{ReadStep::Open, 0, 0, ""}};
    for (size_t at = 0; at < t.size(); at += 10) slices.push_back({ReadStep::Read, 0, 10, t.substr(at, 10)});
    slices.push_back({ReadStep::Read, 0, 10, ""});
    return {
        {"the start text is exactly these 85 characters",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 85, t}}},
        {"one large read gets the whole text, the next one end of file",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 4096, t}, {ReadStep::Read, 0, 4096, ""}}},
        {"10-byte reads return successive slices, then end of file", slices},
        {"a 0-byte read returns nothing and keeps the position",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 10, t.substr(0, 10)}, {ReadStep::Read, 0, 0, ""},
          {ReadStep::Read, 0, 10, t.substr(10, 10)}}},
        {"each open has its own position",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Open, 1, 0, ""}, {ReadStep::Read, 0, 30, t.substr(0, 30)},
          {ReadStep::Read, 1, 4096, t}, {ReadStep::Read, 0, 4096, t.substr(30)}}},
        {"seeking back to 0 renders the text afresh",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 4096, t}, {ReadStep::Command, 1, 0, "hold"},
          {ReadStep::Seek, 0, 0, ""}, {ReadStep::Read, 0, 4096, hold}}},
        {"a position far beyond the end reads nothing",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Seek, 0, 1000000, ""}, {ReadStep::Read, 0, 4096, ""}}},
        {"a read asking less than the text gets exactly that",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 84, t.substr(0, 84)}, {ReadStep::Read, 0, 84, t.substr(84)}}},
    };
}

TEST(FanDevice, Reads) {
    FanService svc("read");
    ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
    for (const ReadCase &c : read_cases()) {
        SCOPED_TRACE(c.what);
        int fds[2] = {-1, -1};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const ReadStep &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.kind) {
            case ReadStep::Open:
                fds[s.fd] = open(kDevice, O_RDONLY);
                ASSERT_GE(fds[s.fd], 0) << "open: " << strerror(errno);
                break;
            case ReadStep::Read: {
                std::vector<char> buf(size_t(s.arg) + 1);
                ssize_t n = read(fds[s.fd], buf.data(), size_t(s.arg));
                ASSERT_GE(n, 0) << "read: " << strerror(errno);
                EXPECT_EQ(std::string(buf.data(), size_t(n)), s.expect) << "bytes read";
                break;
            }
            case ReadStep::Seek:
                EXPECT_EQ(lseek(fds[s.fd], s.arg, SEEK_SET), off_t(s.arg)) << "lseek: " << strerror(errno);
                break;
            case ReadStep::Command:
                EXPECT_EQ(send_bytes(s.expect), ssize_t(s.expect.size())) << "command write";
                break;
            }
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
        ASSERT_EQ(send_bytes("reset"), 5);
    }
}

struct RefusalCase {
    const char *what;
    int flags;
    enum Op { Read, Write, PRead, PWrite } op;
    int err;
};

TEST(FanDevice, Refusals) {
    const RefusalCase cases[] = {
        {"read on a write-only open", O_WRONLY, RefusalCase::Read, EBADF},
        {"write on a read-only open", O_RDONLY, RefusalCase::Write, EBADF},
        {"positioned read", O_RDWR, RefusalCase::PRead, ENOSYS},
        {"positioned write", O_RDWR, RefusalCase::PWrite, ENOSYS},
    };
    FanService svc("refuse");
    ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = open(kDevice, c.flags);
        ASSERT_GE(fd, 0) << "open: " << strerror(errno);
        char buf[128] = "hold";
        ssize_t r = -1;
        errno = 0;
        switch (c.op) {
        case RefusalCase::Read: r = read(fd, buf, sizeof buf); break;
        case RefusalCase::Write: r = write(fd, buf, 4); break;
        case RefusalCase::PRead: r = pread(fd, buf, sizeof buf, 0); break;
        case RefusalCase::PWrite: r = pwrite(fd, buf, 4, 0); break;
        }
        int err = errno;
        close(fd);
        EXPECT_EQ(r, -1) << "the request must fail";
        EXPECT_EQ(err, c.err) << "errno was " << strerror(err);
        EXPECT_EQ(svc.new_output(), "") << "a refused write must not reach the interpreter";
        EXPECT_EQ(read_status(), kStartStatus) << "a refused request must change nothing";
    }
}

TEST(FanLifecycle, StartLine) {
    FanService svc("startline");
    ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
    std::vector<std::string> lines = svc.proc().out_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "veltor_rm started: /dev/veltor0"), lines.end())
        << "stdout: " << svc.proc().out();
}

struct StopCase {
    const char *what;
    int sig;
    int clients;       // opens held while the signal arrives
    bool just_closed;  // a client closed its open right before the signal
};

TEST(FanLifecycle, StopSignals) {
    const StopCase cases[] = {
        {"SIGTERM while idle", SIGTERM, 0, false},
        {"SIGINT while idle", SIGINT, 0, false},
        {"SIGTERM with clients connected", SIGTERM, 2, false},
        {"SIGINT with clients connected", SIGINT, 2, false},
        {"SIGTERM while a closing client is handled", SIGTERM, 0, true},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.what);
        FanService svc("stop");
        ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
        std::vector<int> fds;
        for (int i = 0; i < c.clients; ++i) {
            fds.push_back(open(kDevice, O_RDWR));
            ASSERT_GE(fds.back(), 0) << "open: " << strerror(errno);
        }
        if (c.clients > 0) {
            ASSERT_EQ(write(fds[0], "hold", 4), 4);
        }
        if (c.just_closed) close(open(kDevice, O_RDONLY));
        svc.proc().signal(c.sig);
        int status = 0;
        ASSERT_TRUE(svc.proc().wait_exit(5s, &status)) << "still running after the stop signal";
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "exit status";
        for (int fd : fds) close(fd);
    }
}

TEST(FanLifecycle, SecondInstanceRefused) {
    FanService svc("second");
    ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
    Child second;
    ASSERT_TRUE(second.start({VELTOR_RM_BIN}, svc.ns()));
    int status = 0;
    ASSERT_TRUE(second.wait_exit(5s, &status)) << "the second instance did not give up";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "exit status of the second instance";
    EXPECT_NE(second.err().find("resmgr_attach"), std::string::npos) << "stderr: " << second.err();
    EXPECT_EQ(second.out().find("veltor_rm started"), std::string::npos) << "the second instance claims to serve";

    EXPECT_TRUE(svc.proc().running()) << "the first instance must keep running";
    ASSERT_EQ(send_bytes("off"), 3) << "the first instance must keep serving";
    EXPECT_EQ(svc.new_output(), "set mode=off\n");
    EXPECT_EQ(read_status(), status_text("off", 50, 0.3));
}

}  // namespace
