// The output sink: one escaping for the standard streams and the window, and
// the status line that shows what a task wrote.
#include "ui/app.h"
#include "messages/output.h"
#include "messages/runtime.h"
#include "ui_harness.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using test::UiHarness;

// One row of the table: name becomes the test's suffix, text is the raw input and shown the
// expected output.
struct EscapeCase {
    const char* name;
    std::string text;
    std::string shown;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, ControlCharactersAreShownAsEscapes) { EXPECT_EQ(escape_control(GetParam().text), GetParam().shown); }

// Well-formed printable UTF-8 passes unchanged, including the no-break space c2 a0. Each byte of
// anything else becomes \xNN, except that line feed, carriage return and tab use their short
// forms. The C1 control U+009B is escaped in both its encoded form c2 9b and as a bare byte. The
// NUL case gives its length, 4, because the literal would otherwise end at the NUL. Literals are
// split before "2K" because the 2 would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(Table, Escape,
                         ::testing::Values(EscapeCase{"Plain", "failed to run wsl --status: not found",
                                                      "failed to run wsl --status: not found"},
                                           EscapeCase{"TerminalTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
                                           EscapeCase{"EraseLine", "bad\x1b[2Kgood", "bad\\x1b[2Kgood"},
                                           EscapeCase{"LineBreaksAndTabs", "a\nb\r\n\tc", "a\\nb\\r\\n\\tc"},
                                           EscapeCase{"NulAndDelete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                                           EscapeCase{"PrintableUtf8",
                                                      "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\xb3 a\xc2\xa0z",
                                                      "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\xb3 a\xc2\xa0z"},
                                           EscapeCase{"C1Control",
                                                      "\xc2\x9b"
                                                      "2K",
                                                      "\\xc2\\x9b2K"},
                                           EscapeCase{"LoneContinuationByte",
                                                      "\x9b"
                                                      "2K",
                                                      "\\x9b2K"},
                                           EscapeCase{"CutSequence", "\xe6\x97", "\\xe6\\x97"},
                                           EscapeCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
                                           EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                                           EscapeCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An app whose bootstrap does nothing; the test writes lines as tasks do,
// from threads of their own.
struct StatusLineTest : ::testing::Test {
    // Members are destroyed in reverse order, so the app and the registration go before the
    // runtime they depend on. Keep the runtime first.
    Runtime runtime{1};
    RuntimeRegistration registration{runtime};
    VorluneApp app{std::make_shared<RepaintSignal>(), nullptr};
    UiHarness ui;

    // Texts of the status rows as last drawn, from top to bottom as the harness lists them.
    std::vector<std::string> shown() const {
        std::vector<std::string> texts;
        for (const auto& item : ui.all("status")) texts.push_back(item.text);
        return texts;
    }
    // Lines written on other threads reach the window in some later frame, so the tests draw until
    // the row count is exactly this instead of checking after one frame.
    bool frame_until_shown(std::size_t rows) {
        return ui.frame_until(app, [&] { return shown().size() == rows; });
    }
};

// "HH:MM:SS", two spaces, then the line.
::testing::AssertionResult timed(const std::string& shown, const std::string& line) {
    // The pattern covers 8 characters of time and 2 blanks, hence the 10 cut off below. Testing
    // the pattern first also ensures that the text is long enough for substr(10). The seconds may
    // start with 6, which admits a leap second.
    static const std::regex clock("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]  ");
    if (std::regex_search(shown, clock) && shown.substr(10) == line) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "shown: \"" << shown << "\"";
}

// The tooltip's text: the failure with its time, as the line shows it.
std::string with_its_time(const std::string& shown, const std::string& line) { return shown.substr(0, 10) + line; }

TEST_F(StatusLineTest, AFailedTaskShowsItsStandardErrorLineUntilDismissed) {
    ::testing::internal::CaptureStderr();
    // Joining the thread before the capture is read makes sure the whole line has been written.
    // The line break inside the reason must come out as \n in text, so that one failure stays one
    // line.
    std::thread([] { report_failure("image pull failed", "manifest unknown\n\x1b]0;owned\x07"); }).join();
    const std::string line = "image pull failed: manifest unknown\\n\\x1b]0;owned\\x07";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "\n");

    ASSERT_TRUE(frame_until_shown(1));
    EXPECT_TRUE(timed(shown()[0], line));
    // It stays, frame after frame, until dismissed.
    for (int i = 0; i < 3; ++i) ui.frame(app);
    ASSERT_EQ(shown().size(), 1u);
    const auto status = ui.all("status")[0];
    // The window's bottom is at 480 in the wrapping test below, so a top edge past 400 puts the
    // row in its lowest part.
    EXPECT_GT(status.min.y, 400.0f) << "not at the bottom of the window";

    // One more frame is drawn after the click so that the check sees the window without the
    // dismissed line.
    ui.click(app, "button", "Dismiss");
    ui.frame(app);
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(ui.find("button", "Dismiss"), nullptr);
}

TEST_F(StatusLineTest, TheNextFailureReplacesTheLast) {
    ::testing::internal::CaptureStderr();
    std::thread([] {
        report_failure("failed to run wsl --status", "first");
        report_failure("failed to run wsl --status", "second");
    }).join();
    ::testing::internal::GetCapturedStderr();
    // The first failure may be on screen for a frame, so waiting for one row is not enough; the
    // text has to be the second. The size is tested first because shown()[0] needs a row.
    ASSERT_TRUE(ui.frame_until(app, [&] { return shown().size() == 1 && shown()[0].ends_with("second"); }));
    EXPECT_TRUE(timed(shown()[0], "failed to run wsl --status: second"));
}

TEST_F(StatusLineTest, ListFailuresStayOffStandardErrorButShow) {
    // Gives the app a client without going through DockerConnected. The test counts on nothing
    // answering at this port, so listing the images fails.
    app.docker.emplace("127.0.0.1:1");
    ::testing::internal::CaptureStderr();
    ui.click(app, "button", "Installed");
    // The result is kept and asserted after the capture has ended, so that a failure does not
    // leave standard error captured for later tests.
    const bool seen = frame_until_shown(1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(seen);
    // The two blanks are the end of the time prefix. The cause after the colon is left unchecked.
    EXPECT_NE(shown()[0].find("  failed to list images: "), std::string::npos) << shown()[0];
}

TEST_F(StatusLineTest, TheBootstrapsProgressAndWaitShowUntilTheDaemonAnswers) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string wait = "docker not answering at 127.0.0.1:2375: Connection refused";
    // Steps go to standard output and the wait to standard error, where its control byte is
    // escaped. In the window "Trying docker" takes the place of "Check wsl", so the three lines
    // leave two rows.
    std::thread([&] {
        write_stdout_line("Check wsl");
        write_waiting_line(wait + "\x1b[2K");
        write_stdout_line("Trying docker");
    }).join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Check wsl\nTrying docker\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), wait + "\\x1b[2K\n");
    // Both are progress: the latest step, then why the wait goes on; neither
    // has a time or a button.
    // The three lines may reach the window over more than one frame.
    const std::vector<std::string> expected{"Trying docker", wait + "\\x1b[2K"};
    ASSERT_TRUE(ui.frame_until(app, [&] { return shown() == expected; })) << testing::PrintToString(shown());
    EXPECT_EQ(ui.find("button", "Dismiss"), nullptr);
    EXPECT_NE(ui.find("heading", "Initializing docker"), nullptr);

    // A daemon that takes the connection and never answers: the event
    // subscription that starts with the connection stays quiet meanwhile.
    asio::io_context context;
    // Listening is enough for the system to complete a connection, so accept is never called and
    // the client waits without an error. An error here could put a row of its own on the status
    // line.
    asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
    app.apply(DockerConnected{DockerClient("127.0.0.1:" + std::to_string(silent.local_endpoint().port()))});
    ui.frame(app);
    EXPECT_TRUE(shown().empty()) << "a connected window keeps no stale wait";
    // The row count is asked for with the connection state, since a wait or step counts only while
    // there is no connection.
    EXPECT_EQ(app.status.rows(app.docker.has_value()), 0);

    // A real failure after it stays.
    ::testing::internal::CaptureStderr();
    std::thread([] { report_failure("image pull failed", "manifest unknown"); }).join();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(frame_until_shown(1));
    // The extra frames would expose a connected window that clears failures along with stale
    // progress.
    for (int i = 0; i < 3; ++i) ui.frame(app);
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_TRUE(timed(shown()[0], "image pull failed: manifest unknown"));
}

TEST_F(StatusLineTest, AWaitDoesNotReplaceAFailure) {
    ::testing::internal::CaptureStderr();
    std::thread([] {
        report_failure("cannot rotate the daemon's log", "denied");
        write_waiting_line("docker not answering at 127.0.0.1:2375: Connection refused");
    }).join();
    ::testing::internal::GetCapturedStderr();
    // Both rows must be present: the wait is drawn above the failure although it was written
    // later, and only the failure carries a time.
    ASSERT_TRUE(frame_until_shown(2));
    EXPECT_EQ(shown()[0], "docker not answering at 127.0.0.1:2375: Connection refused");
    EXPECT_TRUE(timed(shown()[1], "cannot rotate the daemon's log: denied"));
}

// A failure longer than the window is wrapped within it and read whole; one
// past a few lines is cut there, and its whole text shows on hover.
struct LongLineCase {
    const char* name;
    // Number of generated words in the reason, which sets how long the line gets.
    std::size_t words;
    // Whether the line is expected to exceed the row limit and end in an ellipsis.
    bool cut;
};

// Takes the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class LongStatusLine : public StatusLineTest, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(LongStatusLine, IsWrappedWithinTheWindow) {
    // With 12 words the reason has 77 characters; the prefix "image pull failed: " adds 19 and the
    // time 10, so 106 are shown, too many for one row of the window.
    std::string why;
    for (std::size_t i = 0; i < GetParam().words; ++i) why += "word" + std::to_string(i) + " ";
    why += "end";
    const std::string line = "image pull failed: " + why;
    ::testing::internal::CaptureStderr();
    std::thread([&] { report_failure("image pull failed", why); }).join();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(frame_until_shown(1));
    ui.frame(app);
    const auto status = ui.all("status").at(0);
    const float line_height = ImGui::GetTextLineHeight();
    // One and a half line heights tell two rows from one without depending on exact spacing.
    EXPECT_GT(status.max.y - status.min.y, 1.5f * line_height) << "not wrapped";
    // The window is taken as 640 by 480, so these bounds keep the text inside it, and the 240
    // below keeps it in the lower half.
    EXPECT_LE(status.max.x, 640.0f);
    EXPECT_LE(status.max.y, 480.0f) << "below the window";
    EXPECT_GT(status.min.y, 240.0f) << "the status line took the window";
    // The central panel ends above the status line.
    EXPECT_NE(ui.find("heading", "Initializing docker"), nullptr);
    EXPECT_EQ(ui.find("tooltip", line), nullptr) << "a tooltip before any hover";
    if (GetParam().cut) {
        // The extra 1 leaves room for rounding in the measured height.
        EXPECT_LE(status.max.y - status.min.y, ui::status_text_lines * line_height + 1);
        // These three bytes are the UTF-8 ellipsis that marks the cut.
        EXPECT_TRUE(status.text.ends_with("\xe2\x80\xa6")) << status.text;
        EXPECT_LT(status.text.size(), line.size());
    } else {
        EXPECT_TRUE(timed(status.text, line));
    }

    // The middle of the row's box is hovered, so the place fits both the short and the cut line.
    ui.move_mouse(ImVec2((status.min.x + status.max.x) / 2, (status.min.y + status.max.y) / 2));
    ui.frame(app);
    ui.frame(app);
    // The time is not known beforehand, so it is taken from the row itself. That works for a cut
    // row too, because the cut leaves its first 10 characters alone.
    EXPECT_NE(ui.find("tooltip", with_its_time(ui.all("status").at(0).text, line)), nullptr)
        << "no whole text on hover";
}

INSTANTIATE_TEST_SUITE_P(Table, LongStatusLine,
                         ::testing::Values(LongLineCase{"TwoLines", 12, false},
                                           LongLineCase{"PastTheLimit", 2000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The repaint signal is shared and outlives the app, so its request count can still be read after
// the app is destroyed. The inner block ends the app first, then the registration and the runtime.
TEST(StatusSender, OnceTheAppIsGoneLinesOnlyGoToTheStreams) {
    auto gui = std::make_shared<RepaintSignal>();
    {
        Runtime runtime{1};
        RuntimeRegistration registration{runtime};
        VorluneApp app(gui, nullptr);
        ::testing::internal::CaptureStderr();
        write_status_line("while open");
        // Polls for up to about 5 seconds, as the request may come from another thread. One line
        // must lead to exactly one request, and write_status_line must leave standard error empty.
        for (int i = 0; i < 5000 && gui->requests() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(gui->requests(), 1u);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    ::testing::internal::CaptureStderr();
    write_stderr_line("after close");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after close\n");
    // Gives a stray repaint request time to arrive; the count must still be 1 from the line
    // written while the app was open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gui->requests(), 1u);
}

}  // namespace
}  // namespace vorlune
