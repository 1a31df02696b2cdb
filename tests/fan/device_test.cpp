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
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fan_service.h"

using namespace fantest;
using namespace std::chrono_literals;
using testsupport::Child;

namespace {

// Makes bytes readable in failure messages: "off\v" shows as off\x0b. Unlike the service's echo it
// escapes the line feed and the tab too. A backslash is not doubled, so the result is for reading
// and not for comparing.
std::string printable(const std::string &s) {
    std::string out;
    // Unsigned, because where char is signed 0x9b would be widened with its sign and print as
    // ffffff9b.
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

// One row of the command table. The bytes are a std::string because rows need an embedded NUL
// ("off\0hold" is built with its length, 8) and a length of zero.
struct CommandCase {
    const char *what;    // what the row proves
    std::string bytes;   // the one write
    std::string echo;    // what the service prints for it (without the final line feed)
    std::string status;  // the status text afterwards
};

// Every row starts from "pwm 20 0.4", so a row that changes nothing shows it.
const std::string kBefore = status_text("pwm", 20, 0.4);

// Rows may stand in any order, because the test sets "pwm 20 0.4" before each one. A row whose
// command is accepted should lead to another state, or its status check cannot tell accepted from
// ignored.
std::vector<CommandCase> command_cases() {
    // 4 + 123 = 127 bytes. Rows append "X" or 73 times "Z"; if byte 128 counted, the blanks would
    // no longer be trailing and the command would be refused.
    std::string hold127 = "hold" + std::string(123, ' ');  // the first 127 bytes trim to "hold"
    // 4 + 122 + 1 = 127 bytes, so the X is the last byte that counts. Together with hold127 this
    // pins the limit from both sides.
    std::string x127 = "hold" + std::string(122, ' ') + "X";  // the 127th byte spoils it
    return {
        // A clamped value gets a second line, the note; a value in range none.
        {"upper clamps", "pwm 1000 2",
         "set mode=pwm freq=200.00 duty=0.95\nnote: freq 1000 clamped to 200, duty 2 clamped to 0.95",
         status_text("pwm", 200, 0.95)},
        {"lower clamps", "pwm 0 0", "set mode=pwm freq=1.00 duty=0.05\nnote: freq 0 clamped to 1, duty 0 clamped to 0.05",
         status_text("pwm", 1, 0.05)},
        {"one value clamped, one note", "pwm 50 1.5", "set mode=pwm freq=50.00 duty=0.95\nnote: duty 1.5 clamped to 0.95",
         status_text("pwm", 50, 0.95)},
        {"infinities are clamped", "pwm inf -inf",
         "set mode=pwm freq=200.00 duty=0.05\nnote: freq inf clamped to 200, duty -inf clamped to 0.05",
         status_text("pwm", 200, 0.05)},
        {"the limits themselves are not clamped", "pwm 200 0.05", "set mode=pwm freq=200.00 duty=0.05",
         status_text("pwm", 200, 0.05)},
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
        {"a vertical tab is not trimmed (and shown escaped)", "off\v", "unknown command: [off\\x0b]", kBefore},
        {"the empty line", "\n", "unknown command: []", kBefore},
        {"white space only trims to empty", " \t\r\n \n", "unknown command: []", kBefore},
        {"a 0-byte write is the empty line", "", "unknown command: []", kBefore},
        {"NUL ends the command", std::string("off\0hold", 8), "set mode=off", status_text("off", 20, 0.4)},
        {"two lines are one command", "hold\noff\n", "unknown command: [hold\noff]", kBefore},
        {"capital ON is unknown", "ON", "unknown command: [ON]", kBefore},
        // The echo cannot act on a terminal: bytes other than printable ASCII,
        // the line feed and the tab are shown as \x escapes.
        {"ESC is shown escaped", "\033[31mRED\033[0m", "unknown command: [\\x1b[31mRED\\x1b[0m]", kBefore},
        {"BEL and DEL are shown escaped", "ding\a\x7f", "unknown command: [ding\\x07\\x7f]", kBefore},
        {"a carriage return inside is shown escaped", "off\roff", "unknown command: [off\\x0doff]", kBefore},
        {"the 8-bit CSI is shown escaped", "\x9b" "2J", "unknown command: [\\x9b2J]", kBefore},
        {"a UTF-8 word byte by byte", "gr\xc3\xbcn", "unknown command: [gr\\xc3\\xbcn]", kBefore},
        {"a tab stays a tab", "of\tf", "unknown command: [of\tf]", kBefore},
        {"a printed backslash stays as it is", "off\\x1b", "unknown command: [off\\x1b]", kBefore},
        {"200 bytes: only the first 127 count", hold127 + std::string(73, 'Z'), "set mode=hold", status_text("hold", 20, 0.4)},
        {"128 bytes: the last one is cut", hold127 + "X", "set mode=hold", status_text("hold", 20, 0.4)},
        {"200 bytes: the 127th byte counts", x127 + std::string(73, 'Z'), "unknown command: [" + x127 + "]", kBefore},
        {"reset restores the defaults", "reset", "reset", kStartStatus},
    };
}

// One service runs the whole table. Each row takes the set-up echo first and then its own, so
// output left over from one row would make the next row's set-up check fail.
TEST(FanDevice, CommandLanguage) {
    FanService svc("cmd");
    ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
    for (const CommandCase &c : command_cases()) {
        SCOPED_TRACE(std::string(c.what) + ": write [" + printable(c.bytes) + "]");
        ASSERT_EQ(send_bytes("pwm 20 0.4"), 10) << "setting up the row";
        // Taking the set-up echo also moves the output mark on, so the next call returns what the
        // row's own write caused.
        ASSERT_EQ(svc.next_output(), "set mode=pwm freq=20.00 duty=0.40\n");

        // The full length is expected even where input is ignored: 200 for the 200-byte rows
        // although 127 bytes count, and 0 for the empty write.
        EXPECT_EQ(send_bytes(c.bytes), ssize_t(c.bytes.size())) << "the writer must be told all bytes were taken";
        // Byte for byte: the echo's own escapes must not pass for the bytes they stand for.
        std::string echo = svc.next_output();
        EXPECT_EQ(echo, c.echo + "\n") << "echo line [" << printable(echo) << "]";
        EXPECT_EQ(read_status(), c.status) << "status afterwards";
    }
}

// One step of a read scenario on one of two opens.
struct ReadStep {
    // Open fills slot fd, and Read and Seek use it. Command goes through send_bytes, which opens
    // the device itself, so its fd value has no effect.
    enum Kind { Open, Read, Seek, Command } kind;
    int fd;               // which open (0 or 1)
    long arg;             // bytes asked (Read), position (Seek)
    std::string expect;   // Read: the bytes returned; Command: the bytes written
};

// Steps run in the order listed. An Open step must fill a slot before a Read or Seek names it,
// since both slots start at -1.
struct ReadCase {
    const char *what;
    std::vector<ReadStep> steps;
};

std::vector<ReadCase> read_cases() {
    const std::string t = kStartStatus;
    const std::string hold = status_text("hold", 50, 0.3);
    // 86 characters, because 100.000 is a digit longer than 50.000. From offset 80 the start text
    // has ".000\n" left and this one "0.000\n", so rows that go on at 80 can tell which rendering
    // was served.
    const std::string pwm100 = status_text("pwm", 100, 0.5);
    std::vector<ReadStep> slices = {{ReadStep::Open, 0, 0, ""}};
    // The offsets 0, 10, ... 80 give nine slices; substr cuts the last to the 5 characters that
    // remain, just as the read must.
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
        // "pwm 100 0.5" renders one byte longer than the start text.
        {"once the end is read, a longer text since still reads end of file",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 4096, t}, {ReadStep::Command, 1, 0, "pwm 100 0.5"},
          {ReadStep::Read, 0, 4096, ""}, {ReadStep::Read, 0, 4096, ""}}},
        {"a read that ends exactly at the end ends the text too",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 85, t}, {ReadStep::Command, 1, 0, "pwm 100 0.5"},
          {ReadStep::Read, 0, 4096, ""}}},
        {"reads that stop short of the end follow the text as it is now",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 80, t.substr(0, 80)}, {ReadStep::Command, 1, 0, "pwm 100 0.5"},
          {ReadStep::Read, 0, 4096, pwm100.substr(80)}, {ReadStep::Read, 0, 4096, ""}}},
        {"a seek that moves the position reads again",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 4096, t}, {ReadStep::Command, 1, 0, "pwm 100 0.5"},
          {ReadStep::Seek, 0, 80, ""}, {ReadStep::Read, 0, 4096, pwm100.substr(80)}}},
        {"a seek to where the open already is changes nothing",
         {{ReadStep::Open, 0, 0, ""}, {ReadStep::Read, 0, 4096, t}, {ReadStep::Command, 1, 0, "pwm 100 0.5"},
          {ReadStep::Seek, 0, 85, ""}, {ReadStep::Read, 0, 4096, ""}}},
    };
}

// Plays the scenarios one after another against one service. They share its state, so each has to
// begin from the start status, which the reset at the end of the loop body restores.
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
                // One byte more than asked for, so that a 0-byte read still gets a real buffer;
                // data() of an empty vector may be null.
                std::vector<char> buf(size_t(s.arg) + 1);
                ssize_t n = read(fds[s.fd], buf.data(), size_t(s.arg));
                // Has to stop here on an error: -1 turned into size_t would be a huge length for
                // the string below.
                ASSERT_GE(n, 0) << "read: " << strerror(errno);
                EXPECT_EQ(std::string(buf.data(), size_t(n)), s.expect) << "bytes read";
                break;
            }
            case ReadStep::Seek:
                EXPECT_EQ(lseek(fds[s.fd], s.arg, SEEK_SET), off_t(s.arg)) << "lseek: " << strerror(errno);
                break;
            case ReadStep::Command:
                // Goes through another open, so the text changes while the positions of the opens
                // under test stay put.
                EXPECT_EQ(send_bytes(s.expect), ssize_t(s.expect.size())) << "command write";
                break;
            }
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
        // A scenario may leave "hold" or "pwm 100 0.5" behind, and the next one is written against
        // the start text.
        ASSERT_EQ(send_bytes("reset"), 5);
    }
}

// While a writer keeps switching between "hold" and "pwm 100 0.5" (texts of
// different lengths), a reader that has reached the end of the text always
// gets end of file next: whole reads get one rendering and then end of file,
// and 7-byte pieces end at the first short piece.
TEST(FanDevice, EndOfFileStaysWhileTheTextChanges) {
    FanService svc("eof");
    ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The first command is the pwm one, and "hold" keeps its frequency and duty. From then on
        // the texts are 86 characters (pwm) and 87 (hold) long while the counters are zero.
        for (int i = 0; !done.load(); ++i) send_bytes(i % 2 ? "hold" : "pwm 100 0.5");
    });
    // Failures are counted and reported after the writer has been joined; example keeps the last
    // one seen.
    int whole_failures = 0, piece_failures = 0, texts_not_whole = 0;
    std::string example;
    for (int round = 0; round < 300; ++round) {
        int fd = open(kDevice, O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        std::string text(buf, n > 0 ? size_t(n) : 0);
        // max_cycle_ms is the last line of the text, so a missing field means the text was cut
        // short.
        if (status_field(text, "max_cycle_ms").empty()) ++texts_not_whole;
        ssize_t more = read(fd, buf, sizeof buf);
        if (more != 0) {
            ++whole_failures;
            example = "after a whole text, a read returned " + std::to_string(more) + " bytes";
        }
        close(fd);

        fd = open(kDevice, O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        bool short_seen = false;
        // Texts of 85 to 87 characters make twelve full pieces and a short 13th of 1 to 3 bytes.
        // Forty pieces leave ample room and still end the loop if end of file never came.
        for (int piece = 0; piece < 40; ++piece) {
            n = read(fd, buf, 7);
            // Must come before the n <= 0 test, which would take an error after the short piece
            // for a normal end.
            if (short_seen && n != 0) {
                ++piece_failures;
                example = "after a short piece, a read returned " + std::to_string(n) + " bytes";
                break;
            }
            if (n <= 0) break;
            if (n < 7) short_seen = true;
        }
        close(fd);
    }
    // Set before the join, which would otherwise wait for ever on the writer's loop.
    done = true;
    writer.join();
    EXPECT_EQ(texts_not_whole, 0) << "a read with room for the whole text got less";
    EXPECT_EQ(whole_failures, 0) << example;
    EXPECT_EQ(piece_failures, 0) << example;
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
        // "hold" is a valid command, so a write that got through would show in the status; a
        // meaningless text would leave the status unchanged either way.
        char buf[128] = "hold";
        ssize_t r = -1;
        errno = 0;
        switch (c.op) {
        case RefusalCase::Read: r = read(fd, buf, sizeof buf); break;
        case RefusalCase::Write: r = write(fd, buf, 4); break;
        case RefusalCase::PRead: r = pread(fd, buf, sizeof buf, 0); break;
        case RefusalCase::PWrite: r = pwrite(fd, buf, 4, 0); break;
        }
        // Saved at once, because close and the check macros may overwrite errno.
        int err = errno;
        close(fd);
        EXPECT_EQ(r, -1) << "the request must fail";
        EXPECT_EQ(err, c.err) << "errno was " << strerror(err);
        EXPECT_EQ(svc.new_output(), "") << "a refused write must not reach the interpreter";
        // Catches an accepted "hold" even if its echo had not been printed when the output was
        // looked at.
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

// Each row ends its service, so each gets a new one. The service must handle the signal itself:
// death by the signal's default action fails the WIFEXITED check.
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
        // With this the service has carried out a request on a connection that is still open when
        // the signal arrives.
        if (c.clients > 0) {
            ASSERT_EQ(write(fds[0], "hold", 4), 4);
        }
        // The signal follows without a wait, so it may arrive while the service is still busy with
        // the close.
        if (c.just_closed) close(open(kDevice, O_RDONLY));
        svc.proc().signal(c.sig);
        int status = 0;
        // Five seconds lie above kStopBoundS, which is 3 s, or 4 s in a ThreadSanitizer build.
        ASSERT_TRUE(svc.proc().wait_exit(5s, &status)) << "still running after the stop signal";
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "exit status";
        // Closed after the exit, so the service has had to stop while its clients still held their
        // opens.
        for (int fd : fds) close(fd);
    }
}

TEST(FanLifecycle, SecondInstanceRefused) {
    FanService svc("second");
    ASSERT_TRUE(svc.start()) << "veltor_rm did not start: " << svc.proc().err();
    // A bare Child and not a FanService, which would make a namespace of its own where the two
    // would not compete for /dev/veltor0.
    Child second;
    ASSERT_TRUE(second.start({VELTOR_RM_BIN}, svc.ns()));
    int status = 0;
    ASSERT_TRUE(second.wait_exit(5s, &status)) << "the second instance did not give up";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "exit status of the second instance";
    // The name of the failing call ties the exit to attaching the device and not to some other
    // start-up error.
    EXPECT_NE(second.err().find("resmgr_attach"), std::string::npos) << "stderr: " << second.err();
    EXPECT_EQ(second.out().find("veltor_rm started"), std::string::npos) << "the second instance claims to serve";

    // A live process could still have lost the device, so a command and a status read follow.
    EXPECT_TRUE(svc.proc().running()) << "the first instance must keep running";
    ASSERT_EQ(send_bytes("off"), 3) << "the first instance must keep serving";
    EXPECT_EQ(svc.next_output(), "set mode=off\n");
    EXPECT_EQ(read_status(), status_text("off", 50, 0.3));
}

}  // namespace
