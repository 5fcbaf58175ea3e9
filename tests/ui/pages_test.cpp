// The pages against state set by hand: what is drawn, and what a click does
// without a daemon.
#include "ui/app.h"
#include "messages/runtime.h"
#include "ui/link_opener.h"
#include "ui/units.h"
#include "ui_harness.h"

#include <gtest/gtest.h>

#include <ctime>

#include <cmath>
#include <tuple>

namespace vorlune {
namespace {

using test::UiHarness;

// Gives each page test its own app, harness and hand-moved clock. Members are destroyed in reverse
// order of declaration, so `app` goes while `registration` and `runtime` still exist; keep the
// runtime pair declared above it.
struct Pages : ::testing::Test {
    Pages() {
        // The lambda holds `this` and reads `now` on each call, so a test that advances `now`
        // moves the Store's time at once, without sleeping. It is set in the constructor body,
        // when `now`, declared last, already has its value.
        app.store.clock = [this] { return now; };
    }
    Runtime runtime{1};
    RuntimeRegistration registration{runtime};
    VorluneApp app{std::make_shared<RepaintSignal>(), nullptr};
    UiHarness ui;
    // The clock the Store's details age by, moved by hand.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

    // Puts a value in `app.docker`, which is what takes the app from the spinner to its pages. A
    // test that skips this call stays in the initializing state.
    void connect() {
        // An address where nothing listens: tasks started by a click fail quietly.
        app.docker.emplace("127.0.0.1:1");
    }
};

// `connect()` is left out on purpose. Each click still changes the selected page underneath, while
// the drawing stays the same: one spinner and one heading.
TEST_F(Pages, BeforeTheConnectionOnlyTheSpinnerRowShowsWhateverThePage) {
    for (const char* button : {"Store", "Installed", "Instances", "Network"}) {
        ui.click(app, "button", button);
        ui.frame(app);
        EXPECT_NE(ui.find("spinner", ""), nullptr) << button;
        EXPECT_NE(ui.find("heading", "Initializing docker"), nullptr) << button;
        // An exact count of one shows that no page title is drawn together with the spinner's
        // heading.
        EXPECT_EQ(ui.all("heading").size(), 1u) << button;
        EXPECT_EQ(ui.all("text_field").size(), 0u) << button;
    }
    // The last button clicked was "Network", so the choice was kept even though the page itself
    // was not drawn yet.
    EXPECT_EQ(app.page, Page::Network);
    EXPECT_TRUE(app.animating());
}

TEST_F(Pages, TheSpinnerStepsFourTimesASecond) {
    // The harness's frames are 1/60 s apart: a second of them.
    int steps = 0;
    float last = 0;
    // The first and last of the 60 frames lie 59/60 s apart. With a step each 0.25 s, that span
    // holds three or four steps depending on where in a step it starts, hence the two bounds
    // below.
    for (int i = 0; i < 60; ++i) {
        ui.frame(app);
        const auto* spinner = ui.find("spinner", "");
        ASSERT_NE(spinner, nullptr);
        // The first frame has no earlier one to compare with, so it is left out. A spinner that
        // moved on each frame would count 59 steps here and break the upper bound.
        if (i > 0 && spinner->fraction != last) ++steps;
        last = spinner->fraction;
    }
    EXPECT_GE(steps, 3);
    EXPECT_LE(steps, 4);
}

TEST_F(Pages, NavigationSwitchesThePageShownOnceConnected) {
    connect();
    EXPECT_FALSE(app.animating());
    // Button text and page heading, which differ for all but "Network". "Store" comes last because
    // the app starts on that page: only after another page was shown does its click prove a
    // switch.
    const std::pair<const char*, const char*> table[] = {{"Installed", "Installed page"},
                                                         {"Instances", "Instances page"},
                                                         {"Network", "Network"},
                                                         {"Store", "Store page"}};
    for (const auto& [button, heading] : table) {
        ui.click(app, "button", button);
        ui.frame(app);
        EXPECT_NE(ui.find("heading", heading), nullptr) << button;
        EXPECT_EQ(ui.find("spinner", ""), nullptr);
    }
    // The panel marks no page: four plain buttons in order.
    const auto buttons = ui.all("button");
    // Guards the indexing below. It asks for at least four, not exactly four, because the Store
    // page shown at this point adds its own "Download image" button after the panel's.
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

// An age that reads the same whenever the test runs.
ImageSummary three_days_old(ImageSummary image) {
    // Three days plus ten spare minutes. Ages of this length are cut to whole days, so 259,800 s
    // reads "3 days ago" and keeps doing so until a fourth day is full, however late the row is
    // drawn. Without the spare time, a clock read slightly behind could give 2 days.
    image.created = static_cast<std::int64_t>(std::time(nullptr)) - 3 * 24 * 3600 - 600;
    return image;
}

// Of the five images, the one with no tags and the one with only the placeholder get no row. The
// last skips its placeholder and shows "db:2". The tag "%s%n:%d" must come out unchanged, which it
// would not if the text were used as a printf format.
TEST_F(Pages, InstalledShowsTheFirstRealTagOfEachTaggedImage) {
    connect();
    app.apply(
        ImageList{{image_with_tags({"web:1", "web:latest"}), image_with_tags({}), image_with_tags({"<none>:<none>"}),
                   image_with_tags({"%s%n:%d"}), image_with_tags({"<none>:<none>", "db:2"})}});
    app.page = Page::Installed;
    ui.frame(app);
    // Each row: the tag, its size, its age.
    std::vector<std::string> labels;
    const auto all = ui.all("label");
    // Labels come in threes, so indices 0, 3 and 6 hold the tags. The count checked below confirms
    // the stride: three rows of three labels.
    for (std::size_t i = 0; i < all.size(); i += 3) labels.push_back(all[i].text);
    EXPECT_EQ(labels, (std::vector<std::string>{"web:1", "%s%n:%d", "db:2"}));
    EXPECT_EQ(all.size(), 3u * 3u);
    // The four of the navigation panel, then Run, Run… and Remove on each row.
    EXPECT_EQ(ui.all("button").size(), 4u + 3u * 3u);
}

TEST_F(Pages, InstalledRowsShowSizeAgeRunAndRemove) {
    connect();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ImageSummary web = image_with_tags({"web:1"});
    web.size = 4'262'000;
    // 73 hours ago, an hour past three full days, so the cut to whole days gives 3 whatever small
    // delay there is before drawing. The other image's 150 s likewise give 2 minutes.
    web.created = now - (3 * 24 + 1) * 3600;
    ImageSummary tiny = image_with_tags({"tiny:1"});
    tiny.size = 999;
    tiny.created = now - 150;
    app.apply(ImageList{{web, tiny}});
    app.page = Page::Installed;
    ui.frame(app);
    std::vector<std::string> row;
    // The top of the current row, with -1 meaning that no row has begun. An item more than 8
    // points lower starts a new row, which is recorded as "|"; smaller offsets count as the same
    // row.
    float y = -1;
    for (const auto& item : ui.items())
        if (item.kind == "label" ||
            (item.kind == "button" && (item.text == "Run" || item.text == "Run\u2026" || item.text == "Remove"))) {
            // Text after a button sits a frame padding lower on the same row.
            if (y >= 0 && item.min.y > y + 8) row.push_back("|");
            // Changes only when a row starts, so later items are measured against the row's first
            // item and small offsets cannot add up to a false row break.
            if (y < 0 || item.min.y > y + 8) y = item.min.y;
            row.push_back(item.kind + ":" + item.text);
        }
    EXPECT_EQ(
        row, (std::vector<std::string>{"label:web:1", "button:Run", "button:Run\u2026", "button:Remove", "label:4.26MB",
                                       "label:3 days ago", "|", "label:tiny:1", "button:Run", "button:Run\u2026",
                                       "button:Remove", "label:999B", "label:2 minutes ago"}));
}

// Only the exact text "running" or a missing state counts as running: "Running" with a capital and
// "running " with a trailing blank both land among the dimmed rows. Within each group the daemon's
// order is kept.
TEST_F(Pages, InstancesShowRunningAndStatelessContainersFirstAndTheOthersDimmedBelow) {
    connect();
    // Takes optionals so that a missing field can be told from an empty one. Missing names and an
    // empty list of names must both draw as an empty label, not fail.
    auto container = [](std::optional<std::string> state, std::optional<std::vector<std::string>> names,
                        std::optional<std::string> image) {
        ContainerSummary c;
        c.state = std::move(state);
        c.names = std::move(names);
        c.image = std::move(image);
        return c;
    };
    // The stateless container and "busybox" come last in the input but must be drawn above "/old",
    // so the result cannot come from input order alone.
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
    std::vector<std::string> labels, dimmed;
    // Both arms of the conditional are vectors, so the expression names one of them and the text
    // is pushed straight into it.
    for (const auto& item : ui.all("label")) (item.dimmed ? dimmed : labels).push_back(item.text);
    // Running rows give two labels each, name and image; the dimmed rows below give three. The
    // pair of empty strings is the container with neither name nor image, and the last one has an
    // image but an empty list of names.
    EXPECT_EQ(labels, (std::vector<std::string>{"/web", "nginx", "", "", "", "busybox"}));
    // Name, image and the daemon's status (none given here) of each other one.
    EXPECT_EQ(dimmed, (std::vector<std::string>{"/old", "x", "", "/new", "x", "", "/caps", "x", "", "/blank", "x", "",
                                                "/paused", "x", ""}));
    const auto all = ui.all("label");
    // Three running rows of two labels fill indices 0 to 5, so index 6 is the first dimmed label.
    // The check relies on the drawing order, which the two separate lists above do not show.
    EXPECT_FALSE(all[5].dimmed);
    EXPECT_TRUE(all[6].dimmed) << "the dimmed rows come after every running one";
    // Two labels share a row.
    const auto row = ui.all("label");
    EXPECT_FLOAT_EQ(row[0].min.y, row[1].min.y);
    EXPECT_LT(row[0].max.x, row[1].min.x);
}

// Follows one running and one exited container through drawing and a click. The launcher is
// replaced by one that records targets, so nothing is opened outside the test.
TEST_F(Pages, InstanceRowsCarryTheirButtonsStatusAndPortLinks) {
    connect();
    std::vector<std::string> launched;
    set_link_launcher([&](const std::string& target) { launched.push_back(target); });
    ContainerSummary web;
    web.id = "0bc9";
    web.names = std::vector<std::string>{"/web"};
    web.image = "nginx";
    web.state = "running";
    web.status = "Up 2 minutes";
    // The daemon lists a port once per address family; udp and unpublished ones get no link.
    web.ports = {Port{"0.0.0.0", 80, 8080, "tcp"}, Port{"::", 80, 8080, "tcp"}, Port{"0.0.0.0", 53, 5353, "udp"},
                 Port{std::nullopt, 443, std::nullopt, "tcp"}, Port{"0.0.0.0", 22, 2222, "tcp"}};
    ContainerSummary old;
    old.id = "77aa";
    old.names = std::vector<std::string>{"/old"};
    old.image = "busybox";
    old.state = "exited";
    old.status = "Exited (0) 2 minutes ago";
    old.ports = {Port{"0.0.0.0", 80, 9090, "tcp"}};
    // The exited container is passed first, so its place in the second row shows that the page did
    // the ordering.
    app.apply(ContainerList{{old, web}});
    app.page = Page::Instances;
    ui.frame(app);
    std::vector<std::string> drawn;
    for (const auto& item : ui.items())
        if (item.kind == "label" || item.kind == "link" ||
            (item.kind == "button" && item.text != "Store" && item.text != "Installed" && item.text != "Instances" &&
             item.text != "Network"))
            drawn.push_back(item.kind + ":" + item.text + (item.dimmed ? " (dimmed)" : ""));
    // Of the five ports of "/web", two become links: 8080 once for its two address families, and
    // 2222. "/old" publishes 9090 but is not running, so it gets none. The status text appears
    // only on the stopped row, and the first button is "Stop" or "Start" by state.
    EXPECT_EQ(drawn,
              (std::vector<std::string>{"button:Stop", "button:Remove", "button:Logs", "label:/web", "label:nginx",
                                        "link:http://127.0.0.1:8080", "link:http://127.0.0.1:2222", "button:Start",
                                        "button:Remove", "button:Logs", "label:/old (dimmed)", "label:busybox (dimmed)",
                                        "label:Exited (0) 2 minutes ago (dimmed)"}));
    EXPECT_EQ(ui.find("link", "http://127.0.0.1:8080")->target, "http://127.0.0.1:8080");
    // Each row on one line.
    for (const auto& [button, nth, label] : {std::tuple{"Remove", 0, "/web"}, std::tuple{"Start", 0, "/old"}}) {
        // The third argument picks among buttons of the same text, counted from 0: "Remove" 0
        // belongs to the first row, "/web". The label's top must fall inside the button's height,
        // since their tops may differ by the padding.
        const ui::DrawnItem* b = ui.find("button", button, nth);
        const float y = ui.find("label", label)->min.y;
        EXPECT_TRUE(b->min.y <= y && y < b->max.y) << button << " and " << label;
    }

    // The row's second link is past the 640-point window's edge beside "Logs".
    ui.click(app, "link", "http://127.0.0.1:8080");
    EXPECT_EQ(launched, (std::vector<std::string>{"http://127.0.0.1:8080"}));
    // The launcher set above refers to the local `launched`, so it has to be removed before that
    // vector goes out of scope.
    set_link_launcher({});
}

// One daemon address with a container's ports, and the link targets expected from them in drawing
// order. `name` becomes part of the test's name, so it has to be unique within the table and made
// of letters and digits.
struct PortLinkCase {
    const char* name;
    const char* engine;  // the daemon's address
    std::vector<Port> ports;
    std::vector<std::string> links;
};

class PortLinks : public Pages, public testing::WithParamInterface<PortLinkCase> {};

// A link names the address the port is reached at: never "localhost", which
// may resolve to ::1 where another local user could listen, and an IPv6
// literal in brackets.
TEST_P(PortLinks, NameWhereThePortIsReached) {
    const PortLinkCase& c = GetParam();
    // The engine's address takes the place of the one `connect()` would set, because the host in a
    // link can depend on it.
    app.docker.emplace(c.engine);
    ContainerSummary web;
    web.id = "0bc9";
    web.names = std::vector<std::string>{"/web"};
    web.state = "running";
    web.ports = c.ports;
    app.apply(ContainerList{{web}});
    app.page = Page::Instances;
    ui.frame(app);
    std::vector<std::string> links;
    for (const auto& item : ui.all("link")) {
        // The link's text must be its full target, so the user can see where a click leads.
        EXPECT_EQ(item.target, item.text);
        links.push_back(item.target);
    }
    EXPECT_EQ(links, c.links);
}

// These two stand for a port published on all interfaces, once per address family. They share the
// port numbers and differ only in address, so together they must yield a single link.
const Port every4{"0.0.0.0", 80, 8080, "tcp"};
const Port every6{"::", 80, 8080, "tcp"};

INSTANTIATE_TEST_SUITE_P(
    Table, PortLinks,
    testing::Values(
        PortLinkCase{"LocalTcp", "127.0.0.1:1", {every4, every6}, {"http://127.0.0.1:8080"}},
        PortLinkCase{"LocalByName", "tcp://localhost:1", {every4, every6}, {"http://127.0.0.1:8080"}},
        PortLinkCase{"LocalIpv6", "tcp://[::1]:1", {every6, every4}, {"http://127.0.0.1:8080"}},
        PortLinkCase{"UnixSocket", "unix:///nonexistent/docker.sock", {every4}, {"http://127.0.0.1:8080"}},
        PortLinkCase{"NoAddressGiven", "127.0.0.1:1", {Port{std::nullopt, 80, 8080, "tcp"}}, {"http://127.0.0.1:8080"}},
        PortLinkCase{"RemoteByName", "tcp://engine.example:1", {every4, every6}, {"http://engine.example:8080"}},
        PortLinkCase{"RemoteIpv6", "tcp://[fd00::5]:1", {every4, every6}, {"http://[fd00::5]:8080"}},
#ifndef _WIN32  // the Windows build speaks no ssh
        PortLinkCase{"RemoteSshIpv6", "ssh://me@[fd00::5]:22", {every6}, {"http://[fd00::5]:8080"}},
        PortLinkCase{"RemoteSsh", "ssh://me@engine.example", {every4}, {"http://engine.example:8080"}},
#endif
        PortLinkCase{"BoundToOneAddress",
                     "127.0.0.1:1",
                     {Port{"192.168.7.7", 80, 8080, "tcp"}, Port{"fd00::7", 80, 8080, "tcp"}},
                     {"http://192.168.7.7:8080", "http://[fd00::7]:8080"}},
        PortLinkCase{"BoundToLoopbackHere",
                     "127.0.0.1:1",
                     {Port{"127.0.0.1", 80, 8080, "tcp"}, Port{"::1", 80, 9090, "tcp"}},
                     {"http://127.0.0.1:8080", "http://[::1]:9090"}},
        PortLinkCase{"BoundToOneAddressOfARemoteEngine",
                     "tcp://engine.example:1",
                     {Port{"10.1.2.3", 80, 8080, "tcp"}},
                     {"http://10.1.2.3:8080"}},
        // Bound to the remote machine's own loopback: nothing here reaches it.
        PortLinkCase{"BoundToARemoteLoopback",
                     "tcp://engine.example:1",
                     {Port{"127.0.0.1", 80, 8080, "tcp"}, Port{"::1", 80, 8080, "tcp"}, every4},
                     {"http://engine.example:8080"}},
        PortLinkCase{"NotAnAddress",
                     "tcp://engine.example:1",
                     {Port{"nonsense", 80, 8080, "tcp"}},
                     {"http://engine.example:8080"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A list page says what to do when its list has come empty, and nothing
// while no list has come yet.
struct EmptyListCase {
    const char* name;
    Page page;
    // Empty while no list has come, which differs from a list that came with nothing in it: the
    // first must draw no label, the second the hint.
    std::optional<Message> list;
    std::vector<std::string> labels;
};

class EmptyList : public Pages, public ::testing::WithParamInterface<EmptyListCase> {};

// The list is applied only if the case has one, then the labels are compared in full. A hint shown
// too early, or shown next to real rows, fails alike.
TEST_P(EmptyList, ShowsOneLineOnlyOnceFetched) {
    const EmptyListCase& c = GetParam();
    connect();
    if (c.list) app.apply(*c.list);
    app.page = c.page;
    ui.frame(app);
    std::vector<std::string> labels;
    for (const auto& item : ui.all("label")) labels.push_back(item.text);
    EXPECT_EQ(labels, c.labels);
}

// Neither image nor status is set, so the row shows its name followed by two empty labels.
ContainerSummary exited_container() {
    ContainerSummary c;
    c.state = "exited";
    c.names = std::vector<std::string>{"/old"};
    return c;
}

const char* const no_images = "No images yet: download one from the Store";
const char* const no_containers = "No containers yet: run one from Installed";

// "Empty" is judged by what the page can show. Images without a real tag get no row, so a list of
// only those still brings the hint, while a list of only stopped containers does not, since those
// are drawn dimmed. An image with no size set reads "0B".
INSTANTIATE_TEST_SUITE_P(
    Table, EmptyList,
    ::testing::Values(
        EmptyListCase{"InstalledUnknown", Page::Installed, std::nullopt, {}},
        EmptyListCase{"InstalledEmpty", Page::Installed, ImageList{}, {no_images}},
        EmptyListCase{"InstalledOnlyUntagged",
                      Page::Installed,
                      ImageList{{image_with_tags({"<none>:<none>"}), image_with_tags({})}},
                      {no_images}},
        EmptyListCase{"InstalledTagged",
                      Page::Installed,
                      ImageList{{three_days_old(image_with_tags({"web:1"}))}},
                      {"web:1", "0B", "3 days ago"}},
        EmptyListCase{"InstancesUnknown", Page::Instances, std::nullopt, {}},
        EmptyListCase{"InstancesEmpty", Page::Instances, ContainerList{}, {no_containers}},
        EmptyListCase{"InstancesOnlyStopped", Page::Instances, ContainerList{{exited_container()}}, {"/old", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten thousand equal rows, far more than the window can hold. The lower bound shows that the list
// is drawn at all, the upper one that rows out of view are skipped, so a frame's cost does not
// grow with the list.
TEST_F(Pages, LongListsDrawOnlyTheVisibleRows) {
    connect();
    std::vector<ImageSummary> many(10000, image_with_tags({"bulk:1"}));
    app.apply(ImageList{std::move(many)});
    app.page = Page::Installed;
    ui.frame(app);
    std::size_t labels = 0;
    // The comparison adds 1 or 0, so this counts one label per row and leaves out the size and
    // age.
    for (const auto& item : ui.all("label")) labels += item.text == "bulk:1";
    EXPECT_GT(labels, 5u);
    EXPECT_LT(labels, 60u);
}

// The two progress values as the Store holds them, the items expected in drawing order, and one
// fraction for each bar drawn. An absent value means that neither the bar nor its title is drawn.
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
    // Set directly, not through `app.apply`, which removes a bar for some values, such as 10 of
    // 10. This way the drawing is tested with whatever numbers the Store might hold.
    app.store.download_progress = c.download;
    app.store.extract_progress = c.extract;
    ui.frame(app);
    std::vector<std::string> drawn;
    std::vector<float> fractions;
    for (const auto& item : ui.items()) {
        // Leaves out the navigation panel, its edge and its four buttons, so that the expected
        // lists hold only the Store page's own items.
        if (item.kind == "panel_edge" || (item.kind == "button" && item.text != "Download image")) continue;
        drawn.push_back(item.kind + ":" + item.text);
        if (item.kind == "progress") fractions.push_back(item.fraction);
    }
    EXPECT_EQ(drawn, c.drawn);
    // Exact comparison of floats works here because the expected values, 0, 0.5 and 1, are all
    // represented exactly.
    EXPECT_EQ(fractions, c.fractions);
}

const std::vector<std::string> bare = {"heading:Store page", "text_field:", "button:Download image"};

// Fractions stay within 0 to 1: -5 of 10 draws as 0 and 30 of 20 as 1. A total of 0 would mean
// dividing by zero; 7 of 0 is drawn as a full bar instead.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreBars,
    ::testing::Values(
        BarCase{std::nullopt, std::nullopt, bare, {}},
        BarCase{Progress{5, 10},
                Progress{0, 10},
                {"heading:Store page", "label:Download progress:", "progress:", "label:Extract progress:", "progress:",
                 "text_field:", "button:Download image"},
                {0.5f, 0.0f}},
        BarCase{std::nullopt,
                Progress{7, 0},
                {"heading:Store page", "label:Extract progress:", "progress:", "text_field:", "button:Download image"},
                {1.0f}},
        BarCase{Progress{-5, 10},
                std::nullopt,
                {"heading:Store page", "label:Download progress:", "progress:", "text_field:", "button:Download image"},
                {0.0f}},
        BarCase{Progress{30, 20},
                std::nullopt,
                {"heading:Store page", "label:Download progress:", "progress:", "text_field:", "button:Download image"},
                {1.0f}}));

// Here the values go through `app.apply`. 5 of 10 gives a bar at 0.5, 0 of 0 gives none, and 10 of
// 10 takes the download's bar and title away again.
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

TEST_F(Pages, TheStoreDetailsShowUnderTheirBars) {
    connect();
    // The details arrive before any progress, so the first frame must show none of them. They are
    // kept all the same: after the progress messages below, they appear without being sent again.
    app.apply(
        PullDetails{{12'300'000, 45'600'000, 1'200'000, 28.2, 3, 5}, {4'000'000, 45'600'000, 0, std::nullopt, 1, 5}});
    ui.frame(app);
    EXPECT_TRUE(ui.all("label").empty()) << "no bar, no details";

    app.apply(DownloadProgress{{12'300'000, 45'600'000}});
    app.apply(ExtractProgress{{4'000'000, 45'600'000}});
    ui.frame(app);
    std::vector<std::string> drawn;
    for (const auto& item : ui.items())
        if (item.kind == "label" || item.kind == "progress") drawn.push_back(item.kind + ":" + item.text);
    // The time left is rounded up, 28.2 s to "29 s left". The extraction has no estimate, so that
    // label is left out instead of drawn empty, and its row has three labels where the download's
    // has four.
    EXPECT_EQ(drawn, (std::vector<std::string>{"label:Download progress:", "progress:", "label:12.3 MB of 45.6 MB",
                                               "label:1.2 MB/s", "label:29 s left", "label:3 of 5 layers",
                                               "label:Extract progress:", "progress:", "label:4 MB of 45.6 MB",
                                               "label:0 B/s", "label:1 of 5 layers"}));
    EXPECT_FLOAT_EQ(ui.find("label", "3 of 5 layers")->min.y, ui.find("label", "12.3 MB of 45.6 MB")->min.y);
}

// The labels under the download bar now.
std::vector<std::string> download_row(UiHarness& ui) {
    std::vector<std::string> row;
    const auto labels = ui.all("label");
    for (std::size_t i = 1; i < labels.size() && labels[i].text != "Extract progress:"; ++i)
        row.push_back(labels[i].text);
    return row;
}

// Moves only the fixture's clock, with no new message, so each change seen in the loop comes from
// the details growing older.
TEST_F(Pages, DuringAStallTheRateFallsAndTheTimeLeftGoesUnknown) {
    connect();
    app.apply(DownloadProgress{{12'000'000, 48'000'000}});
    app.apply(PullDetails{{12'000'000, 48'000'000, 1'200'000, 30.0, 0, 2}, {}});
    ui.frame(app);
    EXPECT_EQ(download_row(ui), (std::vector<std::string>{"12 MB of 48 MB", "1.2 MB/s", "30 s left", "0 of 2 layers"}));
    ASSERT_EQ(app.wait_seconds(), pull_refresh_seconds) << "no timer while the pull runs";

    // No record for a while: the frames the timer brings show the rate over
    // the last seconds falling, the time left growing, then unknown.
    std::vector<double> rates;
    std::vector<std::optional<double>> left;
    // Runs for as long as the app asks to be woken, testing that a bound is present and not what
    // it is. The limit of 30 ticks, 7.5 s of the fixture's time, keeps the loop finite if the
    // timer never stops.
    for (int tick = 0; tick < 30 && app.wait_seconds(); ++tick) {
        now += std::chrono::milliseconds(250);
        ui.frame(app);
        // Reads the details as adjusted to the current clock, the numbers behind the labels, so
        // they can be compared without parsing text.
        const auto shown = app.store.shown_pull_details();
        ASSERT_TRUE(shown);
        rates.push_back(shown->download.rate);
        left.push_back(shown->download.seconds_left);
    }
    ASSERT_GE(rates.size(), 8u);
    // Fewer than 30 entries means that the loop ended because the app stopped asking for a timer,
    // not because the ticks ran out.
    EXPECT_LT(rates.size(), 30u) << "the timer never stopped";
    for (std::size_t i = 1; i < rates.size(); ++i) {
        EXPECT_LE(rates[i], rates[i - 1]);
        if (left[i]) {
            // Once the estimate is gone it must stay gone until a new record. The check also has
            // to be fatal, because the next line reads the earlier value.
            ASSERT_TRUE(left[i - 1]) << "the time left came back without a record";
            EXPECT_GE(*left[i], *left[i - 1]);
        }
    }
    // Halfway through, the rate must already be lower than at the start. A rate held to the end
    // and then dropped to 0 would pass the loop above but fail here.
    EXPECT_LT(rates[rates.size() / 2], 1'200'000);
    EXPECT_EQ(rates.back(), 0);
    EXPECT_FALSE(left.back());
    EXPECT_EQ(download_row(ui), (std::vector<std::string>{"12 MB of 48 MB", "0 B/s", "0 of 2 layers"}));
    // Nothing more changes with time: no timer.
    EXPECT_EQ(app.wait_seconds(), std::nullopt);

    // The next record's details bring the rate back, and the timer with it.
    app.apply(PullDetails{{13'000'000, 48'000'000, 300'000, 116.7, 0, 2}, {}});
    ui.frame(app);
    // 35 MB remain at 300 kB/s, about 116.7 s, which is rounded up to 117 s and written as 1 min
    // 57 s.
    EXPECT_EQ(download_row(ui),
              (std::vector<std::string>{"13 MB of 48 MB", "300 kB/s", "1 min 57 s left", "0 of 2 layers"}));
    EXPECT_EQ(app.wait_seconds(), pull_refresh_seconds);
}

// The window sleeps without a bound unless something changes with time.
struct WaitCase {
    const char* name;
    bool connected;
    Page page;
    std::optional<Progress> download;
    std::optional<Progress> extract;
    PullDetails details;
    // The expected longest sleep in seconds; no value means that the window may sleep until
    // something wakes it.
    std::optional<double> bound;
};

class WaitBound : public Pages, public ::testing::WithParamInterface<WaitCase> {};

// No frame is drawn: the bound has to follow from the app's state alone.
TEST_P(WaitBound, IsSetOnlyWhileTheSpinnerTurnsOrAPullsRateFalls) {
    const WaitCase& c = GetParam();
    if (c.connected) connect();
    app.page = c.page;
    app.store.download_progress = c.download;
    app.store.extract_progress = c.extract;
    app.apply(c.details);
    EXPECT_EQ(app.wait_seconds(), c.bound);
}

// The two differ in rate and time left, and each gives the same numbers to download and
// extraction, so one constant serves cases with either bar.
const PullDetails moving{{1, 10, 500, 1.0, 0, 1}, {1, 10, 500, 1.0, 0, 1}};
const PullDetails still{{1, 10, 0, std::nullopt, 0, 1}, {1, 10, 0, std::nullopt, 0, 1}};

// Once connected, a timer needs three things together: the Store page, a visible bar and a rate
// that is not yet 0. The last four cases with no bound after "NoPull" each lack one of them;
// "PullDoneRateLeft", for example, has a rate but no bar. Before the connection the spinner sets
// the bound by itself.
INSTANTIATE_TEST_SUITE_P(
    Table, WaitBound,
    ::testing::Values(
        WaitCase{"Initializing", false, Page::Store, std::nullopt, std::nullopt, still, ui::spinner_step_seconds},
        WaitCase{"NoPull", true, Page::Store, std::nullopt, std::nullopt, still, std::nullopt},
        WaitCase{"PullMoving", true, Page::Store, Progress{1, 10}, std::nullopt, moving, pull_refresh_seconds},
        WaitCase{"ExtractMoving", true, Page::Store, std::nullopt, Progress{1, 10}, moving, pull_refresh_seconds},
        WaitCase{"PullStill", true, Page::Store, Progress{1, 10}, Progress{1, 10}, still, std::nullopt},
        WaitCase{"PullDoneRateLeft", true, Page::Store, std::nullopt, std::nullopt, moving, std::nullopt},
        WaitCase{"PullOnAnotherPage", true, Page::Installed, Progress{1, 10}, std::nullopt, moving, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
    double bytes;
    const char* cli;
};

// Sizes use powers of 1000 and three significant digits. The unit is chosen before rounding, so
// 999,999 stays in kB as 999.999, which rounds to 1000 and is written "1e+03kB". The second
// argument, when given, goes between number and unit.
TEST(Units, SizesAsTheDockerCliWritesThem) {
    const SizeCase table[] = {{0, "0B"},
                              {999, "999B"},
                              {1000, "1kB"},
                              {4'262'000, "4.26MB"},
                              {45'600'000, "45.6MB"},
                              {123'456'789, "123MB"},
                              {999'999, "1e+03kB"},
                              {1.5e12, "1.5TB"}};
    for (const auto& c : table) EXPECT_EQ(ui::decimal_size(c.bytes), c.cli) << c.bytes;
    EXPECT_EQ(ui::decimal_size(12'345'678, " "), "12.3 MB");
}

TEST(Units, DurationsAsTheDockerCliWritesThem) {
    using std::chrono::seconds;
    // Values sit on both sides of each change of wording. Most units are cut down, so 3599 s is 59
    // minutes and 59 days are 8 weeks, but hours are rounded to the nearest: 5400 s is 1.5 hours
    // and becomes 2. A negative time reads like 0.
    const std::pair<long, const char*> table[] = {
        {-5, "Less than a second"}, {0, "Less than a second"},  {1, "1 second"},         {59, "59 seconds"},
        {60, "About a minute"},     {119, "About a minute"},    {120, "2 minutes"},      {3599, "59 minutes"},
        {3600, "About an hour"},    {5399, "About an hour"},    {5400, "2 hours"},       {47 * 3600, "47 hours"},
        {48 * 3600, "2 days"},      {13 * 86400, "13 days"},    {14 * 86400, "2 weeks"}, {59 * 86400, "8 weeks"},
        {60 * 86400, "2 months"},   {729 * 86400, "24 months"}, {730 * 86400, "2 years"}};
    for (const auto& [elapsed, text] : table) EXPECT_EQ(ui::human_duration(seconds(elapsed)), text) << elapsed;
    // A fixed moment passed in as the present, so the age is exactly 150 s whenever the test runs.
    const auto now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
    EXPECT_EQ(ui::age_text(1'800'000'000 - 150, now), "2 minutes ago");
    // Any part of a second counts as a whole one, so 0.2 does not read as 0 s. The others split
    // into two units: 245 is 4 × 60 + 5, and 7800 is 2 × 3600 + 10 × 60.
    EXPECT_EQ(ui::time_left_text(0.2), "1 s left");
    EXPECT_EQ(ui::time_left_text(245), "4 min 5 s left");
    EXPECT_EQ(ui::time_left_text(7800), "2 h 10 min left");
}

TEST_F(Pages, TheBarTakesTheAvailableWidth) {
    connect();
    app.store.download_progress = Progress{1, 2};
    ui.frame(app);
    const auto bar = ui.all("progress").at(0);
    const auto field = ui.all("text_field").at(0);
    // Compared with the text field, which keeps a narrower width, and then with the window: in 640
    // points, a right end beyond 600 leaves room for little more than the margin.
    EXPECT_GT(bar.max.x - bar.min.x, field.max.x - field.min.x);
    EXPECT_GT(bar.max.x, 600.0f);
}

// Where the mouse button goes down, where it comes up, and whether that should open the link.
struct LinkCase {
    const char* name;
    ImGuiMouseButton button;
    bool press_on_link;
    bool release_on_link;
    bool opens;
};

class SigninLink : public Pages, public ::testing::WithParamInterface<LinkCase> {
protected:
    void SetUp() override {
        // Set here and removed in `TearDown`, not in the test body, because a failed ASSERT leaves
        // the body early. `TearDown` still runs then, so the launcher does not keep a pointer to a
        // fixture that is gone.
        set_link_launcher([this](const std::string& target) { launched.push_back(target); });
    }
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
    // The target and the link's centre are copied before further frames are drawn, and the pointer
    // is not used after that.
    const std::string target = link->target;
    const ImVec2 on((link->min.x + link->max.x) / 2, (link->min.y + link->max.y) / 2);
    // 120 points below the centre, far enough to be off the link's single line of text.
    const ImVec2 away(on.x, on.y + 120);
    ImGuiIO& io = ImGui::GetIO();
    // Position and button change in separate steps with a frame after each. ImGui finds presses
    // and releases by comparing one frame's input with the last, so a press and release set
    // between the same two frames would go unnoticed.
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
    // The whole list is compared, so a link that opened twice fails as well. The second frame
    // after the release gives such a repeat the chance to show.
    EXPECT_EQ(launched, c.opens ? std::vector<std::string>{target} : std::vector<std::string>{});
}

// The primary and middle buttons open the link, the secondary one does not. The two mixed cases
// show that neither a press on the link nor a release over it is enough by itself.
INSTANTIATE_TEST_SUITE_P(Table, SigninLink,
                         ::testing::Values(LinkCase{"PrimaryClick", ImGuiMouseButton_Left, true, true, true},
                                           LinkCase{"MiddleClick", ImGuiMouseButton_Middle, true, true, true},
                                           LinkCase{"PressDragAwayRelease", ImGuiMouseButton_Left, true, false, false},
                                           LinkCase{"PressElsewhereReleaseOver", ImGuiMouseButton_Left, false, true,
                                                    false},
                                           LinkCase{"SecondaryClick", ImGuiMouseButton_Right, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlune
