// "Start and open" behind a name server that never answers. Runs in a network
// namespace of its own (in_netns.sh), where it holds 127.0.0.1:53, and moves
// itself into a private mount namespace whose resolv.conf names that address,
// before it starts any thread.
#include "silent_resolver.h"
#include "images/run_with_options.h"
#include "messages/runtime.h"
#include "fake_daemon.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vorlune {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr const char* stuck_name = "stuck.vorlune.test";
constexpr const char* hosts_name = "web.vorlune.test";

class StuckLookup : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::SilentResolver resolver = test::use_silent_resolver(hosts_name);
        skip_ = std::move(resolver.skip);
        server_ = resolver.server;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    // A web server on loopback that answers every request.
    static test::FakeDaemon::Serve web() {
        return [](test::FakeConnection& c) {
            if (c.read_request()) c.write(test::answer(200, "ok"));
        };
    }

    static int port_of(const test::FakeDaemon& server) {
        return std::stoi(server.address().substr(server.address().rfind(':') + 1));
    }

    static inline std::string skip_;
    static inline test::SilentNameServer* server_ = nullptr;
};

// The probe gives up by its limit, and probes after it, on the same
// io_context, are not held up by the lookup it left behind.
TEST_F(StuckLookup, TheProbeEndsByItsLimitAndHoldsUpNoLaterOne) {
    test::FakeDaemon server(web());
    const int port = port_of(server);
    Runtime runtime(1);
    for (const auto limit : {300ms, 700ms}) {
        const auto start = steady_clock::now();
        EXPECT_FALSE(test::run_sync(runtime.context(), http_answers(stuck_name, port, limit)));
        const auto took = steady_clock::now() - start;
        EXPECT_LT(took, limit + 1s) << limit.count();
    }
    // The name server was asked: the lookups were stuck, not refused.
    EXPECT_GT(server_->queries(), 0);
    for (const char* host : {hosts_name, "127.0.0.1"}) {
        const auto start = steady_clock::now();
        EXPECT_TRUE(test::run_sync(runtime.context(), http_answers(host, port, 5s))) << host;
        EXPECT_LT(steady_clock::now() - start, 2s) << host;
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

// The whole wait of "Start and open" keeps its deadline too.
TEST_F(StuckLookup, StartAndOpenGivesUpAtItsDeadline) {
    test::FakeDaemon daemon([](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find("/containers/create?") != std::string::npos)
                c.write(test::answer(201, R"({"Id":"abc"})"));
            else if (request->find("/start ") != std::string::npos)
                c.write(test::answer(204, ""));
            else
                c.write(test::answer(200, R"([{"Id":"abc","State":"running"}])"));
        }
    });
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    RunRequest request;
    request.options.image = "web:1";
    request.options.name = "box";
    request.options.ports = {PortOption{.container_port = "80", .host_port = "8080"}};
    request.open_host = stuck_name;
    request.open_wait = 1s;
    request.retry_pause = 100ms;
    testing::internal::CaptureStderr();
    const auto start = steady_clock::now();
    test::run_sync(runtime.context(), run_with_options(DockerClient(daemon.address()), tx, request));
    const auto took = steady_clock::now() - start;
    (void)testing::internal::GetCapturedStderr();
    EXPECT_LT(took, 2500ms);
    std::vector<RunReport> reports;
    for (Message& m : test::received(rx))
        if (auto* r = std::get_if<Boxed<RunReport>>(&m)) reports.push_back(**r);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().stage, RunReport::Stage::failed);
    EXPECT_EQ(reports.back().text,
              std::string("container box: http://") + stuck_name + ":8080/ did not answer within 1 s");
}

}  // namespace
}  // namespace vorlune
