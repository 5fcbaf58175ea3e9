// The log task against a scripted daemon: batches of decoded lines, a follow
// resumed after a drop with `since` and without a line twice, a closed view
// closing a quiet stream, and failures named. The resume rule as a table.
#include "containers/logs.h"
#include "messages/output.h"
#include "messages/runtime.h"
#include "fake_daemon.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace vorlune {
namespace {

using namespace std::chrono_literals;

// Runs follow_logs against a scripted daemon and checks the lines, states and requests that come
// of it. In a typical test the handler answers the inspect request ending in "/json", then plays a
// log stream; start() spawns the task, and batches_until() drains its channel into the fixture's
// fields on the test's thread. Handlers run alongside the test, so what they share with it is
// atomic, under a mutex or a promise. A follow goes on until it ends or control->close() is
// called, so tests close it once they have what they need. The last test drives LogResume
// directly, with no daemon.
static_assert(sizeof(Message) <= 32, "a log batch is boxed: every message stays as small as a list's vector");

// Builds one frame of Docker's multiplexed stream: a stream byte (1 for output, 2 for error),
// three zero bytes, the payload's length in four bytes, then the payload. "one\n" on stream 1 gets
// the header 01 00 00 00 00 00 00 04.
std::string frame(int stream, std::string_view payload) {
    // The braces make a string of four characters, zeros included; a plain literal would stop at
    // its first zero byte.
    std::string out = {static_cast<char>(stream), 0, 0, 0};
    const auto n = static_cast<std::uint32_t>(payload.size());
    // Highest byte first: a length of 300 is written as 0, 0, 1, 44.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
    return out + std::string(payload);
}

// An inspect answer with just the container's Tty and its state. Running leads to a request with
// follow=1, otherwise follow=0; Tty tells a raw stream from a framed one.
std::string inspect_body(bool running, bool tty = false) {
    return std::string(R"({"Config":{"Tty":)") + (tty ? "true" : "false") + R"(},"State":{"Running":)" +
           (running ? "true" : "false") + R"(,"Status":")" + (running ? "running" : "exited") + R"("}})";
}

// The body is chunked, so a handler ends it with "0\r\n\r\n" and keeps the connection for the next
// request; closing without that chunk looks like a drop.
constexpr std::string_view multiplexed_head =
    "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

// Takes what stands between the first two spaces: "GET /a HTTP/1.1" gives "/a".
std::string target_of(const std::string& request) {
    const auto start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

// Short pauses keep the tests fast. Doubling from 10 ms up to the limit gives 10, 20, 40, 40 and
// so on.
LogSettings quick() {
    LogSettings settings;
    settings.first_pause = 10ms;
    settings.longest_pause = 40ms;
    return settings;
}

struct LogTask : ::testing::Test {
    Runtime runtime{2};
    std::pair<MessageSender, MessageReceiver> channel = unbounded_channel<Message>();
    std::shared_ptr<LogControl> control = std::make_shared<LogControl>();
    // Lines and states pile up over all calls of batches_until in a test, so its conditions count
    // from the start of the test.
    std::vector<LogLine> lines;
    std::vector<std::string> states;
    bool ended = false;
    std::uint64_t skipped = 0;
    // Adjusted by a test before start(), which hands them to the task.
    LogSettings settings = quick();

    // Takes batches until `done`; the bound is only against a hang.
    bool batches_until(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        // Checked before each receive, so the loop stops right after the message that satisfies it
        // and leaves later ones in the channel.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            auto next = channel.second.try_recv();
            // No message comes back when the channel has nothing to give; the loop then waits a
            // little and tries again until the bound.
            auto* message = std::get_if<Message>(&next);
            if (!message) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (auto* batch = std::get_if<Boxed<LogBatch>>(message)) {
                // The view number that start() passes; every batch has to carry it back.
                EXPECT_EQ((*batch)->view, 7u);
                for (auto& line : (*batch)->lines) lines.push_back(std::move(line));
                if (!(*batch)->state.empty()) states.push_back((*batch)->state);
                // Once set it stays set, even if another batch follows.
                ended = ended || (*batch)->ended;
                skipped += (*batch)->skipped;
            }
        }
        return true;
    }

    void start(const std::string& address) {
        spawn_on(runtime.context(), follow_logs(DockerClient(address), channel.first, "c1", 7, control, settings));
    }

    // Puts the stream in front of each text, so one comparison covers content, order and stream.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back((line.error ? "err:" : "out:") + line.text);
        return out;
    }
};

TEST_F(LogTask, ReadsAStoppedContainersLogOnceWithTailAndWithoutFollow) {
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (target_of(*request).ends_with("/json")) {
                c.write(test::answer(200, inspect_body(false)));
                continue;
            }
            c.write(multiplexed_head);
            // The second line is cut inside its timestamp and goes on in the next frame: "00.0000"
            // and "00002Z" join to "00.000000002Z". The reader has to keep the unfinished part
            // between frames.
            c.write(test::chunk(frame(1, "2024-05-01T10:00:00.000000001Z one\n2024-05-01T10:00:00.0000")));
            // One chunk carrying two frames, since chunk and frame borders need not agree.
            c.write(test::chunk(frame(1, "00002Z two\n") + frame(2, "2024-05-01T10:00:00.000000003Z three\n")));
            c.write("0\r\n\r\n");
        }
    });
    start(daemon.address());
    ASSERT_TRUE(batches_until([&] { return ended; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"out:one", "out:two", "err:three"}));
    EXPECT_EQ(lines[2].timestamp, "2024-05-01T10:00:00.000000003Z");
    const auto requests = daemon.requests();
    // One inspect and one log request: the end of a stopped container's log is final and is not
    // retried.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(target_of(requests[0]), "/v1.40/containers/c1/json");
    EXPECT_EQ(target_of(requests[1]), "/v1.40/containers/c1/logs?stdout=1&stderr=1&timestamps=1&follow=0&tail=1000");
    EXPECT_EQ(states.back(), "ended: the container is not running");
}

// Nothing here takes the lines in, as a window that does not draw: past the
// bound the task holds the newest lines back and drops the older ones
// waiting, counting them.
TEST_F(LogTask, LinesNotTakenInBoundWhatIsInFlight) {
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (target_of(*request).ends_with("/json")) {
                c.write(test::answer(200, inspect_body(false)));
                continue;
            }
            c.write(multiplexed_head);
            // Odd lines go to standard error and even ones to standard output. They carry no
            // timestamp, and the text is still expected whole.
            for (int i = 1; i <= 40; ++i) c.write(test::chunk(frame(i % 2 + 1, "line " + std::to_string(i) + "\n")));
            c.write("0\r\n\r\n");
        }
    });
    settings.in_flight_lines = 5;
    settings.batch_lines = 3;
    start(daemon.address());
    ASSERT_TRUE(batches_until([&] { return ended; }));
    // Each line is either delivered or counted as skipped.
    EXPECT_EQ(lines.size() + skipped, 40u);
    // At most a batch past the bound, then the newest held back.
    EXPECT_LE(lines.size(), 5u + 5u + 5u);
    // The same limit seen from the other side: 40 lines less at most 15 delivered leaves at least
    // 25 skipped.
    EXPECT_GE(skipped, 25u);
    EXPECT_EQ(lines.back().text, "line 40");
    // Nothing in the fixture lowers this count, so it ends equal to all the lines delivered.
    EXPECT_EQ(control->in_flight, lines.size());
}

TEST_F(LogTask, ATtyContainersRawStreamIsOneStream) {
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (target_of(*request).ends_with("/json")) {
                c.write(test::answer(200, inspect_body(false, true)));
                continue;
            }
            // No Content-Type naming the stream: the container's Tty decides.
            c.write(test::chunked_head);
            // Raw text without frame headers, with lines ending in "\r\n". The colour sequences,
            // the control bytes and the carriage return must all be gone from the texts expected
            // below.
            c.write(test::chunk("2024-05-01T10:00:00Z \x1b[32mgreen\x1b[0m\r\n2024-05-01T10:00:01Z \x01\x02plain\r\n"));
            c.write("0\r\n\r\n");
        }
    });
    start(daemon.address());
    ASSERT_TRUE(batches_until([&] { return ended; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"out:green", "out:plain"}));
}

// The daemon drops the follow twice; each resume asks from the last line's
// time, and the lines at that time come again but are shown once.
TEST_F(LogTask, AFollowThatDropsResumesFromTheLastTimeWithoutALineTwice) {
    // Times b, c and d share t2, so the time alone cannot tell a repeated line from a new one.
    const std::string t1 = "2024-05-01T10:00:01.000000000Z", t2 = "2024-05-01T10:00:02.500000000Z",
                      t3 = "2024-05-01T10:00:03.000000000Z";
    std::atomic<int> follows = 0;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (target_of(*request).ends_with("/json")) {
                c.write(test::answer(200, inspect_body(true)));
                continue;
            }
            c.write(multiplexed_head);
            // Counts log requests only, from 0; each round plays the next part of the story.
            const int round = follows++;
            if (round == 0) {
                c.write(test::chunk(frame(1, t1 + " a\n") + frame(1, t2 + " b\n") + frame(2, t2 + " c\n")));
            } else if (round == 1) {
                // From t2 on, as `since` is inclusive; then one more at t2 and a later one.
                c.write(test::chunk(frame(1, t2 + " b\n") + frame(2, t2 + " c\n") + frame(1, t2 + " d\n")));
                c.write(test::chunk(frame(1, t3 + " e\n")));
            } else if (round == 2) {
                c.write(test::chunk(frame(1, t3 + " e\n") + frame(2, t3 + " f\n")));
            } else {
                // The fourth follow stays open, so no further resume happens before the test
                // closes the view.
                c.wait_for_close();
                return;
            }
            // Dropped without the last chunk, as a daemon that goes away.
            c.close();
            return;
        }
    });
    start(daemon.address());
    // Six lines alone would not do: the requests checked below include a fourth follow. A repeated
    // line would also count towards the six, and the exact comparison then catches it.
    ASSERT_TRUE(batches_until([&] { return lines.size() >= 6 && follows >= 4; }));
    control->close();
    EXPECT_EQ(texts(), (std::vector<std::string>{"out:a", "out:b", "err:c", "out:d", "out:e", "err:f"}));
    std::vector<std::string> logs;
    for (const auto& r : daemon.requests())
        if (target_of(r).find("/logs") != std::string::npos) logs.push_back(target_of(r));
    ASSERT_GE(logs.size(), 4u);
    EXPECT_EQ(logs[0], "/v1.40/containers/c1/logs?stdout=1&stderr=1&timestamps=1&follow=1&tail=1000");
    // 10:00:02.5 UTC on that day as seconds since 1970, with nine decimals. A resume sends `since`
    // in place of `tail`.
    EXPECT_EQ(logs[1], "/v1.40/containers/c1/logs?stdout=1&stderr=1&timestamps=1&follow=1&since=1714557602.500000000");
    EXPECT_EQ(logs[2], "/v1.40/containers/c1/logs?stdout=1&stderr=1&timestamps=1&follow=1&since=1714557603.000000000");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "following");
    EXPECT_TRUE(
        std::any_of(states.begin(), states.end(), [](const std::string& s) { return s.starts_with("resuming"); }));
}

TEST_F(LogTask, ClosingTheViewClosesAQuietStream) {
    std::promise<void> client_closed;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (target_of(*request).ends_with("/json")) {
                c.write(test::answer(200, inspect_body(true)));
                continue;
            }
            c.write(multiplexed_head);
            c.write(test::chunk(frame(1, "2024-05-01T10:00:00Z only\n")));
            // Nothing more: the stream stays open until the client closes it.
            c.wait_for_close();
            // Reached only when the client lets go of the connection, which is what the test waits
            // for.
            client_closed.set_value();
            return;
        }
    });
    start(daemon.address());
    // Waiting for the line makes sure the stream is open and idle before the view is closed.
    ASSERT_TRUE(batches_until([&] { return lines.size() == 1; }));
    control->close();
    EXPECT_EQ(client_closed.get_future().wait_for(20s), std::future_status::ready);
}

// An engine that stops answering leaves a follow quiet for ever: the ping
// beside it closes the stream, names why, and the follow resumes.
TEST_F(LogTask, AFollowWhoseDaemonStopsAnsweringPingsIsClosedAndResumed) {
    settings.ping_every = 50ms;
    settings.ping_deadline = 100ms;
    std::atomic<int> follows = 0;
    // Pings come on a connection of their own, as the follow's handler is blocked in
    // wait_for_close, so two handlers may use this flag at once.
    std::atomic<bool> pings_answered = false;
    std::promise<void> first_closed;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            const std::string target = target_of(*request);
            if (target.ends_with("/_ping")) {
                // Never answered, until the follow has been resumed once.
                if (!pings_answered) {
                    // Keeps the connection open without a word, so the ping runs into its deadline
                    // and not into a closed connection.
                    c.wait_for_close();
                    return;
                }
                c.write(test::answer(200, "OK"));
                continue;
            }
            if (target.ends_with("/json")) {
                c.write(test::answer(200, inspect_body(true)));
                continue;
            }
            c.write(multiplexed_head);
            const int round = follows++;
            // Round 0 is stamped 10:00:00 and round 1 10:00:01; a line no later than the last one
            // held could be dropped as a repeat.
            c.write(test::chunk(
                frame(1, "2024-05-01T10:00:0" + std::to_string(round) + "Z line" + std::to_string(round) + "\n")));
            c.wait_for_close();
            // Only the first round may set the promise, as setting it twice throws. Pings are
            // answered from here on, so the second follow can stay open.
            if (round == 0) {
                pings_answered = true;
                first_closed.set_value();
            }
            return;
        }
    });
    start(daemon.address());
    ASSERT_EQ(first_closed.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(batches_until([&] { return lines.size() >= 2; }));
    control->close();
    EXPECT_EQ(texts(), (std::vector<std::string>{"out:line0", "out:line1"}));
    const std::string why = "the Docker daemon at " + daemon.address() + " did not answer a ping within 100 ms";
    // Looks among all states, since others such as "following" come in between. The pause is 10 ms
    // because this is the first failure.
    EXPECT_TRUE(std::any_of(states.begin(), states.end(), [&](const std::string& s) {
        return s == "resuming in 10 ms: " + why;
    })) << (states.empty() ? std::string("no state") : states.back());
}

TEST_F(LogTask, AFailureIsNamedAndRetriedAndAContainerThatIsGoneEndsTheView) {
    std::atomic<bool> gone = false;
    // Every request gets the same answer, so the task already fails at its first one. A 500 is
    // retried, while a 404 ends the view.
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request())
            c.write(gone ? test::answer(404, R"({"message":"No such container: c1"})")
                         : test::answer(500, R"({"message":"the daemon is busy"})"));
    });
    start(daemon.address());
    ASSERT_TRUE(batches_until([&] { return !states.empty(); }));
    EXPECT_EQ(states.front(), "resuming in 10 ms: the daemon is busy");
    // Three requests mean that at least two retries were made before the container goes.
    ASSERT_TRUE(batches_until([&] { return daemon.requests().size() >= 3; }));
    gone = true;
    ASSERT_TRUE(batches_until([&] { return ended; }));
    EXPECT_EQ(states.back(), "ended: No such container: c1");
}

using Clock = std::chrono::steady_clock;

// A follow whose stream ends at once (a daemon that accepts and closes, a
// container restarted in a loop) costs a pause that doubles with each round;
// only a stream that stood `steady` starts the pause afresh. Timers never
// fire early, so each gap has a floor; the one after the stream that stood
// is checked against the floor it would have without the reset.
TEST_F(LogTask, AFollowThatEndsAtOnceCostsAGrowingPause) {
    // Far above the pauses reached here, so the limit does not flatten the doubling.
    settings.longest_pause = 60s;
    // Shorter than the 1500 ms that round 8 stands, and far longer than the other streams last.
    settings.steady = 1s;
    constexpr std::size_t stands = 8;  // the round that stands, after seven that end at once
    constexpr auto held = 1500ms;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> follows;
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (target_of(*request).ends_with("/json")) {
                c.write(test::answer(200, inspect_body(true)));
                continue;
            }
            std::size_t round = 0;
            {
                std::lock_guard lock(mutex);
                // Noted as the request arrives, so a gap covers the life of the previous stream,
                // the pause after it and the inspect request between.
                follows.push_back(Clock::now());
                round = follows.size();
            }
            changed.notify_all();
            c.write(multiplexed_head);
            // The head is already sent, so the stream counts as open while it stands, though it
            // carries no line.
            if (round == stands) std::this_thread::sleep_for(held);
            c.write("0\r\n\r\n");
        }
    });
    start(daemon.address());
    std::vector<Clock::time_point> at;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return follows.size() >= stands + 1; }));
        // Copied under the lock, because the handler may add further rounds until the view is
        // closed.
        at = follows;
    }
    control->close();
    // `at[k]` is the start of round k + 1. With k from 1 to 6 the floors are 10, 20, 40, 80, 160
    // and 320 ms, for rounds 2 to 7.
    for (std::size_t k = 1; k + 1 < stands; ++k)
        EXPECT_GE(at[k] - at[k - 1], settings.first_pause * (1 << (k - 1))) << "before round " << k + 1;
    // 10 ms doubled seven times is 1280 ms, the pause that would follow round 8 if nothing were
    // reset.
    const auto grown = settings.first_pause * (1 << (stands - 1));
    EXPECT_GE(at[stands] - at[stands - 1], held);
    // The limit is 1500 + 640 = 2140 ms. With the reset the gap is a little over 1510 ms; without
    // it, at least 2780 ms, so there is room for a slow machine on both sides.
    EXPECT_LT(at[stands] - at[stands - 1], held + grown / 2) << "the pause after a stream that stood";
}

// A stream that fails the same way each round (a frame past the cap) is
// resumed after ever longer pauses, and its failure is said once.
TEST_F(LogTask, AFailureThatComesBackEachRoundIsSaidOnce) {
    auto [status_tx, status_rx] = unbounded_channel<Message>();
    // Status lines go to this channel, apart from the log batches, so the test can count them.
    StatusSenderInstallation status(status_tx);
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (target_of(*request).ends_with("/json")) {
                c.write(test::answer(200, inspect_body(true)));
                continue;
            }
            c.write(multiplexed_head);
            // The header of a frame of 2 MiB.
            c.write(test::chunk(std::string("\x01\x00\x00\x00\x00\x20\x00\x00", 8)));
            // No payload is ever sent and the connection stays open, so the client has to give up
            // on the header alone.
            c.wait_for_close();
            return;
        }
    });
    std::vector<std::string> resuming;
    start(daemon.address());
    ASSERT_TRUE(batches_until([&] {
        // Built anew from all states on each check; without clearing, earlier entries would be
        // counted again.
        resuming.clear();
        for (const auto& state : states)
            if (state.starts_with("resuming in ")) resuming.push_back(state);
        return resuming.size() >= 5;
    }));
    control->close();
    const std::string why = "a log frame of 2097152 bytes is longer than 1048576 bytes";
    // The pause doubles up to the 40 ms limit, then stays there. The list has exactly five entries
    // because the wait stops at the batch that brings the fifth.
    EXPECT_EQ(resuming, (std::vector<std::string>{"resuming in 10 ms: " + why, "resuming in 20 ms: " + why,
                                                  "resuming in 40 ms: " + why, "resuming in 40 ms: " + why,
                                                  "resuming in 40 ms: " + why}));
    std::vector<std::string> said;
    for (auto& m : test::received(status_rx))
        if (auto* line = std::get_if<Boxed<StatusLine>>(&m)) said.push_back((*line)->text);
    // One status line for at least five failed rounds; the view's own state still names the reason
    // each time.
    EXPECT_EQ(said, std::vector<std::string>{"failed to read the logs of c1: " + why});
}

TEST(LogResume, DropsOnlyTheLinesHeldAlready) {
    auto line = [](std::string time, std::string text) { return LogLine{false, std::move(time), std::move(text)}; };
    const std::string a = "2024-05-01T10:00:01Z", b = "2024-05-01T10:00:02Z", c = "2024-05-01T10:00:03Z";
    // `held` is taken before the drop, `again` is what the daemon sends after it, and `taken` is
    // what may still be shown.
    struct Row {
        const char* name;
        std::vector<LogLine> held;
        std::vector<LogLine> again;  // the resumed answer
        std::vector<std::string> taken;
    };
    // In the first row the last time held is b, with "2" and "3". On resuming those two are
    // dropped, "4" is taken although it has the same time, and "5" is taken as later.
    const std::vector<Row> rows = {
        {"the lines at the last time, then new ones",
         {line(a, "1"), line(b, "2"), line(b, "3")},
         {line(b, "2"), line(b, "3"), line(b, "4"), line(c, "5")},
         {"4", "5"}},
        {"an older line is never taken again", {line(b, "2")}, {line(a, "1"), line(b, "2"), line(c, "3")}, {"3"}},
        {"fewer at the last time than held", {line(b, "2"), line(b, "3")}, {line(b, "3"), line(c, "4")}, {"4"}},
        {"lines without a time are kept", {line(a, "1")}, {line("", "x"), line(a, "1"), line(b, "2")}, {"x", "2"}},
        {"nothing held: all taken", {}, {line(a, "1"), line(a, "2")}, {"1", "2"}},
    };
    for (const Row& r : rows) {
        LogResume resume;
        // Before any resume each line is taken, repeated times included.
        for (const auto& l : r.held) EXPECT_TRUE(resume.take(l)) << r.name;
        // Marks the start of an answer that may repeat lines; from here on take() compares with
        // what was held.
        resume.resume();
        std::vector<std::string> taken;
        for (const auto& l : r.again)
            if (resume.take(l)) taken.push_back(l.text);
        EXPECT_EQ(taken, r.taken) << r.name;
    }
    LogResume resume;
    // With no line held there is no time to resume from, as in the first request of a follow,
    // which asks by `tail`.
    EXPECT_EQ(resume.since(), "");
    resume.take(line("2024-05-01T10:00:02.5Z", "x"));
    // The fraction is filled up to nine digits: ".5" becomes ".500000000".
    EXPECT_EQ(resume.since(), "1714557602.500000000");
}

}  // namespace
}  // namespace vorlune
