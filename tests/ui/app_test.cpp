/*
 * Checks how the app turns queued messages into state and drawn widgets, how the left panel's edge
 * and the content scale behave, and how repaint requests and message forwarding end. Most tests
 * share a fixture that hands them the app's message sender. They send, wait until the repaint
 * count shows that the forwarder has passed the messages on, run a frame so that the app takes
 * them in, then read the app's fields or the widgets found through the harness. Without the wait,
 * a frame could run before the messages arrive. The last tests drive the signal and the forwarder
 * directly, on threads of their own.
 */
#include "ui/app.h"
#include "messages/runtime.h"
#include "shell/window.h"
#include "ui_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vorlune {
namespace {

using test::UiHarness;

// An app whose bootstrap only keeps the sender it is given, so a test can
// play the part of the background tasks.
struct AppFixture : ::testing::Test {
    // Members are built in the order they are declared, and that order matters: the app's
    // constructor runs the bootstrap, which writes to the counter and the optional sender, so both
    // must already exist by then.
    Runtime runtime{1};
    RuntimeRegistration registration{runtime};
    GuiHandle gui = std::make_shared<RepaintSignal>();
    std::optional<MessageSender> task_sender;
    int bootstraps = 0;
    VorluneApp app{gui, [this](MessageSender s) {
                       ++bootstraps;
                       task_sender.emplace(std::move(s));
                   }};
    UiHarness ui;

    // A value in the result means the send failed. The assertion returns from this helper only, so
    // the calling test carries on after a failure.
    void send(Message m) { ASSERT_FALSE(task_sender->send(std::move(m)).has_value()); }

    // Waits until the forwarder has moved `count` messages in all.
    void wait_forwarded(std::uint64_t count) {
        // Sleeps at least 1 ms per round, so it gives up after roughly five seconds or more. The
        // count is never reset within a test: after two waited messages and two more, the next
        // wait is for 4.
        for (int i = 0; i < 5000 && gui->requests() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Equality also catches a forwarder that asks for more than one repaint per message.
        ASSERT_EQ(gui->requests(), count);
    }
};

// No frame is run here, so these values come from construction alone.
TEST_F(AppFixture, StartsWithTheInitialState) {
    EXPECT_EQ(bootstraps, 1);
    EXPECT_EQ(app.network.signin_url, VORLUNE_SIGNIN_BASE_URL);
    EXPECT_TRUE(app.store.image_name.empty());
    EXPECT_EQ(app.page, Page::Store);
    EXPECT_FALSE(app.docker || app.network.oauth_metadata || app.store.download_progress || app.store.extract_progress);
    EXPECT_TRUE(app.installed.images.empty());
    EXPECT_TRUE(app.instances.containers.empty());
}

struct ProgressCase {
    Progress sent;
    bool shown;
};

class ProgressIntake : public AppFixture, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressIntake, EqualCountsHideTheBar) {
    const auto [sent, shown] = GetParam();
    // Both bars get an unequal pair first. A case that expects no bar thus proves that the later
    // equal pair cleared it, not merely that it was never set.
    send(DownloadProgress{{3, 9}});
    send(ExtractProgress{{1, 2}});
    send(DownloadProgress{sent});
    send(ExtractProgress{sent});
    wait_forwarded(4);
    ui.frame(app);
    // Stops here on a mismatch, so that the optionals are not dereferenced while empty.
    ASSERT_EQ(app.store.download_progress.has_value(), shown);
    ASSERT_EQ(app.store.extract_progress.has_value(), shown);
    if (shown) {
        EXPECT_EQ(*app.store.download_progress, sent);
        EXPECT_EQ(*app.store.extract_progress, sent);
    }
}

// Only equality hides the bar: 0/0 and -4/-4 do, while 10/0 is shown although the first count is
// larger. The last pair differs by one but rounds to the same double, so a comparison made in
// floating point would wrongly hide it.
INSTANTIATE_TEST_SUITE_P(Table, ProgressIntake,
                         ::testing::Values(ProgressCase{{0, 0}, false}, ProgressCase{{10, 10}, false},
                                           ProgressCase{{-4, -4}, false}, ProgressCase{{5, 10}, true},
                                           ProgressCase{{10, 0}, true},
                                           ProgressCase{{INT64_MAX, INT64_MAX - 1}, true}));

TEST_F(AppFixture, OneFrameAppliesEveryQueuedMessageAndTheLastPairShows) {
    for (int i = 0; i < 10; ++i) {
        send(DownloadProgress{{i, 100}});
        send(ExtractProgress{{i * 2, 100}});
    }
    // Ten rounds of two messages make 20. The last round has i = 9, which leaves 9 for the
    // download and 18 for the extraction after a single frame.
    wait_forwarded(20);
    ui.frame(app);
    EXPECT_EQ(app.store.download_progress, (Progress{9, 100}));
    EXPECT_EQ(app.store.extract_progress, (Progress{18, 100}));
}

TEST_F(AppFixture, ListsAreReplacedWholeAndAnEmptyListEmpties) {
    ImageSummary image;
    image.repo_tags = {"a:1"};
    ContainerSummary container;
    container.state = "running";
    // The same image is sent twice and two entries are expected, so the list is taken as it comes,
    // without merging duplicates.
    send(ImageList{{image, image}});
    send(ContainerList{{container}});
    wait_forwarded(2);
    ui.frame(app);
    EXPECT_EQ(app.installed.images.size(), 2u);
    EXPECT_EQ(app.instances.containers.size(), 1u);
    send(ImageList{});
    send(ContainerList{});
    wait_forwarded(4);
    ui.frame(app);
    EXPECT_TRUE(app.installed.images.empty());
    EXPECT_TRUE(app.instances.containers.empty());
}

TEST_F(AppFixture, ASecondClientReplacesTheFirst) {
    send(DockerConnected{DockerClient("127.0.0.1:1")});
    send(DockerConnected{DockerClient("127.0.0.1:2")});
    wait_forwarded(2);
    // Both clients are waiting when this frame runs, so the result depends on messages being
    // applied in the order they were sent.
    ui.frame(app);
    ASSERT_TRUE(app.docker);
    EXPECT_EQ(app.docker->address(), "127.0.0.1:2");
}

TEST_F(AppFixture, NewMetadataDrawsANewState) {
    send(OauthMetadata{{"https://i", "https://i/auth", "https://i/token"}});
    wait_forwarded(1);
    ui.frame(app);
    ASSERT_TRUE(app.network.oauth_metadata);
    EXPECT_EQ(app.network.oauth_metadata->authorization_endpoint, "https://i/auth");
    // A copy, because the app's own string is replaced when the second metadata arrives.
    const std::string first = app.network.signin_state;
    EXPECT_GE(first.size(), 22u);
    // A frame without new metadata must keep the state; drawing a fresh one per frame would fail
    // here.
    ui.frame(app);
    EXPECT_EQ(app.network.signin_state, first);
    send(OauthMetadata{{"https://i", "https://i/auth2", "https://i/token"}});
    wait_forwarded(2);
    ui.frame(app);
    EXPECT_NE(app.network.signin_state, first);
}

TEST_F(AppFixture, AMessageSentBeforeTheFirstFrameIsAppliedByIt) {
    send(DockerConnected{DockerClient("127.0.0.1:9")});
    wait_forwarded(1);
    ui.frame(app);
    EXPECT_TRUE(app.docker);
    // Looks at what the very same frame drew: messages have to be applied before the page is
    // chosen, or the waiting page would still show once.
    EXPECT_EQ(ui.find("heading", "Initializing docker"), nullptr);
    EXPECT_NE(ui.find("heading", "Store page"), nullptr);
}

TEST_F(AppFixture, TheLeftPanelStartsAt200AndNeverGoesUnder96) {
    ui.frame(app);
    const auto* edge = ui.find("panel_edge", "left_panel");
    ASSERT_NE(edge, nullptr);
    EXPECT_FLOAT_EQ(edge->min.x, 200.0f);
    // The edge spans 200 to 206, so its centre is 203. Moving the pointer by 150 brings the left
    // side to 350.
    const ImVec2 grip((edge->min.x + edge->max.x) / 2, 240);

    ui.drag(app, grip, ImVec2(grip.x + 150, 240));
    ui.frame(app);
    EXPECT_FLOAT_EQ(ui.find("panel_edge", "left_panel")->min.x, 350.0f);

    // Looked up again because the edge has moved; the second drag has to start from its new
    // centre, 353.
    const auto* wide = ui.find("panel_edge", "left_panel");
    const ImVec2 grip2((wide->min.x + wide->max.x) / 2, 240);
    ui.drag(app, grip2, ImVec2(5, 240));
    ui.frame(app);
    EXPECT_FLOAT_EQ(ui.find("panel_edge", "left_panel")->min.x, 96.0f);
    // The central panel takes what is left.
    EXPECT_GE(ui.find("spinner", "")->min.x, 96.0f);
}

TEST_F(AppFixture, AContentScaleChangeRescalesFontsAndSizesBetweenFrames) {
    ImGuiIO& io = ImGui::GetIO();
    // Read before any scaling, as the base for the doubled value expected later.
    const float padding = ImGui::GetStyle().FramePadding.x;
    ContentScale scale;
    ui.frame(app);
    EXPECT_FLOAT_EQ(io.Fonts->Fonts[0]->FontSize, ui::body_font_size);
    EXPECT_FLOAT_EQ(ui.find("panel_edge", "left_panel")->min.x, 200.0f);

    // As the window system's callback does, in the middle of event handling:
    // nothing changes until the next frame begins.
    scale.changed(2.0f);
    ui.frame(app);
    EXPECT_FLOAT_EQ(ui.find("panel_edge", "left_panel")->min.x, 200.0f);
    // The display size is set by hand to twice 640 by 480, so the window keeps its size in points
    // while 200 points become 400 pixels.
    io.DisplaySize = ImVec2(1280, 960);
    EXPECT_TRUE(scale.apply());
    EXPECT_FALSE(scale.apply()) << "the font texture would be made again for nothing";
    ui.frame(app);
    // Rasterised at the scaled size, not stretched.
    EXPECT_FLOAT_EQ(io.Fonts->Fonts[0]->FontSize, 2 * ui::body_font_size);
    EXPECT_FLOAT_EQ(io.Fonts->Fonts[1]->FontSize, 2 * ui::heading_font_size);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 2 * padding);
    const auto* edge = ui.find("panel_edge", "left_panel");
    EXPECT_FLOAT_EQ(edge->min.x, 400.0f);
    EXPECT_FLOAT_EQ(edge->max.x - edge->min.x, 2 * ui::grip_width);
    const auto* heading = ui.find("heading", "Initializing docker");
    ASSERT_NE(heading, nullptr);
    EXPECT_GE(heading->max.y - heading->min.y, 2 * ui::heading_font_size);

    // The minimum is in points too.
    ui.drag(app, ImVec2((edge->min.x + edge->max.x) / 2, 480), ImVec2(0, 480));
    ui.frame(app);
    // The minimum of 96 points is 192 pixels at scale 2, and 96 again once the scale returns to 1.
    EXPECT_FLOAT_EQ(ui.find("panel_edge", "left_panel")->min.x, 192.0f);

    // Back to 100 %: the width dragged to stays the same in points.
    scale.changed(1.0f);
    io.DisplaySize = ImVec2(640, 480);
    EXPECT_TRUE(scale.apply());
    ui.frame(app);
    EXPECT_FLOAT_EQ(ui.find("panel_edge", "left_panel")->min.x, 96.0f);
    EXPECT_FLOAT_EQ(io.Fonts->Fonts[0]->FontSize, ui::body_font_size);
}

struct EdgeCase {
    const char* name;
    std::vector<float> pointer;        // where the pointer goes, one frame each, with the edge held
    std::vector<float> window_widths;  // then the window's width, one frame each
    float edge_centre;                 // where the grip's centre ends up
};

class PanelEdge : public AppFixture, public ::testing::WithParamInterface<EdgeCase> {};

// The window is 640 wide, the grip 6 and the central page keeps 96: the
// panel spans 96 to 538.
TEST_P(PanelEdge, StaysUnderThePointerAndInsideTheWindow) {
    const EdgeCase& c = GetParam();
    ImGuiIO& io = ImGui::GetIO();
    ui.frame(app);
    const auto* edge = ui.find("panel_edge", "left_panel");
    ASSERT_NE(edge, nullptr);
    // Moving, pressing and dragging get separate frames, as ImGui detects a click by comparing the
    // button with the frame before. The press must find the pointer already on the grip.
    io.MousePos = ImVec2((edge->min.x + edge->max.x) / 2, 240);
    ui.frame(app);
    io.MouseDown[0] = true;
    ui.frame(app);
    for (float x : c.pointer) {
        io.MousePos.x = x;
        ui.frame(app);
    }
    // Released before the window is resized, so the later frames test the fitting to the window
    // and not a drag.
    io.MouseDown[0] = false;
    ui.frame(app);
    for (float width : c.window_widths) {
        io.DisplaySize.x = width;
        ui.frame(app);
    }
    ui.frame(app);
    edge = ui.find("panel_edge", "left_panel");
    ASSERT_NE(edge, nullptr);
    EXPECT_FLOAT_EQ((edge->min.x + edge->max.x) / 2, c.edge_centre);
    EXPECT_GE(edge->min.x, 96.0f);
    // Whatever the edge did, the central page starts right after it.
    EXPECT_FLOAT_EQ(ui.find("spinner", "")->min.x, edge->max.x + ImGui::GetStyle().WindowPadding.x);
}

// Centres lie 3 right of the edge's left side: the limits 96 and 538 give 99 and 541. At width 400
// the limit is 400 - 6 - 96 = 298, hence 301. At 150 it would be 48, so the minimum wins. The last
// case shows that a narrow window does not overwrite the dragged width, and the two held cases
// that the edge follows the pointer's position, with no offset left over from the time spent past
// a limit.
INSTANTIATE_TEST_SUITE_P(Table, PanelEdge,
                         ::testing::Values(EdgeCase{"FollowsThePointer", {260, 350}, {}, 350},
                                           EdgeCase{"StopsBeforeTheRightSide", {700}, {}, 541},
                                           EdgeCase{"StopsAtItsMinimum", {5}, {}, 99},
                                           EdgeCase{"HeldPastTheRightAndBack", {700, 900, 300}, {}, 300},
                                           EdgeCase{"HeldPastTheLeftAndBack", {0, -50, 150}, {}, 150},
                                           EdgeCase{"FitsAShrunkenWindow", {450}, {400}, 301},
                                           EdgeCase{"KeepsItsMinimumInANarrowWindow", {450}, {150}, 99},
                                           EdgeCase{"ComesBackWhenTheWindowGrows", {450}, {300, 120, 640}, 450}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepaintSignalTest, AfterCloseNoRequestReachesTheWindowSystem) {
    // Atomic because the wake runs on whichever thread asks for the repaint.
    std::atomic<int> wakes = 0;
    RepaintSignal signal([&] { ++wakes; });
    signal.request_repaint();
    EXPECT_EQ(wakes, 1);
    signal.close();
    signal.request_repaint();
    std::thread([&] { signal.request_repaint(); }).join();
    EXPECT_EQ(wakes, 1);
    // Requests are still counted after closing; only the wake is withheld, whichever thread asks.
    EXPECT_EQ(signal.requests(), 3u);
}

TEST(RepaintSignalTest, CloseWaitsForAWakeUnderWay) {
    std::promise<void> entered;
    std::atomic<bool> finished = false;
    RepaintSignal signal([&] {
        // Lets the test call close only once the wake has begun. The sleep then keeps the wake
        // running long enough for a close that did not wait to return with the flag still false.
        // The promise can be set once, so this signal must be woken only once.
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    });
    std::thread forwarder([&] { signal.request_repaint(); });
    entered.get_future().wait();
    signal.close();
    // Had close not waited, the window system would be torn down under the wake.
    EXPECT_TRUE(finished);
    forwarder.join();
}

TEST(Forwarder, OneRedrawPerMessageEvenWhenTheInterfaceIsGone) {
    auto gui = std::make_shared<RepaintSignal>();
    auto [worker_tx, worker_rx] = unbounded_channel<Message>();
    auto [interface_tx, interface_rx] = unbounded_channel<Message>();
    // The signal's shared pointer is copied into the thread, while the channel ends are moved,
    // leaving this test with one sender and one receiver.
    std::thread forwarder(forward_messages, std::move(worker_rx), std::move(interface_tx), gui);

    worker_tx.send(DownloadProgress{{1, 2}});
    worker_tx.send(ExtractProgress{{1, 2}});
    for (int i = 0; i < 5000 && gui->requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gui->requests(), 2u);
    // Both channels keep one sender's order.
    auto first = interface_rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<Message>(first));
    EXPECT_TRUE(std::holds_alternative<DownloadProgress>(std::get<Message>(first)));
    auto second = interface_rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<Message>(second));
    EXPECT_TRUE(std::holds_alternative<ExtractProgress>(std::get<Message>(second)));

    { auto gone = std::move(interface_rx); }
    // The receiver was destroyed just above, so this message can't be delivered. The forwarder
    // must still ask for a redraw and keep running until its senders are gone.
    worker_tx.send(DownloadProgress{{1, 2}});
    { auto last = std::move(worker_tx); }
    // The forwarder ends once every worker sender is gone.
    forwarder.join();
    // Needs no polling: the join guarantees that the third request has been made.
    EXPECT_EQ(gui->requests(), 3u);
}

}  // namespace
}  // namespace vorlune
