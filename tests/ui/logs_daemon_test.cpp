// "Logs" on the Instances page against the real test daemon: containers of
// the test's own writing numbered lines to both streams, with and without a
// TTY, running and exited, and one long line the daemon sends in pieces.
#include "ui/app.h"
#include "messages/runtime.h"
#include "sync.h"
#include "ui_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace vorlune {
namespace {

using test::UiHarness;

// Three numbered lines to each stream, a long line, then quiet.
constexpr const char* writer =
    R"(sh -c 'for i in 1 2 3; do echo out $i; echo err $i >&2; done; head -c 40000 /dev/zero | tr "\0" x; echo; echo done)";

struct LogsOnDaemon : ::testing::Test {
    Runtime runtime{2};
    RuntimeRegistration registration{runtime};
    std::optional<MessageSender> bootstrap_sender;
    VorluneApp app{std::make_shared<RepaintSignal>(), [this](MessageSender s) { bootstrap_sender.emplace(s); }};
    UiHarness ui;
    const std::string docker = "docker -H tcp://" + test::test_docker_address();
    std::vector<std::string> made;

    ~LogsOnDaemon() override {
        for (const auto& name : made) (void)std::system((docker + " rm -f " + name + " >/dev/null 2>&1").c_str());
    }

    void connect() {
        bootstrap_sender->send(DockerConnected{DockerClient(test::test_docker_address())});
        ASSERT_TRUE(ui.frame_until(app, [&] { return app.docker.has_value(); }));
    }

    // `how`: "-d" (running, then quiet), "-d -t", or "" (waits for it to exit).
    std::string make(const std::string& tag, const std::string& how, const std::string& tail) {
        const std::string name = "vorlune-logs-" + tag + "-" + std::to_string(::getpid());
        made.push_back(name);
        EXPECT_EQ(std::system((docker + " run " + how + " --name " + name + " vorlune-seed:latest " + writer + tail +
                               "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
        return name;
    }

    // Opens the row's log view and draws until `last` shows.
    std::vector<ui::DrawnItem> open_and_read(const std::string& name, const std::string& last) {
        ui.click(app, "button", "Instances");
        const std::string label = "/" + name;
        EXPECT_TRUE(ui.frame_until(app, [&] { return ui.find("label", label) != nullptr; }));
        const ui::DrawnItem* row = ui.find("label", label);
        if (!row) return {};
        int nth = 0;
        for (const auto& b : ui.all("button")) {
            if (b.text != "Logs") continue;
            if (b.min.y <= row->min.y && row->min.y < b.max.y) break;
            ++nth;
        }
        ui.click(app, "button", "Logs", nth);
        EXPECT_TRUE(ui.frame_until(
            app, [&] { return ui.find("log_line", last) != nullptr; }, std::chrono::seconds(30)));
        return ui.all("log_line");
    }

    static std::vector<std::string> texts(const std::vector<ui::DrawnItem>& lines, bool marked) {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.marked == marked)
                out.push_back(l.text.size() > 20 ? "long " + std::to_string(l.text.size()) : l.text);
        return out;
    }
};

// After "done" it waits for /go, then writes "later": a line that can only
// reach a view that follows.
constexpr const char* then_later = "; until [ -e /go ]; do sleep 0.1; done; echo later; exec sleep 100000";

TEST_F(LogsOnDaemon, WithoutATtyStandardErrorIsMarkedTheLongLineWholeAndARunningOneFollowed) {
    for (const char* how : {"-d", ""}) {
        SCOPED_TRACE(*how ? "running" : "exited");
        const std::string name = make(*how ? "apart" : "exited", how, *how ? then_later : "");
        connect();
        const auto lines = open_and_read(name, "done");
        EXPECT_EQ(texts(lines, false), (std::vector<std::string>{"out 1", "out 2", "out 3", "long 40000", "done"}));
        EXPECT_EQ(texts(lines, true), (std::vector<std::string>{"err 1", "err 2", "err 3"}));
        ASSERT_EQ(app.logs.views.size(), 1u);
        if (*how) {
            EXPECT_EQ(app.logs.views.front().state, "following");
            ASSERT_EQ(std::system((docker + " exec " + name + " touch /go").c_str()), 0);
            EXPECT_TRUE(ui.frame_until(
                app, [&] { return ui.find("log_line", "later") != nullptr; }, std::chrono::seconds(30)));
        } else {
            EXPECT_TRUE(ui.frame_until(app, [&] { return app.logs.views.front().ended; }));
            EXPECT_EQ(app.logs.views.front().state, "ended: the container is not running");
        }
        ui.click(app, "button", "Close");
        EXPECT_TRUE(app.logs.views.empty());
    }
}

TEST_F(LogsOnDaemon, WithATtyBothStreamsAreOne) {
    const std::string name = make("tty", "-d -t", then_later);
    connect();
    // The terminal ends lines with CR LF; nothing is marked, and the order is the written one.
    const auto lines = open_and_read(name, "done");
    EXPECT_EQ(texts(lines, true), std::vector<std::string>{});
    EXPECT_EQ(texts(lines, false),
              (std::vector<std::string>{"out 1", "err 1", "out 2", "err 2", "out 3", "err 3", "long 40000", "done"}));
    ASSERT_EQ(std::system((docker + " exec " + name + " touch /go").c_str()), 0);
    EXPECT_TRUE(ui.frame_until(
        app, [&] { return ui.find("log_line", "later") != nullptr; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vorlune
