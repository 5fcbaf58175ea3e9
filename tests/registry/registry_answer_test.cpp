/*
 * Checks that is_loopback accepts hosts meaning this machine, with or without a port, and refuses
 * names that merely begin like one.
 */
#include "registry/answer.h"

#include <gtest/gtest.h>

namespace vorlune::registry {
namespace {

TEST(RegistryLoopback, ThisMachineOnly) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"localhost:5000", true},
        {"127.0.0.1", true},
        {"127.1.2.3:5000", true},
        {"[::1]:5000", true},
        {"::1", true},
        {"[::1]", true},
        {"docker.io", false},
        {"registry-1.docker.io:443", false},
        {"10.0.0.1:5000", false},
        {"localhost.example", false},
        {"127.0.0.1.example:5000", false},
        {"[::1]x", false},
        {"[::1", false},
        {"", false},
        {"128.0.0.1", false},
        {"[2001:db8::1]:5000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace vorlune::registry
