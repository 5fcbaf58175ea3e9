// The event subscription against a daemon of this test's own
// (tests/host/CMakeLists.txt): stopped under it with SIGSTOP, and with a
// health-checked container whose probes no other test's events can hide.
#include "daemon/events.h"
#include "messages/output.h"
#include "messages/runtime.h"
#include "sync.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vorlune {
namespace {

using namespace std::chrono_literals;

// Runs follow_events against a real Docker daemon that is driven through the docker command line,
// and reads what the task posts from a message channel. The fixture's follow() starts the task and
// waits until a tag change has come back as an image list, so a test starts from a working
// subscription. One test then freezes the daemon with a signal and expects a failure line and
// fresh lists; the other expects health probes and execs to cause no container list and a stop to
// cause one. Messages are consumed as they are read, so each wait continues where the one before
// it left off.
const std::string docker_address = test::test_docker_address();
const std::string cli = "docker -H tcp://" + docker_address + " ";

int docker_cli(const std::string& arguments) { return std::system((cli + arguments).c_str()); }

// Captures standard output alone and drops the exit status: a command that fails shows up as an
// empty or unexpected string. Line ends are trimmed so that a printed id compares equal to the id
// in a list.
std::string docker_output(const std::string& arguments) {
    std::string out;
    FILE* pipe = ::popen((cli + arguments).c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Takes messages until one satisfies `wanted`, keeping every status line;
// the bound is only against a hang.
bool message_until(MessageReceiver& rx, std::vector<std::string>& status_lines,
                   const std::function<bool(Message&)>& wanted, std::chrono::seconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        // Whatever is not a message, an error included, counts as nothing yet and costs a 10 ms
        // sleep until the bound runs out.
        auto next = rx.try_recv();
        auto* message = std::get_if<Message>(&next);
        if (!message) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // Recorded before `wanted` is asked, so the line that ends a wait is in `status_lines`
        // too; the count of failure lines in the first test relies on it.
        if (auto* line = std::get_if<Boxed<StatusLine>>(message)) status_lines.push_back((*line)->text);
        if (wanted(*message)) return true;
    }
    return false;
}

// Also false for a message that is no image list, so a caller that wants a list without the tag
// has to check the type as well.
bool holds_tag(const Message& message, const std::string& tag) {
    auto* list = std::get_if<ImageList>(&message);
    return list && std::any_of(list->images.begin(), list->images.end(), [&](const ImageSummary& i) {
               return std::find(i.repo_tags.begin(), i.repo_tags.end(), tag) != i.repo_tags.end();
           });
}

// The result points into `message` and is valid only as long as that message; the predicates here
// use it before they return.
const ContainerSummary* container_in(const Message& message, const std::string& id) {
    auto* list = std::get_if<ContainerList>(&message);
    if (!list) return nullptr;
    auto found = std::find_if(list->containers.begin(), list->containers.end(),
                              [&](const ContainerSummary& c) { return c.id == id; });
    return found == list->containers.end() ? nullptr : &*found;
}

// The channel ends are null until follow() replaces them. Members go in reverse order, so the
// status installation and the channel are gone before the runtime. The process id in the tag keeps
// test processes that run side by side apart.
struct DaemonEvents : ::testing::Test {
    Runtime runtime{2};
    MessageSender tx{nullptr};
    MessageReceiver rx{nullptr};
    StatusSenderInstallation status;
    std::vector<std::string> lines;
    const std::string tag = "vorlune-events/sentinel:" + std::to_string(::getpid());

    void follow(EventSettings settings) {
        auto [sender, receiver] = unbounded_channel<Message>();
        tx = sender;
        rx = std::move(receiver);
        // Status lines go into the same channel as the lists, which is how message_until can
        // collect them.
        status = StatusSenderInstallation(tx);
        boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                              follow_events(DockerClient(docker_address), tx, settings), boost::asio::detached);
        // In place once a first event comes back as a list.
        bool subscribed = false;
        // A change made before the subscription stands may bring no event, so the tag is set and
        // removed again for up to 30 rounds of 2 s.
        for (int i = 0; i < 30 && !subscribed; ++i) {
            // docker_cli puts the daemon's address before the first command only; the one after &&
            // needs `cli` of its own.
            ASSERT_EQ(docker_cli("tag vorlune-seed:latest " + tag + " && " + cli + "rmi " + tag + " >/dev/null"), 0);
            subscribed = message_until(
                rx, lines, [](Message& m) { return std::holds_alternative<ImageList>(m); }, 2s);
        }
        ASSERT_TRUE(subscribed);
    }
};

// Gives 0 if the file is missing or holds no number, a value that Stopped refuses.
pid_t daemon_pid() {
    std::ifstream file(test::peer_env("VORLUNE_TEST_DOCKER_STATE") + "/dockerd.pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
}

// The daemon stopped while this lives: it keeps its sockets, answers nothing.
class Stopped {
public:
    // The check for a positive pid comes before the signal because kill() with 0 would stop the
    // test's own process group.
    explicit Stopped(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
    ~Stopped() {
        // Runs on an early return from a failed assertion too, so the daemon does not stay frozen
        // for the tests that follow.
        if (stopped_) ::kill(pid_, SIGCONT);
    }
    bool stopped() const { return stopped_; }

private:
    pid_t pid_;
    bool stopped_ = false;
};

TEST_F(DaemonEvents, AStoppedDaemonIsNoticedByThePingAndTheListsComeAgainOnceItGoesOn) {
    // The 1 s deadline is what the expected line reports as 1000 ms.
    follow({.first_pause = 50ms, .ping_every = 200ms, .ping_deadline = 1s});
    const std::string noticed =
        "event subscription failed: the Docker daemon at " + docker_address + " did not answer a ping within 1000 ms";
    {
        // The inner block ends the freeze: the daemon goes on when `stopped` is destroyed, before
        // the wait for new lists.
        Stopped stopped(daemon_pid());
        ASSERT_TRUE(stopped.stopped());
        EXPECT_TRUE(message_until(rx, lines, [&](Message& m) {
            auto* line = std::get_if<Boxed<StatusLine>>(&m);
            return line && (*line)->text == noticed;
        })) << testing::PrintToString(lines);
    }
    // Subscribed again: both lists are fetched anew.
    bool containers = false, images = false;
    // The lists are separate messages and may come in either order, so the flags add up over the
    // calls.
    EXPECT_TRUE(message_until(rx, lines, [&](Message& m) {
        containers |= std::holds_alternative<ContainerList>(m);
        images |= holds_tag(m, "vorlune-seed:latest");
        return containers && images;
    }));
    // Attempts that fail alike while the daemon is frozen must not repeat the line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), noticed), 1) << testing::PrintToString(lines);
}

// The start times of the container's health probes the daemon keeps (the last five).
std::set<std::string> probes(const std::string& id) {
    // Each start time is followed by a bar, so a text of "a|b|" gives a and b; no output gives an
    // empty set.
    std::istringstream starts(docker_output("inspect -f '{{range .State.Health.Log}}{{.Start}}|{{end}}' " + id));
    std::set<std::string> out;
    for (std::string start; std::getline(starts, start, '|');)
        if (!start.empty()) out.insert(start);
    return out;
}

TEST_F(DaemonEvents, HealthChecksAndExecsFetchNothingWhileAStopFetchesTheContainers) {
    follow({});
    // Prints the full id of 64 characters; any other length means that the container did not
    // start.
    const std::string id = docker_output("run -d --health-cmd true --health-interval 1s vorlune-seed:latest sleep 600");
    ASSERT_EQ(id.size(), 64u) << id;
    EXPECT_TRUE(message_until(rx, lines, [&](Message& m) {
        auto* c = container_in(m, id);
        return c && c->state == "running";
    }));
    // Events come in order: once the tag's list arrives, the start's fetches are done.
    ASSERT_EQ(docker_cli("tag vorlune-seed:latest " + tag), 0);
    ASSERT_TRUE(message_until(rx, lines, [&](Message& m) { return holds_tag(m, tag); }));

    // The first probe turns the container healthy; three probes at least, and execs.
    const std::set<std::string> before = probes(id);
    for (int i = 0; i < 600; ++i) {
        const auto now = probes(id);
        // Start times are compared, not the number of entries, since that stops growing at five.
        // With a and b known before, a log of a, b, c, d, e shows three new probes.
        if (std::count_if(now.begin(), now.end(), [&](const std::string& p) { return !before.count(p); }) >= 3) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(docker_output("inspect -f '{{.State.Health.Status}}' " + id), "healthy");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(docker_cli("exec " + id + " true"), 0);

    // The removal serves as a marker: a container list caused by the probes or execs would arrive
    // before the image list that lacks the tag.
    ASSERT_EQ(docker_cli("rmi " + tag + " >/dev/null"), 0);
    int containers = 0;
    EXPECT_TRUE(message_until(rx, lines, [&](Message& m) {
        containers += std::holds_alternative<ContainerList>(m);
        return std::holds_alternative<ImageList>(m) && !holds_tag(m, tag);
    }));
    EXPECT_EQ(containers, 0) << "container lists fetched for probes and execs";

    // A timeout of 0 kills the container at once instead of waiting for its process to react.
    ASSERT_EQ(docker_cli("stop -t 0 " + id + " >/dev/null"), 0);
    EXPECT_TRUE(message_until(rx, lines, [&](Message& m) {
        auto* c = container_in(m, id);
        return c && c->state == "exited";
    }));
    EXPECT_EQ(docker_cli("rm -f " + id + " >/dev/null"), 0);
}

}  // namespace
}  // namespace vorlune
