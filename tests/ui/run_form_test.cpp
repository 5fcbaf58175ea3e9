// The "Run…" form against state set by hand: what it offers for each kind of
// engine, and what it refuses before sending anything.
#include "messages/runtime.h"
#include "ui/app.h"
#include "ui_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorlune {
namespace {

using test::UiHarness;

struct RunFormPages : ::testing::Test {
    Runtime runtime{1};
    RuntimeRegistration registration{runtime};
    VorluneApp app{std::make_shared<RepaintSignal>(), nullptr};
    UiHarness ui;

    // The form of web:1 with one tcp port on 127.0.0.1 and one named volume,
    // as remembered from an earlier run: no request is needed to open it.
    void open_form(const std::string& engine) {
        app.run_form.open = false;
        app.docker.emplace(engine);
        app.page = Page::Installed;
        app.installed.images = {ImageSummary{.id = "sha256:1", .repo_tags = {"web:1"}}};
        app.installed.rows = installed_rows_of(app.installed.images);
        RunOptions options;
        options.image = "web:1";
        options.ports = {PortOption{.container_port = "80", .host_port = "8080"}};
        options.volumes = {VolumeOption{.target = "/data"}};
        app.run_form.last_used["web:1"] = options;
        ui.click(app, "button", "Run\u2026");
        ASSERT_TRUE(app.run_form.open);
        ASSERT_FALSE(app.run_form.loading);
        app.run_form.last_used.clear();
        ui.frame(app);
    }

    bool shows(const std::string& text) {
        const auto labels = ui.all("label");
        return std::any_of(labels.begin(), labels.end(), [&](const ui::DrawnItem& l) { return l.text == text; });
    }

    // Clicks `button` and expects the form to refuse with `problem`, sending nothing.
    void expect_refused(const char* button, const std::string& problem) {
        ui.click(app, "button", button);
        ui.frame(app);
        EXPECT_TRUE(shows(problem)) << problem << "\n" << ::testing::PrintToString(ui.summary());
        EXPECT_FALSE(app.run_form.busy);
        EXPECT_TRUE(app.run_form.last_used.empty());
    }
};

TEST_F(RunFormPages, AnEngineOnThisMachineOffersHostFolders) {
    for (const char* engine : {"127.0.0.1:2375", "127.0.0.1:1", "unix:///run/vorlune-none.sock"}) {
        open_form(engine);
        EXPECT_NE(ui.find("button", "named volume"), nullptr) << engine;
        ui.click(app, "button", "named volume");
        EXPECT_EQ(app.run_form.options.volumes[0].kind, VolumeOption::Kind::host_folder) << engine;
        ui.frame(app);
        EXPECT_NE(ui.find("button", "host folder"), nullptr) << engine;
    }
}

TEST_F(RunFormPages, ARemoteEngineGetsNamedVolumesOnly) {
    for (const char* engine : {"tcp://192.0.2.1:2375", "ssh://u@127.0.0.1"}) {
        open_form(engine);
        EXPECT_EQ(ui.find("button", "named volume"), nullptr) << engine;
        EXPECT_EQ(ui.find("button", "host folder"), nullptr) << engine;
        // A host folder remembered from another engine is refused there.
        app.run_form.options.volumes[0] = {VolumeOption::Kind::host_folder, "/tmp", "/data", false};
        expect_refused("Start", "volume 1: host folder: the engine runs on another machine: named volumes only");
    }
}

TEST_F(RunFormPages, StartAndOpenNeedsATcpPortReachableFromHere) {
    // 127.0.0.1 of another machine is not this one's. (Not loopback, so
    // another machine to link_host, yet a run sent there is refused at once.)
    open_form("tcp://0.0.0.0:1");
    expect_refused("Start and open",
                   "port 1: host address: 127.0.0.1 of the engine's machine cannot be opened from here");
    // Bound to all its interfaces, it is reached at the engine's host: nothing to refuse.
    app.run_form.problems.clear();
    ui.click(app, "button", "127.0.0.1");
    EXPECT_TRUE(app.run_form.options.ports[0].all_interfaces);
    ui.click(app, "button", "Start and open");
    EXPECT_TRUE(app.run_form.problems.empty());
    EXPECT_TRUE(app.run_form.busy);
    EXPECT_EQ(app.run_form.last_used.count("web:1"), 1u);

    open_form("127.0.0.1:1");
    app.run_form.options.ports[0].protocol = "udp";
    expect_refused("Start and open", "ports: no published TCP port to open");
}

TEST_F(RunFormPages, RowsAndChoicesChangeTheOptions) {
    open_form("127.0.0.1:1");
    ui.click(app, "button", "Add port");
    ui.click(app, "button", "tcp", 1);
    ui.click(app, "button", "any free", 1);
    ASSERT_EQ(app.run_form.options.ports.size(), 2u);
    EXPECT_EQ(app.run_form.options.ports[1].protocol, "udp");
    EXPECT_TRUE(app.run_form.options.ports[1].any_free);
    ui.click(app, "button", "read-only");
    EXPECT_TRUE(app.run_form.options.volumes[0].read_only);
    ui.click(app, "button", "Add line");
    ui.click(app, "button", "Add line");
    ui.click(app, "button", "Remove line", 0);
    EXPECT_EQ(app.run_form.options.env.size(), 1u);
    for (const auto& [button, policy] :
         {std::pair{"on failure (5 tries)", RestartPolicy::on_failure},
          std::pair{"unless stopped", RestartPolicy::unless_stopped}, std::pair{"never", RestartPolicy::no}}) {
        ui.click(app, "button", button);
        EXPECT_EQ(app.run_form.options.restart, policy) << button;
    }
    // Every button of the form is in the window, where it can be pressed.
    ui.frame(app);
    for (const auto& b : ui.all("button")) EXPECT_LE(b.max.x, ImGui::GetIO().DisplaySize.x) << b.text;
    ui.click(app, "button", "Remove volume");
    EXPECT_TRUE(app.run_form.options.volumes.empty());
    ui.click(app, "button", "Close");
    EXPECT_FALSE(app.run_form.open);
}

}  // namespace
}  // namespace vorlune
