// The pages against state set by hand: what is drawn, and what a click does
// without a daemon.
#include "shell/app.h"
#include "shell/runtime.h"
#include "ui/link_opener.h"
#include "ui_harness.h"

#include <gtest/gtest.h>

namespace vorlune {
namespace {

using test::UiHarness;

struct Pages : ::testing::Test {
    Runtime runtime{1};
    RuntimeRegistration registration{runtime};
    VorluneApp app{std::make_shared<RepaintSignal>(), nullptr};
    UiHarness ui;

    void connect() {
        // An address where nothing listens: tasks started by a click fail quietly.
        app.docker.emplace("127.0.0.1:1");
    }
};

TEST_F(Pages, BeforeTheConnectionOnlyTheSpinnerRowShowsWhateverThePage) {
    for (const char* button : {"Store", "Installed", "Instances", "Network"}) {
        ui.click(app, "button", button);
        ui.frame(app);
        EXPECT_NE(ui.find("spinner", ""), nullptr) << button;
        EXPECT_NE(ui.find("heading", "Initializing docker"), nullptr) << button;
        EXPECT_EQ(ui.all("heading").size(), 1u) << button;
        EXPECT_EQ(ui.all("text_field").size(), 0u) << button;
    }
    EXPECT_EQ(app.page, Page::Network);
    EXPECT_TRUE(app.animating());
}

TEST_F(Pages, TheSpinnerStepsFourTimesASecond) {
    // The harness's frames are 1/60 s apart: a second of them.
    int steps = 0;
    float last = 0;
    for (int i = 0; i < 60; ++i) {
        ui.frame(app);
        const auto* spinner = ui.find("spinner", "");
        ASSERT_NE(spinner, nullptr);
        if (i > 0 && spinner->fraction != last) ++steps;
        last = spinner->fraction;
    }
    EXPECT_GE(steps, 3);
    EXPECT_LE(steps, 4);
}

TEST_F(Pages, NavigationSwitchesThePageShownOnceConnected) {
    connect();
    EXPECT_FALSE(app.animating());
    const std::pair<const char*, const char*> table[] = {
        {"Installed", "Installed page"}, {"Instances", "Instances page"}, {"Network", "Network"}, {"Store", "Store page"}};
    for (const auto& [button, heading] : table) {
        ui.click(app, "button", button);
        ui.frame(app);
        EXPECT_NE(ui.find("heading", heading), nullptr) << button;
        EXPECT_EQ(ui.find("spinner", ""), nullptr);
    }
    // The panel marks no page: four plain buttons in order.
    const auto buttons = ui.all("button");
    ASSERT_GE(buttons.size(), 4u);
    EXPECT_EQ(buttons[0].text, "Store");
    EXPECT_EQ(buttons[1].text, "Installed");
    EXPECT_EQ(buttons[2].text, "Instances");
    EXPECT_EQ(buttons[3].text, "Network");
}

ImageSummary image_with_tags(std::vector<std::string> tags) {
    ImageSummary image;
    image.repo_tags = std::move(tags);
    return image;
}

TEST_F(Pages, InstalledShowsTheFirstRealTagOfEachTaggedImage) {
    connect();
    app.apply(ImageList{{image_with_tags({"web:1", "web:latest"}), image_with_tags({}),
                         image_with_tags({"<none>:<none>"}), image_with_tags({"%s%n:%d"}),
                         image_with_tags({"<none>:<none>", "db:2"})}});
    app.page = Page::Installed;
    ui.frame(app);
    std::vector<std::string> labels;
    for (const auto& item : ui.all("label")) labels.push_back(item.text);
    EXPECT_EQ(labels, (std::vector<std::string>{"web:1", "%s%n:%d", "db:2"}));
    EXPECT_EQ(ui.all("button").size(), 4u + 3u);
}

TEST_F(Pages, InstancesShowRunningAndStatelessContainersOnly) {
    connect();
    auto container = [](std::optional<std::string> state, std::optional<std::vector<std::string>> names,
                        std::optional<std::string> image) {
        ContainerSummary c;
        c.state = std::move(state);
        c.names = std::move(names);
        c.image = std::move(image);
        return c;
    };
    app.apply(ContainerList{{
        container("running", std::vector<std::string>{"/web", "/alias"}, "nginx"),
        container("exited", std::vector<std::string>{"/old"}, "x"),
        container("created", std::vector<std::string>{"/new"}, "x"),
        container("Running", std::vector<std::string>{"/caps"}, "x"),
        container("running ", std::vector<std::string>{"/blank"}, "x"),
        container("paused", std::vector<std::string>{"/paused"}, "x"),
        container(std::nullopt, std::nullopt, std::nullopt),
        container("running", std::vector<std::string>{}, "busybox"),
    }});
    app.page = Page::Instances;
    ui.frame(app);
    std::vector<std::string> labels;
    for (const auto& item : ui.all("label")) labels.push_back(item.text);
    EXPECT_EQ(labels, (std::vector<std::string>{"/web", "nginx", "", "", "", "busybox"}));
    // Two labels share a row.
    const auto row = ui.all("label");
    EXPECT_FLOAT_EQ(row[0].min.y, row[1].min.y);
    EXPECT_LT(row[0].max.x, row[1].min.x);
}

TEST_F(Pages, LongListsDrawOnlyTheVisibleRows) {
    connect();
    std::vector<ImageSummary> many(10000, image_with_tags({"bulk:1"}));
    app.apply(ImageList{std::move(many)});
    app.page = Page::Installed;
    ui.frame(app);
    const auto labels = ui.all("label").size();
    EXPECT_GT(labels, 5u);
    EXPECT_LT(labels, 60u);
}

struct BarCase {
    std::optional<Progress> download;
    std::optional<Progress> extract;
    std::vector<std::string> drawn;
    std::vector<float> fractions;
};

class StoreBars : public Pages, public ::testing::WithParamInterface<BarCase> {};

TEST_P(StoreBars, LabelsAndBarsFollowTheValues) {
    const BarCase& c = GetParam();
    connect();
    app.download_progress = c.download;
    app.extract_progress = c.extract;
    ui.frame(app);
    std::vector<std::string> drawn;
    std::vector<float> fractions;
    for (const auto& item : ui.items()) {
        if (item.kind == "panel_edge" || (item.kind == "button" && item.text != "Download image")) continue;
        drawn.push_back(item.kind + ":" + item.text);
        if (item.kind == "progress") fractions.push_back(item.fraction);
    }
    EXPECT_EQ(drawn, c.drawn);
    EXPECT_EQ(fractions, c.fractions);
}

const std::vector<std::string> bare = {"heading:Store page", "text_field:", "button:Download image"};

INSTANTIATE_TEST_SUITE_P(
    Table, StoreBars,
    ::testing::Values(
        BarCase{std::nullopt, std::nullopt, bare, {}},
        BarCase{Progress{5, 10}, Progress{0, 10},
                {"heading:Store page", "label:Download progress:", "progress:", "label:Extract progress:", "progress:",
                 "text_field:", "button:Download image"},
                {0.5f, 0.0f}},
        BarCase{std::nullopt, Progress{7, 0},
                {"heading:Store page", "label:Extract progress:", "progress:", "text_field:", "button:Download image"},
                {1.0f}},
        BarCase{Progress{-5, 10}, std::nullopt,
                {"heading:Store page", "label:Download progress:", "progress:", "text_field:",
                 "button:Download image"},
                {0.0f}},
        BarCase{Progress{30, 20}, std::nullopt,
                {"heading:Store page", "label:Download progress:", "progress:", "text_field:",
                 "button:Download image"},
                {1.0f}}));

TEST_F(Pages, TheStoreBarsComeAndGoWithTheMessages) {
    connect();
    app.apply(DownloadProgress{{5, 10}});
    app.apply(ExtractProgress{{0, 0}});
    ui.frame(app);
    ASSERT_EQ(ui.all("progress").size(), 1u);
    EXPECT_FLOAT_EQ(ui.all("progress")[0].fraction, 0.5f);
    app.apply(DownloadProgress{{10, 10}});
    ui.frame(app);
    EXPECT_TRUE(ui.all("progress").empty());
    EXPECT_EQ(ui.find("label", "Download progress:"), nullptr);
}

TEST_F(Pages, TheBarTakesTheAvailableWidth) {
    connect();
    app.download_progress = Progress{1, 2};
    ui.frame(app);
    const auto bar = ui.all("progress").at(0);
    const auto field = ui.all("text_field").at(0);
    EXPECT_GT(bar.max.x - bar.min.x, field.max.x - field.min.x);
    EXPECT_GT(bar.max.x, 600.0f);
}

struct LinkCase {
    const char* name;
    ImGuiMouseButton button;
    bool press_on_link;
    bool release_on_link;
    bool opens;
};

class SigninLink : public Pages, public ::testing::WithParamInterface<LinkCase> {
protected:
    void SetUp() override { set_link_launcher([this](const std::string& target) { launched.push_back(target); }); }
    void TearDown() override { set_link_launcher({}); }
    std::vector<std::string> launched;
};

// The link acts as a button does: a press on it and a release over it.
TEST_P(SigninLink, OpensOnReleaseOverTheLink) {
    const LinkCase& c = GetParam();
    connect();
    app.apply(OauthMetadata{{"https://i.example", "https://i.example/authorize", "https://i.example/token"}});
    app.page = Page::Network;
    ui.frame(app);
    const auto* link = ui.find("link", VORLUNE_SIGNIN_PROVIDER_NAME);
    ASSERT_NE(link, nullptr);
    const std::string target = link->target;
    const ImVec2 on((link->min.x + link->max.x) / 2, (link->min.y + link->max.y) / 2);
    const ImVec2 away(on.x, on.y + 120);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = c.press_on_link ? on : away;
    ui.frame(app);
    io.MouseDown[c.button] = true;
    ui.frame(app);
    EXPECT_TRUE(launched.empty()) << "opened on the press";
    io.MousePos = c.release_on_link ? on : away;
    ui.frame(app);
    io.MouseDown[c.button] = false;
    ui.frame(app);
    ui.frame(app);
    EXPECT_EQ(launched, c.opens ? std::vector<std::string>{target} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigninLink,
    ::testing::Values(LinkCase{"PrimaryClick", ImGuiMouseButton_Left, true, true, true},
                      LinkCase{"MiddleClick", ImGuiMouseButton_Middle, true, true, true},
                      LinkCase{"PressDragAwayRelease", ImGuiMouseButton_Left, true, false, false},
                      LinkCase{"PressElsewhereReleaseOver", ImGuiMouseButton_Left, false, true, false},
                      LinkCase{"SecondaryClick", ImGuiMouseButton_Right, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlune
