// The motor driver's pin sequences, checked against a GPIO client fake that
// records every call and can make one pin's setup fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "l293d_driver.h"
#include "rpi_gpio.h"

namespace {

// Each fake adds one line here, so comparing the whole vector checks order, arguments and the
// absence of extra calls at once.
std::vector<std::string> g_calls;
// Two negative values are special: -1 matches no pin, and -2 makes rpi_gpio_conn_open fail. The
// same pair of variables also fails a write on a separate connection.
int g_failing_pin = -1;   // setup of this pin fails...
int g_failing_code = 0;   // ...with this code

std::string level_name(unsigned level) {
    return level == GPIO_HIGH ? "HIGH" : level == GPIO_LOW ? "LOW" : "level" + std::to_string(level);
}

}  // namespace

// The fakes define the client's functions under their C names, so the driver's calls land here and
// no GPIO server is needed.
extern "C" int rpi_gpio_setup(int gpio_pin, unsigned configuration) {
    // An unexpected configuration is recorded as "?", which matches no expected list and so fails
    // the case.
    g_calls.push_back("setup " + std::to_string(gpio_pin) +
                      (configuration == GPIO_OUT ? " OUT" : configuration == GPIO_IN ? " IN" : " ?"));
    return gpio_pin == g_failing_pin ? g_failing_code : 0;
}

int g_output_result = -2;  // what every write returns
int g_lost_after = -1;     // the connection is lost after this many writes (-1: never)
int g_writes = 0;

extern "C" int rpi_gpio_output(int gpio_pin, unsigned level) {
    g_calls.push_back("output " + std::to_string(gpio_pin) + " " + level_name(level));
    g_writes++;
    return g_output_result;  // by default -2: the driver must carry on whatever a write returns
}

// A code different from the -2 of the writes: the cleanup case expects -2, which shows that the
// stop's failure is returned and not the result of closing.
extern "C" int rpi_gpio_cleanup(void) {
    g_calls.push_back("cleanup");
    return -5;
}

// With g_lost_after at 1 the connection holds before the first write and is gone after it, as 1 <
// 1 is false; with 0 it is lost from the start.
extern "C" int rpi_gpio_connected(void) { return g_lost_after < 0 || g_writes < g_lost_after; }

// The latch is only recorded: the real client refuses what follows it.
extern "C" void rpi_gpio_shut(void) { g_calls.push_back("shut"); }
extern "C" int rpi_gpio_is_shut(void) { return 0; }
// The handle 7 turns up again in the recorded conn_output and conn_close lines, which proves that
// the driver passes on the connection it was given.
extern "C" int rpi_gpio_conn_open(unsigned timeout_ms) {
    g_calls.push_back("conn_open " + std::to_string(timeout_ms));
    return g_failing_pin == -2 ? -1 : 7;
}

// Succeeds by default, unlike rpi_gpio_output, and does not look at g_output_result.
extern "C" int rpi_gpio_conn_output(int conn, int gpio_pin, unsigned level, unsigned timeout_ms) {
    g_calls.push_back("conn_output " + std::to_string(conn) + " " + std::to_string(gpio_pin) + " " +
                      level_name(level) + " " + std::to_string(timeout_ms));
    return gpio_pin == g_failing_pin ? g_failing_code : 0;
}

extern "C" int rpi_gpio_conn_close(int conn) {
    g_calls.push_back("conn_close " + std::to_string(conn));
    return 0;
}

namespace {

struct DriverCase {
    const char *what;
    int (*op)();
    int failing_pin;
    int failing_code;
    int result;
    std::vector<std::string> calls;
    std::string out;
};

// The wrappers give every operation one signature for the tables. Those around void functions
// return 0, so the result says nothing about the driver there.
int run_init() { return l293d_init(); }
int run_stop() { return l293d_stop(); }
int run_forward() { l293d_forward(); return 0; }
int run_enable() { l293d_enable(); return 0; }
int run_disable() { l293d_disable(); return 0; }
int run_cleanup() { return l293d_cleanup(); }
int run_stop_apart() { return l293d_stop_apart(150); }
// Both calls belong in one operation because the driver keeps the prepared connection between
// them. The trace then starts with conn_open and the latch follows, the reverse of a stop apart
// without preparation.
int run_prepared_stop_apart() {
    l293d_stop_prepare(150);
    return l293d_stop_apart(150);
}

TEST(L293dDriver, CallSequences) {
    const std::vector<std::string> stop = {"output 22 LOW", "output 27 LOW", "output 17 LOW"};
    // Plain writes return -2 in all these cases. A stop still writes all three pins and reports
    // -2, while init returns 0 after the same failed writes, so its result is that of the setups
    // alone.
    const DriverCase cases[] = {
        {"init: three outputs EN, IN1, IN2, then stop", run_init, -1, 0, 0,
         {"setup 22 OUT", "setup 27 OUT", "setup 17 OUT", stop[0], stop[1], stop[2]}, ""},
        {"stop lowers EN before the direction inputs; a failed write is its result", run_stop, -1, 0, -2, stop, ""},
        {"forward: IN1 high, IN2 low", run_forward, -1, 0, 0, {"output 27 HIGH", "output 17 LOW"}, ""},
        {"enable sets the direction before EN", run_enable, -1, 0, 0,
         {"output 27 HIGH", "output 17 LOW", "output 22 HIGH"}, ""},
        {"disable touches EN alone", run_disable, -1, 0, 0, {"output 22 LOW"}, ""},
        {"cleanup stops, latches, then closes; the stop's failure is its result", run_cleanup, -1, 0, -2,
         {stop[0], stop[1], stop[2], "shut", "cleanup"}, ""},
        {"stop apart: the latch first, then its own connection, EN first, each bounded", run_stop_apart, -1, 0, 0,
         {"shut", "conn_open 150", "conn_output 7 22 LOW 150", "conn_output 7 27 LOW 150",
          "conn_output 7 17 LOW 150", "conn_close 7"}, ""},
        {"stop apart ends its writes at the first that fails", run_stop_apart, 22, -2, -2,
         {"shut", "conn_open 150", "conn_output 7 22 LOW 150", "conn_close 7"}, ""},
        {"stop apart without a connection sends nothing", run_stop_apart, -2, 0, -1, {"shut", "conn_open 150"}, ""},
        {"a prepared connection is used, then a new one when it fails", run_prepared_stop_apart, 22, -2, -2,
         {"conn_open 150", "shut", "conn_output 7 22 LOW 150", "conn_close 7", "conn_open 150",
          "conn_output 7 22 LOW 150", "conn_close 7"}, ""},
        {"a prepared connection that works is the only one", run_prepared_stop_apart, -1, 0, 0,
         {"conn_open 150", "shut", "conn_output 7 22 LOW 150", "conn_output 7 27 LOW 150",
          "conn_output 7 17 LOW 150", "conn_close 7"}, ""},
        {"init failing at EN touches nothing else", run_init, 22, -1, -1, {"setup 22 OUT"},
         "rpi_gpio_setup failed: EN ret=-1\n"},
        {"init failing at IN1 leaves IN2 alone", run_init, 27, -2, -2, {"setup 22 OUT", "setup 27 OUT"},
         "rpi_gpio_setup failed: IN1 ret=-2\n"},
        {"init failing at IN2 does not stop", run_init, 17, -4, -4,
         {"setup 22 OUT", "setup 27 OUT", "setup 17 OUT"}, "rpi_gpio_setup failed: IN2 ret=-4\n"},
    };
    for (const DriverCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The fakes' state is global, so each case starts by clearing what the one before left.
        // g_output_result is not set here: the -2 results rely on its initial value.
        g_calls.clear();
        g_failing_pin = c.failing_pin;
        g_failing_code = c.failing_code;
        g_lost_after = -1;
        g_writes = 0;
        // Capturing starts before the operation so that the message of a failed init is compared,
        // and in the other cases that nothing is printed.
        testing::internal::CaptureStdout();
        int result = c.op();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << "result";
        EXPECT_EQ(g_calls, c.calls) << "GPIO calls";
        EXPECT_EQ(out, c.out) << "standard output";
    }
}

// Once the connection is lost, a sequence sends nothing more: the next
// connection may reach a restarted server whose pins are not set up.
TEST(L293dDriver, SequencesEndWhenTheConnectionIsLost) {
    const struct {
        const char *what;
        int (*op)();
        int lost_after;
        int result;
        std::vector<std::string> calls;
    } cases[] = {
        {"enable: lost at IN1, neither IN2 nor EN follows", run_enable, 1, 0, {"output 27 HIGH"}},
        {"enable: lost at IN2, EN is not raised", run_enable, 2, 0, {"output 27 HIGH", "output 17 LOW"}},
        {"stop: lost at EN, the stop did not go through", run_stop, 1, -1, {"output 22 LOW"}},
        {"stop: lost before it began", run_stop, 0, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.clear();
        g_failing_pin = -1;
        // Writes succeed here, so the -1 expected from a stop can come only from the lost
        // connection and not from a write's own result.
        g_output_result = 0;
        // g_lost_after counts writes from this point, so the counter must begin at 0 for each
        // case.
        g_writes = 0;
        g_lost_after = c.lost_after;
        EXPECT_EQ(c.op(), c.result) << "result";
        EXPECT_EQ(g_calls, c.calls) << "GPIO calls";
    }
    // Puts back the defaults that CallSequences needs, whichever test runs first. The loop uses
    // only EXPECT, which does not leave the function, so this is reached after a failed case too.
    g_output_result = -2;
    g_lost_after = -1;
}

}  // namespace
