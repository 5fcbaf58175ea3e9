// The output sink: one escaping for the standard streams and the window, and
// the status line that shows what a task wrote.
#include "shell/app.h"
#include "tasks/output.h"
#include "tasks/runtime.h"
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

// `text` is a std::string so that a case can hold a NUL byte, and `name` becomes the test's
// suffix.
struct EscapeCase {
    const char* name;
    std::string text;
    std::string shown;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, ControlCharactersAreShownAsEscapes) { EXPECT_EQ(escape_control(GetParam().text), GetParam().shown); }

// Well-formed UTF-8 that prints comes through unchanged, and the bytes of a malformed sequence are
// escaped one by one: E6 97 lacks its third byte and gives eight characters. C2 9B is well formed
// but encodes the control U+009B, so it is escaped too. The literals before 2K are split because a
// hex escape would take the 2 as another digit, and the NUL case passes its length because the
// text would otherwise end at the NUL.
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
    // Members are built in this order and destroyed in reverse: the runtime is registered before
    // the app is made and stays so until the app is gone.
    Runtime runtime{1};
    RuntimeRegistration registration{runtime};
    VorluneApp app{std::make_shared<RepaintSignal>(), nullptr};
    UiHarness ui;

    std::vector<std::string> shown() const {
        std::vector<std::string> texts;
        for (const auto& item : ui.all("status")) texts.push_back(item.text);
        return texts;
    }
    // Waits for exactly `rows` status rows; more than that does not count as done.
    bool frame_until_shown(std::size_t rows) {
        return ui.frame_until(app, [&] { return shown().size() == rows; });
    }
};

// "HH:MM:SS", two spaces, then the line.
::testing::AssertionResult timed(const std::string& shown, const std::string& line) {
    // The prefix is eight characters of time and two spaces, hence the substr(10) below, which is
    // reached only when the prefix matched. The seconds pattern admits 60, a leap second.
    static const std::regex clock("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]  ");
    if (std::regex_search(shown, clock) && shown.substr(10) == line) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "shown: \"" << shown << "\"";
}

TEST_F(StatusLineTest, AFailedTaskShowsItsStandardErrorLineUntilDismissed) {
    ::testing::internal::CaptureStderr();
    // Joined at once, so the line is complete on standard error before the capture is read.
    std::thread([] { report_failure("image pull failed", "manifest unknown\n\x1b]0;owned\x07"); }).join();
    const std::string line = "image pull failed: manifest unknown\\n\\x1b]0;owned\\x07";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "\n");

    ASSERT_TRUE(frame_until_shown(1));
    EXPECT_TRUE(timed(shown()[0], line));
    // It stays, frame after frame, until dismissed.
    for (int i = 0; i < 3; ++i) ui.frame(app);
    ASSERT_EQ(shown().size(), 1u);
    const auto status = ui.all("status")[0];
    // The window is 480 high, so the row must start in its last 80 pixels.
    EXPECT_GT(status.min.y, 400.0f) << "not at the bottom of the window";

    ui.click(app, "button", "Dismiss");
    // A frame drawn after the release, so that the dismissal shows even if the row was drawn
    // before the button handled the click.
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
    // The row count alone could be met by a frame that shows only the first failure, so the wait
    // also asks for the text.
    ASSERT_TRUE(ui.frame_until(app, [&] { return shown().size() == 1 && shown()[0].ends_with("second"); }));
    EXPECT_TRUE(timed(shown()[0], "failed to run wsl --status: second"));
}

TEST_F(StatusLineTest, ListFailuresStayOffStandardErrorButShow) {
    // Port 1 is one where no server is expected, so listing the images fails.
    app.docker.emplace("127.0.0.1:1");
    ::testing::internal::CaptureStderr();
    ui.click(app, "button", "Installed");
    // Kept until the capture has ended: an ASSERT here would leave the test with standard error
    // still captured.
    const bool seen = frame_until_shown(1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(seen);
    EXPECT_NE(shown()[0].find("  failed to list images: "), std::string::npos) << shown()[0];
}

TEST_F(StatusLineTest, TheBootstrapsProgressShowsUntilTheDaemonAnswers) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread([] {
        write_stdout_line("Check wsl");
        write_stdout_line("Trying docker");
        report_failure("docker not answering at 127.0.0.1:2375", "Connection refused");
    }).join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Check wsl\nTrying docker\n");
    ::testing::internal::GetCapturedStderr();
    // One row is the latest progress line, which took the place of "Check wsl"; the other is the
    // failure.
    ASSERT_TRUE(frame_until_shown(2));
    EXPECT_EQ(shown()[0], "Trying docker");
    EXPECT_TRUE(timed(shown()[1], "docker not answering at 127.0.0.1:2375: Connection refused"));
    EXPECT_NE(ui.find("heading", "Initializing docker"), nullptr);

    // A daemon that takes the connection and never answers: the event
    // subscription that starts with the connection stays quiet meanwhile.
    asio::io_context context;
    // Port 0 lets the system pick a free port. The kernel completes connections into the backlog
    // although accept is not called.
    asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
    app.apply(DockerConnected{DockerClient("127.0.0.1:" + std::to_string(silent.local_endpoint().port()))});
    ui.frame(app);
    // The connection ends the progress row but not the failure.
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_TRUE(timed(shown()[0], "docker not answering at 127.0.0.1:2375: Connection refused"));
}

TEST(StatusSender, OnceTheAppIsGoneLinesOnlyGoToTheStreams) {
    // Held outside the block so that its count can still be read after the app is destroyed.
    auto gui = std::make_shared<RepaintSignal>();
    {
        Runtime runtime{1};
        RuntimeRegistration registration{runtime};
        VorluneApp app(gui, nullptr);
        ::testing::internal::CaptureStderr();
        write_status_line("while open");
        // Up to 5000 waits of a millisecond, so at least five seconds before giving up.
        for (int i = 0; i < 5000 && gui->requests() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(gui->requests(), 1u);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    ::testing::internal::CaptureStderr();
    write_stderr_line("after close");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after close\n");
    // Gives a late repaint request 200 ms to arrive before the count is compared again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gui->requests(), 1u);
}

}  // namespace
}  // namespace vorlune
