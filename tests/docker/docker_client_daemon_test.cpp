// The client against the real dockerd of the `dockerd` fixture (address in
// VORLUNE_TEST_DOCKER), seeded by tests/support/dockerd.sh.
#include "docker/client.h"
#include "docker_sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace vorlune {
namespace {

namespace asio = boost::asio;

// Exercises DockerClient against real daemons: lists, creating and starting containers, refusals,
// a failing pull and the reuse of connections. The tests of DaemonTest share one seeded daemon and
// run each coroutine to its end on their own context before the next begins; one of them instead
// spreads fifty tasks over four threads. PrivateDaemon starts a daemon by script, so that it can
// be restarted while the client holds a connection to it. The number of idle connections
// afterwards shows whether connections were given back and used again.
std::string env(const char* name) { return test::env_or(name, ""); }

// The daemon refuses a container name already in use, so two random numbers keep tests and
// repeated runs on the same daemon from colliding.
std::string unique_name(std::string_view prefix) {
    std::random_device random;
    return std::string(prefix) + std::to_string(random()) + std::to_string(random());
}

bool has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class DaemonTest : public testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_here(context_, std::move(task));
    }

    // Returns a copy, because the list it searches lives only as long as the loop. A container
    // without an id matches nothing.
    std::optional<ContainerSummary> find_container(DockerClient& client, const std::string& id) {
        for (auto& c : run(client.list_containers()))
            if (c.id == id) return c;
        return std::nullopt;
    }

    asio::io_context context_;
    DockerClient client_{test::test_docker_address()};
};

TEST_F(DaemonTest, PingAnswers) {
    EXPECT_NO_THROW(run(client_.ping()));
    // The answered ping has to leave its connection in the pool, ready for the next request.
    EXPECT_EQ(client_.idle_connections(), 1u);
}

TEST_F(DaemonTest, ImageListHoldsTheSeeds) {
    auto images = run(client_.list_images());
    auto seed = std::find_if(images.begin(), images.end(),
                             [](const ImageSummary& i) { return has(i.repo_tags, "vorlune-seed:latest"); });
    ASSERT_NE(seed, images.end());
    EXPECT_TRUE(has(seed->repo_tags, "vorlune-seed:second"));
    EXPECT_TRUE(seed->id.starts_with("sha256:")) << seed->id;
    EXPECT_GT(seed->size, 1'000'000);  // busybox
    EXPECT_GT(seed->created, 0);
    // An image without tags must come with `untagged_reference` as its single tag, not with an
    // empty list.
    EXPECT_TRUE(std::any_of(images.begin(), images.end(), [](const ImageSummary& i) {
        return i.repo_tags == std::vector<std::string>{std::string(untagged_reference)};
    }));
}

TEST_F(DaemonTest, ContainerListHoldsTheSeeds) {
    auto containers = run(client_.list_containers());
    // `names` may be absent, so it is tested before it is searched. Names carry the leading slash
    // that the daemon puts before them.
    auto named = [&](std::string_view name) {
        return std::find_if(containers.begin(), containers.end(),
                            [&](const ContainerSummary& c) { return c.names && has(*c.names, name); });
    };
    auto running = named("/vorlune-running");
    ASSERT_NE(running, containers.end());
    EXPECT_EQ(running->state, "running");
    EXPECT_EQ(running->image, "vorlune-seed:latest");
    auto exited = named("/vorlune-exited");
    ASSERT_NE(exited, containers.end());
    EXPECT_EQ(exited->state, "exited");
    EXPECT_EQ(exited->command, "true");
    // These fields are optional in the type; for a real container the daemon must have filled
    // them.
    EXPECT_TRUE(exited->id && exited->image_id && exited->created && exited->status);
}

TEST_F(DaemonTest, ContainerCreatedWithOnlyItsImageStartsAndRuns) {
    const std::string name = unique_name("vorlune-client-");
    auto created = run(client_.create_container(name, "vorlune-seed:latest"));
    ASSERT_FALSE(created.id.empty());
    auto before = find_container(client_, created.id);
    ASSERT_TRUE(before);
    // Creating does not start: the state has to be "created" until start_container has run.
    EXPECT_EQ(before->state, "created");
    EXPECT_TRUE(before->names && has(*before->names, "/" + name));

    run(client_.start_container(created.id));
    auto after = find_container(client_, created.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, "running");
}

TEST_F(DaemonTest, DaemonRefusalsCarryItsMessage) {
    try {
        run(client_.create_container(unique_name("vorlune-client-"), "vorlune-no-such-image:latest"));
        // Reached only when nothing was thrown; it records the failure and leaves the test.
        FAIL() << "created";
    } catch (const DockerError& e) {
        EXPECT_NE(std::string(e.what()).find("No such image"), std::string::npos) << e.what();
        // The daemon sends its text inside a JSON object; finding the key here would mean that the
        // object was passed on unparsed.
        EXPECT_EQ(std::string(e.what()).find("message"), std::string::npos) << "raw JSON: " << e.what();
    }
    try {
        run(client_.start_container("vorlune-no-such-container"));
        FAIL() << "started";
    } catch (const DockerError& e) {
        EXPECT_NE(std::string(e.what()).find("No such container"), std::string::npos) << e.what();
    }
    // Refusals are complete answers: the connection stays usable.
    EXPECT_EQ(client_.idle_connections(), 1u);
}

TEST_F(DaemonTest, PullOfAnUnknownImageFailsAtTheFirstItem) {
    // No registry answers on this port: the daemon refuses the pull.
    PullStream stream = client_.create_image({"127.0.0.1:1/vorlune/nothing", "", "", "latest", ""});
    try {
        run(stream.next());
        FAIL() << "pulled";
    } catch (const DockerError& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:1"), std::string::npos) << e.what();
        EXPECT_FALSE(std::string(e.what()).starts_with("{")) << e.what();
    }
    // After the failure the stream counts as finished: a further call gives an empty result and
    // does not throw again.
    EXPECT_FALSE(run(stream.next()));
}

TEST_F(DaemonTest, ManyTasksShareOneClientAndItsConnections) {
    constexpr int tasks = 50;
    constexpr int pings_per_task = 5;
    std::atomic<int> succeeded = 0;
    std::atomic<int> failed = 0;
    asio::io_context context;
    for (int t = 0; t < tasks; ++t) {
        // Each task gets a copy, yet the checks at the end ask `client_`: copies share one pool of
        // connections.
        DockerClient copy = client_;
        // co_spawn is given the lambda, not a coroutine already made from it, and keeps it until
        // the coroutine ends, so the captured copy stays valid. The last argument receives the
        // exception that ended a task, or null; a task stops at its first failed ping.
        asio::co_spawn(
            asio::make_strand(context),
            [copy, &succeeded]() -> asio::awaitable<void> {
                for (int i = 0; i < pings_per_task; ++i) {
                    co_await copy.ping();
                    ++succeeded;
                }
            },
            [&failed](std::exception_ptr e) {
                if (e) ++failed;
            });
    }
    std::vector<std::thread> threads;
    // The tasks are queued before the threads start, since run() returns at once when a context
    // has no work. Each thread then returns when the tasks are done, which lets the joins finish.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(succeeded, tasks * pings_per_task);
    // Each finished exchange gives its connection back; without reuse the
    // pool would hold one per ping.
    EXPECT_GE(client_.idle_connections(), 1u);
    // A task has one ping under way at a time, so 50 tasks need at most 50 connections for their
    // 250 pings.
    EXPECT_LE(client_.idle_connections(), std::size_t(tasks));
}

TEST_F(DaemonTest, SequentialRequestsUseOneConnection) {
    // Forty requests one after the other, of two kinds, must all fit on one connection; each has
    // to be read to its end before the next can use it.
    for (int i = 0; i < 20; ++i) {
        run(client_.ping());
        run(client_.list_containers());
    }
    EXPECT_EQ(client_.idle_connections(), 1u);
}

// A daemon of its own, so that its restart disturbs no other test.
class PrivateDaemon : public testing::Test {
protected:
    void SetUp() override {
        script_ = env("VORLUNE_TEST_DOCKERD_SCRIPT");
        // Leaves `state_` empty, by which TearDown knows that there is no daemon to stop.
        if (script_.empty()) GTEST_SKIP() << "VORLUNE_TEST_DOCKERD_SCRIPT is not set";
        std::string root = env("VORLUNE_TEST_PEER_STATE");
        state_ = (root.empty() ? std::string("/tmp/vorlune-test") : root) + "/dockerd-client";
        // Port 0: the script takes a free one and writes it down.
        ASSERT_EQ(script("start"), 0);
        std::ifstream file(state_ + "/port");
        // Replaces the 0 with the port really taken, so that a later restart asks for the same one
        // and the client's address stays right.
        ASSERT_TRUE(file >> port) << "no port in " << state_;
    }

    void TearDown() override {
        // GoogleTest calls this after a skipped or failed SetUp as well, hence the check.
        if (!state_.empty()) script("stop");
    }

    // "start" and "restart" are followed by the port and the state directory, "stop" by the
    // directory alone. The first start therefore passes 0, and a restart the port read in SetUp.
    // The quotes keep paths with spaces in one piece.
    int script(const std::string& command) {
        std::string line = "bash '" + script_ + "' " + command + " ";
        if (command != "stop") line += std::to_string(port) + " ";
        return std::system((line + "'" + state_ + "'").c_str());
    }

    int port = 0;

    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_here(context_, std::move(task));
    }

    std::string script_;
    std::string state_;
    asio::io_context context_;
};

TEST_F(PrivateDaemon, PooledConnectionSurvivesADaemonRestart) {
    // Made here and not as a member, because the port is known only after SetUp.
    DockerClient client("127.0.0.1:" + std::to_string(port));
    run(client.ping());
    ASSERT_EQ(client.idle_connections(), 1u);

    ASSERT_EQ(script("restart"), 0);
    // The restart has cut the connection in the pool, so the ping has to get through on a new one
    // without an error reaching the caller.
    EXPECT_NO_THROW(run(client.ping()));
    // Still one: the dead connection must not stay in the pool beside its successor.
    EXPECT_EQ(client.idle_connections(), 1u);

    // The ping has put a working connection into the pool, so a second restart is needed for the
    // POST to meet a dead one.
    ASSERT_EQ(script("restart"), 0);
    // A POST too reaches the restarted daemon: its refusal is the daemon's.
    try {
        run(client.start_container("vorlune-no-such-container"));
        FAIL() << "started";
    } catch (const DockerError& e) {
        EXPECT_NE(std::string(e.what()).find("No such container"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vorlune
