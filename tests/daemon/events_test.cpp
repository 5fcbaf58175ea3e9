// The lists kept current by the daemon's events: against the real test
// daemon, and a scripted one to count the fetches of a burst.
#include "daemon/events.h"
#include "messages/output.h"
#include "messages/runtime.h"
#include "fake_daemon.h"
#include "sync.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlune {
namespace {

using namespace std::chrono_literals;

// Checks which lists follow_events fetches for which events, how long it pauses between
// subscriptions, when it drops one and when it ends. The first test changes a real daemon through
// the command line; the others script a fake daemon whose handler tells requests apart by the path
// in their text. In each test the task runs on a strand of a runtime and posts into a channel that
// the test thread reads. A promise, or a mutex with a condition variable, carries what the handler
// has seen to the test thread, which waits for it before it checks anything.
int docker_cli(const std::string& arguments) {
    return std::system(("docker -H tcp://" + test::test_docker_address() + " " + arguments).c_str());
}

// The exit status is not passed on; the caller checks the length of the id it expects instead.
// Trailing line ends would make that length wrong, so they are cut.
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
        // The sleep is taken only when there was no message, so a backlog is worked through
        // without delay.
        auto next = rx.try_recv();
        if (auto* message = std::get_if<Message>(&next)) {
            if (wanted(*message)) return true;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return false;
}

// The id must match in full; the 64 characters that `docker run -d` prints are what the list
// carries too.
bool holds_container(Message& message, const std::string& id) {
    auto* list = std::get_if<ContainerList>(&message);
    return list && std::any_of(list->containers.begin(), list->containers.end(),
                               [&](const ContainerSummary& c) { return c.id == id; });
}

// An image may carry several tags, so each image's whole tag list is searched.
bool holds_tag(Message& message, const std::string& tag) {
    auto* list = std::get_if<ImageList>(&message);
    return list && std::any_of(list->images.begin(), list->images.end(), [&](const ImageSummary& i) {
               return std::find(i.repo_tags.begin(), i.repo_tags.end(), tag) != i.repo_tags.end();
           });
}

TEST(Events, WhatTheCliChangesArrivesWithoutAskingAndTheTaskEndsWithTheInterface) {
    Runtime runtime{2};
    auto [tx, rx] = unbounded_channel<Message>();
    // The future lets the test wait for the task's end and see how it ended. The task has its own
    // copy of the sender; the test gives up the original right below, so that it does not keep the
    // channel open itself.
    auto task =
        boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                              follow_events(DockerClient(test::test_docker_address()), tx), boost::asio::use_future);
    { auto dropped = std::move(tx); }
    // The subscription is in place once a first event comes back as a list.
    const std::string tag = "vorlune-live/tag:" + std::to_string(::getpid());
    // Makes two image events and leaves the tag absent again, so it can be repeated as often as
    // needed.
    const auto retag = [&] {
        return docker_cli("tag vorlune-seed:latest " + tag) == 0 && docker_cli("rmi " + tag + " >/dev/null") == 0;
    };
    bool subscribed = false;
    // Events from before the subscription may be missed, so each round makes new ones and waits 2
    // s for a list, up to about a minute in total.
    for (int i = 0; i < 30 && !subscribed; ++i) {
        ASSERT_TRUE(retag());
        subscribed = message_until(
            rx, [](Message& m) { return std::holds_alternative<ImageList>(m); }, 2s);
    }
    ASSERT_TRUE(subscribed);

    ASSERT_EQ(docker_cli("tag vorlune-seed:latest " + tag), 0);
    EXPECT_TRUE(message_until(rx, [&](Message& m) { return holds_tag(m, tag); }));

    const std::string id = docker_output("run -d vorlune-seed:latest sleep 600");
    ASSERT_EQ(id.size(), 64u) << id;
    EXPECT_TRUE(message_until(rx, [&](Message& m) { return holds_container(m, id); }));

    // With the interface gone, the refresh after the next burst ends the
    // task: no further event needs to come.
    { auto gone = std::move(rx); }
    // Removing the running container makes the events whose refresh then finds no receiver.
    EXPECT_EQ(docker_cli("rm -f " + id + " >/dev/null"), 0);
    // The result is kept and the tag removed before the assertion, which would otherwise leave the
    // tag behind when it fails.
    const auto ended = task.wait_for(60s);
    EXPECT_EQ(docker_cli("rmi " + tag + " >/dev/null"), 0);
    ASSERT_EQ(ended, std::future_status::ready);
    // Rethrows an exception that ended the task, so the test passes only if it returned normally.
    task.get();
}

// One event as a line of JSON. The action "x" is no real one, so in the burst the type alone has
// to pick the list.
std::string event(const char* type) {
    return std::string(R"({"Type":")") + type + R"(","Action":"x","Actor":{"ID":"1"},"time":1})" + "\n";
}

TEST(Events, ABurstOfEventsIsAnsweredByOneFetchOfEachList) {
    // A promise can be set only once, so this script counts on a single subscription.
    std::promise<void> burst_sent;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            // Anything but the subscription gets an empty list, which is still a valid answer and
            // so still produces a message.
            if (request->find(" /v1.40/events?") == std::string::npos) {
                c.write(test::answer(200, "[]"));
                continue;
            }
            std::string burst;
            for (int i = 0; i < 6; ++i) burst += event("container");
            for (int i = 0; i < 3; ++i) burst += event("image");
            burst += event("network");
            // Ten events go out in one chunk: six for containers, three for images and one for a
            // network, which belongs to neither list.
            c.write(std::string(test::chunked_head) + test::chunk(burst));
            burst_sent.set_value();
            // Keeps the stream open. Were it to end, the task would subscribe again and fetch the
            // lists once more, which would spoil the counts.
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
    // Both counters have to be above zero; the order of the two lists is left open.
    ASSERT_TRUE(message_until(rx, [&](Message& m) {
        containers += std::holds_alternative<ContainerList>(m);
        images += std::holds_alternative<ImageList>(m);
        return containers && images;
    }));
    // Well past the coalescing window: nothing more comes.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(std::holds_alternative<RecvError>(rx.try_recv()));
    // The requests are counted at the daemon as well, since a fetch that produced no message would
    // not show in the channel.
    const auto requests = daemon.requests();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const std::string& r) { return r.find(" /v1.40/containers/json?") != std::string::npos; }),
        1);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.find(" /v1.40/images/json?") != std::string::npos; }),
              1);
    // The subscription has to be the very first request, ahead of both list fetches.
    const std::string& subscription = requests.front();
    // The filter is JSON in percent encoding, compared as text, so the order of its names counts.
    // Exec and health events are not among them, so the daemon is not asked to send those.
    EXPECT_NE(subscription.find("filters=%7B%22type%22%3A%5B%22container%22%2C%22image%22%5D%2C%22event%22%3A%5B"
                                "%22create%22%2C%22start%22%2C%22die%22%2C%22stop%22%2C%22destroy%22%2C%22rename%22%2C"
                                "%22pause%22%2C%22unpause%22%2C%22commit%22%2C%22pull%22%2C%22tag%22%2C%22untag%22%2C"
                                "%22delete%22%2C%22import%22%2C%22load%22%5D%7D"),
              std::string::npos)
        << subscription;
}

TEST(Events, ACommitFetchesTheImageListNotTheContainers) {
    std::promise<void> sent;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find(" /v1.40/events?") == std::string::npos) {
                c.write(test::answer(200, "[]"));
                continue;
            }
            // The type says container but the action makes an image, so the image list is the one
            // that went stale.
            c.write(std::string(test::chunked_head) +
                    test::chunk(R"({"Type":"container","Action":"commit","Actor":{"ID":"1"},"time":1})"
                                "\n"));
            sent.set_value();
            c.wait_for_close();
            return;
        }
    });
    Runtime runtime{2};
    auto [tx, rx] = unbounded_channel<Message>();
    boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                          follow_events(DockerClient(daemon.address()), tx), boost::asio::detached);
    sent.get_future().wait();
    int containers = 0;
    // Container lists are counted up to the first image list, which ends the wait.
    ASSERT_TRUE(message_until(rx, [&](Message& m) {
        containers += std::holds_alternative<ContainerList>(m);
        return std::holds_alternative<ImageList>(m);
    }));
    EXPECT_EQ(containers, 0);
}

using Clock = std::chrono::steady_clock;

// Picks the texts of the status lines, in order, out of what `received` hands over; the lists
// among the messages are dropped.
std::vector<std::string> failure_lines(MessageReceiver& rx) {
    std::vector<std::string> lines;
    for (auto& m : test::received(rx))
        if (auto* line = std::get_if<Boxed<StatusLine>>(&m)) lines.push_back((*line)->text);
    return lines;
}

// A daemon that accepts the subscription and ends it at once costs a pause
// that doubles with each attempt, and one failure line; only a subscription
// that stood `steady` starts the pause and the report afresh. Timers never
// fire early, so each gap has a floor; the one after the subscription that
// stood is checked against the floor it would have without the reset.
TEST(Events, ASubscriptionEndedAtOnceCostsAGrowingPause) {
    // The 60 s limit stays far above the longest pause this test could reach, 2560 ms, so that the
    // doubling is never cut off.
    const EventSettings settings{.coalesce = 1ms, .first_pause = 10ms, .longest_pause = 60s, .steady = 1s};
    constexpr std::size_t stands = 9;  // the attempt that stands, after eight that end at once
    // Longer than `steady`, so the ninth subscription counts as one that stood.
    constexpr auto held = 1500ms;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> attempts;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find(" /v1.40/events?") == std::string::npos) {
                c.write(test::answer(200, "[]"));
                continue;
            }
            std::size_t attempt = 0;
            {
                std::lock_guard lock(mutex);
                // The time is taken when the request arrives, so a gap between two entries covers
                // how long the earlier stream was held and the pause after it.
                attempts.push_back(Clock::now());
                attempt = attempts.size();
            }
            changed.notify_all();
            // Without a length or chunked encoding the body lasts until the connection closes, so
            // the close below is the end of the event stream.
            c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
            // Done after the lock is released; the test thread can look at `attempts` meanwhile.
            if (attempt == stands) std::this_thread::sleep_for(held);
            c.close();
            return;
        }
    });
    Runtime runtime{2};
    auto [tx, rx] = unbounded_channel<Message>();
    StatusSenderInstallation status(tx);
    boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                          follow_events(DockerClient(daemon.address()), tx, settings), boost::asio::detached);
    std::vector<Clock::time_point> at;
    {
        std::unique_lock lock(mutex);
        // Waits for eleven attempts. The gap after the ninth needs the tenth; the eleventh shows
        // that the end of the tenth has been dealt with too, so a line repeated for it would be
        // seen.
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return attempts.size() >= stands + 2; }));
        at = attempts;
    }
    // k goes from 1 to 7, with floors of 10, 20, 40 and so on up to 640 ms. Only lower bounds are
    // checked, since a busy machine may lengthen any gap.
    for (std::size_t k = 1; k + 1 < stands; ++k)
        EXPECT_GE(at[k] - at[k - 1], settings.first_pause * (1 << (k - 1))) << "before attempt " << k + 1;
    // The pause that would follow the ninth attempt without a reset: 10 ms times 256, or 2560 ms.
    const auto grown = settings.first_pause * (1 << (stands - 1));
    EXPECT_GE(at[stands] - at[stands - 1], held);
    // The gap must stay below 1500 + 1280 = 2780 ms. With the reset it is about 1510 ms; without
    // it, at least 4060 ms, so there is ample room for a slow machine on either side.
    EXPECT_LT(at[stands] - at[stands - 1], held + grown / 2) << "the pause after a subscription that stood";

    const std::string ended =
        "event subscription failed: the Docker daemon at " + daemon.address() + " ended the event stream";
    const auto lines = failure_lines(rx);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ended), 2) << "once while it flaps, once after it stood";
}

// A ping that fails, or that has no answer by its deadline, drops the
// subscription: its stream is closed, the reason goes to the status line,
// and the subscription is made again.
struct PingCase {
    // Becomes the last part of the test's name and is what a failure prints for the row.
    const char* name;
    std::string ping_answer;  // empty: none
    // The text after the common prefix. ADDRESS stands for the fake daemon's address, which is not
    // known until the test has started it.
    std::string failure;
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of PingCase;
// without it a row would be printed as raw bytes.
void PrintTo(const PingCase& row, std::ostream* out) { *out << row.name; }

class EventPings : public ::testing::TestWithParam<PingCase> {};

TEST_P(EventPings, AFailedPingDropsTheSubscription) {
    const PingCase& row = GetParam();
    std::mutex mutex;
    std::condition_variable changed;
    // Written by the handler and read by the test thread, so both are touched only under the
    // mutex.
    int subscriptions = 0, closed = 0;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find(" /v1.40/_ping") != std::string::npos) {
                if (row.ping_answer.empty()) return;  // the connection stays open, unanswered
                c.write(row.ping_answer);
            } else if (request->find(" /v1.40/events?") != std::string::npos) {
                {
                    std::lock_guard lock(mutex);
                    ++subscriptions;
                }
                changed.notify_all();
                // Sends the head alone: the subscription stands but carries no event, which leaves
                // the pings as the sole reason to drop it.
                c.write(test::chunked_head);
                // Returns when the client closes the stream, so `closed` counts subscriptions that
                // the client gave up. The mutex is not held meanwhile; otherwise neither the next
                // subscription nor the test thread could get on.
                c.wait_for_close();
                {
                    std::lock_guard lock(mutex);
                    ++closed;
                }
                changed.notify_all();
                return;
            } else {
                c.write(test::answer(200, "[]"));
            }
        }
    });
    Runtime runtime{2};
    auto [tx, rx] = unbounded_channel<Message>();
    StatusSenderInstallation status(tx);
    // The deadline of 300 ms appears in the failure text of the unanswered row, so the two have to
    // change together.
    const EventSettings settings{.first_pause = 10ms, .ping_every = 50ms, .ping_deadline = 300ms};
    boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                          follow_events(DockerClient(daemon.address()), tx, settings), boost::asio::detached);
    {
        std::unique_lock lock(mutex);
        // Both counts are needed: one close shows that the old stream was dropped, and a second
        // subscription that the task went on.
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return closed >= 1 && subscriptions >= 2; }))
            << subscriptions << " subscriptions, " << closed << " closed";
    }
    std::string failure = row.failure;
    // 7 is the length of ADDRESS. The refused row has no such word and stays as it is.
    if (auto at = failure.find("ADDRESS"); at != std::string::npos) failure.replace(at, 7, daemon.address());
    const auto lines = failure_lines(rx);
    // Looks for the line without counting it, since later subscriptions meet the same ping answer.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "event subscription failed: " + failure) != lines.end())
        << testing::PrintToString(lines);
}

// The refused row expects the text of the JSON's message field, not the JSON itself. Row names
// become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Events, EventPings,
    ::testing::Values(PingCase{"unanswered", "", "the Docker daemon at ADDRESS did not answer a ping within 300 ms"},
                      PingCase{"refused", test::answer(500, R"({"message":"the engine is going away"})"),
                               "the engine is going away"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlune
