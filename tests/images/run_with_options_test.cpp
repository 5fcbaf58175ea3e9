// The run task against a scripted daemon, for answers the test daemon does
// not give: create warnings, a start refused for a taken port; and the probe
// of a published port against loopback servers.
#include "images/run_with_options.h"
#include "messages/runtime.h"
#include "fake_daemon.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vorlune {
namespace {

// Serves the requests of a run in turn: create, start, and what follows.
test::FakeDaemon::Serve script(std::string create, std::string start, std::string after = {}) {
    // The answers are captured by value because the daemon calls this lambda after script has
    // returned. The loop serves requests until read_request yields nothing, so several may share a
    // connection. The blank after "/start " ties the match to the end of the request's path. What
    // matches no earlier branch, such as the DELETE after a failed start, gets the after answer,
    // or a 404 when that is empty.
    return [=](test::FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find("POST ") == 0 && request->find("/containers/create?") != std::string::npos)
                c.write(create);
            else if (request->find("/start ") != std::string::npos)
                c.write(start);
            else if (request->find("GET ") == 0 && request->find("/containers/json") != std::string::npos)
                c.write(test::answer(200, "[]"));
            else
                c.write(after.empty() ? test::answer(404, R"({"message":"not scripted"})") : after);
        }
    };
}

// The volume is of the named kind with an empty source, so the run has to make up its name; the
// unnamed test expects the container's name followed by "-data" for the target "/data". An empty
// name leaves the container's name to the run as well.
RunRequest request_for(std::string name) {
    RunRequest request;
    request.options.image = "web:1";
    request.options.name = std::move(name);
    PortOption port;
    port.container_port = "80";
    port.host_port = "8080";
    request.options.ports = {port};
    request.options.volumes = {{VolumeOption::Kind::named, "", "/data", false}};
    return request;
}

// Keeps the run reports in the order received and skips messages of other types, so a count of
// reports says nothing about the rest. The double dereference goes through the pointer from
// get_if, then through the box.
std::vector<RunReport> reports(MessageReceiver& rx) {
    std::vector<RunReport> out;
    for (Message& m : test::received(rx))
        if (auto* r = std::get_if<Boxed<RunReport>>(&m)) out.push_back(**r);
    return out;
}

// Follows one successful run from end to end: the two requests as sent, the warning on standard
// error and the single report.
TEST(RunWithOptions, SendsTheBodyAndNameAndShowsTheCreateWarnings) {
    test::FakeDaemon daemon(
        script(test::answer(201, R"({"Id":"abc","Warnings":["image is linux/arm64, host \u001b[1m"]})"),
               test::answer(204, "")));
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    const RunRequest request = request_for("box");
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), run_with_options(DockerClient(daemon.address()), tx, request));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "container box: image is linux/arm64, host \\x1b[1m\n");
    const auto requests = daemon.requests();
    // At least two, not exactly two, because the run may go on to ask for the container list after
    // the start.
    ASSERT_GE(requests.size(), 2u);
    // The search for a blank starts at 5, past "POST ", so it finds the one that ends the path,
    // and the comparison covers method and path without the HTTP version.
    EXPECT_EQ(requests[0].substr(0, requests[0].find(' ', 5)), "POST /v1.40/containers/create?name=box");
    // The body begins after the blank line that ends the headers, whose "\r\n\r\n" is 4 characters
    // long.
    const std::string body = requests[0].substr(requests[0].find("\r\n\r\n") + 4);
    // The expected body comes from create_body itself, so this checks which arguments the run
    // passes to it, not the JSON it builds.
    EXPECT_EQ(body, create_body(request.options, "box", EngineSide::local, HostPaths::posix));
    EXPECT_EQ(requests[1].substr(0, requests[1].find(' ', 5)), "POST /v1.40/containers/abc/start");
    const auto r = reports(rx);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].stage, RunReport::Stage::started);
    EXPECT_EQ(r[0].text, "Started box");
    EXPECT_EQ(r[0].image, "web:1");
}

TEST(RunWithOptions, AnUnnamedRunTakesAFreshNameForTheContainerAndItsVolumes) {
    test::FakeDaemon daemon(script(test::answer(201, R"({"Id":"abc"})"), test::answer(204, "")));
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    test::run_sync(runtime.context(), run_with_options(DockerClient(daemon.address()), tx, request_for("")));
    const auto requests = daemon.requests();
    ASSERT_GE(requests.size(), 1u);
    const std::string head = "POST /v1.40/containers/create?name=";
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // assertion must hold before the name is cut out behind the prefix.
    ASSERT_EQ(requests[0].rfind(head, 0), 0u) << requests[0];
    // The 36 characters after "name=" are taken as the generated name. A longer name would fail
    // the next check, since "-data" must follow directly after these 36 in the volume's source.
    const std::string name = requests[0].substr(head.size(), 36);
    EXPECT_NE(requests[0].find(R"("Source":")" + name + R"(-data")"), std::string::npos) << requests[0];
}

// The container exists by the time its start fails, so the run has to delete it and say how that
// went. Both outcomes are tried, and in both the start's own error stays in the report.
TEST(RunWithOptions, AStartThatFailsRemovesTheContainerItCreated) {
    struct Case {
        std::string removal;
        std::string ending;
    };
    for (const Case& c : {Case{test::answer(204, ""), "; the container was removed"},
                          Case{test::answer(500, R"({"message":"disk gone"})"), "; removing it failed too: "}}) {
        // The removal answer is the script's third argument: a DELETE is neither the create, the
        // start nor the list request, so it falls through to the last branch.
        test::FakeDaemon daemon(script(test::answer(201, R"({"Id":"abc"})"),
                                       test::answer(500, R"({"message":"port is already allocated"})"), c.removal));
        Runtime runtime(1);
        auto [tx, rx] = unbounded_channel<Message>();
        testing::internal::CaptureStderr();
        test::run_sync(runtime.context(), run_with_options(DockerClient(daemon.address()), tx, request_for("box")));
        const std::string written = testing::internal::GetCapturedStderr();
        const auto requests = daemon.requests();
        // Exactly create, start and delete: after a failed start nothing else may be asked. It
        // also guards the index 2 below.
        ASSERT_EQ(requests.size(), 3u);
        // Here the search starts at 7, past "DELETE ". The query must carry both force=1 and v=1,
        // in that order.
        EXPECT_EQ(requests[2].substr(0, requests[2].find(' ', 7)), "DELETE /v1.40/containers/abc?force=1&v=1");
        const auto r = reports(rx);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].stage, RunReport::Stage::failed);
        EXPECT_TRUE(r[0].text.starts_with("failed to start container box: ")) << r[0].text;
        EXPECT_NE(r[0].text.find("port is already allocated"), std::string::npos) << r[0].text;
        EXPECT_NE(r[0].text.find(c.ending), std::string::npos) << r[0].text;
        // The report and standard error carry the same text, so the two cannot drift apart; the
        // stream adds just the line break.
        EXPECT_EQ(written, r[0].text + "\n");
    }
}

TEST(RunWithOptions, ACreateThatFailsIsReportedAndNothingIsStarted) {
    // A start would be answered with success here, so a run that wrongly went on after the 409
    // would show up in the request count below. The \" in the raw string is JSON's escape, which
    // is why the message is later compared with plain quotes.
    test::FakeDaemon daemon(
        script(test::answer(409, R"({"message":"Conflict. The name \"/box\" is in use"})"), test::answer(204, "")));
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), run_with_options(DockerClient(daemon.address()), tx, request_for("box")));
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(daemon.requests().size(), 1u);
    const auto r = reports(rx);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].text.starts_with("failed to create container box: ")) << r[0].text;
    EXPECT_NE(r[0].text.find("Conflict. The name \"/box\" is in use"), std::string::npos) << r[0].text;
    EXPECT_EQ(written, r[0].text + "\n");
}

// Both fetches must send a message, the failing one with inspected left empty, so the receiver can
// tell which image has no settings. The handler matches the image name percent-encoded into one
// path segment: "team/web:1" becomes "team%2Fweb%3A1".
TEST(FetchRunDefaults, SendsTheImagesSettingsOrNoneWhenItCannotBeRead) {
    test::FakeDaemon daemon([](test::FakeConnection& c) {
        while (auto request = c.read_request())
            if (request->find("GET /v1.40/images/team%2Fweb%3A1/json ") == 0)
                c.write(test::answer(200, R"({"Id":"sha256:1","Config":{"ExposedPorts":{"80/tcp":{}}}})"));
            else
                c.write(test::answer(404, R"({"message":"No such image"})"));
    });
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    test::run_sync(runtime.context(), fetch_run_defaults(DockerClient(daemon.address()), tx, "team/web:1"));
    // Capture starts after the successful fetch, so what is read back belongs to the failing one
    // alone.
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), fetch_run_defaults(DockerClient(daemon.address()), tx, "gone:1"));
    const std::string written = testing::internal::GetCapturedStderr();
    std::vector<RunDefaults> defaults;
    for (Message& m : test::received(rx))
        if (auto* d = std::get_if<Boxed<RunDefaults>>(&m)) defaults.push_back(**d);
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0].image, "team/web:1");
    ASSERT_TRUE(defaults[0].inspected);
    EXPECT_EQ(defaults[0].inspected->exposed_ports, std::vector<std::string>{"80/tcp"});
    EXPECT_EQ(defaults[1].image, "gone:1");
    EXPECT_FALSE(defaults[1].inspected);
    EXPECT_TRUE(written.starts_with("failed to inspect image gone:1: ")) << written;
    EXPECT_NE(written.find("No such image"), std::string::npos) << written;
}

// A port proxy with nothing behind it accepts and closes at once: no answer.
TEST(HttpAnswers, OnlyABytesBackCounts) {
    struct Row {
        const char* name;
        std::string reply;  // empty: closed without a byte
        bool answers;
    };
    // The third row shows that the status is not judged: a 500 is still an answer, as is a single
    // byte that is not HTTP at all.
    for (const Row& row : {Row{"closed at once", "", false}, Row{"any bytes", "x", true},
                           Row{"an HTTP error", "HTTP/1.0 500 Oops\r\n\r\n", true}}) {
        test::FakeDaemon server([&](test::FakeConnection& c) {
            if (!row.reply.empty()) c.write(row.reply);
            c.close();
        });
        Runtime runtime(1);
        // The address ends in ":port", so the digits after the last colon are the port.
        const int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));
        // Thirty seconds is far more than a loopback exchange needs, so a slow machine does not
        // turn an answer into a timeout.
        EXPECT_EQ(test::run_sync(runtime.context(), http_answers("127.0.0.1", port, std::chrono::seconds(30))),
                  row.answers)
            << row.name;
    }
}

TEST(HttpAnswers, NothingListeningAndSilenceAreNoAnswer) {
    Runtime runtime(1);
    // A port that was free a moment ago.
    boost::asio::io_context context;
    // Port 0 lets the system pick a free port. Once the acceptor is closed nothing listens there,
    // so the probe meets a refused connection rather than silence.
    boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int free_port = probe.local_endpoint().port();
    probe.close();
    EXPECT_FALSE(test::run_sync(runtime.context(), http_answers("127.0.0.1", free_port, std::chrono::seconds(30))));
    // A server that reads and never writes: the limit ends the wait.
    std::atomic<bool> asked = false;
    // The flag is atomic because the handler may set it on another thread than the one that reads
    // it below.
    test::FakeDaemon silent([&](test::FakeConnection& c) {
        if (c.read_request()) asked = true;
    });
    const int port = std::stoi(silent.address().substr(silent.address().rfind(':') + 1));
    EXPECT_FALSE(test::run_sync(runtime.context(), http_answers("127.0.0.1", port, std::chrono::milliseconds(300))));
    // Proves that the request reached the server, so the false above came from the missing reply
    // and not from a failed connection.
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace vorlune
