// What the server records: one trace line per request and a value change dump
// of the visible levels, written as it goes and completed on stop.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

// Sends known requests to a server and compares the trace and the value change dump it leaves on
// disk with what was sent. The usual order is start, send, close the descriptor, stop, then parse
// with read_trace and parse_vcd; stopping comes first because it writes what is still queued and
// the closing time stamp. Other checks read the files while the server runs or after a kill.
// mono_ns reads the clock the trace is stamped with, so its values can bracket a stamp. Some dumps
// also go through gpio-wave or sigrok-cli as a second reader.
uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// One request with the texts its trace line must show. The pin, value and raw fields are not
// listed, because the test derives them from msg.
struct Sent {
    const char *name;  // in the trace
    rpi_gpio_msg_t msg;
    const char *result;
    const char *reply;  // nullptr: no reply value
};

TEST(Recording, TraceLinesAndWaveformOfAKnownSequence) {
    SimServer sim;
    ASSERT_TRUE(sim.start()) << sim.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    std::vector<Sent> seq = {
        {"RPI_GPIO_SET_SELECT", make_msg(RPI_GPIO_SET_SELECT, 22, 1), "OK", nullptr},
        {"RPI_GPIO_WRITE", make_msg(RPI_GPIO_WRITE, 22, 1), "OK", nullptr},
        {"RPI_GPIO_READ", make_msg(RPI_GPIO_READ, 22, 1), "OK", "1"},
        {"RPI_GPIO_WRITE", make_msg(RPI_GPIO_WRITE, 22, 0), "OK", nullptr},
        {"RPI_GPIO_WRITE", make_msg(RPI_GPIO_WRITE, 28, 1), "EINVAL", nullptr},
        {"RPI_GPIO_PUD", make_msg(RPI_GPIO_PUD, 5, RPI_GPIO_PUD_DOWN), "OK", nullptr},
    };
    std::vector<uint64_t> before, after;
    for (Sent &s : seq) {
        // MsgSend blocks until the server has answered, so the arrival stamp must lie between this
        // reading and the one after the call.
        before.push_back(mono_ns());
        // A READ writes its reply over the buffer it was sent from. The copy keeps s.msg as it was
        // sent, which the raw field is compared with later.
        rpi_gpio_msg_t copy = s.msg;
        bool replies = s.msg.hdr.subtype == RPI_GPIO_READ;
        // The return value is not looked at, as the WRITE to pin 28 is meant to fail; the outcome
        // is checked through the result field of the trace.
        MsgSend(fd, &copy, sizeof copy, replies ? &copy : nullptr, replies ? sizeof copy : 0);
        after.push_back(mono_ns());
        std::this_thread::sleep_for(2ms);  // spread the changes over distinct microseconds
    }
    ::close(fd);

    // Written while running, within a second or so.
    EXPECT_TRUE(testsupport::wait_until([&] { return read_trace(sim.trace_path()).size() == seq.size(); }, 3000ms))
        << "the trace was not flushed while running";
    ASSERT_EQ(sim.stop(), 0);

    // With true the CLOSE line is included. The plain call below leaves it out, so its size can be
    // compared with seq.
    std::vector<TraceLine> all = read_trace(sim.trace_path(), true);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().request, "CLOSE") << "the connection's end is the last line";
    EXPECT_EQ(all.back().pid, getpid());
    std::vector<TraceLine> lines = read_trace(sim.trace_path());
    ASSERT_EQ(lines.size(), seq.size()) << testsupport::read_file(sim.trace_path());
    for (size_t i = 0; i < seq.size(); ++i) {
        const TraceLine &t = lines[i];
        const Sent &s = seq[i];
        SCOPED_TRACE(std::string("request ") + std::to_string(i) + " " + s.name);
        EXPECT_EQ(t.request, s.name);
        EXPECT_EQ(t.pid, getpid()) << "the client's pid";
        EXPECT_GE(t.ns, before[i]) << "stamped on arrival with CLOCK_MONOTONIC";
        EXPECT_LE(t.ns, after[i]) << "stamped on arrival with CLOCK_MONOTONIC";
        // at() throws when a field is absent, so a missing field fails the test instead of being
        // compared as an empty string.
        EXPECT_EQ(t.f.at("pin"), std::to_string(s.msg.gpio));
        EXPECT_EQ(t.f.at("value"), std::to_string(s.msg.value));
        EXPECT_EQ(t.f.at("result"), s.result);
        if (s.reply) {
            EXPECT_EQ(t.f.at("reply"), s.reply);
        } else {
            // A reply field on a request that returns no value would be wrong too, so its absence
            // is checked.
            EXPECT_EQ(t.f.count("reply"), 0u);
        }
        // The record ends with two four-byte fields, gpio at offset 8 and value at offset 12,
        // which makes 16 bytes.
        EXPECT_EQ(t.f.at("len"), "16");
        EXPECT_EQ(t.f.at("raw"), hex(&s.msg, sizeof s.msg));
    }
    EXPECT_EQ(lines[4].f.at("why"), "pin");

    Vcd vcd;
    std::string error;
    std::string text = testsupport::read_file(sim.vcd_path());
    ASSERT_TRUE(parse_vcd(text, &vcd, &error)) << error << "\n" << text;
    EXPECT_EQ(vcd.timescale, "1 us");
    ASSERT_EQ(vcd.names.size(), 28u);
    for (int p = 0; p < 28; ++p) {
        std::string name = "gpio" + std::to_string(p);
        EXPECT_EQ(vcd.names[p], name);
        // This has to come before the lookup below: operator[] would insert a 0 for a missing
        // name, and pins 9 to 27 would then pass.
        ASSERT_TRUE(vcd.initial.count(name)) << name << " has no value at time 0";
        // Pins 0 to 8 are pulled up at reset and pins 9 to 27 down.
        EXPECT_EQ(vcd.initial[name], p <= 8 ? 1 : 0) << name << " at time 0 is its reset level";
    }
    EXPECT_TRUE(vcd.times_ordered);
    EXPECT_TRUE(vcd.complete_lines);
    // SET_SELECT shows latch 0 (no change), WRITE 1 rises, WRITE 0 falls,
    // PUD down drops pin 5.
    std::vector<Vcd::Change> c22 = changes_of(vcd, "gpio22");
    // The size is asserted because the next lines, and the gap computed further down, index into
    // the vector.
    ASSERT_EQ(c22.size(), 2u) << text;
    EXPECT_EQ(c22[0].value, 1);
    EXPECT_EQ(c22[1].value, 0);
    std::vector<Vcd::Change> c5 = changes_of(vcd, "gpio5");
    ASSERT_EQ(c5.size(), 1u) << text;
    EXPECT_EQ(c5[0].value, 0);
    // Two changes on pin 22 and one on pin 5. The refused WRITE and the READ must not add any.
    EXPECT_EQ(vcd.changes.size(), 3u) << "no change beyond the visible ones\n" << text;
    // The waveform's times are the trace's times, in microseconds.
    int64_t vcd_gap = static_cast<int64_t>(c22[1].t - c22[0].t);
    int64_t trace_gap = static_cast<int64_t>(lines[3].ns / 1000) - static_cast<int64_t>(lines[1].ns / 1000);
    EXPECT_LE(std::llabs(vcd_gap - trace_gap), 1) << "waveform and trace disagree on the time between the writes";
    // Without a later time stamp a reader could not tell how long the last levels lasted.
    EXPECT_GT(vcd.last_time, c5[0].t) << "the closing time stamp comes after the last change";
}

TEST(Recording, AddEventAndPwmSetupLines) {
    SimServer sim;
    ASSERT_TRUE(sim.start()) << sim.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    rpi_gpio_pwm_t p = make_pwm(18, 25000, 1024, RPI_PWM_MODE_MS);
    ASSERT_EQ(send_raw(fd, &p, sizeof p).rc, 0);
    rpi_gpio_event_t e;
    // Clears the bytes that are not assigned below, so that nothing undefined is sent.
    std::memset(&e, 0, sizeof e);
    e.hdr.type = _IO_MSG;
    e.hdr.mgrid = RPI_GPIO_IOMGR;
    e.hdr.subtype = RPI_GPIO_ADD_EVENT;
    e.gpio = 17;
    e.detect = RPI_EVENT_EDGE_RISING | RPI_EVENT_EDGE_FALLING;
    // Connection 5 and value 42 are arbitrary but different, so the trace would show if coid and
    // evvalue were swapped.
    SIGEV_PULSE_INIT(&e.event, 5, SIGEV_PULSE_PRIO_INHERIT, 0, 42);
    Result r = send_raw(fd, &e, sizeof e);  // not registered: accepted, no pulse can go
    EXPECT_EQ(r.rc, 0) << strerror(r.err);
    ::close(fd);
    ASSERT_EQ(sim.stop(), 0);
    std::vector<TraceLine> lines = read_trace(sim.trace_path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].request, "RPI_GPIO_PWM_SETUP");
    // On this non-const map a missing field reads as an empty string, which fails the comparison
    // without throwing.
    EXPECT_EQ(lines[0].f["frequency"], "25000");
    EXPECT_EQ(lines[0].f["range"], "1024");
    EXPECT_EQ(lines[0].f["mode"], "1");
    // len is the size of the whole message, so it differs by record: 24 here, 56 for the event and
    // 16 for a plain request.
    EXPECT_EQ(lines[0].f["len"], "24");
    EXPECT_EQ(lines[1].request, "RPI_GPIO_ADD_EVENT");
    EXPECT_EQ(lines[1].f["pin"], "17");
    // Both edges were asked for, so the trace must show the two flags combined, in hexadecimal.
    EXPECT_EQ(lines[1].f["detect"], "0x3");
    EXPECT_EQ(lines[1].f["notify"], std::to_string(SIGEV_PULSE));
    EXPECT_EQ(lines[1].f["coid"], "5");
    EXPECT_EQ(lines[1].f["evvalue"], "42");
    EXPECT_EQ(lines[1].f["len"], "56");
}

TEST(Recording, SigtermWritesEverythingStillQueued) {
    SimServer sim;
    ASSERT_TRUE(sim.start()) << sim.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    // Pin 23 resets low and its latch is 0, so becoming an output changes no level. Each of the
    // 500 writes below then flips the pin, starting with 1, which makes the expected number of
    // changes exactly 500.
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 23, RPI_GPIO_FUNC_OUT).rc, 0);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 23, i % 2 == 0).rc, 0);
    ::close(fd);
    // Stop at once: most of this is still in memory, not yet in the files.
    ASSERT_EQ(sim.stop(), 0);
    // One SET_SELECT and 500 writes. The CLOSE line is not counted.
    EXPECT_EQ(read_trace(sim.trace_path()).size(), 501u) << "a request's line was lost on stop";
    Vcd vcd;
    std::string error;
    std::string text = testsupport::read_file(sim.vcd_path());
    ASSERT_TRUE(parse_vcd(text, &vcd, &error)) << error;
    std::vector<Vcd::Change> c = changes_of(vcd, "gpio23");
    ASSERT_EQ(c.size(), 500u) << "a level change was lost on stop";
    EXPECT_TRUE(vcd.times_ordered);
    // The closing stamp is written during the stop, so it also shows that the server got to the
    // end of its shutdown.
    EXPECT_GT(vcd.last_time, c.back().t) << "no closing time stamp";
    EXPECT_EQ(text.substr(text.size() - 1), "\n");
}

TEST(Recording, SigkillLeavesAValidPrefix) {
    SimServer sim;
    ASSERT_TRUE(sim.start()) << sim.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 23, RPI_GPIO_FUNC_OUT).rc, 0);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 23, i % 2 == 0).rc, 0);
    // Waits until the first batch is in the file. These 201 lines are the ones that must survive
    // the kill.
    ASSERT_TRUE(testsupport::wait_until([&] { return read_trace(sim.trace_path()).size() == 201; }, 3000ms));
    // How much of this second batch reaches the files is open, so the checks below give lower
    // bounds only: the trace may hold from 201 to 401 lines.
    for (int i = 0; i < 200; ++i) request(fd, RPI_GPIO_WRITE, 23, i % 2 == 0);
    // The server gets no chance to flush or to finish its files, so what is read below is what it
    // had already written.
    sim.child.kill_now();
    ::close(fd);

    std::string trace = testsupport::read_file(sim.trace_path());
    // Asserted because back() must not be called on an empty string.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), '\n') << "the trace ends in a whole line";
    std::vector<TraceLine> lines = read_trace(sim.trace_path());
    EXPECT_GE(lines.size(), 201u) << "what was flushed before the kill stays";
    for (const TraceLine &t : lines) EXPECT_TRUE(t.f.count("raw")) << "a cut line";
    Vcd vcd;
    std::string error;
    std::string text = testsupport::read_file(sim.vcd_path());
    ASSERT_TRUE(parse_vcd(text, &vcd, &error)) << error;
    // No closing time stamp is asked for here, since that belongs to an orderly stop. Only whole
    // lines are required.
    EXPECT_TRUE(vcd.complete_lines) << "the waveform ends in a whole line";
    EXPECT_GE(changes_of(vcd, "gpio23").size(), 200u);
}

// gpio-wave's exit status for the dump (its errors with it), -1 when it did not end.
int gpio_wave_on(const std::string &vcd, std::string *err) {
    testsupport::Child c;
    if (!c.start({GPIO_WAVE_BIN, "--pins", "23,24", vcd}, testsupport::unique_namespace("rotwave"))) return -1;
    int st = 0;
    // A timeout and a death by signal both give -1, and err then keeps what the caller had in it.
    if (!c.wait_exit(10000ms, &st) || !WIFEXITED(st)) return -1;
    *err = c.err();
    return WEXITSTATUS(st);
}

// With --max-size, each file stays within the bound: a file that would pass
// it becomes FILE.1 and a new one begins. The two together hold the last
// requests without a gap, and each waveform file stands on its own: its own
// declarations, every pin's value when it began, times that carry on.
TEST(Recording, MaxSizeRotatesEachFileAndKeepsTheLastBytes) {
    // The same bound as the 16k passed below, and the smallest the option takes, so a few thousand
    // requests are enough to rotate.
    const size_t kMax = 16384;
    SimServer sim;
    ASSERT_TRUE(sim.start({"--max-size", "16k"})) << sim.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 23, RPI_GPIO_FUNC_OUT).rc, 0);
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 24, RPI_GPIO_FUNC_OUT).rc, 0);
    ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 24, 1).rc, 0);  // high through every rotation
    const int kWrites = 4000;
    // Even i writes 1 and odd i writes 0, so a write's value tells its parity and the last one,
    // 3999, leaves the pin low. The checks after the stop rely on both.
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 23, i % 2 == 0).rc, 0) << sim.child.err();
    ::close(fd);
    ASSERT_EQ(sim.stop(), 0) << sim.child.err();

    const std::string trace = sim.trace_path(), vcd = sim.vcd_path();
    for (const std::string &f : {trace, trace + ".1", vcd, vcd + ".1"}) {
        std::string text = testsupport::read_file(f);
        EXPECT_LE(text.size(), kMax) << f << " passes the bound";
        EXPECT_GT(text.size(), 0u) << f;
        EXPECT_EQ(text.back(), '\n') << f << " ends inside a line";
    }
    // Later rotations must replace FILE.1 and not push it on to a further name.
    EXPECT_NE(access((trace + ".2").c_str(), F_OK), 0) << "only one older file is kept";

    // The trace: the older file, then the newer, one run of consecutive writes
    // up to the last; together at least the last 16k less one line.
    std::vector<TraceLine> older = read_trace(trace + ".1"), newer = read_trace(trace);
    std::vector<TraceLine> both = older;
    both.insert(both.end(), newer.begin(), newer.end());
    ASSERT_GT(both.size(), 100u);
    // Besides proving a rotation, fewer lines than writes means that nth below starts above 0 and
    // that the SET_SELECT lines at the start are gone.
    EXPECT_LT(both.size(), size_t(kWrites)) << "the bound kept everything: no rotation happened";
    size_t kept = testsupport::read_file(trace).size() + testsupport::read_file(trace + ".1").size();
    // A file is closed before the line that would pass the bound, so the older one may fall short
    // by up to one line. The 200 bytes allow for that, even when the newer file has only just
    // begun.
    EXPECT_GE(kept, kMax - 200) << "less than the last 16k are kept";
    for (size_t i = 0; i < both.size(); ++i) {
        SCOPED_TRACE("trace line " + std::to_string(i));
        // Counts back from the last write. With 150 lines kept, i = 0 is write 3850, which must
        // show 1, and i = 149 is write 3999, which must show 0.
        int nth = kWrites - int(both.size()) + int(i);  // which write this must be
        ASSERT_EQ(both[i].request, "RPI_GPIO_WRITE");
        EXPECT_EQ(both[i].f.at("value"), nth % 2 == 0 ? "1" : "0") << "a request is missing or repeated";
        if (i) {
            // Equal stamps are allowed, as two requests may arrive within one tick of the clock.
            EXPECT_GE(both[i].ns, both[i - 1].ns);
        }
    }

    // The waveform files.
    Vcd old_wave, new_wave;
    std::string error;
    ASSERT_TRUE(parse_vcd(testsupport::read_file(vcd + ".1"), &old_wave, &error)) << error;
    ASSERT_TRUE(parse_vcd(testsupport::read_file(vcd), &new_wave, &error)) << error;
    // Both files go through the same checks, because the newer one must be readable without the
    // older.
    for (Vcd *w : {&old_wave, &new_wave}) {
        EXPECT_EQ(w->timescale, "1 us");
        EXPECT_EQ(w->names.size(), 28u);
        EXPECT_EQ(w->initial.size(), 28u) << "a file does not begin with every pin's value";
        EXPECT_TRUE(w->times_ordered);
    }
    std::vector<Vcd::Change> old23 = changes_of(old_wave, "gpio23"), new23 = changes_of(new_wave, "gpio23");
    ASSERT_FALSE(old23.empty());
    ASSERT_FALSE(new23.empty());
    // Pin 24 resets low and was driven high once, before any rotation. A 1 here shows that the new
    // file starts from the current levels and not from the reset levels.
    EXPECT_EQ(new_wave.initial["gpio24"], 1) << "the new file begins with the pin's value then";
    EXPECT_EQ(new_wave.initial["gpio23"], old23.back().value) << "the new file begins where the older ended";
    // The first change must differ from the starting value; if it were equal, either a change was
    // lost between the files or one was written twice.
    EXPECT_NE(new23.front().value, new_wave.initial["gpio23"]) << "a change that changes nothing";
    EXPECT_GE(new23.front().t, old23.back().t) << "time does not carry on into the new file";
    // The last write had the odd index 3999 and so wrote 0.
    EXPECT_EQ(new23.back().value, 0) << "the last write is in the newest file";
    EXPECT_GT(new_wave.last_time, new23.back().t) << "the newest file has no closing time stamp";
    for (const std::string &f : {vcd, vcd + ".1"}) {
        std::string err;
        EXPECT_EQ(gpio_wave_on(f, &err), 0) << "gpio-wave refuses " << f << ": " << err;
    }
}

// A server started on the files of an earlier run keeps that run's record as
// FILE.1 instead of wiping it; a path that is not a regular file is left as
// it is.
TEST(Recording, AnEarlierRunsFilesAreKeptAsFileDot1) {
    SimServer first;
    ASSERT_TRUE(first.start()) << first.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 23, RPI_GPIO_FUNC_OUT).rc, 0);
    // Gives both files some content, so that a copy kept as FILE.1 can be told from an empty one.
    ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 23, 1).rc, 0);
    ::close(fd);
    ASSERT_EQ(first.stop(), 0);
    const std::string trace = testsupport::read_file(first.trace_path());
    const std::string vcd = testsupport::read_file(first.vcd_path());
    ASSERT_FALSE(trace.empty());

    testsupport::Child second;
    // Started as a plain Child because it has to be given the first run's paths. The first server
    // has already stopped, so nothing but the files links the two runs.
    ASSERT_TRUE(second.start({sim_bin(), "--trace", first.trace_path(), "--vcd", first.vcd_path()},
                             testsupport::unique_namespace("simagain")));
    // The files are read only after this line has appeared; reading sooner would race with the
    // server setting them up.
    ASSERT_TRUE(second.wait_out("rpi_gpio_sim: serving", 5000ms)) << second.err();
    EXPECT_EQ(testsupport::read_file(first.trace_path() + ".1"), trace) << "the earlier trace is not kept whole";
    EXPECT_EQ(testsupport::read_file(first.vcd_path() + ".1"), vcd) << "the earlier waveform is not kept whole";
    // The second server has had no request yet, so its trace holds nothing.
    EXPECT_EQ(testsupport::read_file(first.trace_path()), "") << "the new trace does not begin empty";
    second.signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(second.wait_exit(10000ms, &st));

    testsupport::Child null_files;
    ASSERT_TRUE(null_files.start({sim_bin(), "--trace", "/dev/null", "--vcd", "/dev/null"},
                                 testsupport::unique_namespace("simnull")));
    ASSERT_TRUE(null_files.wait_out("rpi_gpio_sim: serving", 5000ms)) << null_files.err();
    struct stat sb;
    // A rename would have taken the device away, and a file created in its place would not be a
    // character device.
    EXPECT_TRUE(stat("/dev/null", &sb) == 0 && S_ISCHR(sb.st_mode)) << "/dev/null was moved";
    EXPECT_NE(access("/dev/null.1", F_OK), 0) << "/dev/null was kept as a file";
    null_files.signal(SIGTERM);
    ASSERT_TRUE(null_files.wait_exit(10000ms, &st));
}

// The shell returns a non-zero status when the command is missing, so an absent tool and a failing
// one both read as false.
bool have_sigrok() { return std::system("sigrok-cli --version >/dev/null 2>&1") == 0; }

// Collects the command's standard output until it ends. A popen that fails gives an empty string,
// and the exit status is dropped, so callers have to judge by the text; error messages are
// included only if the command redirects them.
std::string run_capture(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Both sides read the same dump, so the duties must agree however unevenly the test's sleeps ran.
TEST(Recording, SigrokDecodesThePwmPatternAsTheWaveformHasIt) {
    if (!have_sigrok()) GTEST_SKIP() << "sigrok-cli is not installed";
    SimServer sim;
    ASSERT_TRUE(sim.start()) << sim.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 22, RPI_GPIO_FUNC_OUT).rc, 0);
    // Software PWM on gpio22, about 25 %: 1 ms high, 3 ms low.
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 22, 1).rc, 0);
        std::this_thread::sleep_for(1ms);
        ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 22, 0).rc, 0);
        std::this_thread::sleep_for(3ms);
    }
    ::close(fd);
    ASSERT_EQ(sim.stop(), 0);

    Vcd vcd;
    std::string error;
    ASSERT_TRUE(parse_vcd(testsupport::read_file(sim.vcd_path()), &vcd, &error)) << error;
    std::vector<Vcd::Change> c = changes_of(vcd, "gpio22");
    // 25 pulses with two edges each. The SET_SELECT adds none, as pin 22 resets low and its latch
    // is 0.
    ASSERT_EQ(c.size(), 50u);
    // Our reading of the waveform: duty of each period, rising edge to rising edge.
    std::vector<double> ours;
    // Even entries are rising edges. A period needs the next rising edge as well, so the last
    // pulse is left out and 50 changes give 24 periods. High for 1100 us in a period of 4200 us
    // gives 100 * 1100 / 4200, about 26.2 %.
    for (size_t i = 0; i + 2 < c.size(); i += 2)
        ours.push_back(100.0 * static_cast<double>(c[i + 1].t - c[i].t) / static_cast<double>(c[i + 2].t - c[i].t));

    std::string out =
        run_capture("sigrok-cli -I vcd -i '" + sim.vcd_path() + "' -P pwm:data=gpio22 -A pwm=duty-cycle 2>&1");
    std::vector<double> theirs;
    for (const std::string &line : testsupport::split_lines(out)) {
        size_t colon = line.find(": ");
        // Only lines that end in a percentage count, which also drops the messages mixed in by
        // 2>&1. From a line such as "pwm-1: 26.19%" atof reads 26.19 and stops at the percent
        // sign.
        if (colon == std::string::npos || line.back() != '%') continue;
        theirs.push_back(std::atof(line.c_str() + colon + 2));
    }
    // Needed before the loop, which indexes theirs by the positions of ours.
    ASSERT_GE(theirs.size(), ours.size()) << "sigrok-cli found fewer periods\n" << out;
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(theirs[i], ours[i], 0.5) << "period " << i << ": sigrok's duty differs from the waveform's";
    double mean = 0;
    for (double d : ours) mean += d;
    mean /= static_cast<double>(ours.size());
    // The bounds are wide because sleep_for only promises a minimum. If the two sleeps took 2 ms
    // and 4 ms, the duty would be 33 % and not 25 %.
    EXPECT_GT(mean, 5.0) << "a pattern of 1 ms high in 4 ms shows as a partial duty";
    EXPECT_LT(mean, 60.0);
}

}  // namespace
