// Name resolution within the request's deadline, against a real name server
// that never answers. Runs in a network namespace of its own (in_netns.sh),
// where it holds 127.0.0.1:53, and moves itself into a private mount
// namespace whose resolv.conf names that address, before it starts any thread.
#include "silent_resolver.h"
#include "registry/http.h"
#include "registry_peers.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace vorlune::registry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::failure;
using test::isolated;
using test::run;

constexpr const char* stuck_name = "stuck.vorlune.test";
constexpr const char* hosts_name = "registry.vorlune.test";

class RegistryResolution : public testing::Test {
protected:
    static void SetUpTestSuite() {
        vorlune::test::SilentResolver resolver = vorlune::test::use_silent_resolver(hosts_name);
        skip_ = std::move(resolver.skip);
        server_ = resolver.server;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    static inline std::string skip_;
    static inline vorlune::test::SilentNameServer* server_ = nullptr;
};

// A lookup the name server never answers fails at the request's deadline,
// named, and holds up no later lookup: neither of a name in the hosts file
// nor of an address.
TEST_F(RegistryResolution, AStuckLookupEndsAtTheDeadlineAndHoldsUpNoOther) {
    Settings settings = isolated();
    settings.limits.deadline = 600ms;
    const std::string host = std::string(stuck_name) + ":5000";
    EXPECT_EQ(failure(get(host, "/v2/", "", settings)),
              host + ": name resolution of " + stuck_name + " took longer than the request's 600 ms");
    while (server_->queries() == 0) std::this_thread::sleep_for(10ms);

    // Nothing listens on these ports: a name of the hosts file is looked up
    // while the stuck lookup still runs, and "localhost" is not looked up.
    EXPECT_EQ(failure(get(std::string(hosts_name) + ":1", "/v2/", "", settings)),
              std::string(hosts_name) + ":1: cannot connect: Connection refused");
    EXPECT_EQ(failure(get("localhost:2", "/v2/", "", settings)), "localhost:2: cannot connect: Connection refused");
}

}  // namespace
}  // namespace vorlune::registry
