// The navigation panel and the list pages against the real test daemon.
#include "shell/app.h"
#include "shell/runtime.h"
#include "sync.h"
#include "ui_harness.h"
#include "images/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

namespace vorlune {
namespace {

using test::UiHarness;

struct DaemonPages : ::testing::Test {
    Runtime runtime{2};
    RuntimeRegistration registration{runtime};
    std::optional<MessageSender> bootstrap_sender;
    VorluneApp app{std::make_shared<RepaintSignal>(), [this](MessageSender s) { bootstrap_sender.emplace(s); }};
    UiHarness ui;
    DockerClient daemon{test::test_docker_address()};

    void connect() {
        bootstrap_sender->send(DockerConnected{daemon});
        ASSERT_TRUE(ui.frame_until(app, [&] { return app.docker.has_value(); }));
    }

    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& item : ui.all("label")) out.push_back(item.text);
        return out;
    }
};

TEST_F(DaemonPages, InstalledBeforeTheConnectionSwitchesThePageAndFetchesNothing) {
    ui.click(app, "button", "Installed");
    EXPECT_EQ(app.page, Page::Installed);
    connect();
    for (int i = 0; i < 30; ++i) {
        ui.frame(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(ui.find("heading", "Installed page"), nullptr);
    EXPECT_TRUE(app.images.empty());
    EXPECT_TRUE(ui.all("label").empty());
}

TEST_F(DaemonPages, InstalledListsEachTaggedImageOnceAndRunStartsContainers) {
    connect();
    ui.click(app, "button", "Installed");
    ASSERT_TRUE(ui.frame_until(app, [&] { return !app.images.empty(); }));
    ui.frame(app);

    // The daemon reports untagged images; none of them gets a row.
    const bool daemon_has_untagged = std::any_of(app.images.begin(), app.images.end(), [](const ImageSummary& i) {
        return i.repo_tags.empty() || i.repo_tags == std::vector<std::string>{"<none>:<none>"};
    });
    EXPECT_TRUE(daemon_has_untagged);
    const auto shown = labels();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "<none>:<none>"), 0);
    const auto seed_rows = std::count_if(shown.begin(), shown.end(),
                                         [](const std::string& l) { return l.rfind("vorlune-seed:", 0) == 0; });
    EXPECT_EQ(seed_rows, 1) << "one row for the image with two tags";

    const auto seed = std::find_if(shown.begin(), shown.end(),
                                   [](const std::string& l) { return l.rfind("vorlune-seed:", 0) == 0; });
    ASSERT_NE(seed, shown.end());
    const int row = static_cast<int>(seed - shown.begin());

    auto uuid_names = [&] {
        std::set<std::string> names;
        const std::regex uuid("/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
        for (const auto& c : test::run_sync(runtime.context(), daemon.list_containers()))
            if (c.names && !c.names->empty() && std::regex_match(c.names->front(), uuid) && c.state == "running")
                names.insert(c.names->front());
        return names;
    };
    const auto before = uuid_names();
    ui.click(app, "button", "Run", row);
    ui.click(app, "button", "Run", row);
    std::set<std::string> added;
    for (int i = 0; i < 200 && added.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        added.clear();
        for (const auto& name : uuid_names())
            if (!before.count(name)) added.insert(name);
    }
    EXPECT_EQ(added.size(), 2u) << "two containers, two different names, both running";

    // They show on the Instances page once it is fetched again.
    ui.click(app, "button", "Instances");
    ASSERT_TRUE(ui.frame_until(app, [&] {
        const auto l = labels();
        return std::all_of(added.begin(), added.end(),
                           [&](const std::string& n) { return std::find(l.begin(), l.end(), n) != l.end(); });
    }));
}

TEST_F(DaemonPages, InstancesShowRunningContainersOnly) {
    connect();
    ui.click(app, "button", "Instances");
    ASSERT_TRUE(ui.frame_until(app, [&] { return !app.containers.empty(); }));
    ui.frame(app);
    const auto shown = labels();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "/vorlune-running"), shown.end());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "/vorlune-exited"), shown.end());
    const bool daemon_has_exited = std::any_of(app.containers.begin(), app.containers.end(),
                                               [](const ContainerSummary& c) { return c.state == "exited"; });
    EXPECT_TRUE(daemon_has_exited);
}

}  // namespace
}  // namespace vorlune
