// The "Run…" form's rows for what an image declares: the volume names it
// will use, the ports it leaves unpublished, and the host folder it sends.
#include "ui/app.h"
#include "messages/runtime.h"
#include "fake_daemon.h"
#include "ui_harness.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>

namespace vorlune {
namespace {

using test::UiHarness;

struct RunFormFields : ::testing::Test {
    Runtime runtime{1};
    RuntimeRegistration registration{runtime};
    VorluneApp app{std::make_shared<RepaintSignal>(), nullptr};
    UiHarness ui;

    // The form of web:1 for an engine at `engine`, with `options` as
    // remembered from an earlier run: no request is needed to open it.
    void open_form(const std::string& engine, RunOptions options) {
        app.docker.emplace(engine);
        app.page = Page::Installed;
        app.installed.images = {ImageSummary{.id = "sha256:1", .repo_tags = {"web:1"}}};
        app.installed.rows = installed_rows_of(app.installed.images);
        options.image = "web:1";
        app.run_form.last_used["web:1"] = std::move(options);
        ui.click(app, "button", "Run\u2026");
        ASSERT_TRUE(app.run_form.open);
        ASSERT_FALSE(app.run_form.loading);
        app.run_form.last_used.clear();
        ui.frame(app);
    }

    int count(std::string_view kind, std::string_view text) {
        const auto items = ui.all(kind);
        return static_cast<int>(
            std::count_if(items.begin(), items.end(), [&](const ui::DrawnItem& i) { return i.text == text; }));
    }

    bool shows(const std::string& text) { return count("label", text) > 0; }
};

// Paths with the same last part, or that flatten alike, get volumes of their own.
TEST_F(RunFormFields, EachUnnamedVolumeShowsTheNameItWillHave) {
    RunOptions options;
    options.volumes = {VolumeOption{.target = "/etc/gitlab"}, VolumeOption{.target = "/var/opt/gitlab"},
                       VolumeOption{.target = "/var/log/gitlab"}, VolumeOption{.target = "/var/opt-gitlab"},
                       VolumeOption{.source = "given", .target = "/var/given"}};
    open_form("127.0.0.1:1", options);
    for (const std::string name : {"<name>", "gl"}) {
        app.run_form.options.name = name == "<name>" ? "" : name;
        ui.frame(app);
        for (const char* path : {"-etc-gitlab", "-var-opt-gitlab", "-var-log-gitlab", "-var-opt-gitlab-2"})
            EXPECT_EQ(count("label", name + path), 1) << name + path << "\n" << ::testing::PrintToString(ui.summary());
        EXPECT_EQ(count("label", name + "-var-given"), 0);
        EXPECT_EQ(count("label", name + "-gitlab"), 0);
    }
}

TEST_F(RunFormFields, DeclaredPortsPastTheFirst32AreListedUnpublished) {
    ImageInspect image;
    for (int i = 0; i < 40; ++i) image.exposed_ports.push_back(std::to_string(9000 + i) + "/tcp");
    open_form("127.0.0.1:1", default_run_options("web:1", image));
    EXPECT_EQ(count("button", "Remove port"), 32);
    EXPECT_TRUE(shows("8 more ports are declared and not published")) << ::testing::PrintToString(ui.summary());
    EXPECT_EQ(count("button", "Publish"), 8);
    for (int i = 32; i < 40; ++i) EXPECT_TRUE(shows(std::to_string(9000 + i) + "/tcp")) << i;
    // Published one at a time, each joins the rows of published ports.
    for (int published = 1; published <= 8; ++published) {
        ui.click(app, "button", "Publish", 0);
        ui.frame(app);
        const int left = 8 - published;
        EXPECT_EQ(count("button", "Remove port"), 32 + published);
        EXPECT_EQ(count("button", "Publish"), left);
        EXPECT_EQ(shows("1 more port is declared and not published"), left == 1) << left;
        EXPECT_EQ(shows(std::to_string(left) + " more ports are declared and not published"), left > 1) << left;
        EXPECT_FALSE(shows(std::to_string(9000 + 31 + published) + "/tcp")) << published;
    }
    for (const auto& b : ui.all("button")) EXPECT_LE(b.max.x, ImGui::GetIO().DisplaySize.x) << b.text;
}

// What "Start" sends for a host folder is the folder it resolves to here,
// while the form keeps it as typed.
TEST_F(RunFormFields, AHostFolderIsSentAsItResolvesHere) {
    test::FakeDaemon daemon([](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find("/containers/create?") != std::string::npos)
                c.write(test::answer(201, R"({"Id":"abc"})"));
            else if (request->find("/start ") != std::string::npos)
                c.write(test::answer(204, ""));
            else
                c.write(test::answer(200, "[]"));
        }
    });
    std::string made = (std::filesystem::temp_directory_path() / "vorlune-form-XXXXXX").string();
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    // As the system resolves it, apart from the code under test.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(made.c_str(), real), nullptr);
    const std::string root = real;
    std::filesystem::create_directory(root + "/data");
    std::filesystem::create_directory_symlink(root + "/data", root + "/link");
    const std::string typed = made + "/link/../link/";

    RunOptions options;
    options.name = "box";
    options.volumes = {{VolumeOption::Kind::host_folder, typed, "/srv", true}};
    open_form(daemon.address(), options);
    ui.click(app, "button", "Start");
    EXPECT_TRUE(app.run_form.problems.empty()) << ::testing::PrintToString(ui.summary());
    EXPECT_TRUE(ui.frame_until(app, [&] { return !app.run_form.busy; }));
    EXPECT_EQ(app.run_form.report, "Started box");
    const auto requests = daemon.requests();
    ASSERT_GE(requests.size(), 1u);
    ASSERT_NE(requests[0].find("/containers/create?"), std::string::npos) << requests[0];
    const boost::json::value body = boost::json::parse(requests[0].substr(requests[0].find("\r\n\r\n") + 4));
    EXPECT_EQ(body.at("HostConfig").at("Mounts").at(0).at("Source"), boost::json::value((root + "/data").c_str()));
    EXPECT_EQ(app.run_form.options.volumes[0].source, typed);
    EXPECT_EQ(app.run_form.last_used.at("web:1").volumes[0].source, typed);
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
}

}  // namespace
}  // namespace vorlune
