// The log view against batches applied by hand: through the real page and
// window, with the harness's clicks; and its bounds as a table.
#include "ui/app.h"
#include "messages/runtime.h"
#include "ui_harness.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlune {
namespace {

using test::UiHarness;

// The leading flag is what the page draws as marked: false here, true in err(). shown() turns it
// into the "out:" and "err:" prefixes.
LogLine out(std::string text, std::string time = {}) { return {false, std::move(time), std::move(text)}; }
LogLine err(std::string text, std::string time = {}) { return {true, std::move(time), std::move(text)}; }

std::vector<LogLine> numbered(int from, int to) {
    std::vector<LogLine> lines;
    for (int i = from; i <= to; ++i) lines.push_back(out("line " + std::to_string(i)));
    return lines;
}

// Runs the real app without a daemon: one running container is applied as a list, and tests then
// feed log batches straight into app.apply. Nothing a batch changes is visible to the harness
// until ui.frame draws again.
struct LogViews : ::testing::Test {
    Runtime runtime{1};
    RuntimeRegistration registration{runtime};
    VorluneApp app{std::make_shared<RepaintSignal>(), nullptr};
    UiHarness ui;
    LogViews() {
        // An address where nothing listens: the view's own task fails quietly.
        app.docker.emplace("127.0.0.1:1");
        app.logs.task_settings.first_pause = std::chrono::minutes(10);
        ContainerSummary web;
        web.id = "0bc9";
        web.names = std::vector<std::string>{"/web"};
        web.image = "nginx";
        web.state = "running";
        app.apply(ContainerList{{web}});
        app.page = Page::Instances;
    }

    // The view opened by the row's "Logs", its batches sent by hand.
    LogView& open() {
        // The list holds a single container, so the first "Logs" button is its own. The returned
        // reference points into app.logs.views and must not be used once the view is closed.
        ui.click(app, "button", "Logs");
        EXPECT_EQ(app.logs.views.size(), 1u);
        return app.logs.views.front();
    }
    void send(std::vector<LogLine> lines, std::string state = {}) {
        // Addresses the batch to the first view's id, so a view has to be open already.
        app.apply(Boxed<LogBatch>(LogBatch{app.logs.views.front().id, std::move(lines), std::move(state), false}));
    }
    // Reads the items of the last frame drawn, which are the lines on screen and not all those the
    // view holds.
    std::vector<std::string> shown() {
        std::vector<std::string> texts;
        for (const auto& item : ui.all("log_line")) texts.push_back((item.marked ? "err:" : "out:") + item.text);
        return texts;
    }
};

TEST_F(LogViews, LogsOpensOneWindowPerContainerShowingItsLinesWithErrorsMarked) {
    open();
    EXPECT_EQ(app.logs.views.front().container, "0bc9");
    ui.click(app, "button", "Logs");
    EXPECT_EQ(app.logs.views.size(), 1u) << "a second click shows the open view";
    // In Dear ImGui "##" starts the hidden part of a label and % starts a format. The third line
    // shows in full only if it is drawn as plain text.
    send({out("hello"), err("oops"), out("a ## b %s %n")}, "following");
    ui.frame(app);
    EXPECT_EQ(shown(), (std::vector<std::string>{"out:hello", "err:oops", "out:a ## b %s %n"}));
    EXPECT_NE(ui.find("label", "following"), nullptr);
    // A batch for a view that is gone changes nothing.
    app.apply(Boxed<LogBatch>(LogBatch{999, {out("stray")}, {}, false}));
    ui.frame(app);
    EXPECT_EQ(shown().size(), 3u);
}

TEST_F(LogViews, FollowsTheEndUntilTheUserScrollsUp) {
    open();
    send(numbered(1, 500));
    // Two frames, because a scroll position set while drawing one frame takes effect in the next.
    ui.frame(app);
    ui.frame(app);
    EXPECT_EQ(shown().back(), "out:line 500");
    send(numbered(501, 600));
    ui.frame(app);
    ui.frame(app);
    EXPECT_EQ(shown().back(), "out:line 600") << "still at the end";
    // The wheel over the lines scrolls up.
    const ui::DrawnItem* line = ui.find("log_line", "line 600");
    ASSERT_NE(line, nullptr);
    // The wheel goes to the window under the mouse, so the pointer is placed on a line and a frame
    // drawn before the wheel turns.
    ImGui::GetIO().MousePos = ImVec2(line->min.x + 20, line->min.y);
    ui.frame(app);
    // A positive value scrolls up.
    ImGui::GetIO().MouseWheel = 20;
    ui.frame(app);
    ui.frame(app);
    // The first visible line is the reference: it must stay the same when 100 more lines arrive
    // below.
    const std::string top = shown().front();
    send(numbered(601, 700));
    ui.frame(app);
    ui.frame(app);
    EXPECT_EQ(shown().front(), top) << "scrolled up, the view stays where it is";
    EXPECT_NE(shown().back(), "out:line 700");
}

TEST_F(LogViews, ClickAndShiftClickSelectWholeLinesAndCopyCopiesThem) {
    open();
    send({out("one", "2024-05-01T10:00:01Z"), err("two", "2024-05-01T10:00:02Z"), out("three"), out("four")});
    // The plain click fixes one end of the selection and the click with shift the other, both
    // included, so "two" to "four" is three lines.
    ui.click(app, "log_line", "two");
    ImGui::GetIO().KeyShift = true;
    ui.click(app, "log_line", "four");
    // Released again, or the later click on "one" would count as a shift-click too.
    ImGui::GetIO().KeyShift = false;
    ui.frame(app);
    std::vector<std::string> selected;
    for (const auto& item : ui.all("log_line"))
        if (item.selected) selected.push_back(item.text);
    EXPECT_EQ(selected, (std::vector<std::string>{"two", "three", "four"}));
    ui.click(app, "button", "Copy");
    // Each line ends in a newline, the last one included. The times of "one" and "two" exist but
    // are not shown, so they are not copied.
    EXPECT_STREQ(ImGui::GetClipboardText(), "two\nthree\nfour\n");
    // With timestamps on, the copy carries them too.
    ui.click(app, "button", "Show timestamps");
    // A plain click replaces the earlier selection, so only this line is copied.
    ui.click(app, "log_line", "one");
    ui.click(app, "button", "Copy");
    EXPECT_STREQ(ImGui::GetClipboardText(), "2024-05-01T10:00:01Z one\n");
    EXPECT_NE(ui.find("button", "Hide timestamps"), nullptr);
}

TEST_F(LogViews, TheFilterShowsTheMatchingLinesAlsoOfLaterBatches) {
    LogView& view = open();
    send({out("GET /"), err("error: boom"), out("GET /x")});
    // Set directly on the view instead of typed; the next frame has to notice the change.
    view.filter = "GET";
    ui.frame(app);
    EXPECT_EQ(shown(), (std::vector<std::string>{"out:GET /", "out:GET /x"}));
    send({out("POST /"), out("GET /y")});
    ui.frame(app);
    EXPECT_EQ(shown(), (std::vector<std::string>{"out:GET /", "out:GET /x", "out:GET /y"}));
    view.filter.clear();
    ui.frame(app);
    // The filter hides lines without deleting them: 3 from the first batch and 2 from the second
    // are back.
    EXPECT_EQ(shown().size(), 5u);
}

TEST_F(LogViews, AHundredThousandLinesDrawOnlyAScreenful) {
    open();
    send(numbered(1, 100'000));
    ui.frame(app);
    ui.frame(app);
    const auto lines = shown();
    EXPECT_LT(lines.size(), 60u);
    EXPECT_EQ(lines.back(), "out:line 100000");
}

TEST_F(LogViews, CloseClosesTheStream) {
    open();
    ASSERT_TRUE(app.logs.views.front().stream);
    // Holding a shared_ptr of its own keeps the control alive after the view is destroyed, so
    // closed() can still be asked.
    const std::shared_ptr<LogControl> control = app.logs.views.front().stream->control();
    EXPECT_FALSE(control->closed());
    ui.click(app, "button", "Close");
    EXPECT_TRUE(app.logs.views.empty());
    EXPECT_TRUE(control->closed());
}

TEST(LogLines, KeepWithinTheBoundsDroppingTheOldest) {
    struct Row {
        const char* name;
        LogViewSettings settings;
        int lines;
        std::size_t kept;
    };
    // The numbers used run from 10 to 59, all of two digits, so every line has this same size and
    // each * 20 leaves room for exactly 20 lines.
    const std::size_t each = log_line_bytes(out("line 10"));
    const std::vector<Row> rows = {
        {"under both bounds", {100, 1 << 20}, 50, 50},
        {"the line bound", {30, 1 << 20}, 50, 30},
        {"the byte bound", {100, each * 20}, 50, 20},
    };
    for (const Row& r : rows) {
        LogView view;
        view.filter = "line";
        // Run before any line is added, so the lines that follow are matched against this filter.
        refilter(view);
        // In batches of 7, as they come.
        for (int from = 10; from < 10 + r.lines; from += 7)
            add_log_lines(view, numbered(from, std::min(from + 6, 10 + r.lines - 1)), r.settings);
        EXPECT_EQ(view.lines.size(), r.kept) << r.name;
        EXPECT_EQ(view.dropped, r.lines - r.kept) << r.name;
        EXPECT_LE(view.bytes, r.settings.max_bytes) << r.name;
        EXPECT_EQ(view.lines.back().text, "line " + std::to_string(10 + r.lines - 1)) << r.name;
        EXPECT_EQ(view.shown.size(), r.kept) << r.name << ": the filter's matches drop with their lines";
        // Entries in shown count from the first line ever received, not from the first one kept.
        // With the line bound 50 - 30 = 20 lines are dropped, so the first match is 20.
        EXPECT_EQ(view.shown.front(), view.dropped) << r.name;
    }
}

TEST_F(LogViews, SaysHowManyOlderLinesWereDropped) {
    // Set before the view opens. Of 25 lines the last 10 stay, 16 to 25, and 15 are dropped.
    app.logs.settings.max_lines = 10;
    open();
    send(numbered(1, 25));
    ui.frame(app);
    EXPECT_NE(ui.find("label", "15 lines dropped"), nullptr);
    EXPECT_EQ(shown().front(), "out:line 16");
    // Lines the task dropped while the view was behind count too; those taken
    // in are no longer in flight.
    LogControl& control = *app.logs.views.front().stream->control();
    // Does by hand what the task would have counted for the two lines in the next batch; applying
    // the batch has to take the 2 off again.
    control.in_flight += 2;
    LogBatch batch{app.logs.views.front().id, numbered(31, 32), {}, false, 5};
    app.apply(Boxed<LogBatch>(std::move(batch)));
    ui.frame(app);
    EXPECT_NE(ui.find("label", "22 lines dropped"), nullptr);
    EXPECT_EQ(control.in_flight, 0u);
}

}  // namespace
}  // namespace vorlune
