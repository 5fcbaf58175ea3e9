// The lists kept current by the daemon's events: against the real test
// daemon, and a scripted one to count the fetches of a burst.
#include "host/events.h"
#include "tasks/runtime.h"
#include "fake_daemon.h"
#include "sync.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace vorlune {
namespace {

using namespace std::chrono_literals;

// Runs one docker command against the test daemon and returns std::system's raw status, so callers
// compare it with 0 for success. The line goes through a shell, which is why the arguments may
// carry a redirection such as >/dev/null.
int docker_cli(const std::string& arguments) {
    return std::system(("docker -H tcp://" + test::test_docker_address() + " " + arguments).c_str());
}

// Returns the command's standard output without its trailing newlines, so that an id printed by
// "run -d" compares equal to one in a list. The exit status is dropped, and an empty string also
// stands for a pipe that could not be opened.
std::string docker_output(const std::string& arguments) {
    std::string out;
    FILE* pipe = ::popen(("docker -H tcp://" + test::test_docker_address() + " " + arguments).c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Takes messages until one satisfies `wanted`; the bound is only against a hang.
bool message_until(MessageReceiver& rx, const std::function<bool(Message&)>& wanted, std::chrono::seconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        auto next = rx.try_recv();
        if (auto* message = std::get_if<Message>(&next)) {
            // A message that does not satisfy the predicate is consumed and gone, so a later wait
            // sees only what follows it.
            if (wanted(*message)) return true;
        } else {
            // An empty channel and a closed one are treated alike here, so a closed channel shows
            // only as the bound running out.
            std::this_thread::sleep_for(10ms);
        }
    }
    return false;
}

// The comparison is exact, so the id has to be the full one and not a shortened prefix. Any other
// kind of message gives false.
bool holds_container(Message& message, const std::string& id) {
    auto* list = std::get_if<ContainerList>(&message);
    return list && std::any_of(list->containers.begin(), list->containers.end(),
                               [&](const ContainerSummary& c) { return c.id == id; });
}

bool holds_tag(Message& message, const std::string& tag) {
    auto* list = std::get_if<ImageList>(&message);
    return list && std::any_of(list->images.begin(), list->images.end(), [&](const ImageSummary& i) {
               return std::find(i.repo_tags.begin(), i.repo_tags.end(), tag) != i.repo_tags.end();
           });
}

TEST(Events, WhatTheCliChangesArrivesWithoutAskingAndTheTaskEndsWithTheInterface) {
    Runtime runtime{2};
    auto [tx, rx] = unbounded_channel<Message>();
    // use_future makes the end of the coroutine something to wait for, and lets an exception from
    // it come out of get() at the end of the test.
    auto task =
        boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                              follow_events(DockerClient(test::test_docker_address()), tx), boost::asio::use_future);
    { auto dropped = std::move(tx); }
    // The subscription is in place once a first event comes back as a list.
    const std::string tag = "vorlune-live/tag:" + std::to_string(::getpid());
    // Adds the tag and takes it off again, so each round makes fresh events and leaves no tag
    // behind.
    const auto retag = [&] {
        return docker_cli("tag vorlune-seed:latest " + tag) == 0 && docker_cli("rmi " + tag + " >/dev/null") == 0;
    };
    bool subscribed = false;
    // An event made before the subscription exists reaches nobody, so the tagging is repeated: up
    // to 30 rounds of 2 s each, about a minute.
    for (int i = 0; i < 30 && !subscribed; ++i) {
        ASSERT_TRUE(retag());
        subscribed = message_until(
            rx, [](Message& m) { return std::holds_alternative<ImageList>(m); }, 2s);
    }
    ASSERT_TRUE(subscribed);

    // This time the tag stays on, so a list fetched some time after the event still holds it.
    ASSERT_EQ(docker_cli("tag vorlune-seed:latest " + tag), 0);
    EXPECT_TRUE(message_until(rx, [&](Message& m) { return holds_tag(m, tag); }));

    const std::string id = docker_output("run -d vorlune-seed:latest sleep 600");
    // A full container id has 64 characters. Empty output from a failed run stops the test here,
    // before a minute is spent waiting for it.
    ASSERT_EQ(id.size(), 64u) << id;
    EXPECT_TRUE(message_until(rx, [&](Message& m) { return holds_container(m, id); }));

    // With the interface gone, the next event ends the task.
    { auto gone = std::move(rx); }
    // The removals clean up the daemon and are also the events that let the task find its receiver
    // gone.
    EXPECT_EQ(docker_cli("rm -f " + id + " >/dev/null"), 0);
    EXPECT_EQ(docker_cli("rmi " + tag + " >/dev/null"), 0);
    // Waiting with a bound first turns a task that never ends into a failure, where get() alone
    // would block forever.
    ASSERT_EQ(task.wait_for(60s), std::future_status::ready);
    task.get();
}

std::string event(const char* type) {
    return std::string(R"({"Type":")") + type + R"(","Action":"x","Actor":{"ID":"1"},"time":1})" + "\n";
}

TEST(Events, ABurstOfEventsIsAnsweredByOneFetchOfEachList) {
    // A promise can be set only once, so the script below allows for a single subscription.
    std::promise<void> burst_sent;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            // Every request but the subscription is answered with an empty list, and the loop goes
            // on reading from the same connection.
            if (request->find(" /v1.40/events?") == std::string::npos) {
                c.write(test::answer(200, "[]"));
                continue;
            }
            std::string burst;
            for (int i = 0; i < 6; ++i) burst += event("container");
            for (int i = 0; i < 3; ++i) burst += event("image");
            burst += event("network");
            // All ten events travel in one chunk, so they reach the client as close together as
            // possible.
            c.write(std::string(test::chunked_head) + test::chunk(burst));
            burst_sent.set_value();
            // No closing chunk is sent: the event stream stays open, and the burst is not followed
            // by an end of stream.
            c.wait_for_close();
            return;
        }
    });
    Runtime runtime{2};
    auto [tx, rx] = unbounded_channel<Message>();
    boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                          follow_events(DockerClient(daemon.address()), tx), boost::asio::detached);
    burst_sent.get_future().wait();
    int containers = 0, images = 0;
    // The two lists may come in either order. Each test adds 0 or 1 to its counter, and the wait
    // ends once both are above zero.
    ASSERT_TRUE(message_until(rx, [&](Message& m) {
        containers += std::holds_alternative<ContainerList>(m);
        images += std::holds_alternative<ImageList>(m);
        return containers && images;
    }));
    // Well past the coalescing window: nothing more comes.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(std::holds_alternative<RecvError>(rx.try_recv()));
    const auto requests = daemon.requests();
    // Six container events and three image events lead to one fetch each. The count covers the
    // whole life of the daemon, so an extra fetch at the start would fail it too.
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const std::string& r) { return r.find(" /v1.40/containers/json?") != std::string::npos; }),
        1);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.find(" /v1.40/images/json?") != std::string::npos; }),
              1);
    const std::string& subscription = requests.front();
    // Percent-encoded, this is {"type":["container","image"]}. Taking the first request also
    // checks that the subscription is made before any list is fetched.
    EXPECT_NE(subscription.find("filters=%7B%22type%22%3A%5B%22container%22%2C%22image%22%5D%7D"), std::string::npos)
        << subscription;
}

}  // namespace
}  // namespace vorlune
