// Fixtures for the client library's tests. The library keeps one connection
// per process in static state, so every test starts and ends disconnected
// (rpi_gpio_cleanup) and serves it from a fresh fake server.
#ifndef TESTS_GPIO_CLIENT_CLIENT_FIXTURE_H
#define TESTS_GPIO_CLIENT_CLIENT_FIXTURE_H

#include <gtest/gtest.h>
#include <rpi_gpio.h>

#include "fake_gpio_server.h"
#include "proc.h"

namespace gpiotest {

// The whole process lives in a namespace of its own, so parallel test
// processes never meet each other's servers.
inline void enter_own_namespace() {
    static testsupport::ScopedNamespace ns(testsupport::unique_namespace("gpioc"));
}

// No server at the start: a test starts one when it wants it.
class GpioClientNoServer : public ::testing::Test {
protected:
    void SetUp() override {
        enter_own_namespace();
        ASSERT_EQ(rpi_gpio_cleanup(), 0) << "cleanup before the test";
    }
    void TearDown() override {
        EXPECT_EQ(rpi_gpio_cleanup(), 0) << "cleanup after the test";
        server.stop();
    }
    FakeGpioServer server;
};

// A server serving from the start.
class GpioClient : public GpioClientNoServer {
protected:
    void SetUp() override {
        GpioClientNoServer::SetUp();
        ASSERT_TRUE(server.start()) << "fake GPIO server did not start";
    }
};

}  // namespace gpiotest

#endif
