// veltor_thermal on the stand-in's thermal board: the board's temperature
// follows the heat load and the fan the GPIO server sees, sped up; a heat
// step and its release run the governor through its curve, delay,
// hysteresis, stop and start; the board's sensor made to fail; the
// temperature in the waveform beside the pins.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fan_service.h"
#include "governor_process.h"

namespace {

using namespace std::chrono_literals;
using fantest::FanService;
using fantest::GpioSim;
using thermaltest::Governor;

constexpr const char *kSensor = "/dev/gpio/thermal";

// The board's line of the stand-in's table: one field of it as a number.
double board_field(const std::string &key) {
    std::string table = fantest::sim_table();
    size_t at = table.find("board: ");
    if (at == std::string::npos) return -1000;
    std::istringstream in(table.substr(at + 7, table.find('\n', at) - at - 7));
    for (std::string w; in >> w;)
        if (w.compare(0, key.size() + 1, key + "=") == 0) return atof(w.c_str() + key.size() + 1);
    return -1000;
}

std::string read_sensor(int *err) {
    int fd = open(kSensor, O_RDONLY);
    *err = 0;
    if (fd < 0) {
        *err = errno;
        return "";
    }
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) *err = errno;
    close(fd);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST(ThermalBoard, HeatsWithTheLoadAndCoolsWithTheFan) {
    FanService svc("thboard");
    GpioSim sim;
    ASSERT_TRUE(fantest::start_with_server(svc, sim));
    int err;
    EXPECT_EQ(read_sensor(&err), "25000\n") << "the board starts at the ambient";
    ASSERT_TRUE(sim.control("speed 200"));
    ASSERT_TRUE(sim.control("heat 6"));
    ASSERT_EQ(fantest::send_bytes("off"), 3);
    // Passive, 6 W settle 60 K above the ambient: well past 70 in a few
    // seconds of the sped-up board.
    ASSERT_TRUE(testsupport::wait_until([] { return board_field("temp_c") > 70.0; }, thermaltest::kSettleBound))
        << fantest::sim_table();
    ASSERT_EQ(fantest::send_bytes("hold"), 4);
    // Fully on, the same load settles 15 K above.
    ASSERT_TRUE(testsupport::wait_until([] { return board_field("temp_c") < 45.0; }, thermaltest::kSettleBound))
        << fantest::sim_table();
    std::string s = read_sensor(&err);
    long mc = atol(s.c_str());
    EXPECT_TRUE(mc > 38000 && mc < 45500) << s;
}

TEST(ThermalBoard, ControlWordsAndTheirRefusals) {
    FanService svc("thwords");
    GpioSim sim;
    ASSERT_TRUE(fantest::start_with_server(svc, sim));
    const struct {
        const char *line;
        bool ok;
        const char *sensor;  // what the sensor reads after it, or nullptr for an error
        int err;
    } cases[] = {
        {"sensor 47500", true, "47500\n", 0},
        {"sensor garbage", true, "4x2!\n", 0},
        {"sensor fail", true, nullptr, EIO},
        {"sensor -50000", true, "-50000\n", 0},
        {"sensor model", true, "25000\n", 0},
        {"ambient 30", true, "30000\n", 0},
        {"sensor 4.5", false, "30000\n", 0},
        {"heat -1", false, "30000\n", 0},
        {"heat 101", false, "30000\n", 0},
        {"ambient 70", false, "30000\n", 0},
        {"speed 0", false, "30000\n", 0},
        {"speed 5000", false, "30000\n", 0},
        {"heat", false, "30000\n", 0},
    };
    for (const auto &c : cases) {
        // ambient moves the board at once only with time: the sped-up model
        // settles on it within a read or two.
        EXPECT_EQ(sim.control(c.line), c.ok) << c.line;
        if (std::string(c.line) == "ambient 30") {
            ASSERT_TRUE(sim.control("speed 1000"));
        }
        int err = 0;
        std::string got;
        testsupport::wait_until(
            [&] {
                got = read_sensor(&err);
                return c.sensor ? got == c.sensor : err == c.err;
            },
            10s);
        if (c.sensor) {
            EXPECT_EQ(got, c.sensor) << "after '" << c.line << "'";
        } else {
            EXPECT_EQ(err, c.err) << "after '" << c.line << "'";
        }
    }
}

// A heat step and its release, with the governor in the loop.
TEST(ThermalLoop, HeatStepSettlesAndItsReleaseStopsAndStartsTheFan) {
    FanService svc("thloop");
    GpioSim sim;
    ASSERT_TRUE(fantest::start_with_server(svc, sim, {}, {"-k", "200"}));
    ASSERT_TRUE(sim.control("speed 100"));
    Governor gov;
    ASSERT_TRUE(gov.start(svc.ns(), {"-s", kSensor, "-i", "0.1", "-H", "2", "-d", "1", "-r", "1"}));
    // Cold: below the stop temperature, the fan is off.
    ASSERT_GE(gov.wait_decision("off (stop)"), 0) << gov.proc().out();

    ASSERT_TRUE(sim.control("heat 6"));
    ASSERT_GE(gov.wait_decision("(start)", 0, thermaltest::kSettleBound), 0) << gov.proc().out();
    // The duty climbs, then the temperature settles: 30 samples (3 s, five
    // minutes of the board) within a degree.
    auto settled = [&] {
        std::vector<thermaltest::LogRow> rows = gov.log();
        if (rows.size() < 30) return false;
        double lo = 1e9, hi = -1e9;
        for (size_t i = rows.size() - 30; i < rows.size(); ++i) {
            if (rows[i].temp == "-") return false;
            lo = std::min(lo, atof(rows[i].temp.c_str()));
            hi = std::max(hi, atof(rows[i].temp.c_str()));
        }
        return hi - lo < 1.0 && lo > 50.0;
    };
    ASSERT_TRUE(testsupport::wait_until(settled, thermaltest::kSettleBound)) << gov.proc().out();
    double top_duty = 0;
    for (const thermaltest::LogRow &r : gov.log()) {
        EXPECT_LT(atof(r.temp.c_str()), 80.0) << "critical reached at " << r.t_s << " s";
        if (r.cmd.compare(0, 4, "pwm ") == 0) top_duty = std::max(top_duty, atof(r.cmd.c_str() + 4));
    }
    EXPECT_GT(top_duty, 0.30) << "the duty climbed above the curve's first point";
    EXPECT_EQ(gov.proc().out().find("(critical)"), std::string::npos) << gov.proc().out();

    // The release: slower only after the hysteresis and the delay, off below
    // the stop temperature.
    size_t from = gov.decisions().size();
    ASSERT_TRUE(sim.control("heat 0"));
    long held = gov.wait_decision("(delay running)", from, thermaltest::kSettleBound);
    ASSERT_GE(held, 0) << gov.proc().out();
    long off = gov.wait_decision("off (stop)", from, thermaltest::kSettleBound);
    ASSERT_GT(off, held) << gov.proc().out();
    for (long i = long(from); i < held; ++i)
        EXPECT_EQ(Governor::decision_of(gov.decisions()[size_t(i)]).find("pwm 50.00 ") == 0 &&
                      Governor::decision_of(gov.decisions()[size_t(i)]).find("(curve)") != std::string::npos,
                  false)
            << "the duty went down before the delay: " << gov.decisions()[size_t(i)];
    std::string off_line = gov.decisions()[size_t(off)];
    EXPECT_LT(atof(off_line.c_str() + 9), 45.0) << off_line;

    // Heat again: started above the start temperature, with the kick. The
    // fan stands still first: the service's off loop drives the stop.
    int pid = svc.proc().pid();
    ASSERT_TRUE(testsupport::wait_until(
        [] { return fantest::status_field(fantest::read_status(), "fan_mode") == "off"; }, 20s));
    size_t now = sim.requests_from(pid).size();
    long stopped = -1;
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return (stopped = fantest::find_pattern(sim.requests_from(pid), fantest::kStop, now)) >= 0; }, 20s));
    size_t before = size_t(stopped);
    ASSERT_TRUE(sim.control("heat 6"));
    long start = gov.wait_decision("(start)", size_t(off) + 1, thermaltest::kSettleBound);
    ASSERT_GT(start, off) << gov.proc().out();
    std::string start_line = gov.decisions()[size_t(start)];
    EXPECT_GT(atof(start_line.c_str() + 9), 50.0) << start_line;
    // The kick: EN high from the enable sequence for at least 200 ms before
    // it first falls.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::vector<fantest::TraceRec> r = sim.requests_from(pid);
            long at = fantest::find_pattern(r, fantest::kEnable, before);
            return at >= 0 && fantest::find_pattern(r, "22L", size_t(at)) >= 0;
        },
        20s));
    std::vector<fantest::TraceRec> r = sim.requests_from(pid);
    long en = fantest::find_pattern(r, fantest::kEnable, before) + 2;
    long fall = fantest::find_pattern(r, "22L", size_t(en));
    EXPECT_GE(r[size_t(fall)].t_ns - r[size_t(en)].t_ns, 200000000u) << "no kick from standstill";
    EXPECT_NE(svc.proc().out().find("set mode=off\n"), std::string::npos);
}

TEST(ThermalFailSafe, FailedSensorHoldsThenTheCurveAgain) {
    const struct {
        const char *word;
        const char *sample;  // as the governor names it
    } cases[] = {
        {"sensor fail", "sensor unreadable"},
        {"sensor garbage", "sensor not a temperature"},
        {"sensor 200000", "sensor out of range"},
        {"sensor -41000", "sensor out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        FanService svc("thfail");
        GpioSim sim;
        ASSERT_TRUE(fantest::start_with_server(svc, sim));
        ASSERT_TRUE(sim.control("sensor 55000"));
        Governor gov;
        ASSERT_TRUE(gov.start(svc.ns(), {"-s", kSensor, "-i", "0.05", "-F", "0.5", "-o", "none"}));
        ASSERT_TRUE(svc.proc().wait_out("set mode=pwm freq=50.00 duty=0.43\n", 10s)) << svc.proc().out();
        size_t from = gov.decisions().size();
        ASSERT_TRUE(sim.control(c.word));
        long failed = gov.wait_decision("hold (sensor failed)", from);
        ASSERT_GE(failed, 0) << gov.proc().out();
        EXPECT_NE(gov.decisions()[size_t(failed)].find(c.sample), std::string::npos) << gov.decisions()[size_t(failed)];
        ASSERT_TRUE(svc.proc().wait_out("set mode=hold\n", 10s)) << svc.proc().out();
        // The fail-safe time by the governor's clock: from the first failed
        // sample to the hold.
        double first_bad = -1, hold_at = -1;
        for (const thermaltest::LogRow &r : gov.log()) {
            if (r.temp == "-" && first_bad < 0) first_bad = r.t_s;
            if (r.cmd == "hold" && hold_at < 0) hold_at = r.t_s;
        }
        EXPECT_GE(hold_at - first_bad, 0.5) << "held before the fail-safe time";

        ASSERT_TRUE(sim.control("sensor model"));
        ASSERT_TRUE(sim.control("sensor 56000"));
        long back = gov.wait_decision("pwm 50.00 0.45 (sensor back)", size_t(failed) + 1);
        ASSERT_GE(back, 0) << gov.proc().out();
        // One line for the failure, one for the return.
        std::vector<std::string> d = gov.decisions();
        size_t failed_lines = 0;
        for (size_t i = from; i < d.size(); ++i) failed_lines += d[i].find("(sensor failed)") != std::string::npos;
        EXPECT_EQ(failed_lines, 1u) << gov.proc().out();
        ASSERT_TRUE(svc.proc().wait_out("set mode=pwm freq=50.00 duty=0.45\n", 10s)) << svc.proc().out();
    }
}

TEST(ThermalWave, TemperatureIsARealSignalBesideThePins) {
    FanService svc("thwave");
    GpioSim sim;
    ASSERT_TRUE(fantest::start_with_server(svc, sim));
    ASSERT_TRUE(sim.control("speed 200"));
    ASSERT_TRUE(sim.control("heat 6"));
    ASSERT_TRUE(testsupport::wait_until([] { return board_field("temp_c") > 40.0; }, thermaltest::kSettleBound));
    svc.proc().signal(SIGTERM);
    int status;
    ASSERT_TRUE(svc.proc().wait_exit(10s, &status));
    sim.proc().signal(SIGTERM);
    ASSERT_TRUE(sim.proc().wait_exit(10s, &status));
    std::string vcd = testsupport::read_file(sim.vcd_path());
    EXPECT_NE(vcd.find("$scope module board $end\n$var real 64 T temp_c $end\n$upscope $end\n"), std::string::npos);
    EXPECT_NE(vcd.find("r25.000 T\n$end\n"), std::string::npos) << "the start value";
    // Rising values, each a step of the model, after the pins' changes began.
    std::vector<double> temps;
    std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
    for (std::string l; std::getline(in, l);)
        if (l.size() > 3 && l[0] == 'r' && l.substr(l.size() - 2) == " T") temps.push_back(atof(l.c_str() + 1));
    ASSERT_GT(temps.size(), 10u);
    EXPECT_GT(temps.back(), 40.0);
    EXPECT_FALSE(fantest::vcd_changes(vcd, "gpio22").empty()) << "the pins are still there";
}

}  // namespace
