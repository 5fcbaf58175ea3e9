// A container's log answer as the client reads it from a scripted daemon
// that sends the head and a first chunk, then nothing: a log that is not
// followed is read under the request time-out; a followed one may stay
// silent for ever.
#include "docker/client.h"
#include "fake_daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct StallCase {
    const char* name;
    bool follow;
    std::string failure;  // empty: still waiting after `wait`
    std::chrono::milliseconds wait;
};

void PrintTo(const StallCase& row, std::ostream* out) { *out << row.name; }

class LogStreamStall : public testing::TestWithParam<StallCase> {};

// The second read's failure, or what closing the stream gives.
asio::awaitable<std::string> read_past_first_chunk(LogStream& stream) {
    try {
        co_await stream.open();
        const std::string first(co_await stream.next());
        if (first.empty()) co_return "no first chunk";
        co_await stream.next();
        co_return "a second chunk";
    } catch (const DockerError& e) {
        co_return e.what();
    }
}

TEST_P(LogStreamStall, AStalledBodyFailsOnlyWhenNotFollowed) {
    const StallCase& row = GetParam();
    test::FakeDaemon fake([](test::FakeConnection& c) {
        if (!c.read_request()) return;
        c.write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
        c.write(test::chunk(std::string("\x01\x00\x00\x00\x00\x00\x00\x03one", 11)));
        c.wait_for_close();
    });
    // Before the stream: its connection's timer belongs to this context.
    asio::io_context context;
    DockerClient client(fake.address(), 300ms);
    LogStream stream = client.container_logs("c1", ContainerLogOptions{.follow = row.follow});
    auto outcome = asio::co_spawn(context, read_past_first_chunk(stream), asio::use_future);
    std::thread runner([&context] { context.run(); });
    const bool done = outcome.wait_for(row.wait) == std::future_status::ready;
    // What still waits ends here, so that the runner can be joined.
    stream.closer()();
    runner.join();
    const std::string text = outcome.get();
    if (row.failure.empty()) {
        EXPECT_FALSE(done) << text;
        EXPECT_EQ(text, "the log stream was closed");
        return;
    }
    ASSERT_TRUE(done) << "still waiting after " << row.wait.count() << " ms";
    EXPECT_EQ(text, row.failure + fake.address() + " within 300 ms");
}

INSTANTIATE_TEST_SUITE_P(Docker, LogStreamStall,
                         testing::Values(StallCase{"stopped", false, "no answer from the Docker daemon at ", 10s},
                                         StallCase{"followed", true, "", 1500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlune
