// Name resolution inside the deadlines, against a real resolver that never
// answers. Runs in a network namespace of its own (in_netns.sh), where it
// holds 127.0.0.1:53, and moves itself into a private mount namespace whose
// resolv.conf names that address, before it starts any thread.
#include "silent_resolver.h"
#include "docker/client.h"
#include "net/resolve.h"
#include "fake_daemon.h"
#include "signin/https_get.h"
#include "signin/metadata.h"
#include "sync.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::answer;
using test::answer_all;
using test::FakeDaemon;

constexpr const char* stuck_name = "stuck.vorlune.test";
constexpr const char* hosts_name = "daemon.vorlune.test";

class Resolution : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::SilentResolver resolver = test::use_silent_resolver(hosts_name);
        skip_ = std::move(resolver.skip);
        server_ = resolver.server;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    template <class T>
    std::string failure(asio::awaitable<T> task) {
        try {
            test::run_here(context_, std::move(task));
        } catch (const DockerError& e) {
            return e.what();
        } catch (const MetadataError& e) {
            return e.prefix() + ": " + e.detail();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    static void wait_for_queries() {
        while (server_->queries() == 0) std::this_thread::sleep_for(10ms);
    }

    static inline std::string skip_;
    static inline test::SilentNameServer* server_ = nullptr;
    asio::io_context context_;
};

// A lookup the name server never answers fails at the deadline, named, for
// each transport that resolves a host; and it holds up no later lookup, of a
// numeric host or of a name in the hosts file, on the same io_context.
TEST_F(Resolution, AStuckLookupEndsAtItsDeadlineAndHoldsUpNoOther) {
    FakeDaemon daemon(answer_all(answer(200, "OK", "Content-Type: text/plain\r\n")));
    const std::string port = daemon.address().substr(daemon.address().find(':') + 1);

    DockerClient tcp(std::string("tcp://") + stuck_name + ":2375", 500ms);
    EXPECT_EQ(failure(tcp.ping()), std::string("cannot connect to the Docker daemon at ") + stuck_name +
                                       ":2375: name resolution of " + stuck_name + " took longer than 500 ms");
    wait_for_queries();
    DockerClient tls(parse_docker_host(std::string("tcp://") + stuck_name, true), DockerLimits{.request_timeout = 2s});
    EXPECT_EQ(failure(tls.ping()), std::string("cannot connect to the Docker daemon at ") + stuck_name +
                                       ":2376: name resolution of " + stuck_name + " took longer than 2 s");
    EXPECT_EQ(failure(https_get(stuck_name, "/.well-known/oauth-authorization-server", 443, {.deadline = 700ms})),
              std::string("req failed: name resolution of ") + stuck_name + " took longer than 700 ms");

    // The stuck lookups go on (glibc waits 30 s per query); these do not wait for them.
    test::run_here(context_, DockerClient(daemon.address()).ping());
    test::run_here(context_, DockerClient(std::string(hosts_name) + ":" + port, 500ms).ping());
    EXPECT_EQ(daemon.requests().size(), 2u);
    Resolved loopback6 = test::run_here(context_, resolve_host("::1", "1", 500ms));
    ASSERT_FALSE(loopback6.error) << loopback6.error.message();
    EXPECT_EQ(loopback6.endpoints.begin()->endpoint(), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 1));
}

}  // namespace
}  // namespace vorlune
