// The real daemon killed and restarted under the client and the tasks, on a
// daemon and registry of this test's own (tests/faults/CMakeLists.txt).
#include "daemon/lists.h"
#include "daemon/events.h"
#include "containers/logs.h"
#include "images/download.h"
#include "ui/app.h"
#include "messages/output.h"
#include "messages/runtime.h"
#include "sync.h"
#include "ui_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string docker_address = test::test_docker_address();
const std::string docker_port = docker_address.substr(docker_address.rfind(':') + 1);
const std::string registry = test::test_registry_address();
const std::string dockerd_state = test::peer_env("VORLUNE_TEST_DOCKER_STATE");
const std::string dockerd_script = test::env_or("VORLUNE_TEST_DOCKERD_SCRIPT", "tests/support/dockerd.sh");

int shell(const std::string& command) { return std::system(command.c_str()); }

// Every image of the test repository under any registry address: layers
// left from an earlier pull would be reported as "Already exists".
void remove_layers_images() {
    shell("docker -H tcp://" + docker_address +
          " images --format '{{.Repository}} {{.ID}}'"
          " | awk '$1 ~ /\\/vorlune\\/layers$/ { print $2 }' | sort -u"
          " | xargs -r docker -H tcp://" +
          docker_address + " rmi -f >/dev/null 2>&1");
}

// SIGKILL, as a crash would: no connection is closed in order.
void kill_daemon() {
    std::ifstream file(dockerd_state + "/dockerd.pid");
    pid_t pid = 0;
    ASSERT_TRUE(file >> pid) << "no pid file in " << dockerd_state;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
}

void restart_daemon() {
    ASSERT_EQ(shell("bash '" + dockerd_script + "' restart " + docker_port + " '" + dockerd_state + "'"), 0);
}

// Standard error into a file that the test reads while the tasks run.
class StderrFile {
public:
    StderrFile() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 2);
    }
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// A slow link to the registry: the daemon's downloads through it take
// seconds, so that the test can act while a pull is under way.
class SlowLink {
public:
    SlowLink(std::string upstream, std::size_t bytes_per_tick)
        : upstream_port_(upstream.substr(upstream.rfind(':') + 1)),
          bytes_per_tick_(bytes_per_tick),
          acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~SlowLink() {
        stopping_ = true;
        {
            boost::system::error_code ec;
            tcp::socket wake(context_);
            wake.connect(acceptor_.local_endpoint(), ec);
        }
        accept_thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    void accept_loop() {
        for (;;) {
            auto down = std::make_shared<tcp::socket>(context_);
            boost::system::error_code ec;
            acceptor_.accept(*down, ec);
            if (ec || stopping_) return;
            auto up = std::make_shared<tcp::socket>(context_);
            up->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(upstream_port_))},
                        ec);
            if (ec) continue;
            std::lock_guard lock(mutex_);
            // Kept open until the end, so that no descriptor is reused under the shutdown above.
            sockets_.push_back(down);
            sockets_.push_back(up);
            threads_.emplace_back([down, up] { pump(*down, *up, 64 * 1024, 0ms); });
            threads_.emplace_back([this, down, up] { pump(*up, *down, bytes_per_tick_, 20ms); });
        }
    }

    static void pump(tcp::socket& from, tcp::socket& to, std::size_t size, std::chrono::milliseconds tick) {
        std::vector<char> buffer(size);
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n = from.read_some(asio::buffer(buffer), ec);
            if (ec) break;
            asio::write(to, asio::buffer(buffer.data(), n), ec);
            if (ec) break;
            std::this_thread::sleep_for(tick);
        }
        to.shutdown(tcp::socket::shutdown_send, ec);
        from.shutdown(tcp::socket::shutdown_receive, ec);
    }

    std::string upstream_port_;
    std::size_t bytes_per_tick_;
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_ = false;
    std::thread accept_thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::vector<std::thread> threads_;
};

bool has_tag(const std::vector<ImageSummary>& images, const std::string& tag) {
    return std::any_of(images.begin(), images.end(), [&](const ImageSummary& i) {
        return std::find(i.repo_tags.begin(), i.repo_tags.end(), tag) != i.repo_tags.end();
    });
}

std::vector<std::string> ids(const std::vector<ImageSummary>& images) {
    std::vector<std::string> out;
    for (const auto& i : images) out.push_back(i.id);
    std::sort(out.begin(), out.end());
    return out;
}

struct Faults : ::testing::Test {
    Runtime runtime{2};
    DockerClient daemon{docker_address};
};

struct WindowFaults : Faults {
    RuntimeRegistration registration{runtime};
    std::optional<MessageSender> bootstrap_sender;
    VorluneApp app{std::make_shared<RepaintSignal>(), [this](MessageSender s) { bootstrap_sender.emplace(s); }};
    test::UiHarness ui;

    // Draws frames until `done` holds; the bound is only against a hang.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
        return ui.frame_until(app, done, bound);
    }

    void download(const std::string& reference) {
        app.store.image_name = reference;
        ui.click(app, "button", "Download image");
    }
};

TEST_F(WindowFaults, ADaemonKilledMidPullEndsThatPullAndTheWindowGoesOn) {
    bootstrap_sender->send(DockerConnected{daemon});
    ASSERT_TRUE(frames_until([&] { return app.docker.has_value(); }));

    SlowLink link(registry, 16 * 1024);
    const std::string slow_reference = link.address() + "/vorlune/layers:v1";
    remove_layers_images();
    StderrFile err;
    download(slow_reference);
    ASSERT_TRUE(frames_until([&] { return app.store.download_progress && app.store.download_progress->current > 0; }))
        << err.text();
    kill_daemon();

    // The task ends with its message while frames keep being drawn.
    ASSERT_TRUE(frames_until([&] { return err.text().find("unexpected failure: ") != std::string::npos; }))
        << "stderr: " << err.text();
    const std::string message = err.text();
    EXPECT_NE(message.find(docker_address), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    ASSERT_TRUE(app.store.download_progress);
    EXPECT_LT(app.store.download_progress->current, app.store.download_progress->total) << "the pull was cut short";
    ui.click(app, "button", "Installed");
    EXPECT_EQ(app.page, Page::Installed);
    ui.click(app, "button", "Store");
    EXPECT_NE(ui.find("button", "Download image"), nullptr);

    // The same client pulls from the restarted daemon.
    restart_daemon();
    const std::string reference = registry + "/vorlune/layers:v1";
    remove_layers_images();
    download(reference);
    // The bar goes away once the download's sum is whole; the cut one never was.
    ASSERT_TRUE(frames_until(
        [&] {
            return !app.store.download_progress &&
                   has_tag(test::run_sync(runtime.context(), daemon.list_images()), reference);
        },
        60s))
        << "stderr: " << err.text();
    EXPECT_EQ(err.text(), message) << "the second pull reported a failure";
}

TEST_F(Faults, ListsOnOneClientGoOnAcrossARestartAndAKill) {
    const auto before = test::run_sync(runtime.context(), daemon.list_images());
    ASSERT_TRUE(has_tag(before, "vorlune-seed:latest"));
    ASSERT_EQ(daemon.idle_connections(), 1u);

    restart_daemon();
    EXPECT_EQ(ids(test::run_sync(runtime.context(), daemon.list_images())), ids(before));

    kill_daemon();
    restart_daemon();
    const auto containers = test::run_sync(runtime.context(), daemon.list_containers());
    EXPECT_TRUE(std::any_of(containers.begin(), containers.end(), [](const ContainerSummary& c) {
        return c.names && std::find(c.names->begin(), c.names->end(), "/vorlune-exited") != c.names->end();
    }));
    EXPECT_EQ(ids(test::run_sync(runtime.context(), daemon.list_images())), ids(before));
}

TEST_F(Faults, AHundredListTasksBesideAPullAreAllAnswered) {
    constexpr int tasks = 100;
    SlowLink link(registry, 64 * 1024);
    const std::string reference = link.address() + "/vorlune/layers:v2";
    remove_layers_images();

    StderrFile err;
    auto [tx, rx] = unbounded_channel<Message>();
    std::vector<std::future<void>> done;
    done.push_back(
        asio::co_spawn(asio::make_strand(runtime.context()), download_image(daemon, tx, reference), asio::use_future));
    for (int i = 0; i < tasks; ++i)
        done.push_back(
            asio::co_spawn(asio::make_strand(runtime.context()), get_image_list(daemon, tx), asio::use_future));
    for (auto& d : done) d.get();

    int lists = 0;
    int with_seed = 0;
    std::optional<Progress> last_download;
    for (const Message& message : test::received(rx)) {
        if (auto* list = std::get_if<ImageList>(&message)) {
            ++lists;
            with_seed += has_tag(list->images, "vorlune-seed:latest");
        } else if (auto* progress = std::get_if<DownloadProgress>(&message)) {
            last_download = progress->progress;
        }
    }
    EXPECT_EQ(lists, tasks);
    EXPECT_EQ(with_seed, tasks);
    EXPECT_EQ(err.text(), "");
    ASSERT_TRUE(last_download);
    EXPECT_GT(last_download->total, 0);
    EXPECT_EQ(last_download->current, last_download->total);
    EXPECT_TRUE(has_tag(test::run_sync(runtime.context(), daemon.list_images()), reference));
}

// Takes messages until one satisfies `wanted`, keeping every status line;
// the bound is only against a hang.
bool message_until(MessageReceiver& rx, std::vector<std::string>& status_lines,
                   const std::function<bool(Message&)>& wanted, std::chrono::seconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        auto next = rx.try_recv();
        auto* message = std::get_if<Message>(&next);
        if (!message) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (auto* line = std::get_if<Boxed<StatusLine>>(message)) status_lines.push_back((*line)->text);
        if (wanted(*message)) return true;
    }
    return false;
}

TEST_F(Faults, TheEventSubscriptionSurvivesARestartAndTheListsComeAgain) {
    const std::string cli = "docker -H tcp://" + docker_address + " ";
    auto [tx, rx] = unbounded_channel<Message>();
    StatusSenderInstallation status(tx);
    asio::co_spawn(asio::make_strand(runtime.context()), follow_events(daemon, tx, {.first_pause = 50ms}),
                   asio::detached);
    std::vector<std::string> lines;
    // In place once a first event comes back as a list.
    const std::string tag = "vorlune-live/restart:" + std::to_string(::getpid());
    bool subscribed = false;
    for (int i = 0; i < 30 && !subscribed; ++i) {
        ASSERT_EQ(shell(cli + "tag vorlune-seed:latest " + tag + " && " + cli + "rmi " + tag + " >/dev/null"), 0);
        subscribed = message_until(
            rx, lines, [](Message& m) { return std::holds_alternative<ImageList>(m); }, 2s);
    }
    ASSERT_TRUE(subscribed);

    restart_daemon();
    // Lists that came before a failure line (the containers the restart
    // killed) say nothing; those after the last one are the resumed
    // subscription's, which may come before the restart's script has ended.
    int containers = 0, images = 0;
    const auto resumed_lists = [&](Message& m) {
        if (std::holds_alternative<Boxed<StatusLine>>(m)) containers = images = 0;
        containers += std::holds_alternative<ContainerList>(m);
        auto* list = std::get_if<ImageList>(&m);
        images += list && has_tag(list->images, "vorlune-seed:latest");
        return containers && images;
    };
    bool resumed = false;
    for (auto& m : test::received(rx)) {
        if (auto* line = std::get_if<Boxed<StatusLine>>(&m)) lines.push_back((*line)->text);
        resumed = resumed_lists(m);
    }
    EXPECT_TRUE(resumed || message_until(rx, lines, resumed_lists));

    std::string id;
    {
        FILE* out = ::popen((cli + "run -d vorlune-seed:latest sleep 600").c_str(), "r");
        ASSERT_TRUE(out);
        char buffer[128] = {};
        if (std::fgets(buffer, sizeof buffer, out)) id.assign(buffer, std::strcspn(buffer, "\n"));
        ::pclose(out);
    }
    ASSERT_EQ(id.size(), 64u) << id;
    EXPECT_TRUE(message_until(rx, lines, [&](Message& m) {
        auto* list = std::get_if<ContainerList>(&m);
        return list && std::any_of(list->containers.begin(), list->containers.end(),
                                   [&](const ContainerSummary& c) { return c.id == id; });
    }));
    EXPECT_EQ(shell(cli + "rm -f " + id + " >/dev/null"), 0);

    // Each failure of the subscription was told once, not once per retry.
    std::vector<std::string> failures;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(failures),
                 [](const std::string& l) { return l.starts_with("event subscription failed: "); });
    EXPECT_FALSE(failures.empty());
    for (std::size_t i = 1; i < failures.size(); ++i) EXPECT_NE(failures[i], failures[i - 1]);
}

// A container that comes back with the daemon writes numbered lines to both
// streams, its count kept in its own filesystem (written before each line,
// so a kill loses a number rather than writes one twice, and renamed into
// place, so a kill never leaves it empty). The daemon is
// killed and started again under the open view, which resumes from its last
// line's time: every line shows once, also those at that time.
TEST_F(WindowFaults, ALogViewResumesAfterTheDaemonRestartsWithoutALineTwice) {
    const std::string cli = "docker -H tcp://" + docker_address + " ";
    const std::string name = "vorlune-faults-logs-" + std::to_string(::getpid());
    ASSERT_EQ(shell(cli + "run -d --restart unless-stopped --name " + name +
                    R"( vorlune-seed:latest sh -c 'trap "exit 0" TERM; i=$(cat /n 2>/dev/null || echo 0);)"
                    R"( while :; do i=$((i+1)); echo $i > /n.new; mv /n.new /n; echo line $i; echo err $i >&2;)"
                    R"( sleep 0.02; done')"
                    " >/dev/null"),
              0);
    app.logs.task_settings.first_pause = 50ms;
    app.logs.task_settings.longest_pause = 400ms;
    bootstrap_sender->send(DockerConnected{daemon});
    ASSERT_TRUE(frames_until([&] { return app.docker.has_value(); }));
    ui.click(app, "button", "Instances");
    ASSERT_TRUE(frames_until([&] { return ui.find("label", "/" + name) != nullptr; }));
    const ui::DrawnItem* row = ui.find("label", "/" + name);
    int nth = 0;
    for (const auto& b : ui.all("button")) {
        if (b.text != "Logs") continue;
        if (b.min.y <= row->min.y && row->min.y < b.max.y) break;
        ++nth;
    }
    ui.click(app, "button", "Logs", nth);
    ASSERT_EQ(app.logs.views.size(), 1u);
    const LogView& view = app.logs.views.front();
    ASSERT_TRUE(frames_until([&] { return view.lines.size() >= 40; }));

    kill_daemon();
    restart_daemon();
    const std::size_t before = view.lines.size();
    // Lines of the restarted container: numbers past those held before.
    auto number = [](const LogLine& l) { return std::stoi(l.text.substr(l.text.find(' ') + 1)); };
    int highest_before = 0;
    for (std::size_t i = 0; i < before; ++i) highest_before = std::max(highest_before, number(view.lines[i]));
    ASSERT_TRUE(frames_until([&] {
        return std::any_of(view.lines.begin(), view.lines.end(),
                           [&](const LogLine& l) { return number(l) > highest_before + 40; });
    })) << view.state;
    const std::deque<LogLine> lines = view.lines;
    app.logs.views.clear();

    for (const bool error : {false, true}) {
        SCOPED_TRACE(error ? "stderr" : "stdout");
        std::vector<int> numbers;
        for (const LogLine& l : lines)
            if (l.error == error) {
                EXPECT_EQ(l.text, (error ? "err " : "line ") + std::to_string(number(l)));
                numbers.push_back(number(l));
            }
        ASSERT_FALSE(numbers.empty());
        // In order, each once; a number the kill took may be missing.
        for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]) << "at " << i;
    }
    EXPECT_EQ(shell(cli + "rm -f " + name + " >/dev/null"), 0);
}

}  // namespace
}  // namespace vorlune
