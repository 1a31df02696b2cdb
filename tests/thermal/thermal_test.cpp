// veltor_thermal against the service, through the device: a sensor file fed
// with temperature sequences and the commands they give, bad options refused
// before the device is touched, a stop that leaves the fan in hold, a steady
// temperature that sends nothing beyond the refresh, a restarted service that
// hears the command within a refresh, and veltor_rm -w holding the fan when
// its governor is killed.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fan_service.h"
#include "governor_process.h"

namespace {

using namespace std::chrono_literals;
using fantest::FanService;
using fantest::GpioSim;
using thermaltest::Governor;
using thermaltest::SensorFile;

// A temperature in millidegrees and the decision it must add ("" for none),
// at the first sample of it unless later (the delay's).
struct Step {
    // Millidegrees as text, since the same string goes into the sensor file with a newline and,
    // through log_temp, becomes the key for finding log rows.
    const char *mc;
    const char *decision;
    // Set when the decision comes from time passing and not from the sample, so the check on the
    // first row at this temperature is skipped.
    bool later = false;
};

// One row of the sequence test, run against its own service and governor. steps must not be empty:
// steps[0] is written to the sensor before the governor starts.
struct SequenceCase {
    const char *what;
    std::vector<std::string> args;
    std::vector<Step> steps;
};

// "52000" as the log shows it: "52.000".
std::string log_temp(const char *mc) {
    // Log rows are matched by comparing text, so the three decimals matter: "59500" must become
    // "59.500", not "59.5".
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", atol(mc) / 1000.0);
    return buf;
}

// Each step writes a temperature, waits for its decision, then checks that nothing else was
// decided. The commands gathered on the way are compared at the end with what the service echoed,
// so the governor's log and the device must agree.
TEST(ThermalSequence, TemperaturesGiveTheirCommands) {
    // The defaults' curve: 50:0.30, 60:0.55, 70:0.95. No refresh within a
    // row, so every command the service hears is a change.
    const std::vector<std::string> base = {"-i", "0.05", "-r", "3600"};
    // Duties are interpolated between the curve points: 54 °C gives 0.30 + 0.4 * 0.25 = 0.40, and
    // 62 °C gives 0.55 + 0.2 * 0.40 = 0.63. Above the last point the duty stays at 0.95, as at
    // 77.5 °C. With 3 degrees of hysteresis a duty set at 62 °C holds down to 59 °C, so 59.5 adds
    // nothing and 58 drops to 0.50. With critical at 80 and 2 degrees, 78.5 still holds and 77.5
    // releases.
    const SequenceCase cases[] = {
        {"the curve up and down, stop below 45 and start above 50",
         {"-o", "45:50", "-H", "0", "-d", "0"},
         {{"54000", "pwm 50.00 0.40 (curve)"},
          {"62000", "pwm 50.00 0.63 (curve)"},
          {"56000", "pwm 50.00 0.45 (curve)"},
          {"44000", "off (stop)"},
          {"48000", ""},
          {"50000", ""},
          {"52000", "pwm 50.00 0.35 (start)"}}},
        {"hysteresis: down only 3 degrees below the temperature that set the duty",
         {"-o", "none", "-H", "3", "-d", "0"},
         {{"62000", "pwm 50.00 0.63 (curve)"},
          {"60000", "pwm 50.00 0.63 (hysteresis held)"},
          {"59500", ""},
          {"58000", "pwm 50.00 0.50 (curve)"},
          {"66000", "pwm 50.00 0.79 (curve)"}}},
        {"delay: a lower duty once called for for the delay",
         {"-o", "none", "-H", "0", "-d", "0.5"},
         {{"62000", "pwm 50.00 0.63 (curve)"},
          {"56000", "pwm 50.00 0.63 (delay running)"},
          {"56000", "pwm 50.00 0.45 (delay elapsed)", true},
          {"66000", "pwm 50.00 0.79 (curve)"}}},
        {"critical: hold at the next sample, the curve below critical minus the hysteresis",
         {"-o", "none", "-H", "2", "-d", "0", "-t", "80"},
         {{"60000", "pwm 50.00 0.55 (curve)"},
          {"81000", "hold (critical)"},
          {"78500", ""},
          {"77500", "pwm 50.00 0.95 (critical over)"}}},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh service for each case, because the final comparison takes all the set lines in
        // its output and an earlier case's lines would break it.
        FanService svc("thseq");
        GpioSim sim;
        ASSERT_TRUE(fantest::start_with_server(svc, sim));
        SensorFile sensor;
        // Written before the governor starts, so its first sample already reads the first step's
        // temperature and the first decision is the expected one.
        sensor.write(std::string(c.steps[0].mc) + "\n");
        std::vector<std::string> args = base;
        args.insert(args.end(), {"-s", sensor.path()});
        args.insert(args.end(), c.args.begin(), c.args.end());
        Governor gov;
        ASSERT_TRUE(gov.start(svc.ns(), args)) << gov.proc().out() << gov.proc().err();

        std::vector<std::string> commands;  // what the device must have heard
        // The number of decisions accounted for so far, which is also the index the next one must
        // have.
        size_t seen = 0;
        for (const Step &s : c.steps) {
            // The first temperature was there before the governor started.
            const size_t rows_before = &s == &c.steps[0] ? 0 : gov.log().size();
            // The row count is taken before this write, so the search for the first row at the new
            // temperature cannot start past it. For the first step it is 0, as the governor may
            // already have logged rows.
            sensor.write(std::string(s.mc) + "\n");
            if (*s.decision) {
                long at = gov.wait_decision(s.decision, seen);
                ASSERT_GE(at, 0) << "at " << s.mc << " m°C no '" << s.decision << "'; decisions:\n"
                                 << gov.proc().out();
                // wait_decision may find its text further on; an index beyond seen means that
                // another decision slipped in before it.
                EXPECT_EQ(size_t(at), seen) << "at " << s.mc << ": a decision before '" << s.decision << "':\n"
                                            << gov.proc().out();
                seen = size_t(at) + 1;
                std::string d = Governor::decision_of(gov.decisions()[size_t(at)]);
                // Drops the reason: "pwm 50.00 0.63 (hysteresis held)" becomes "pwm 50.00 0.63".
                std::string cmd = d.substr(0, d.find(" ("));
                // A held or delayed decision repeats the command in force and is not expected at
                // the device again. In the hysteresis case four decisions give three commands:
                // 0.63, 0.50 and 0.79.
                if (commands.empty() || commands.back() != cmd) commands.push_back(cmd);
                if (!s.later) {
                    // Decided at the first sample of the new temperature, as
                    // the log shows it ("pwm 50.00 0.40" is "pwm 0.40" there).
                    std::string logged = cmd.compare(0, 4, "pwm ") == 0 ? "pwm " + cmd.substr(cmd.rfind(' ') + 1) : cmd;
                    // Both are declared outside the lambda, which fills them by reference: after
                    // the wait, i is the index of the first matching row in this copy of the log.
                    std::vector<thermaltest::LogRow> rows;
                    size_t i = 0;
                    ASSERT_TRUE(testsupport::wait_until(
                        [&] {
                            rows = gov.log();
                            for (i = rows_before; i < rows.size() && rows[i].temp != log_temp(s.mc);) ++i;
                            return i < rows.size();
                        },
                        thermaltest::kLineBound));
                    // The row at the first sample must already carry the new command; a governor
                    // that reacted one sample late would show the previous one here.
                    EXPECT_EQ(rows[i].cmd, logged) << "not at the first sample of " << s.mc;
                }
            }
            // Two samples at this temperature: every decision it makes is in.
            ASSERT_TRUE(gov.wait_samples(log_temp(s.mc), 2)) << "no samples of " << s.mc;
            std::vector<std::string> d = gov.decisions();
            // For a step with an empty decision this is the whole check: the count must not have
            // moved.
            EXPECT_EQ(d.size(), seen) << "at " << s.mc << " m°C an unexpected decision:\n" << gov.proc().out();
            // Takes in a surplus decision after reporting it, so that one failure does not shift
            // the index for the steps that follow.
            seen = d.size();
        }
        // The device heard each command once, in order.
        std::vector<std::string> want;
        // Turns the governor's wording into the line the service prints on hearing it, so both
        // sides compare as text.
        for (const std::string &cmd : commands) want.push_back(thermaltest::echo_of(cmd));
        // The service's output may lag behind the governor's, hence the wait. The whole list must
        // match: a missing, repeated or reordered command never becomes equal and runs into the
        // time limit.
        ASSERT_TRUE(testsupport::wait_until([&] { return thermaltest::set_lines(svc.proc().out()) == want; }, 10s))
            << "the service heard:\n" << svc.proc().out();
    }
}

// All rows share one running service, so its silence at the end covers every refused start at
// once.
TEST(ThermalOptions, BadOnesAreRefusedBeforeTheDevice) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        // A part of the message expected on stderr, enough to show that the option was refused for
        // this reason and not for another.
        const char *says;
    } cases[] = {
        {"falling temperatures", {"-c", "60:0.3,50:0.5"}, "the temperatures must rise"},
        {"a duty below 0.05", {"-c", "40:0.01,60:0.5"}, "outside 0.05 to 0.95"},
        {"a duty above 0.95", {"-c", "40:0.3,60:1"}, "outside 0.05 to 0.95"},
        {"one point", {"-c", "50:0.5"}, "two points or more"},
        {"a stop temperature above the start one", {"-o", "55:50"}, "must be below the start temperature"},
        {"an unknown sensor", {"-s", "thermal0"}, "unknown sensor 'thermal0'"},
        {"the Pi's sensor on the host", {"-s", "bcm2711"}, "read on the target only"},
        {"an unknown option", {"-z"}, "usage: veltor_thermal"},
        {"a malformed interval", {"-i", "1s"}, "-i takes seconds"},
        {"an interval of 0", {"-i", "0"}, "-i takes seconds"},
        {"a negative hysteresis", {"-H", "-1"}, "-H takes degrees"},
        {"a frequency out of range", {"-f", "500"}, "-f takes Hz"},
        {"a start at the critical temperature", {"-o", "70:80", "-t", "80"}, "below the critical one"},
        {"an operand", {"now"}, "unexpected operand now"},
    };
    FanService svc("thopt");
    GpioSim sim;
    ASSERT_TRUE(fantest::start_with_server(svc, sim));
    for (const auto &c : cases) {
        testsupport::Child gov;
        std::vector<std::string> argv = {VELTOR_THERMAL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(gov.start(argv, svc.ns()));
        int status = 0;
        ASSERT_TRUE(gov.wait_exit(10s, &status)) << c.what;
        // WIFEXITED comes first, as the exit code means something only after a normal exit; a
        // governor killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": status " << status;
        EXPECT_NE(gov.err().find(c.says), std::string::npos) << c.what << ": " << gov.err();
        EXPECT_EQ(gov.out(), "") << c.what;
    }
    // Every one of them has ended: whatever it wrote would be echoed by now
    // (a status read goes through the same receive loop after any write).
    fantest::read_status();
    // Empty output is proof only because of the status read before it; without that, a late echo
    // could still be on its way.
    EXPECT_EQ(svc.next_output(), "") << "a refused governor wrote to the device";
}

// Checks the stop at four places: the exit code, the governor's last words, the service's echo and
// the mode the device reports.
TEST(ThermalStop, EachStopSignalLeavesTheFanInHold) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        FanService svc("thstop");
        GpioSim sim;
        ASSERT_TRUE(fantest::start_with_server(svc, sim));
        SensorFile sensor;
        sensor.write("55000\n");
        Governor gov;
        ASSERT_TRUE(gov.start(svc.ns(), {"-s", sensor.path(), "-i", "0.05", "-o", "none"}));
        // 55 °C lies halfway between 50:0.30 and 60:0.55, which gives 0.425, sent as 0.43. Waiting
        // for the echo means that the fan is under the governor's command before the signal goes
        // out.
        ASSERT_TRUE(svc.proc().wait_out("set mode=pwm freq=50.00 duty=0.43\n", 10s)) << svc.proc().out();
        gov.proc().signal(sig);
        int status = 0;
        ASSERT_TRUE(gov.proc().wait_exit(10s, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The signal's name is spelled out because strsignal gives a description such as
        // "Terminated", not "SIGTERM".
        EXPECT_NE(gov.proc().out().find(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP") + ": hold\n"),
                  std::string::npos)
            << gov.proc().out();
        ASSERT_TRUE(svc.proc().wait_out("set mode=hold\n", 10s)) << svc.proc().out();
        EXPECT_EQ(fantest::status_field(fantest::read_status(), "fan_mode"), "hold");
    }
}

TEST(ThermalStop, KeepLeavesTheFanAsItIs) {
    FanService svc("thkeep");
    GpioSim sim;
    ASSERT_TRUE(fantest::start_with_server(svc, sim));
    SensorFile sensor;
    sensor.write("55000\n");
    Governor gov;
    ASSERT_TRUE(gov.start(svc.ns(), {"-s", sensor.path(), "-i", "0.05", "-o", "none", "-K"}));
    ASSERT_TRUE(svc.proc().wait_out("set mode=pwm freq=50.00 duty=0.43\n", 10s)) << svc.proc().out();
    gov.proc().signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(gov.proc().wait_exit(10s, &status));
    EXPECT_NE(gov.proc().out().find("stopping on SIGTERM: the fan left as it is"), std::string::npos);
    fantest::read_status();
    // The full list is compared, so a hold or any other command sent on the way out would show as
    // a second line.
    EXPECT_EQ(thermaltest::set_lines(svc.proc().out()), std::vector<std::string>{"set mode=pwm freq=50.00 duty=0.43"});
}

// Counts the set lines the service heard and sets them against the time the governor's log covers,
// so a slow machine stretches both together.
TEST(ThermalRefresh, SteadyTemperatureSendsOnlyTheRefresh) {
    FanService svc("thsteady");
    GpioSim sim;
    ASSERT_TRUE(fantest::start_with_server(svc, sim));
    SensorFile sensor;
    sensor.write("55000\n");
    Governor gov;
    ASSERT_TRUE(gov.start(svc.ns(), {"-s", sensor.path(), "-i", "0.05", "-r", "0.5", "-o", "none"}));
    // Five refreshes' worth of samples by the governor's own clock.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::vector<thermaltest::LogRow> rows = gov.log();
            // The size test also guards front() and back(), which must not be called on an empty
            // log. 2.6 s is just over five periods of 0.5 s.
            return rows.size() > 2 && rows.back().t_s - rows.front().t_s >= 2.6;
        },
        thermaltest::kSettleBound));
    // SIGKILL cannot be caught, so no closing hold reaches the service and every set line comes
    // from normal running.
    gov.proc().signal(SIGKILL);
    int status;
    gov.proc().wait_exit(10s, &status);
    // Read again after the exit: rows logged between the wait and the kill belong to the span,
    // just as their refreshes belong to the count.
    std::vector<thermaltest::LogRow> rows = gov.log();
    double span = rows.back().t_s - rows.front().t_s;
    fantest::read_status();
    std::vector<std::string> heard = thermaltest::set_lines(svc.proc().out());
    // One command, then one refresh per period: all the same.
    for (const std::string &l : heard) EXPECT_EQ(l, "set mode=pwm freq=50.00 duty=0.43");
    // For a span of 2.6 s, 2.6 / 0.5 is cut to 5, so five to seven lines pass: the first command,
    // five refreshes and one to spare at the edges.
    EXPECT_GE(heard.size(), size_t(span / 0.5)) << "the refresh came " << heard.size() << " times in " << span << " s";
    EXPECT_LE(heard.size(), size_t(span / 0.5) + 2) << "more than the refresh in " << span << " s:\n"
                                                   << svc.proc().out();
    // A refresh repeats the command without a new decision, so only the first one is listed.
    EXPECT_EQ(gov.decisions().size(), 1u) << gov.proc().out();
}

// The temperature never changes, so after the restart only the periodic refresh can bring the duty
// to the new service.
TEST(ThermalRefresh, RestartedServiceHearsTheCommandWithinARefresh) {
    FanService svc("threstart");
    GpioSim sim;
    ASSERT_TRUE(fantest::start_with_server(svc, sim));
    SensorFile sensor;
    sensor.write("55000\n");
    Governor gov;
    ASSERT_TRUE(gov.start(svc.ns(), {"-s", sensor.path(), "-i", "0.05", "-r", "1", "-o", "none"}));
    ASSERT_TRUE(svc.proc().wait_out("set mode=pwm freq=50.00 duty=0.43\n", 10s)) << svc.proc().out();
    // Only the service is stopped. The governor runs on through the gap and must cope with the
    // device being away.
    svc.proc().signal(SIGTERM);
    int status;
    ASSERT_TRUE(svc.proc().wait_exit(10s, &status));

    // A new service starts at its own setting, 50 Hz and 0.3.
    testsupport::Child again;
    // Started in the same namespace as the first service, where the governor is still running.
    ASSERT_TRUE(again.start({VELTOR_RM_BIN}, svc.ns()));
    ASSERT_TRUE(again.wait_out("l293d_init ok\n", 10s)) << again.out() << again.err();
    ASSERT_TRUE(again.wait_out("set mode=pwm freq=50.00 duty=0.43\n", 10s))
        << "the governor's command did not reach the new service:\n" << again.out() << "governor:\n"
        << gov.proc().out();
    // 0.430 and not the service's own 0.3 shows that the command took effect and was not merely
    // echoed.
    EXPECT_EQ(fantest::status_field(fantest::read_status(), "duty"), "0.430");
}

// Runs the same kill with and without -w: the first must end in hold, the second must go on
// turning the fan at the last setting.
TEST(ThermalWatchdog, ServiceHoldsWhenItsGovernorIsKilled) {
    for (bool watchdog : {true, false}) {
        SCOPED_TRACE(watchdog ? "veltor_rm -w 2" : "veltor_rm without -w");
        FanService svc("thdog");
        GpioSim sim;
        std::vector<std::string> args;
        if (watchdog) args = {"-w", "2"};
        ASSERT_TRUE(fantest::start_with_server(svc, sim, {}, args));
        SensorFile sensor;
        sensor.write("55000\n");
        Governor gov;
        ASSERT_TRUE(gov.start(svc.ns(), {"-s", sensor.path(), "-i", "0.05", "-r", "0.5", "-o", "none"}));
        ASSERT_TRUE(svc.proc().wait_out("set mode=pwm freq=50.00 duty=0.43\n", 10s)) << svc.proc().out();
        // Refreshes keep the switch from firing while the governor lives.
        ASSERT_TRUE(testsupport::wait_until([&] { return thermaltest::set_lines(svc.proc().out()).size() >= 6; },
                                            thermaltest::kSettleBound));
        // Six set lines are the first command and five refreshes, about 2.5 s at 0.5 s each. That
        // is longer than the 2 s switch, so one that ignored refreshes would have fired by now.
        EXPECT_EQ(svc.proc().out().find("watchdog: no command"), std::string::npos) << svc.proc().out();
        gov.proc().signal(SIGKILL);
        int status;
        ASSERT_TRUE(gov.proc().wait_exit(10s, &status));
        // Taken once the governor is gone, so the cycles counted from here on run without any
        // command coming in.
        unsigned long cycles = fantest::field_ul(fantest::read_status(), "cycle_count");
        if (watchdog) {
            ASSERT_TRUE(svc.proc().wait_out("watchdog: no command for 2 s: holding\n", 20s)) << svc.proc().out();
            std::string status_text = fantest::read_status();
            EXPECT_EQ(fantest::status_field(status_text, "fan_mode"), "hold");
            EXPECT_EQ(fantest::status_field(status_text, "duty"), "0.430") << "the setting is kept for the next pwm";
            // On the pins: the enable sequence again and again, EN never
            // falling (a PWM cycle lowers EN after each).
            int pid = svc.proc().pid();
            // Two enable sequences back to back: a request lowering EN between them would break
            // the match.
            const std::string held = std::string(fantest::kEnable) + " " + fantest::kEnable;
            ASSERT_TRUE(testsupport::wait_until(
                [&] { return fantest::find_pattern(sim.requests_from(pid), held) >= 0; }, 10s));
            // The next command takes over as usual.
            ASSERT_EQ(fantest::send_bytes("pwm 25 0.5"), 10);
            // The send returns 10, the length of "pwm 25 0.5", so the command went out whole; the
            // echo then shows that a watchdog hold does not lock the service.
            ASSERT_TRUE(svc.proc().wait_out("set mode=pwm freq=25.00 duty=0.50\n", 10s));
        } else {
            // Three seconds' worth of 50 Hz cycles, counted by the service.
            ASSERT_TRUE(testsupport::wait_until(
                [&] { return fantest::field_ul(fantest::read_status(), "cycle_count") >= cycles + 150; },
                thermaltest::kSettleBound));
            // 150 cycles at 50 Hz take 3 s, longer than the 2 s after which the other run holds.
            EXPECT_EQ(fantest::status_field(fantest::read_status(), "fan_mode"), "pwm");
            EXPECT_EQ(svc.proc().out().find("watchdog"), std::string::npos) << svc.proc().out();
        }
    }
}

TEST(ThermalWatchdog, BadSwitchTimesAreRefused) {
    // 0 and 3601 lie just outside the range of 1 to 3600, and "2s" starts with a valid number but
    // has a trailing letter.
    for (const char *w : {"0", "3601", "2s", "-1", ""}) {
        FanService svc("thdogopt");
        testsupport::Child rm;
        // The binary is started directly, not through start_with_server, because it is expected to
        // exit instead of coming up.
        ASSERT_TRUE(rm.start({VELTOR_RM_BIN, "-w", w}, svc.ns()));
        int status = 0;
        ASSERT_TRUE(rm.wait_exit(10s, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "-w '" << w << "': " << status;
        EXPECT_NE(rm.err().find("veltor_rm: -w takes seconds from 1 to 3600"), std::string::npos) << rm.err();
        // A service that comes up prints "l293d_init ok" on stdout, so empty output shows that the
        // refusal came before that point.
        EXPECT_EQ(rm.out(), "") << "-w '" << w << "'";
    }
}

}  // namespace
