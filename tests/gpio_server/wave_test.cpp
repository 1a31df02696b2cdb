// gpio-wave: a known dump in, an SVG with one row per chosen pin out.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <cstdlib>
#include <sys/wait.h>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

// gpio22 (EN) toggles every 10 ms from 5 ms, gpio27 (IN1) rises at 1 ms and
// stays, gpio17 (IN2) never changes; 150 ms in all.
std::string known_vcd() {
    // The ids are ! for gpio17, a double quote for gpio22 and # for gpio27. A line such as 1# is
    // therefore a value change, while #1000 is a time.
    std::string v =
        "$timescale 1 us $end\n$scope module gpio $end\n"
        "$var wire 1 ! gpio17 $end\n$var wire 1 \" gpio22 $end\n$var wire 1 # gpio27 $end\n"
        "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n0!\n0\"\n0#\n$end\n#1000\n1#\n";
    int level = 0;
    // Runs for t = 5000, 15000 and so on to 145000: 15 toggles, the last one leaving gpio22 high.
    for (int t = 5000; t < 150000; t += 10000) {
        level ^= 1;
        v += "#" + std::to_string(t) + "\n" + std::to_string(level) + "\"\n";
    }
    // A time with no change after it, which carries the dump on to 150 ms, 5 ms past the last
    // edge.
    v += "#150000\n";
    return v;
}

struct WaveRun {
    // Stays -1 when the program did not start, did not end within 10 s or was killed by a signal,
    // so it cannot be mistaken for an exit code.
    int status = -1;
    std::string out, err;
};

WaveRun wave(const std::vector<std::string> &args) {
    testsupport::Child c;
    std::vector<std::string> argv = {GPIO_WAVE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    WaveRun r;
    if (!c.start(argv, testsupport::unique_namespace("wave"))) return r;
    int st = 0;
    if (c.wait_exit(10000ms, &st) && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = c.out();
    r.err = c.err();
    return r;
}

struct RowInfo {
    std::string wire, label;
    int edges;
};

// The attribute value after key="..." from position pos on.
std::string attr(const std::string &svg, size_t pos, const std::string &key) {
    size_t k = svg.find(key + "=\"", pos);
    if (k == std::string::npos) return "";
    // Steps over the key, the equals sign and the opening quote, to the first character of the
    // value.
    k += key.size() + 2;
    return svg.substr(k, svg.find('"', k) - k);
}

// Picks the rows out by plain text search, in document order. It depends on the exact spelling of
// the row and label tags, and on each row carrying both data attributes and a label, since the
// searches do not stop at the end of a row.
std::vector<RowInfo> rows_of(const std::string &svg) {
    std::vector<RowInfo> rows;
    const std::string row_tag = "<g class=\"row\"";
    for (size_t p = svg.find(row_tag); p != std::string::npos; p = svg.find(row_tag, p + 1)) {
        RowInfo r;
        r.wire = attr(svg, p, "data-wire");
        r.edges = std::atoi(attr(svg, p, "data-edges").c_str());
        size_t label = svg.find("<text class=\"label\"", p);
        // The label text lies between the end of its opening tag and the next tag.
        size_t open = svg.find('>', label) + 1;
        r.label = svg.substr(open, svg.find('<', open) - open);
        rows.push_back(r);
    }
    return rows;
}

struct WindowCase {
    const char *proves;
    std::vector<std::string> window;
    int en_edges;   // gpio22 changes drawn
    int in1_edges;  // gpio27 changes drawn
};

// The counts follow from known_vcd(), with EN edges at 5, 15, 25 ms and so on. From 20 to 40 ms
// only those at 25 and 35 ms fall inside, and up to 30000 us those at 5, 15 and 25 ms. IN1 counts
// 1 wherever the window includes 1 ms. Changing the dump's timing means working these out again.
const WindowCase kWindows[] = {
    {"0 to 100 ms holds ten EN edges and the IN1 rise", {"--from", "0", "--to", "100ms"}, 10, 1},
    {"the whole dump by default", {}, 15, 1},
    {"a window after IN1 rose shows it steady", {"--from", "20ms", "--to", "40ms"}, 2, 0},
    {"bare numbers are microseconds", {"--from", "0", "--to", "30000"}, 3, 1},
    {"seconds work too", {"--from", "0s", "--to", "0.05s"}, 5, 1},
};

TEST(Wave, RendersOneRowPerPinWithLabelsOverTheWindow) {
    testsupport::TempDir dir;
    std::string path = dir.file("known.vcd");
    std::ofstream(path) << known_vcd();
    for (const WindowCase &w : kWindows) {
        // The pins are deliberately not in the dump's order of 17, 22, 27, so the row checks below
        // also show that rows and labels follow the --pins list.
        std::vector<std::string> args = {"--pins", "22,27,17", "--labels", "EN,IN1,IN2"};
        args.insert(args.end(), w.window.begin(), w.window.end());
        args.push_back(path);
        WaveRun r = wave(args);
        ASSERT_EQ(r.status, 0) << w.proves << ": " << r.err;
        // rfind() with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.out.rfind("<?xml", 0), 0u) << w.proves << ": not an XML document";
        EXPECT_NE(r.out.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos) << w.proves;
        EXPECT_NE(r.out.find("</svg>\n"), std::string::npos) << w.proves << ": unterminated";
        std::vector<RowInfo> rows = rows_of(r.out);
        ASSERT_EQ(rows.size(), 3u) << w.proves << "\n" << r.out;
        EXPECT_EQ(rows[0].wire, "gpio22");
        EXPECT_EQ(rows[0].label, "EN");
        EXPECT_EQ(rows[1].wire, "gpio27");
        EXPECT_EQ(rows[1].label, "IN1");
        EXPECT_EQ(rows[2].wire, "gpio17");
        EXPECT_EQ(rows[2].label, "IN2");
        EXPECT_EQ(rows[0].edges, w.en_edges) << w.proves;
        EXPECT_EQ(rows[1].edges, w.in1_edges) << w.proves;
        EXPECT_EQ(rows[2].edges, 0) << w.proves;
        size_t polylines = 0;
        for (size_t p = r.out.find("<polyline class=\"wave\""); p != std::string::npos;
             p = r.out.find("<polyline class=\"wave\"", p + 1))
            ++polylines;
        // One line per row, so gpio17 gets its flat line although it has no edges.
        EXPECT_EQ(polylines, 3u) << w.proves;
    }
    // The tick labels of a 100 ms window are in milliseconds.
    WaveRun r = wave({"--pins", "22", "--from", "0", "--to", "100ms", path});
    EXPECT_NE(r.out.find(">0 ms</text>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(">100 ms</text>"), std::string::npos) << r.out;
}

TEST(Wave, DefaultPinsAreTheOnesThatChange) {
    testsupport::TempDir dir;
    std::string path = dir.file("known.vcd");
    std::ofstream(path) << known_vcd();
    WaveRun r = wave({path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<RowInfo> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 2u) << "gpio17 never changes and is left out";
    EXPECT_EQ(rows[0].wire, "gpio22");
    EXPECT_EQ(rows[1].wire, "gpio27");
}

struct Misuse {
    const char *proves;
    std::vector<std::string> args;
    // The cases expect 2 where the command line itself is wrong, and 1 where it is well formed but
    // the file or the wanted wire cannot be had.
    int status;
    const char *says;
};

TEST(Wave, MisuseIsRefusedClearly) {
    testsupport::TempDir dir;
    std::string path = dir.file("known.vcd");
    std::ofstream(path) << known_vcd();
    std::ofstream(dir.file("junk.vcd")) << "this is no dump\n";
    const Misuse cases[] = {
        {"an unknown option", {"--bogus", path}, 2, "usage: gpio-wave"},
        {"no input file", {}, 2, "no input file"},
        {"a pin that is not in the dump", {"--pins", "5", path}, 1, "no wire gpio5"},
        {"labels not matching pins", {"--pins", "22,27", "--labels", "EN", path}, 2, "one label per pin"},
        {"an empty window", {"--from", "50ms", "--to", "10ms", path}, 2, "window is empty"},
        {"a bad time", {"--to", "10 parsecs", path}, 2, "bad --to"},
        {"a missing file", {dir.file("none.vcd")}, 1, "cannot read"},
        {"a file that is no dump", {dir.file("junk.vcd")}, 1, "no $enddefinitions"},
    };
    for (const Misuse &m : cases) {
        WaveRun r = wave(m.args);
        EXPECT_EQ(r.status, m.status) << m.proves;
        EXPECT_NE(r.err.find(m.says), std::string::npos) << m.proves << ": " << r.err;
    }
    // Help that was asked for is a success and goes to standard output, unlike the usage text
    // after an unknown option, which is looked for in the error output.
    WaveRun help = wave({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--pins LIST"), std::string::npos) << help.out;
}

// A dump it cannot trust is refused with one line that names the file and
// the line, instead of a drawing of nonsense.
struct Damage {
    const char *proves;
    std::string vcd;
    const char *place;  // ":LINE:" the message must name
    std::string says;
};

// Overwrites in place, so the length and the offsets of all other bytes stay the same; a range
// running past the end is cut off there.
std::string with_nuls(std::string v, size_t at, size_t n) {
    for (size_t i = at; i < at + n && i < v.size(); ++i) v[i] = '\0';
    return v;
}

TEST(Wave, DamagedDumpIsReportedWithItsPlace) {
    const std::string good = known_vcd();
    const size_t body = good.find("#1000");
    const std::string header_only = good.substr(0, good.find("$upscope"));
    const Damage cases[] = {
        {"NUL bytes where a second writer truncated the file", with_nuls(good, body, 40), ":14:",
         "NUL byte at byte offset " + std::to_string(body)},
        {"a NUL in the header", with_nuls(good, 3, 1), ":1:", "NUL byte at byte offset 3"},
        {"time going backwards", good + "#120000\n0\"\n", ":47:", "time goes backwards (#120000 after #150000)"},
        {"a header cut inside a $var", good.substr(0, good.find("gpio22")), ":4:", "$var is not closed by $end"},
        {"a header cut before $enddefinitions", header_only, ":6:", "no $enddefinitions"},
        {"a value change that is not one", good + "7!\n", ":47:", "unreadable value change 7!"},
    };
    testsupport::TempDir dir;
    for (const Damage &d : cases) {
        std::string path = dir.file("damaged.vcd");
        // Each case reuses the same path, so the earlier content has to go; binary mode writes the
        // bytes unaltered, which the byte offsets rely on.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << d.vcd;
        WaveRun r = wave({path});
        EXPECT_EQ(r.status, 1) << d.proves;
        EXPECT_EQ(r.out, "") << d.proves << ": something was drawn";
        // Position 0 means the message must begin with the program name, path and line.
        EXPECT_EQ(r.err.find("gpio-wave: " + path + d.place + " "), 0u) << d.proves << ": " << r.err;
        EXPECT_NE(r.err.find(d.says), std::string::npos) << d.proves << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << d.proves << ": not one line: " << r.err;
    }
    std::ofstream(dir.file("good.vcd")) << good;
    // The control case: the same dump without damage is accepted, so the refusals above come from
    // the damage.
    EXPECT_EQ(wave({dir.file("good.vcd")}).status, 0) << "the undamaged dump";
}

TEST(Wave, RendersTheServersOwnWaveform) {
    SimServer sim;
    ASSERT_TRUE(sim.start()) << sim.child.err();
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(request(fd, RPI_GPIO_SET_SELECT, 22, RPI_GPIO_FUNC_OUT).rc, 0);
    // Writes 1, 0, 1, 0 and so on. Starting with 1 makes the first write a change too if the pin
    // begins low, which the 8 edges expected below need.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(request(fd, RPI_GPIO_WRITE, 22, i % 2 == 0).rc, 0);
    ::close(fd);
    // The server has to end before its waveform is read, so that nothing more is written to it.
    // The file stays available because sim, which owns the directory, is still in scope.
    ASSERT_EQ(sim.stop(), 0);
    WaveRun r = wave({"--pins", "22,27,17", "--labels", "EN,IN1,IN2", sim.vcd_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<RowInfo> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].edges, 8) << "every write of EN is an edge in the picture";
}

}  // namespace
