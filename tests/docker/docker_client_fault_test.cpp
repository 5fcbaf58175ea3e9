// The client's wire form and its behaviour on faults a real daemon does not
// produce, against a scripted peer on a loopback port.
#include "docker/client.h"
#include "docker/version.h"
#include "docker_sync.h"
#include "fake_daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace vorlune {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

using test::answer;
using test::answer_all;
using test::chunk;
using test::chunked_head;
using test::FakeConnection;
using test::FakeDaemon;

// Fixture for the tests that run client coroutines. The clients, streams and fake daemons of a
// test are locals of its body, so they are destroyed before this fixture and its context_.
class ClientTest : public testing::Test {
protected:
    // Blocks the test's thread until the coroutine has ended, then gives its result or lets its
    // exception out; failure() depends on the latter.
    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_here(context_, std::move(task));
    }

    // Runs a task that is expected to fail and gives the text of its DockerError. Any other
    // exception type passes through and fails the test by itself. A task that succeeds is recorded
    // as a failure without stopping the test, and the empty text returned then fails the caller's
    // search as well; the task's own result is dropped.
    template <class T>
    std::string failure(asio::awaitable<T> task) {
        try {
            run(std::move(task));
        } catch (const DockerError& e) {
            return e.what();
        }
        ADD_FAILURE() << "no DockerError";
        return {};
    }

    // One context for all runs of a test: a pooled connection lives on the context it was opened
    // on, so the tests that count idle or reused connections need it to last from one run() to the
    // next.
    asio::io_context context_;
};

// Turns the recorded bytes of one request into a message whose fields can be compared. The
// expectations here do not stop the test; they print the raw bytes so that a malformed request can
// be seen.
http::request<http::string_body> parse_request(const std::string& raw) {
    http::request_parser<http::string_body> parser;
    boost::system::error_code ec;
    // Without eager the parser stops after the header, and a request with a body would not be done
    // after the single put below.
    parser.eager(true);
    parser.put(asio::buffer(raw), ec);
    EXPECT_FALSE(ec) << ec.message() << "\n" << raw;
    EXPECT_TRUE(parser.is_done()) << raw;
    return parser.release();
}

// ---- address ----------------------------------------------------------------

struct HostCase {
    const char* value;  // DOCKER_HOST; null: unset
    std::string address;
};

class DockerHost : public testing::TestWithParam<HostCase> {};

// The address expected when DOCKER_HOST is unset, empty or not valid UTF-8.
const std::string unset = "unix:///run/vorlune/docker.sock";

// The forms the client always read keep their meaning; empty and text that
// is not UTF-8 count as unset. (The whole table: docker_endpoint_test.)
TEST_P(DockerHost, FromTheEnvironment) {
    // The environment belongs to the whole process, so each case sets what it needs and removes it
    // at the end. DOCKER_CONFIG points at a folder that does not exist and DOCKER_CONTEXT is
    // cleared, so that a Docker context configured on the machine running the tests cannot supply
    // the address.
    const HostCase& c = GetParam();
    if (c.value)
        ::setenv("DOCKER_HOST", c.value, 1);
    else
        ::unsetenv("DOCKER_HOST");
    ::setenv("DOCKER_CONFIG", "/nonexistent", 1);
    ::unsetenv("DOCKER_CONTEXT");
    EXPECT_EQ(DockerClient::from_environment().address(), c.address);
    ::unsetenv("DOCKER_HOST");
    ::unsetenv("DOCKER_CONFIG");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DockerHost,
    testing::Values(HostCase{nullptr, unset}, HostCase{"tcp://localhost:2375", "localhost:2375"},
                    HostCase{"http://h:1", "h:1"}, HostCase{"h:1", "h:1"}, HostCase{"", unset},
                    HostCase{"tcp://tcp://h:1", "tcp://tcp://h:1"},    // unusable: as given
                    HostCase{"http://tcp://h:1", "http://tcp://h:1"},  // unusable
                    HostCase{"h:1/tcp://", "h:1/tcp://"},              // unusable: a path
                    HostCase{"tcp://h\xc3\xb4te:1", "h\xc3\xb4te:1"}, HostCase{"tcp://h:1\xff", unset},
                    HostCase{"\xc0\xaf", unset},            // overlong
                    HostCase{"h\xed\xa0\x80", unset},       // surrogate
                    HostCase{"h\xe2\x82", unset},           // cut short
                    HostCase{"\xf4\x90\x80\x80", unset}));  // past U+10FFFF

// The warning of TLS without verification is the caller's to show: the
// client keeps it and writes nothing itself.
TEST(ClientWarning, IsKeptNotWritten) {
    ::setenv("DOCKER_HOST", "tcp://engine.example", 1);
    ::setenv("DOCKER_TLS", "1", 1);
    ::setenv("DOCKER_CONFIG", "/nonexistent", 1);
    // The capture covers just the construction, the moment at which a client that printed its own
    // warning would do so.
    testing::internal::CaptureStderr();
    DockerClient lax = DockerClient::from_environment();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // DOCKER_HOST names no port, yet the warning shows 2376: the port filled in for TLS is part of
    // the address the user is told about.
    EXPECT_NE(lax.warning().find("skips TLS verification: the daemon at engine.example:2376 is not checked"),
              std::string::npos)
        << lax.warning();
    // A copy must carry the warning too, as the caller may show it from either object.
    EXPECT_EQ(DockerClient(lax).warning(), lax.warning());
    ::setenv("DOCKER_TLS_VERIFY", "1", 1);
    // DOCKER_TLS is still set here; asking for verification as well is what removes the warning.
    EXPECT_EQ(DockerClient::from_environment().warning(), "");
    for (const char* name : {"DOCKER_HOST", "DOCKER_TLS", "DOCKER_TLS_VERIFY", "DOCKER_CONFIG"}) ::unsetenv(name);
}

// The addresses are, in order: nothing at all, an empty port, a port above 65535, a port that is
// not a number and an empty host. Construction accepts each and keeps the text as given, so that
// the failure reaches the caller as the DockerError of a request.
TEST_F(ClientTest, AnUnusableAddressFailsEachRequestNotTheClient) {
    for (std::string address : {"", "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:x", ":2375"}) {
        DockerClient client(address);
        EXPECT_EQ(client.address(), address);
        EXPECT_THROW(run(client.ping()), DockerError) << address;
        EXPECT_THROW(run(client.list_images()), DockerError) << address;
        // create_image itself does not report the bad address; the stream does, at its first
        // next().
        PullStream stream = client.create_image({"x", "", "", "latest", ""});
        EXPECT_THROW(run(stream.next()), DockerError) << address;
    }
}

TEST_F(ClientTest, ASocketPathLongerThanASocketAddressIsAConnectionError) {
    // Made by hand: parse_docker_host refuses such an address already.
    DockerEndpoint endpoint;
    endpoint.transport = DockerTransport::unix_socket;
    // The path is 205 bytes long, while a Unix socket address on Linux has room for 108. The
    // failure must come out as the same DockerError as a refused connection, not as an exception
    // of another type.
    endpoint.path = "/tmp/" + std::string(200, 's');
    endpoint.text = "unix://" + endpoint.path;
    DockerClient client(endpoint);
    EXPECT_NE(failure(client.ping()).find("cannot connect"), std::string::npos);
}

// ---- wire form -----------------------------------------------------------

TEST_F(ClientTest, EveryOperationHasItsWireForm) {
    // The tests go by prefix, so the two named POST targets must stand before the general POST
    // branch, which is left to answer the container start. The last branch answers the ping. The
    // loop keeps serving the same connection until the client closes it, which the connection
    // count at the end of the test relies on.
    FakeDaemon fake([](FakeConnection& c) {
        while (auto request = c.read_request()) {
            std::string_view r = *request;
            if (r.starts_with("GET /v1.40/images/json"))
                c.write(answer(200, "[]"));
            else if (r.starts_with("GET /v1.40/containers/json"))
                c.write(answer(200, "[]"));
            else if (r.starts_with("POST /v1.40/images/create"))
                c.write(std::string(chunked_head) + chunk("{\"status\":\"done\"}\n") + chunk(""));
            else if (r.starts_with("POST /v1.40/containers/create"))
                c.write(answer(201, R"({"Id":"abc","Warnings":null})"));
            else if (r.starts_with("POST"))
                c.write(answer(204, ""));
            else
                c.write(answer(200, "OK", "Content-Type: text/plain\r\n"));
        }
    });
    DockerClient client(fake.address());
    run(client.ping());
    run(client.list_images());
    run(client.list_containers());
    // The pull is drained to its end on purpose: the next request can take over the connection
    // only when the chunked answer has been read completely.
    auto records = run(test::drain(client.create_image({"127.0.0.1:5000/vorlune/layers", "", "", "v1", ""})));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "done");
    EXPECT_EQ(run(client.create_container("a b/c", "vorlune-seed:latest")).id, "abc");
    run(client.start_container("abc"));

    struct Expected {
        http::verb method;
        std::string target;
        std::string body;
    };
    // The rows are compared by index, so they must keep the order of the calls above. Query values
    // are form-encoded: a space becomes a plus sign and a slash %2F, so "a b/c" is sent as
    // a+b%2Fc, and %7B%7D is an empty JSON object. Empty pull options still appear as keys without
    // a value.
    const std::vector<Expected> expected{
        {http::verb::get, "/v1.40/_ping", ""},
        {http::verb::get, "/v1.40/images/json?all=true&filters=%7B%7D&digests=false", ""},
        {http::verb::get, "/v1.40/containers/json?all=true&size=false&filters=%7B%7D", ""},
        {http::verb::post,
         "/v1.40/images/create?fromImage=127.0.0.1%3A5000%2Fvorlune%2Flayers&fromSrc=&repo=&tag=v1&platform=", ""},
        {http::verb::post, "/v1.40/containers/create?name=a+b%2Fc", R"({"Image":"vorlune-seed:latest"})"},
        {http::verb::post, "/v1.40/containers/abc/start", ""},
    };
    const auto raw = fake.requests();
    // This has to stop the test on a mismatch, as the loop below uses one index for both lists.
    ASSERT_EQ(raw.size(), expected.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(raw[i]);
        auto request = parse_request(raw[i]);
        EXPECT_EQ(request.method(), expected[i].method);
        EXPECT_EQ(request.target(), expected[i].target);
        EXPECT_EQ(request.body(), expected[i].body);
        // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
        EXPECT_EQ(request.version(), 11);
        EXPECT_EQ(request[http::field::content_type], "application/json");
        EXPECT_EQ(request[http::field::host], fake.address());
        EXPECT_TRUE(request.keep_alive());
        // A POST must state its length even when it has no body: "0" for the start request and the
        // pull, "31" for the create request.
        if (request.method() == http::verb::post) {
            EXPECT_EQ(request[http::field::content_length], std::to_string(expected[i].body.size()));
        }
        // The registry header belongs to the pull alone. It is sent even though no credentials are
        // known, with every field null.
        const bool pull = request.target().starts_with("/v1.40/images/create");
        EXPECT_EQ(request.count("X-Registry-Auth"), pull ? 1u : 0u);
        if (pull) {
            // base64 of {"username":null,"password":null,"auth":null,"email":null,
            //            "serveraddress":null,"identitytoken":null,"registrytoken":null}
            EXPECT_EQ(request["X-Registry-Auth"],
                      "eyJ1c2VybmFtZSI6bnVsbCwicGFzc3dvcmQiOm51bGwsImF1dGgiOm51bGwsImVtYWlsIjpudWxsLCJzZXJ2ZXJh"
                      "ZGRyZXNzIjpudWxsLCJpZGVudGl0eXRva2VuIjpudWxsLCJyZWdpc3RyeXRva2VuIjpudWxsfQ==");
        }
    }
    // All six went over one kept-alive connection.
    EXPECT_EQ(fake.accepted(), 1);
    // The last answer was complete as well, so the one connection is back in the pool and not
    // merely still open.
    EXPECT_EQ(client.idle_connections(), 1u);
}

TEST_F(ClientTest, PullOptionsAreFormEncodedInOrder) {
    // An empty chunk ends a chunked body, so this pull succeeds without a single record.
    FakeDaemon fake(answer_all(std::string(chunked_head) + chunk("")));
    DockerClient client(fake.address());
    // The options are given in the order in which they are sent: fromImage, fromSrc, repo, tag,
    // platform. In the first value the colon becomes %3A, the slash %2F, the space a plus sign,
    // and the real plus sign %2B so that it cannot be read back as a space.
    run(test::drain(client.create_image({"reg.example:5000/a b+c", "-", "r/x", "1.0", "linux/amd64"})));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(parse_request(fake.requests()[0]).target(),
              "/v1.40/images/create?fromImage=reg.example%3A5000%2Fa+b%2Bc&fromSrc=-&repo=r%2Fx&tag=1.0"
              "&platform=linux%2Famd64");
}

// The stream is made before the ping but read after it. Had create_image sent anything itself, the
// pull would be the first request recorded, or the count after the ping would be two.
TEST_F(ClientTest, PullRequestIsSentByTheFirstNext) {
    FakeDaemon fake([](FakeConnection& c) {
        while (auto request = c.read_request())
            c.write(request->starts_with("GET") ? answer(200, "OK")
                                                : std::string(chunked_head) + chunk("{\"id\":\"x\"}\n") + chunk(""));
    });
    DockerClient client(fake.address());
    PullStream stream = client.create_image({"seed", "", "", "latest", ""});
    run(client.ping());
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(fake.requests()[0].starts_with("GET /v1.40/_ping")) << fake.requests()[0];
    auto first = run(stream.next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "x");
    EXPECT_FALSE(run(stream.next()));
    // The end is lasting: asking again gives the end again and does not send the pull a second
    // time, which the count of two requests confirms.
    EXPECT_FALSE(run(stream.next()));
    EXPECT_EQ(fake.requests().size(), 2u);
}

// ---- status and error text -------------------------------------------------

struct StatusCase {
    // One answer and what ping() must make of it. The body is sent as it stands, so it can be
    // JSON, plain text or empty.
    int status;
    std::string body;
    std::optional<std::string> error;  // empty: success
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the case in its output,
// so it has to stay in the namespace of the type.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status << " " << c.body; }

class PingStatus : public ClientTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(PingStatus, SucceedsOrFailsWithTheMessage) {
    const StatusCase& c = GetParam();
    // A 101 is written by hand as a head without a body. The client must take it as the final
    // answer; if it went on waiting for another one, the ping would time out instead of
    // succeeding.
    FakeDaemon fake(answer_all(c.status == 101 ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
                                               : answer(c.status, c.body)));
    DockerClient client(fake.address());
    if (!c.error) {
        EXPECT_NO_THROW(run(client.ping()));
        return;
    }
    EXPECT_EQ(failure(client.ping()), *c.error);
}

// 101, the 2xx statuses and 304 count as success; 300 and 302 do not. The error text is the
// "message" of a JSON object if that is a string. Otherwise it is the body as received: a number
// under "message", an array or an object without that key all come back whole. An empty body
// leaves only the status to report.
INSTANTIATE_TEST_SUITE_P(Table, PingStatus,
                         testing::Values(StatusCase{200, "OK", {}}, StatusCase{201, "", {}}, StatusCase{204, "", {}},
                                         StatusCase{299, "x", {}}, StatusCase{304, "", {}}, StatusCase{101, "", {}},
                                         StatusCase{500, R"({"message":"daemon is broken"})", "daemon is broken"},
                                         StatusCase{500, "plain failure text", "plain failure text"},
                                         StatusCase{404, "{\"message\":\"page not found\"}\n", "page not found"},
                                         StatusCase{409, R"({"error":"no message key"})",
                                                    R"({"error":"no message key"})"},
                                         StatusCase{400, R"({"message":7})", R"({"message":7})"},
                                         StatusCase{503, "[\"message\"]", "[\"message\"]"},
                                         StatusCase{300, "moved", "moved"}, StatusCase{302, "", "status 302 Status"}));

// An error from something between client and daemon may be HTML; its text is handed on unchanged
// rather than replaced by a complaint that it is not JSON.
TEST_F(ClientTest, CreateFailureCarriesTheBodyText) {
    FakeDaemon fake(answer_all(answer(500, "<html>proxy error</html>", "Content-Type: text/html\r\n")));
    DockerClient client(fake.address());
    // The wrapper drops the returned value. Its closure is a temporary that lives until the end of
    // this full expression, so the captured references stay valid while failure() runs the
    // coroutine.
    EXPECT_EQ(failure([&]() -> asio::awaitable<void> { co_await client.create_container("n", "i"); }()),
              "<html>proxy error</html>");
}

// The record has no VirtualSize key, so virtual_size takes the value of Size, here 2. The null
// lists and labels in the same record must not make it fail either.
TEST_F(ClientTest, ImageRecordWithoutVirtualSizeReadsItsSize) {
    FakeDaemon fake(answer_all(answer(200, R"([{"Id":"sha256:a","ParentId":"","RepoTags":[],"RepoDigests":null,)"
                                           R"("Created":1,"Size":2,"SharedSize":-1,"Labels":null,"Containers":-1}])")));
    DockerClient client(fake.address());
    auto images = run(client.list_images());
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].virtual_size, 2);
}

// The answers carry the success status of each operation, 201 for the create and 200 for the
// lists, so the failure can only come from decoding the body.
TEST_F(ClientTest, BodiesThatDoNotDecodeFail) {
    FakeDaemon fake([](FakeConnection& c) {
        while (auto request = c.read_request()) c.write(answer(request->starts_with("POST") ? 201 : 200, "{not json"));
    });
    DockerClient client(fake.address());
    EXPECT_THROW(run(client.list_images()), DockerError);
    EXPECT_THROW(run(client.list_containers()), DockerError);
    EXPECT_THROW(run(client.create_container("n", "i")), DockerError);
}

// A long answer that comes in pieces, with pauses that leave the socket
// empty, split anywhere (inside chunk sizes too), ends when its last byte
// comes: the client never waits for more than is still to come. Sent twice,
// once ending in a few bytes at a time and once in one long piece; the next
// request then finds its short answer on the same connection.
struct PacedCase {
    const char* name;
    // Builds the complete answer, head included, from the body; the test then cuts the result
    // without regard to its framing.
    std::string (*frame)(const std::string& body);
};

class PacedBody : public ClientTest, public testing::WithParamInterface<PacedCase> {};

TEST_P(PacedBody, EndsWithItsLastByteAndLeavesTheConnectionReady) {
    constexpr int count = 5000;  // some 650 KB, longer than one read takes
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
        if (i) body += ',';
        body += R"({"Id":"sha256:)" + std::to_string(i) + R"(","ParentId":"","RepoTags":["r:)" + std::to_string(i) +
                R"("],"RepoDigests":null,"Created":1,"Size":2,"SharedSize":-1,"Labels":null,"Containers":-1})";
    }
    body += "]";
    const std::string wire = GetParam().frame(body);
    FakeDaemon fake([&wire](FakeConnection& c) {
        // The counter is declared in the loop header so that it lasts over all requests of the
        // connection. Only list requests raise it; the ping goes through the continue above its
        // use.
        for (int lists = 0; auto request = c.read_request();) {
            if (request->find("/_ping") != std::string::npos) {
                // The ping's answer is held back too, so that the client has to wait for it on a
                // connection whose socket is empty.
                std::this_thread::sleep_for(50ms);
                c.write(answer(200, "OK"));
                continue;
            }
            const std::size_t n = wire.size();
            // These are end positions, not lengths: each write runs from the previous position to
            // this one. The first piece is a single byte, and the last three are 5, 3 and 1 bytes
            // long. A client that waited for a fixed minimum of bytes would hang near the end.
            const std::vector<std::size_t> few_bytes_last = {1, n / 3, n / 3 + 7, n - 9, n - 4, n - 1, n};
            // Here the last write is half of the answer, more than one read takes, so the client
            // must go on reading what is already there rather than wait for new data.
            const std::vector<std::size_t> long_piece_last = {n / 5, n / 2, n};
            std::size_t from = 0;
            for (std::size_t to : lists++ == 0 ? few_bytes_last : long_piece_last) {
                std::this_thread::sleep_for(40ms);
                c.write(std::string_view(wire).substr(from, to - from));
                from = to;
            }
        }
    });
    // The pauses add up to 280 ms for the first list and 120 ms for the second. The limit of 5
    // seconds is far above both, so a client that waits for too much fails here with a time-out
    // instead of hanging the test.
    DockerClient client(fake.address(), 5s);
    for (int round = 0; round < 2; ++round) {
        const auto images = run(client.list_images());
        // The count is checked first, and stops the test, because back() on an empty list is
        // undefined.
        ASSERT_EQ(images.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(images.back().id, "sha256:" + std::to_string(count - 1));
    }
    EXPECT_NO_THROW(run(client.ping()));
    // A single connection for all three requests shows that no byte of a list was left unread or
    // taken from the next answer.
    EXPECT_EQ(fake.accepted(), 1);
}

std::string with_length(const std::string& body) { return answer(200, body); }
std::string in_one_chunk(const std::string& body) { return std::string(chunked_head) + chunk(body) + chunk(""); }
// Cuts the body into chunks whose sizes repeat in a cycle, from one byte to far more than one read
// takes, so that chunk headers fall at uneven places in the stream.
std::string in_many_chunks(const std::string& body) {
    std::string out(chunked_head);
    const std::size_t sizes[] = {3, 70001, 1, 200003, 4096};
    // The loop body and the step read the same entry, and only then does the index move on, so the
    // position advances by exactly the chunk just written. The first chunk covers bytes 0 to 2,
    // the second starts at 3 and the third is the single byte at 70004. substr shortens the last
    // one to what is left.
    for (std::size_t at = 0, i = 0; at < body.size(); at += sizes[i++ % std::size(sizes)])
        out += chunk(std::string_view(body).substr(at, sizes[i % std::size(sizes)]));
    return out + chunk("");
}

INSTANTIATE_TEST_SUITE_P(Framings, PacedBody,
                         testing::Values(PacedCase{"Length", with_length}, PacedCase{"OneChunk", in_one_chunk},
                                         PacedCase{"ManyChunks", in_many_chunks}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pull stream -------------------------------------------------------------

TEST_F(ClientTest, PullRecordsAreSplitAcrossChunksWhereverTheyFall) {
    // With the JSON around it the line is 1048525 bytes long, 51 less than 1 MiB.
    const std::string long_status((1 << 20) - 64, 'x');  // just within the line cap
    const std::string body =
        "{\"id\":\"a\",\"status\":\"Downloading\",\"progressDetail\":{\"current\":1,\"total\":9}}\n"
        "\n"
        "{\"id\":\"b\",\"status\":\"Extracting\"}\r\n"
        "{\"status\":\"" +
        long_status +
        "\"}\n"
        "   \n"
        "{\"id\":\"c\",\"status\":\"Pull complete\",\"progressDetail\":{}}\n"
        "{\"status\":\"no newline at the end\"}";
    // Chunk borders in the middle of records, several records in one chunk.
    FakeDaemon fake([&](FakeConnection& c) {
        if (!c.read_request()) return;
        c.write(chunked_head);
        // The chunk sizes run 1, 4, 13, 40, 121 and so on. The remainder is taken before one is
        // added, so a size stays between 1 and 7919 and the loop always moves forward. The first
        // chunk therefore holds only the opening brace of the first record.
        for (std::size_t at = 0, step = 1; at < body.size(); at += step, step = step * 3 % 7919 + 1) {
            c.write(chunk(std::string_view(body).substr(at, step)));
        }
        c.write(chunk(""));
    });
    DockerClient client(fake.address());
    auto records = run(test::drain(client.create_image({"seed", "", "", "latest", ""})));
    // Nine lines' worth of text gives five records: the empty line and the line of spaces are
    // skipped, a carriage return before the newline does no harm, and the last record counts
    // although no newline ends it.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].id, "a");
    ASSERT_TRUE(records[0].progress_detail);
    EXPECT_EQ(records[0].progress_detail->current, 1);
    EXPECT_EQ(records[0].progress_detail->total, 9);
    EXPECT_EQ(records[1].status, "Extracting");
    EXPECT_EQ(records[2].status, long_status);
    EXPECT_EQ(records[3].id, "c");
    // An empty progressDetail object is still present, which is not the same as a record without
    // the key.
    EXPECT_TRUE(records[3].progress_detail);
    EXPECT_EQ(records[4].status, "no newline at the end");
    // The stream ended cleanly: its connection went back to the pool.
    EXPECT_EQ(client.idle_connections(), 1u);
}

// A line that cannot be decoded uses up one next() and leaves the stream open. Of the four lines
// the second has an id of the wrong type and the third is not JSON; the fourth must still arrive.
TEST_F(ClientTest, PullLineThatIsNotARecordIsAFailedItem) {
    FakeDaemon fake(answer_all(std::string(chunked_head) +
                               chunk("{\"id\":\"a\"}\n{\"id\":5}\nnot json\n{\"id\":\"b\"}\n") + chunk("")));
    DockerClient client(fake.address());
    PullStream stream = client.create_image({"seed", "", "", "latest", ""});
    EXPECT_EQ(run(stream.next())->id, "a");
    EXPECT_THROW(run(stream.next()), DockerError);
    EXPECT_THROW(run(stream.next()), DockerError);
    EXPECT_EQ(run(stream.next())->id, "b");
    EXPECT_FALSE(run(stream.next()));
}

TEST_F(ClientTest, PullRecordsAlreadyReadAreTakenWithoutWaiting) {
    // A chunk for each line, as a daemon sends them, all in one write.
    FakeDaemon fake(answer_all(std::string(chunked_head) + chunk("{\"id\":\"a\"}\n") + chunk("\n") +
                               chunk("{\"id\":5}\n") + chunk("{\"id\":\"b\"}\n") + chunk("")));
    DockerClient client(fake.address());
    PullStream stream = client.create_image({"seed", "", "", "latest", ""});
    // take_ready() fills this and returns true only when a whole record has already been read. It
    // returns false before the request is sent, when no record is left and after the end, so false
    // alone does not mean that the stream is over; only next() tells that.
    CreateImageInfo record;
    EXPECT_FALSE(stream.take_ready(record));  // nothing sent yet
    EXPECT_EQ(run(stream.next())->id, "a");
    // The rest came in the same read; a bad one fails alone, as from next().
    EXPECT_THROW(stream.take_ready(record), DockerError);
    // The bad line was consumed by the call that threw, so the next call moves on to the record
    // after it.
    ASSERT_TRUE(stream.take_ready(record));
    EXPECT_EQ(record.id, "b");
    EXPECT_FALSE(stream.take_ready(record));
    EXPECT_FALSE(run(stream.next()));
    EXPECT_FALSE(stream.take_ready(record));
}

// An error status is not reported by create_image but by the first next(), with the same message
// rule as for other requests. After that the stream is at its end and does not throw the error
// again.
TEST_F(ClientTest, PullErrorStatusIsTheFirstItem) {
    FakeDaemon fake(answer_all(answer(404, R"({"message":"pull access denied for nothing"})")));
    DockerClient client(fake.address());
    PullStream stream = client.create_image({"nothing", "", "", "latest", ""});
    try {
        run(stream.next());
        FAIL() << "no error";
    } catch (const DockerError& e) {
        EXPECT_STREQ(e.what(), "pull access denied for nothing");
    }
    EXPECT_FALSE(run(stream.next()));
    // The error answer was complete: its connection is reusable.
    EXPECT_EQ(client.idle_connections(), 1u);
}

// ---- time-out ------------------------------------------------------------------

TEST_F(ClientTest, AnswerHeadThatNeverComesTimesOut) {
    // The peer accepts the connection and never writes, so the client's own limit is all that can
    // end the request.
    FakeDaemon fake([](FakeConnection& c) { c.wait_for_close(); });
    DockerClient client(fake.address(), 200ms);
    EXPECT_NE(failure(client.ping()).find("within 200 ms"), std::string::npos);
    PullStream stream = client.create_image({"seed", "", "", "latest", ""});
    EXPECT_THROW(run(stream.next()), DockerError);
    // A connection whose answer is still due must not be pooled: a late answer would be taken for
    // the answer to the next request.
    EXPECT_EQ(client.idle_connections(), 0u);
}

// The fake pauses 600 ms between parts. The list has its head at once but misses its second byte
// within 200 ms, so it fails. The pull, under the same request limit, survives the same pauses
// because each wait for more of a stream is measured against the idle limit instead.
TEST_F(ClientTest, ABodyMustCompleteWithinTheTimeOutAStreamWithinItsIdleLimit) {
    FakeDaemon fake([](FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->starts_with("GET")) {
                c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[");
                std::this_thread::sleep_for(600ms);
                c.write("]");
            } else {
                c.write(std::string(chunked_head) + chunk("{\"id\":\"a\"}\n"));
                std::this_thread::sleep_for(600ms);
                c.write(chunk("{\"id\":\"b\"}\n"));
                std::this_thread::sleep_for(600ms);
                c.write(chunk(""));
            }
        }
    });
    DockerClient client(fake.address(), 200ms);
    EXPECT_NE(failure([&]() -> asio::awaitable<void> { co_await client.list_images(); }()).find("within 200 ms"),
              std::string::npos);
    auto records = run(test::drain(client.create_image({"seed", "", "", "latest", ""})));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].id, "b");

    // With the idle limit at 300 ms the same pause of 600 ms is too long. The text must name 300
    // and not 200, which shows which of the two limits ended the wait.
    DockerClient impatient(fake.address(), DockerLimits{.request_timeout = 200ms, .stream_idle = 300ms});
    PullStream stream = impatient.create_image({"seed", "", "", "latest", ""});
    EXPECT_EQ(run(stream.next())->id, "a");
    const std::string idle = failure(stream.next());
    EXPECT_NE(idle.find("within 300 ms"), std::string::npos) << idle;
}

// The events subscription may stay silent for ever, but not its error
// answer: that is read under the request time-out.
// The streams that may stay silent for ever (events, a followed log) still
// read an error answer under the request's time-out.
TEST_F(ClientTest, AStreamsErrorAnswerMustCompleteWithinTheTimeOut) {
    // The head promises 100 bytes and only 11 follow, so the error answer can never be completed.
    // Each stream opens its own connection and meets the same script there.
    FakeDaemon fake([](FakeConnection& c) {
        if (!c.read_request()) return;
        c.write("HTTP/1.1 500 Status\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"message\":");
        c.wait_for_close();
    });
    DockerClient client(fake.address(), 300ms);
    const std::string within = "no answer from the Docker daemon at " + fake.address() + " within 300 ms";
    LineStream events = client.events();
    const std::string events_text = failure(events.open());
    EXPECT_NE(events_text.find(within), std::string::npos) << events_text;
    // With follow set, a log may rightly be silent without limit, so the error answer is where a
    // missing time-out would make open() hang.
    LogStream logs = client.container_logs("c1", ContainerLogOptions{.follow = true});
    const std::string logs_text = failure(logs.open());
    EXPECT_NE(logs_text.find(within), std::string::npos) << logs_text;
}

// An `ssh` on PATH that never answers, trickles its error output a byte
// every 299 ms and ignores SIGTERM (and SIGPIPE): the failure comes with what it wrote
// within the bound in all, and the child is reaped without the client
// waiting for it.
TEST_F(ClientTest, SshErrorOutputIsBoundedInAllAndSshIsReapedWithoutWaiting) {
    // mkdtemp writes the chosen name into this array, so it has to be a writable buffer and not a
    // pointer to a literal.
    char folder[] = "/tmp/vorlune-fake-ssh-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string pid_file = std::string(folder) + "/pid";
    {
        std::ofstream script(std::string(folder) + "/ssh");
        // The shell records its own process id for the check at the end. A byte comes just before
        // 300 ms have passed, so a wait that started afresh with each byte could go on for ever;
        // only a limit on the whole wait ends it.
        script << "#!/bin/sh\ntrap '' TERM PIPE\necho $$ > '" << pid_file
               << "'\nwhile :; do printf x >&2; sleep 0.299; done\n";
    }
    // The file must be executable to be run as ssh. Its folder is then put at the front of PATH so
    // that it is found before an installed ssh.
    std::filesystem::permissions(std::string(folder) + "/ssh", std::filesystem::perms::owner_all);
    const std::string path = test::env_or("PATH", "/usr/bin:/bin");
    ::setenv("PATH", (std::string(folder) + ":" + path).c_str(), 1);
    {
        // The inner scope destroys the client before the check of the process below, so that its
        // clean-up is already under way there. PATH is put back straight after, since the other
        // tests share it.
        DockerClient client("ssh://engine.example", DockerLimits{.request_timeout = 300ms, .ssh_error_wait = 700ms});
        const std::string text = failure(client.ping());
        EXPECT_NE(text.find("no answer from the Docker daemon at ssh://engine.example: x"), std::string::npos) << text;
        // In 700 ms only a few bytes can trickle in, so a long text would mean that the bound did
        // not hold.
        EXPECT_LT(text.size(), 200u) << "more than the bound's trickle: " << text;
    }
    ::setenv("PATH", path.c_str(), 1);
    std::string pid;
    std::ifstream(pid_file) >> pid;
    // An empty id would make the loop below look at /proc/ itself, which always exists, and it
    // would never end.
    ASSERT_FALSE(pid.empty());
    // Reaped, not a zombie: its /proc entry goes. A blocking reap after the
    // ignored SIGTERM would never have come back to here.
    while (std::filesystem::exists("/proc/" + pid)) std::this_thread::sleep_for(50ms);
    std::filesystem::remove_all(folder);
}

// ---- caps --------------------------------------------------------------------

// Answers that never end or never stop growing, against small caps.
TEST_F(ClientTest, AnswersPastTheirCapFail) {
    // Each branch breaks a different cap. The list grows by spaces, which are valid between JSON
    // tokens, so size is the only thing wrong with it: "[" and sixteen pieces of 4096 bytes
    // already pass 65536. The rest send 5000 characters where 4096 are allowed.
    FakeDaemon fake([](FakeConnection& c) {
        while (auto request = c.read_request()) {
            std::string_view r = *request;
            if (r.find("/images/json") != std::string_view::npos) {
                // An endless chunked list.
                c.write(std::string(chunked_head) + chunk("["));
                const std::string piece = chunk(std::string(4096, ' '));
                for (int i = 0; i < 10000; ++i) c.write(piece);
                c.close();
                return;
            }
            if (r.find("/images/create") != std::string_view::npos) {
                c.write(std::string(chunked_head) + chunk("{\"id\":\"a\"}\n") +
                        chunk("{\"status\":\"" + std::string(5000, 'x') + "\"}\n") + chunk(""));
                continue;
            }
            if (r.find("/containers/create") != std::string_view::npos) {
                c.write(answer(201, R"({"Id":"abc","Warnings":[")" + std::string(5000, 'w') + "\"]}"));
                continue;
            }
            // The ping gets an error status here, which shows that the text of an error answer is
            // capped as well and not read without limit for the sake of its message.
            c.write(answer(500, std::string(5000, 'e')));
        }
    });
    const DockerLimits limits{.list_body = 64 * 1024, .small_body = 4096, .line = 4096};
    DockerClient client(fake.address(), limits);
    EXPECT_NE(
        failure([&]() -> asio::awaitable<void> { co_await client.list_images(); }()).find("longer than 65536 bytes"),
        std::string::npos);
    EXPECT_NE(failure([&]() -> asio::awaitable<void> { co_await client.create_container("n", "i"); }())
                  .find("longer than 4096 bytes"),
              std::string::npos);
    EXPECT_NE(failure(client.ping()).find("longer than 4096 bytes"), std::string::npos);
    PullStream stream = client.create_image({"seed", "", "", "latest", ""});
    // The cap applies to a single line and not to the whole stream: the short record in front of
    // the long one is still delivered.
    EXPECT_EQ(run(stream.next())->id, "a");
    const std::string capped = failure(stream.next());
    EXPECT_NE(capped.find("longer than 4096 bytes"), std::string::npos) << capped;
    EXPECT_FALSE(run(stream.next()));
}

// The status alone would tell that the ping worked, but the two promised bytes belong to the
// answer and must be read before the connection can serve another request. The wait for them
// counts against the time-out.
TEST_F(ClientTest, AHeadThenSilenceEndsAPingWithinTheTimeOut) {
    FakeDaemon fake([](FakeConnection& c) {
        if (!c.read_request()) return;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
        c.wait_for_close();
    });
    DockerClient client(fake.address(), 300ms);
    EXPECT_NE(failure(client.ping()).find("within 300 ms"), std::string::npos);
}

// ---- API version -----------------------------------------------------------------

// A daemon speaking [minimum, maximum] that refuses other versions as
// Engine 26 and later do.
FakeDaemon::Serve versioned_daemon(std::string minimum, std::string maximum) {
    return [=](FakeConnection& c) {
        while (auto request = c.read_request()) {
            std::string_view r = *request;
            std::string header = "API-Version: " + maximum + "\r\n";
            if (r.starts_with("GET /version ")) {
                c.write(
                    answer(200, R"({"ApiVersion":")" + maximum + R"(","MinAPIVersion":")" + minimum + "\"}", header));
                continue;
            }
            // For "GET /v1.40/_ping" the text after "/v" starts at "1.40/_ping", and cutting at
            // the slash leaves "1.40".
            std::string version(r.substr(r.find("/v") + 2));
            version = version.substr(0, version.find('/'));
            // Drops the leading "1." and compares the rest as a number, so that 1.9 is below 1.10.
            // This needs every version in the table to have 1 as its major part.
            auto number = [](const std::string& v) { return std::stoi(v.substr(2)); };
            if (number(version) < number(minimum))
                c.write(answer(400,
                               R"({"message":"client version )" + version +
                                   " is too old. Minimum supported API version is " + minimum +
                                   ", please upgrade your client to a newer version\"}",
                               header));
            else if (number(version) > number(maximum))
                c.write(answer(400,
                               R"({"message":"client version )" + version +
                                   " is too new. Maximum supported API version is " + maximum + "\"}",
                               header));
            else if (r.find("/images/create") != std::string_view::npos)
                c.write(std::string(chunked_head) + chunk("{\"id\":\"" + version + "\"}\n") + chunk(""));
            else
                c.write(answer(200, "[]", header));
        }
    };
}

// The range the daemon accepts and the version that client and daemon should settle on.
struct VersionCase {
    std::string minimum;
    std::string maximum;
    std::string spoken;  // empty: a clear error
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.minimum << ".." << c.maximum; }

class Negotiation : public ClientTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(Negotiation, SpeaksAVersionTheDaemonAcceptsOrSaysWhy) {
    const VersionCase& c = GetParam();
    FakeDaemon fake(versioned_daemon(c.minimum, c.maximum));
    DockerClient client(fake.address());
    // The copy is made before any request, so it can learn the version only through state it
    // shares with the original.
    DockerClient copy = client;
    if (c.spoken.empty()) {
        std::string text = failure(client.ping());
        EXPECT_NE(text.find("speaks API versions " + c.minimum + " to " + c.maximum), std::string::npos) << text;
        // A failed negotiation must leave the version as it was, not at something the daemon
        // offered and the client cannot speak.
        EXPECT_EQ(client.api_version(), "1.40");
        return;
    }
    run(client.ping());
    EXPECT_EQ(client.api_version(), c.spoken);
    // The copy speaks it too, without being refused again.
    const std::size_t before = fake.requests().size();
    run(copy.list_images());
    run(copy.list_containers());
    ASSERT_EQ(fake.requests().size(), before + 2);
    EXPECT_TRUE(fake.requests()[before].starts_with("GET /v" + c.spoken + "/images/json"));
    // The fake puts the version it was asked with into the record's id, which shows that pulls
    // follow the agreed version too.
    EXPECT_EQ(run(test::drain(copy.create_image({"seed", "", "", "latest", ""})))[0].id, c.spoken);
    // /version is asked only after a refusal: not at all where 1.40 is accepted, and otherwise
    // once for the client and its copy together.
    std::size_t asked = 0;
    for (const auto& r : fake.requests()) asked += r.starts_with("GET /version ");
    EXPECT_EQ(asked, c.spoken == "1.40" ? 0u : 1u);
}

// The version spoken is the one in the daemon's range that is nearest to 1.40: for 1.44 to 1.52 it
// is the minimum, for 1.12 to 1.39 the maximum. The last two ranges lie wholly below or above what
// the client can speak, so the daemon's range has to appear in the error.
INSTANTIATE_TEST_SUITE_P(Table, Negotiation,
                         testing::Values(VersionCase{"1.24", "1.41", "1.40"},  // 20.10: as today
                                         VersionCase{"1.40", "1.40", "1.40"},
                                         VersionCase{"1.44", "1.45", "1.44"},  // 26 with DOCKER_MIN_API_VERSION=1.44
                                         VersionCase{"1.44", "1.52", "1.44"},  // 29
                                         VersionCase{"1.12", "1.39", "1.39"},  // older than ours
                                         VersionCase{"1.9", "1.10", ""},       // numeric: 1.10 is below 1.24
                                         VersionCase{"1.53", "1.60", ""}));    // past what this client decodes

// The ping at 1.40 is refused, /version leads to 1.44, and the ping at 1.44 is refused again. That
// second refusal goes to the caller as it is; negotiating again on each refusal would never end
// with this daemon.
TEST_F(ClientTest, VersionRefusalIsRepeatedOnceOnly) {
    // Says "too old" for every version, whatever /version claims.
    FakeDaemon fake([](FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->starts_with("GET /version "))
                c.write(answer(200, R"({"ApiVersion":"1.45","MinAPIVersion":"1.44"})"));
            else
                c.write(answer(
                    400, R"({"message":"client version 1.44 is too old. Minimum supported API version is 1.50"})"));
        }
    });
    DockerClient client(fake.address());
    EXPECT_NE(failure(client.ping()).find("is too old"), std::string::npos);
    EXPECT_EQ(fake.requests().size(), 3u);  // the ping, /version, the ping again
}

// A version text is digits, a dot and digits; versions compare numerically.
struct VersionText {
    std::string text;
    bool valid;
};

void PrintTo(const VersionText& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ApiVersionText : public testing::TestWithParam<VersionText> {};

// Takes the same text through three functions: the plain test, the check that names the daemon and
// the field in its error, and the comparison.
TEST_P(ApiVersionText, IsDigitsADotAndDigitsOnly) {
    const VersionText& c = GetParam();
    EXPECT_EQ(detail::valid_api_version(c.text), c.valid);
    if (c.valid) {
        EXPECT_EQ(detail::checked_api_version(c.text, "ApiVersion", "h:1"), c.text);
        EXPECT_EQ(detail::compare_api_versions(c.text, c.text), 0);
        return;
    }
    try {
        detail::checked_api_version(c.text, "ApiVersion", "h:1");
        ADD_FAILURE() << "accepted";
    } catch (const DockerError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("the Docker daemon at h:1 gives ApiVersion \""), std::string::npos) << text;
        // The rejected text comes from the daemon and ends up in a message that may be shown on a
        // terminal, so line breaks and escape characters must not appear in it raw.
        EXPECT_EQ(text.find_first_of("\n\r\x1b"), std::string::npos) << text;
    }
    // The comparison knows neither daemon nor field, so bad input is an invalid_argument here and
    // not a DockerError.
    EXPECT_THROW(detail::compare_api_versions(c.text, "1.40"), std::invalid_argument);
}

// Leading zeros and numbers too large for 64 bits are valid, so the rule is about characters and
// not about what an integer can hold. Signs, spaces and a third part are refused. The last row has
// a digit from another script, encoded in two bytes: only ASCII digits count.
INSTANTIATE_TEST_SUITE_P(Table, ApiVersionText,
                         testing::Values(VersionText{"1.40", true}, VersionText{"1.9", true}, VersionText{"10.0", true},
                                         VersionText{"1.040", true}, VersionText{"1.99999999999999999999999", true},
                                         VersionText{"1.40a", false}, VersionText{"1.40 ", false},
                                         VersionText{" 1.40", false}, VersionText{"1.44/x", false},
                                         VersionText{"+1.44", false}, VersionText{"1.-4", false},
                                         VersionText{"1.44.1", false}, VersionText{"1", false},
                                         VersionText{"1.", false}, VersionText{".40", false}, VersionText{"", false},
                                         VersionText{"1.4\n0", false}, VersionText{"1.\x1b[2J", false},
                                         VersionText{"1\xd9\xa4.40", false}));

struct VersionOrder {
    std::string a;
    std::string b;
    int order;
};

// Each part is compared as a number of unlimited length: 1.9 is below 1.10 although it sorts after
// it as text, 1.040 equals 1.40, and the two 23-digit minor parts differ only in their last digit.
// The major part decides first, so 2.0 is above 1.52. The results are exactly -1, 0 and 1.
TEST(ApiVersionOrder, IsNumericPartByPart) {
    for (const VersionOrder& c :
         std::vector<VersionOrder>{{"1.9", "1.10", -1},
                                   {"1.10", "1.9", 1},
                                   {"1.40", "1.40", 0},
                                   {"1.040", "1.40", 0},
                                   {"2.0", "1.52", 1},
                                   {"1.52", "10.1", -1},
                                   {"1.99999999999999999999999", "1.99999999999999999999998", 1},
                                   {"1.0", "1.00", 0}})
        EXPECT_EQ(detail::compare_api_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// A daemon that refuses 1.40 and gives a version text that is not one ends
// the request with a failure that names it, in place of a spinning
// negotiation or a chosen text that goes into every request's path.
struct BadVersionCase {
    std::string header;          // API-Version of the refusal; empty: none
    std::string version_answer;  // the body of GET /version
    std::string named;           // the failure names this
};

void PrintTo(const BadVersionCase& c, std::ostream* os) { *os << c.header << " " << c.version_answer; }

class BadDaemonVersion : public ClientTest, public testing::WithParamInterface<BadVersionCase> {};

TEST_P(BadDaemonVersion, IsANamedFailure) {
    const BadVersionCase& c = GetParam();
    FakeDaemon fake([c](FakeConnection& connection) {
        // The header goes on the refusal and on the /version answer alike; in the cases without
        // one the body of /version is the only source of versions.
        const std::string header = c.header.empty() ? "" : "API-Version: " + c.header + "\r\n";
        while (auto request = connection.read_request()) {
            if (request->starts_with("GET /version "))
                connection.write(answer(200, c.version_answer, header));
            else
                connection.write(answer(
                    400, R"({"message":"client version 1.40 is too old. Minimum supported API version is 1.44"})",
                    header));
        }
    });
    DockerClient client(fake.address());
    const std::string text = failure(client.ping());
    EXPECT_NE(text.find("the Docker daemon at " + fake.address() + " gives " + c.named), std::string::npos) << text;
    // The bad text must not be adopted. The loop below checks the same from the daemon's side: no
    // request path holds anything but 1.40 or plain /version.
    EXPECT_EQ(client.api_version(), "1.40");
    for (const auto& r : fake.requests())
        EXPECT_TRUE(r.starts_with("GET /v1.40/") || r.starts_with("GET /version ")) << r;
}

// In the fourth row JSON decoding turns the escape into a real control character, and the message
// must show it as visible text again. In the last row the body of /version is sound, and the
// malformed header alone is enough to fail the request.
INSTANTIATE_TEST_SUITE_P(
    Table, BadDaemonVersion,
    testing::Values(BadVersionCase{"", R"({"ApiVersion":"1.45a","MinAPIVersion":"1.44"})", R"(ApiVersion "1.45a")"},
                    BadVersionCase{"", R"({"ApiVersion":"1.45 ","MinAPIVersion":"1.44"})", R"(ApiVersion "1.45 ")"},
                    BadVersionCase{"", R"({"ApiVersion":"1.45","MinAPIVersion":"1.44/x"})",
                                   R"(MinAPIVersion "1.44/x")"},
                    BadVersionCase{"", R"({"ApiVersion":"1.45","MinAPIVersion":"1.44\u001b[2J"})",
                                   R"(MinAPIVersion "1.44\x1b[2J")"},
                    BadVersionCase{"1.45a", R"({"ApiVersion":"1.45","MinAPIVersion":"1.44"})",
                                   R"(the API-Version header "1.45a")"}));

// ---- broken connections ------------------------------------------------------------

TEST_F(ClientTest, ConnectionClosedInTheMiddleOfABodyFails) {
    // The list stops short of its stated 100 bytes. The pull closes after one whole record and
    // half of another, without the final chunk: the whole record is delivered, the half one
    // becomes an error and not a record, and then the stream is at its end.
    FakeDaemon fake([](FakeConnection& c) {
        auto request = c.read_request();
        if (!request) return;
        if (request->starts_with("GET"))
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"Id\":");
        else
            c.write(std::string(chunked_head) + chunk("{\"id\":\"a\"}\n{\"id\":"));
        c.close();
    });
    DockerClient client(fake.address());
    EXPECT_THROW(run(client.list_images()), DockerError);
    PullStream stream = client.create_image({"seed", "", "", "latest", ""});
    EXPECT_EQ(run(stream.next())->id, "a");
    EXPECT_THROW(run(stream.next()), DockerError);
    EXPECT_FALSE(run(stream.next()));
    EXPECT_EQ(client.idle_connections(), 0u);
    // Neither broken answer was sent again.
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(ClientTest, NothingListeningIsAConnectionError) {
    // Binding to port 0 lets the system choose a free port. The number has to be read while the
    // acceptor is open; once it is closed, nothing listens there and a connection is refused.
    asio::io_context probe;
    tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
    std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    acceptor.close();
    DockerClient client(address);
    EXPECT_NE(failure(client.ping()).find("cannot connect"), std::string::npos);
}

// The first connection answers one request, then reads the next one and
// closes without a word, like a daemon whose idle time-out struck.
struct StaleCase {
    std::string name;
    // The request sent on the connection that is about to be dropped; the ping before it is the
    // same for all cases.
    std::function<asio::awaitable<void>(DockerClient&)> second;
    bool succeeds;
    // Connections accepted in all: 2 when the request is sent again, 1 when it is not.
    int connections;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class DroppedAfterRequest : public ClientTest, public testing::WithParamInterface<StaleCase> {};

TEST_P(DroppedAfterRequest, RetriesOnlyWhatIsSafeToSendTwice) {
    // The first connection reads the second request before closing, so the client cannot know
    // whether the daemon acted on it. Later connections answer everything with success, so a POST
    // that was wrongly repeated would succeed and break the expected throw.
    FakeDaemon fake([](FakeConnection& c) {
        if (c.index() == 0) {
            if (!c.read_request()) return;
            c.write(answer(200, "OK"));
            c.read_request();
            c.close();
            return;
        }
        while (auto request = c.read_request())
            c.write(request->starts_with("GET") ? answer(200, "[]") : answer(204, ""));
    });
    DockerClient client(fake.address());
    run(client.ping());
    // Makes sure that the second request really starts on the used connection; on a new one the
    // case would test nothing.
    ASSERT_EQ(client.idle_connections(), 1u);
    if (GetParam().succeeds)
        EXPECT_NO_THROW(run(GetParam().second(client)));
    else
        EXPECT_THROW(run(GetParam().second(client)), DockerError);
    EXPECT_EQ(fake.accepted(), GetParam().connections);
    // For the ping these are three requests: the first ping, the lost one and its repeat, 1 + 2.
    // For the start there are two, 1 + 1.
    EXPECT_EQ(fake.requests().size(), 1u + GetParam().connections);
}

// The two GET requests are repeated and the two POST requests are not, since starting a container
// or pulling an image may already have begun.
INSTANTIATE_TEST_SUITE_P(
    Table, DroppedAfterRequest,
    testing::Values(StaleCase{"ping", [](DockerClient& c) { return c.ping(); }, true, 2},
                    StaleCase{"list", [](DockerClient& c) -> asio::awaitable<void> { co_await c.list_containers(); },
                              true, 2},
                    StaleCase{"start", [](DockerClient& c) { return c.start_container("abc"); }, false, 1},
                    StaleCase{"pull",
                              [](DockerClient& c) -> asio::awaitable<void> {
                                  // Named: GCC 12 destroys a braced temporary inside co_await twice.
                                  PullStream stream = c.create_image({"seed", "", "", "latest", ""});
                                  // The pull is sent by this call, so the loss of the connection
                                  // shows up here.
                                  co_await stream.next();
                              },
                              false, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientTest, PooledConnectionClosedBeforeReuseIsNotUsedForAPost) {
    // Declared before the fake, whose script refers to it, so that it is destroyed after the fake.
    std::promise<void> closed;
    FakeDaemon fake([&](FakeConnection& c) {
        if (c.index() == 0) {
            if (!c.read_request()) return;
            c.write(answer(200, "OK"));
            c.close();
            closed.set_value();
            return;
        }
        while (c.read_request()) c.write(answer(204, ""));
    });
    DockerClient client(fake.address());
    run(client.ping());
    // The POST must start only when the close has happened. Otherwise the request could be lost on
    // its way, which is the case above where a POST fails. Here the client has to notice the
    // closed connection before sending and open a new one.
    closed.get_future().wait();
    EXPECT_NO_THROW(run(client.start_container("abc")));
    EXPECT_EQ(fake.accepted(), 2);
}

TEST_F(ClientTest, OnlyKeptAliveCompleteAnswersReturnTheirConnection) {
    FakeDaemon fake([](FakeConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find("close-me") != std::string::npos) {
                // This answer is complete, but the daemon announces that it will close, so the
                // connection must not go back to the pool. The ping afterwards then needs the
                // second connection.
                c.write(answer(204, "", "Connection: close\r\n"));
                return;
            }
            c.write(answer(204, ""));
        }
    });
    DockerClient client(fake.address());
    run(client.ping());
    EXPECT_EQ(client.idle_connections(), 1u);
    run(client.start_container("close-me"));
    EXPECT_EQ(client.idle_connections(), 0u);
    run(client.ping());
    EXPECT_EQ(client.idle_connections(), 1u);
    EXPECT_EQ(fake.accepted(), 2);
}

TEST_F(ClientTest, CopiesShareOnePool) {
    FakeDaemon fake(answer_all(answer(200, "OK")));
    DockerClient client(fake.address());
    // The copy is made while the pool is still empty, so it can reuse the original's connection
    // only if both hold the same pool.
    DockerClient copy = client;
    run(client.ping());
    run(copy.ping());
    EXPECT_EQ(copy.idle_connections(), 1u);
    EXPECT_EQ(fake.accepted(), 1);
}

// Uses no fixture, because here the context has to be destroyed while the client lives on.
TEST(ClientLifetime, PoolMayOutliveItsIoContext) {
    FakeDaemon fake(answer_all(answer(200, "OK")));
    DockerClient client(fake.address());
    {
        asio::io_context context;
        auto done = asio::co_spawn(context, client.ping(), asio::use_future);
        // run() returns only when no work is left on the context, so a connection resting in the
        // pool must not keep an operation pending on it.
        context.run();
        done.get();
        EXPECT_EQ(client.idle_connections(), 1u);
    }
    // The context's shutdown took the idle connection that lived on it.
    EXPECT_EQ(client.idle_connections(), 0u);
    // The same client must work on a new context by opening a new connection there; using one
    // bound to the destroyed context would be undefined behaviour.
    asio::io_context next;
    auto done = asio::co_spawn(next, client.ping(), asio::use_future);
    next.run();
    EXPECT_NO_THROW(done.get());
}

}  // namespace
}  // namespace vorlune
