// The navigation panel and the list pages against the real test daemon.
#include "ui/app.h"
#include "messages/runtime.h"
#include "sync.h"
#include "ui_harness.h"
#include "fake_daemon.h"
#include "images/run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

namespace vorlune {
namespace {

using test::UiHarness;

// Connects the app to the test daemon the way the program does, by a message through the sender
// the app hands out. The sender and the runtime are declared before the app, so they exist when
// its callback runs and outlive it at destruction. The separate client lets a test ask the daemon
// itself, past the app's own state.
struct DaemonPages : ::testing::Test {
    Runtime runtime{2};
    RuntimeRegistration registration{runtime};
    std::optional<MessageSender> bootstrap_sender;
    VorluneApp app{std::make_shared<RepaintSignal>(), [this](MessageSender s) { bootstrap_sender.emplace(s); }};
    UiHarness ui;
    DockerClient daemon{test::test_docker_address()};

    void connect() {
        bootstrap_sender->send(DockerConnected{daemon});
        // The message is applied only while frames are drawn, so this draws until the app holds
        // the client. A failed ASSERT leaves just this helper, and the calling test goes on.
        ASSERT_TRUE(ui.frame_until(app, [&] { return app.docker.has_value(); }));
    }

    // The texts of the last frame drawn, in drawing order.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& item : ui.all("label")) out.push_back(item.text);
        return out;
    }
};

// Clicks the button `text` on the row whose first label is `name`.
void click_in_row(UiHarness& ui, VorluneApp& app, const std::string& name, const char* text) {
    // Draws first, so that the positions compared below belong to the current layout.
    ui.frame(app);
    const ui::DrawnItem* label = ui.find("label", name);
    // Returns from this function only; the test that called it continues.
    ASSERT_NE(label, nullptr) << name;
    const auto buttons = ui.all("button");
    int nth = 0;
    for (const auto& b : buttons) {
        // Buttons with another text are passed over without counting, because click takes the
        // index among those with the same text. If two "Run" buttons come before the wanted one,
        // nth is 2.
        if (b.text != text) continue;
        // A button belongs to the row when the label's top lies within its height. The lower edge
        // is excluded, so a label exactly between two buttons matches one of them.
        if (b.min.y <= label->min.y && label->min.y < b.max.y) return ui.click(app, "button", text, nth);
        ++nth;
    }
    ADD_FAILURE() << "no " << text << " on the row of " << name;
}

// The shared daemon's events (other tests' images and containers) bring lists
// at any time: whether the press fetched anything is asked of a daemon that
// records its requests and sends no event.
TEST_F(DaemonPages, InstalledBeforeTheConnectionSwitchesThePageAndFetchesNothing) {
    // Atomic because the recorder's handler sets it while the test's own thread polls it.
    std::atomic<bool> subscribed = false;
    // Answers each request with an empty list, except the subscription to events: that gets only
    // the response head, so no event can cause a fetch.
    test::FakeDaemon recorder([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find(" /v1.40/events?") == std::string::npos) {
                c.write(test::answer(200, "[]"));
                continue;
            }
            c.write(test::chunked_head);
            subscribed = true;
            return;
        }
    });
    // Clicked while the app has no client yet; the page has to switch all the same.
    ui.click(app, "button", "Installed");
    EXPECT_EQ(app.page, Page::Installed);
    bootstrap_sender->send(DockerConnected{DockerClient(recorder.address())});
    // Waits for the subscription as well as the client. Counting requests earlier could miss the
    // one that is expected.
    ASSERT_TRUE(ui.frame_until(app, [&] { return app.docker.has_value() && subscribed; }));
    // 30 rounds of 10 ms give an unwanted fetch about 300 ms to reach the recorder.
    for (int i = 0; i < 30; ++i) {
        ui.frame(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(ui.find("heading", "Installed page"), nullptr);
    EXPECT_TRUE(app.installed.images.empty());
    EXPECT_TRUE(ui.all("label").empty());
    // The recorder's lists are empty, so an empty page alone would not show that nothing was
    // fetched; the count of requests does.
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 1u) << testing::PrintToString(requests);
    EXPECT_NE(requests.front().find(" /v1.40/events?"), std::string::npos) << requests.front();
}

// An image of its own, under two tags: other tests tag and run the seed
// image meanwhile (and a tag sorting before "vorlune-seed:" would name its row).
TEST_F(DaemonPages, InstalledListsEachTaggedImageOnceAndRunStartsContainers) {
    // The pid keeps names apart when several test processes share the daemon.
    const std::string suffix = std::to_string(::getpid());
    const std::string first = "vorlune-page-tags:a" + suffix, second = "vorlune-page-tags:b" + suffix;
    const std::string docker = "docker -H tcp://" + test::test_docker_address();
    const std::string maker = "vorlune-page-tags-" + suffix;
    // Committing with a label of its own gives an image with its own id, where a plain tag would
    // only add a name to the seed. The && chain stops at the first step that fails.
    ASSERT_EQ(std::system((docker + " create --name " + maker + " vorlune-seed:latest >/dev/null && " + docker +
                           " commit -c 'LABEL vorlune.tags=" + suffix + "' " + maker + " " + first + " >/dev/null && " +
                           docker + " rm " + maker + " >/dev/null && " + docker + " tag " + first + " " + second)
                              .c_str()),
              0);
    connect();
    ui.click(app, "button", "Installed");
    ASSERT_TRUE(ui.frame_until(app, [&] {
        ui.frame(app);
        return ui.find("label", first) || ui.find("label", second);
    }));

    // The daemon reports untagged images; none of them gets a row.
    const bool daemon_has_untagged =
        std::any_of(app.installed.images.begin(), app.installed.images.end(), [](const ImageSummary& i) {
            return i.repo_tags.empty() || i.repo_tags == std::vector<std::string>{"<none>:<none>"};
        });
    // Without an untagged image in the list the next check would pass without testing anything.
    EXPECT_TRUE(daemon_has_untagged);
    const auto shown = labels();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "<none>:<none>"), 0);
    // Either tag may name the row, but the two counts together must be 1: a sum of 2 would mean
    // one row per tag.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), first) + std::count(shown.begin(), shown.end(), second), 1)
        << "one row for the image with two tags";
    const std::string row = ui.find("label", first) ? first : second;

    // Asks the daemon, not the app, for running containers of this image whose name is a random
    // UUID. The daemon puts a slash before names, hence the one in the pattern.
    auto ours = [&] {
        std::set<std::string> names;
        const std::regex uuid("/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
        for (const auto& c : test::run_sync(runtime.context(), daemon.list_containers()))
            if (c.image == row && c.names && !c.names->empty() && std::regex_match(c.names->front(), uuid) &&
                c.state == "running")
                names.insert(c.names->front());
        return names;
    };
    click_in_row(ui, app, row, "Run");
    click_in_row(ui, app, row, "Run");
    std::set<std::string> added;
    // Up to 200 rounds of 50 ms, about ten seconds. No frame is drawn meanwhile, so the containers
    // have to start without further help from the UI.
    for (int i = 0; i < 200 && added.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        added = ours();
    }
    EXPECT_EQ(added.size(), 2u) << "two containers, two different names, both running";

    // They show on the Instances page once it is fetched again.
    ui.click(app, "button", "Instances");
    EXPECT_TRUE(ui.frame_until(app, [&] {
        const auto l = labels();
        return std::all_of(added.begin(), added.end(),
                           [&](const std::string& n) { return std::find(l.begin(), l.end(), n) != l.end(); });
    }));
    // substr(1) takes off the leading slash for the CLI. The containers go first, since an image
    // used by a running container cannot be removed.
    for (const auto& name : added) (void)std::system((docker + " rm -f " + name.substr(1) + " >/dev/null").c_str());
    (void)std::system((docker + " rmi " + first + " " + second + " >/dev/null 2>&1").c_str());
}

TEST_F(DaemonPages, InstancesShowRunningContainersFirstAndStoppedOnesDimmed) {
    connect();
    ui.click(app, "button", "Instances");
    ASSERT_TRUE(ui.frame_until(app, [&] { return !app.instances.containers.empty(); }));
    ui.frame(app);
    std::vector<std::string> shown, dimmed;
    // Sorts the labels into two lists while keeping their drawing order, which the step from name
    // to status below depends on.
    for (const auto& item : ui.all("label")) (item.dimmed ? dimmed : shown).push_back(item.text);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "/vorlune-running"), shown.end());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "/vorlune-exited"), shown.end());
    const auto exited = std::find(dimmed.begin(), dimmed.end(), "/vorlune-exited");
    ASSERT_NE(exited, dimmed.end());
    // The status is the second label after the name, so both have to exist before exited[2] is
    // read.
    ASSERT_LT(exited + 2, dimmed.end());
    EXPECT_TRUE(exited[2].starts_with("Exited (0) ")) << exited[2];
    const bool daemon_has_exited = std::any_of(app.instances.containers.begin(), app.instances.containers.end(),
                                               [](const ContainerSummary& c) { return c.state == "exited"; });
    EXPECT_TRUE(daemon_has_exited);
}

TEST_F(DaemonPages, StopStartAndRemoveFromTheInstancesPage) {
    const std::string name = "vorlune-pm-" + std::to_string(::getpid());
    const std::string docker = "docker -H tcp://" + test::test_docker_address();
    // The shell is the container's first process, and such a process ignores TERM unless it
    // handles it. The trap lets Stop finish at once instead of after the daemon's grace period;
    // the short sleep matters because the shell runs the trap only between commands.
    ASSERT_EQ(std::system((docker + " run -d --name " + name +
                           R"( vorlune-seed:latest sh -c 'trap "exit 0" TERM; while :; do sleep 0.1; done' >/dev/null)")
                              .c_str()),
              0);
    connect();
    ui.click(app, "button", "Instances");
    const std::string label = "/" + name;
    // Draws a frame and is true only if the row exists in the wanted state. A missing row gives
    // false either way, so it is never taken for a stopped or a running one.
    auto row_is = [&](bool dimmed) {
        ui.frame(app);
        const ui::DrawnItem* item = ui.find("label", label);
        return item && item->dimmed == dimmed;
    };
    ASSERT_TRUE(ui.frame_until(app, [&] { return row_is(false); }));

    // Each action fetches the list again by itself.
    click_in_row(ui, app, label, "Stop");
    // Start can be pressed only once the row shows as stopped, so each step waits for the previous
    // one to become visible.
    EXPECT_TRUE(ui.frame_until(
        app, [&] { return row_is(true); }, std::chrono::seconds(30)));
    click_in_row(ui, app, label, "Start");
    EXPECT_TRUE(ui.frame_until(
        app, [&] { return row_is(false); }, std::chrono::seconds(30)));
    click_in_row(ui, app, label, "Remove");
    EXPECT_TRUE(ui.frame_until(
        app,
        [&] {
            ui.frame(app);
            return ui.find("label", label) == nullptr;
        },
        std::chrono::seconds(30)));
    (void)std::system((docker + " rm -f " + name + " >/dev/null 2>&1").c_str());
}

// What the docker CLI does behind the app's back shows on the Instances page
// with nothing pressed after the page was first shown.
TEST_F(DaemonPages, AContainerStartedWithTheCliShowsOnTheInstancesPageByItself) {
    const std::string suffix = std::to_string(::getpid());
    const std::string docker = "docker -H tcp://" + test::test_docker_address();
    connect();
    ui.click(app, "button", "Instances");
    ASSERT_TRUE(ui.frame_until(app, [&] { return !app.instances.containers.empty(); }));
    // The subscription is in place once an event brings a list nobody asked for.
    std::vector<std::string> tags;
    // Looks at the list the app holds, not at the daemon, so it turns true only after the app has
    // fetched again.
    auto has_tag = [&](const std::string& tag) {
        return std::any_of(app.installed.images.begin(), app.installed.images.end(), [&](const ImageSummary& i) {
            return std::find(i.repo_tags.begin(), i.repo_tags.end(), tag) != i.repo_tags.end();
        });
    };
    bool subscribed = false;
    // An event sent before the subscription was up is lost, so each round makes a new tag and
    // waits two seconds for it. After 30 rounds, about a minute, it gives up.
    for (int i = 0; i < 30 && !subscribed; ++i) {
        tags.push_back("vorlune-page-live/tag:" + suffix + "-" + std::to_string(i));
        ASSERT_EQ(std::system((docker + " tag vorlune-seed:latest " + tags.back()).c_str()), 0);
        subscribed = ui.frame_until(
            app, [&] { return has_tag(tags.back()); }, std::chrono::seconds(2));
    }
    // Removes the tags before the check below, so that a failure leaves none of them behind.
    for (const auto& tag : tags) (void)std::system((docker + " rmi " + tag + " >/dev/null").c_str());
    ASSERT_TRUE(subscribed);

    const std::string name = "vorlune-page-live-" + suffix, label = "/" + name;
    ASSERT_EQ(std::system((docker + " run -d --name " + name + " vorlune-seed:latest >/dev/null").c_str()), 0);
    // Each call draws a new frame and looks the row up in it; null means the container is not
    // listed.
    auto row = [&] {
        ui.frame(app);
        return ui.find("label", label);
    };
    EXPECT_TRUE(ui.frame_until(
        app, [&] { return row() && !row()->dimmed; }, std::chrono::seconds(30)));
    // -t 0 skips the grace period, so the container is killed at once.
    ASSERT_EQ(std::system((docker + " stop -t 0 " + name + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(ui.frame_until(
        app, [&] { return row() && row()->dimmed; }, std::chrono::seconds(30)));
    ASSERT_EQ(std::system((docker + " rm " + name + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(ui.frame_until(
        app, [&] { return !row(); }, std::chrono::seconds(30)));
    // The updates must not have moved the user to another page.
    EXPECT_EQ(app.page, Page::Instances);
}

TEST_F(DaemonPages, RemoveOnTheInstalledPageRemovesAnUnusedImage) {
    // An image of its own: the seed plus a label, under one tag.
    const std::string suffix = std::to_string(::getpid());
    const std::string tag = "vorlune-page-remove:" + suffix;
    const std::string docker = "docker -H tcp://" + test::test_docker_address();
    const std::string maker = "vorlune-page-maker-" + suffix;
    ASSERT_EQ(std::system((docker + " create --name " + maker + " vorlune-seed:latest >/dev/null").c_str()), 0);
    // The maker container is removed again, because an image that a container still refers to
    // counts as used.
    ASSERT_EQ(std::system((docker + " commit -c 'LABEL vorlune.page=" + suffix + "' " + maker + " " + tag +
                           " >/dev/null && " + docker + " rm " + maker + " >/dev/null")
                              .c_str()),
              0);
    connect();
    ui.click(app, "button", "Installed");
    ASSERT_TRUE(ui.frame_until(app, [&] {
        ui.frame(app);
        return ui.find("label", tag) != nullptr;
    }));
    click_in_row(ui, app, tag, "Remove");
    EXPECT_TRUE(ui.frame_until(app, [&] {
        ui.frame(app);
        // The second condition keeps an empty list from passing as a removed image: the label has
        // to be gone while other images are still there.
        return ui.find("label", tag) == nullptr && !app.installed.images.empty();
    }));
    // Asked of the daemon by label, not by tag: an image that had merely lost its tag would still
    // carry the label and be found.
    const auto images = test::run_sync(runtime.context(), daemon.list_images());
    EXPECT_FALSE(std::any_of(images.begin(), images.end(), [&](const ImageSummary& i) {
        // count comes first because at throws for a label that is missing.
        return i.labels.count("vorlune.page") && i.labels.at("vorlune.page") == suffix;
    })) << "the image went with its only tag";
    (void)std::system((docker + " rmi " + tag + " >/dev/null 2>&1").c_str());
}

}  // namespace
}  // namespace vorlune
