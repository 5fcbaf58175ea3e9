// The metadata fetch against a real HTTPS server on 127.0.0.1:443.
#include "signin/https_get.h"
#include "signin/metadata.h"
#include "tls_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using test::http_response;
using test::TlsPeer;

// Fetches OAuth metadata through get_oauth_meta, https_get and the download task, and checks the
// request sent, the document accepted or the failure reported. A test first routes a raw reply on
// the shared TlsPeer, then calls run(), which drives one coroutine to its end on an io_context of
// its own and rethrows its exception from the future. Failures arrive as MetadataError, whose
// prefix names the step and whose detail gives the cause. The parameterised suites cover bases,
// bad replies, limits and certificates; the last tests follow the message channel of the task.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context context;
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run();
    return result.get();
}

// The well-known part comes before the issuer's path: "/plenvar" gives
// "/.well-known/oauth-authorization-server/plenvar".
std::string well_known(const std::string& path) { return "/.well-known/oauth-authorization-server" + path; }

// An RFC 8414 document with the members a real server sends.
std::string document(const std::string& issuer, const std::string& token_member = "") {
    // A non-empty token_member replaces the whole member, its trailing comma included. A single
    // space therefore leaves token_endpoint out while the JSON stays valid, and other text can
    // slip extra members in.
    std::string token = token_member.empty() ? R"("token_endpoint":")" + issuer + R"(/token",)" : token_member;
    return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer + R"(/authorize",)" + token +
           R"("jwks_uri":")" + issuer + R"(/jwks","registration_endpoint":")" + issuer + R"(/register",)" +
           R"("scopes_supported":["openid","tunnel"],"response_types_supported":["code"],)" +
           R"("response_modes_supported":["query","fragment"],"grant_types_supported":["authorization_code","refresh_token"],)" +
           R"("token_endpoint_auth_methods_supported":["client_secret_basic","private_key_jwt"],)" +
           R"("token_endpoint_auth_signing_alg_values_supported":["RS256","ES256"],)" +
           R"("service_documentation":"https://localhost/docs","ui_locales_supported":["en-GB","de"],)" +
           R"("op_policy_uri":null,"code_challenge_methods_supported":["S256"],"max_age":3600,)" +
           R"("require_pkce":true,"signed_metadata":{"alg":"none","nested":[{"issuer":1}]}})";
}

// What a fetch of document(issuer) must yield; the two endpoints have to match the ones built
// there.
Oauth2Metadata metadata_of(const std::string& issuer) { return {issuer, issuer + "/authorize", issuer + "/token"}; }

// The server is shared by the tests, so each one starts by putting back the trusted certificate
// and an empty list of requests.
class FetchTest : public testing::Test {
protected:
    static void SetUpTestSuite() { TlsPeer::shared(); }
    void SetUp() override {
        // Needed because the certificate tests leave a certificate behind that the client refuses.
        peer().present_trusted();
        peer().clear_requests();
    }
    TlsPeer& peer() { return TlsPeer::shared(); }

    // The prefix of the failure, or "none".
    std::string failure(const std::string& base) {
        // Only MetadataError is caught; any other exception leaves the function and fails the
        // test. After a success last_detail keeps its former value.
        try {
            run(get_oauth_meta(base));
        } catch (const MetadataError& e) {
            last_detail = e.detail();
            return e.prefix();
        }
        return "none";
    }
    std::string last_detail;
};

TEST_F(FetchTest, AcceptsAFullDocumentAndAsksForItWithHostAlone) {
    peer().route(well_known("/plenvar"), http_response(200, "OK", document("https://localhost/plenvar")));
    EXPECT_EQ(run(get_oauth_meta("https://localhost/plenvar")), metadata_of("https://localhost/plenvar"));

    const auto requests = peer().requests();
    // Asserted and not just expected, since requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0].request;
    EXPECT_EQ(request.method(), boost::beast::http::verb::get);
    EXPECT_EQ(request.target(), well_known("/plenvar"));
    // Beast writes HTTP/1.1 as 11.
    EXPECT_EQ(request.version(), 11u);
    std::vector<std::string> fields;
    for (const auto& field : request)
        fields.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
    // The whole list is compared, so any header added to the request, such as a User-Agent, fails
    // here.
    EXPECT_EQ(fields, std::vector<std::string>{"Host: localhost"});
    EXPECT_TRUE(request.body().empty());
    EXPECT_EQ(requests[0].server_name, "localhost");
}

struct BaseCase {
    std::string base;
    std::string target;
    std::string issuer;
};

class FetchBaseTest : public FetchTest, public testing::WithParamInterface<BaseCase> {};

TEST_P(FetchBaseTest, AsksAtTheWellKnownPathOfTheBase) {
    const auto& c = GetParam();
    peer().route(c.target, http_response(200, "OK", document(c.issuer)));
    EXPECT_EQ(run(get_oauth_meta(c.base)), metadata_of(c.issuer));
}

INSTANTIATE_TEST_SUITE_P(
    Bases, FetchBaseTest,
    testing::Values(BaseCase{"https://localhost", well_known(""), "https://localhost"},
                    BaseCase{"localhost", well_known(""), "https://localhost"},
                    BaseCase{"http://localhost:8080/trail/?q=1", well_known("/trail/"), "https://localhost/trail/"},
                    // The host typed in capitals, and a document naming the default port.
                    BaseCase{"https://LOCALHOST/plenvar", well_known("/plenvar"), "https://localhost/plenvar"},
                    BaseCase{"https://localhost/port", well_known("/port"), "https://localhost:443/port"}));

// The name is the test's name and its path on the server as well, so it has to be unique and made
// of letters, digits and underscores.
struct ReplyCase {
    std::string name;
    std::function<std::string(const std::string& issuer)> reply;
    std::string failure;
};

// Lets GoogleTest print a case by its name; it would otherwise show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }

class FetchReplyTest : public FetchTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(FetchReplyTest, RefusesBadReplies) {
    const auto& c = GetParam();
    const std::string path = "/" + c.name;
    // The reply is built from the very issuer that is asked for, so a case fails for its one fault
    // and not for a mismatch it did not intend.
    peer().route(well_known(path), c.reply("https://localhost" + path));
    EXPECT_EQ(failure("https://localhost" + path), c.failure) << last_detail;
    // The fixture is new for each test and last_detail starts empty, so this proves that the
    // failure brought a detail.
    EXPECT_FALSE(last_detail.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FetchReplyTest,
    testing::Values(
        ReplyCase{"missing_token_endpoint",
                  [](const std::string& issuer) { return http_response(200, "OK", document(issuer, " ")); },
                  "json failed"},
        ReplyCase{"non_string_issuer",
                  [](const std::string& issuer) {
                      // The right issuer, but inside an array: the value alone must not be enough
                      // when its type is wrong.
                      return http_response(
                          200, "OK",
                          R"({"issuer":["https://localhost/non_string_issuer"],"authorization_endpoint":")" + issuer +
                              R"(/a","token_endpoint":")" + issuer + R"(/t"})");
                  },
                  "json failed"},
        ReplyCase{"duplicated_issuer",
                  [](const std::string& issuer) {
                      // The token_member slot carries a second issuer after the correct one. The
                      // document must be refused as a whole, whichever of the two a parser would
                      // keep.
                      return http_response(
                          200, "OK", document(issuer, R"("issuer":"https://evil.example","token_endpoint":"t",)"));
                  },
                  "json failed"},
        ReplyCase{"trailing_garbage",
                  [](const std::string& issuer) { return http_response(200, "OK", document(issuer) + "\n<!-- -->"); },
                  "json failed"},
        ReplyCase{"not_found", [](const std::string&) { return TlsPeer::not_found(); }, "json failed"},
        ReplyCase{"other_issuer",
                  [](const std::string&) { return http_response(200, "OK", document("https://localhost/other")); },
                  "issuer mismatch"},
        ReplyCase{"issuer_with_trailing_slash",
                  [](const std::string& issuer) { return http_response(200, "OK", document(issuer + "/")); },
                  "issuer mismatch"},
        // Content-Length promises more than comes before the close.
        ReplyCase{"cut_short",
                  [](const std::string& issuer) {
                      const std::string body = document(issuer);
                      // The body is a complete document, yet 100 bytes short of the announced
                      // length, so a cut connection must count as a failure even if the JSON would
                      // parse.
                      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" +
                             body;
                  },
                  "failed to bytes"},
        ReplyCase{"cut_short_chunked",
                  [](const std::string& issuer) {
                      // "10" is hexadecimal for the 16 bytes that follow. The chunk itself is
                      // whole; what is missing is the zero chunk that ends the body.
                      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
                             document(issuer).substr(0, 16) + "\r\n";
                  },
                  "failed to bytes"},
        ReplyCase{"not_http", [](const std::string&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n"); }, "req failed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchTest, ReadsARedirectsBodyInsteadOfFollowingIt) {
    // The reply is a valid document under a 302, so success shows that the body is read whatever
    // the redirect says.
    peer().route(well_known("/moved"), http_response(302, "Found", document("https://localhost/moved"),
                                                     "Location: https://localhost/elsewhere\r\n"));
    peer().route("/elsewhere", http_response(200, "OK", document("https://localhost/elsewhere")));
    EXPECT_EQ(run(get_oauth_meta("https://localhost/moved")), metadata_of("https://localhost/moved"));
    // A single request proves that the Location was not visited, although a reply was waiting
    // there.
    EXPECT_EQ(peer().requests().size(), 1u);
}

// Small limits, so that a fault shows in well under a second.
const HttpsLimits small_limits{std::chrono::milliseconds(500), 4096};

// A document of exactly `size` bytes.
std::string document_of_size(const std::string& issuer, std::size_t size) {
    const auto padded = [&](std::size_t n) {
        return document(issuer,
                        R"("padding":")" + std::string(n, 'x') + R"(","token_endpoint":")" + issuer + R"(/token",)");
    };
    // Each "x" adds one byte, so the padding is the wanted size less the size without any: if the
    // bare document had 1000 bytes, 4096 would need 3096. The size must not be below the bare
    // document's, as the subtraction is unsigned.
    return padded(size - padded(0).size());
}

// Wraps a body in chunked transfer coding. A body of 4096 bytes in chunks of 1000 becomes four
// chunks headed "3e8" and a last one headed "60", for the remaining 96 bytes.
std::string chunked(const std::string& body, std::size_t chunk) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        raw += size + piece + "\r\n";
    }
    // The zero chunk marks the end of the body; without it the reply would count as cut short.
    return raw + "0\r\n\r\n";
}

// Adds to a reply the way it is sent: held open after the last byte, or in small pieces with
// pauses. The detail is compared in full, and is empty when the document is accepted.
struct LimitCase {
    std::string name;
    std::function<std::string(const std::string& issuer)> reply;
    test::Pacing pacing;
    std::string failure;  // "none" when the document is accepted
    std::string detail;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }

class FetchLimitTest : public FetchTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(FetchLimitTest, EndsTheRequestAtItsLimits) {
    const auto& c = GetParam();
    const std::string issuer = "https://localhost/" + c.name;
    peer().route(well_known("/" + c.name), c.reply(issuer), c.pacing);
    const auto start = std::chrono::steady_clock::now();
    std::string failed = "none";
    try {
        // The fetch is called here and not through failure(), because it needs small_limits and
        // its result is checked as well.
        EXPECT_EQ(run(get_oauth_meta(issuer, small_limits)), metadata_of(issuer));
    } catch (const MetadataError& e) {
        failed = e.prefix();
        last_detail = e.detail();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failed, c.failure) << last_detail;
    EXPECT_EQ(last_detail, c.detail);
    // A deadline must not fire early. Refusals for size have no lower bound, as they may come at
    // once.
    if (c.detail == "no complete answer within 500 ms") {
        EXPECT_GE(took, small_limits.deadline);
    }
    // Far above the deadline, so that a slow machine passes and only a request that hangs is
    // caught.
    EXPECT_LT(took, std::chrono::seconds(20));
}

// These texts spell out the values in small_limits, so a change to its 500 ms or 4096 bytes has to
// be made here too.
const std::string deadline_detail = "no complete answer within 500 ms";
const std::string body_detail = "the body is larger than 4096 bytes";

// The body limit is inclusive: 4096 bytes pass and 4097 fail, with a length or in chunks. The
// chunk headers do not count, since the chunked document of 4096 bytes is longer on the wire. For
// the trickled body, 13 pauses of 40 ms make 520 ms, by which time about 416 bytes are out, less
// than the document has.
INSTANTIATE_TEST_SUITE_P(
    Limits, FetchLimitTest,
    testing::Values(
        LimitCase{"silent_after_the_request",
                  [](const std::string&) { return std::string(); },
                  {.hold = true},
                  "req failed",
                  deadline_detail},
        LimitCase{"head_then_silence",
                  [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"); },
                  {.hold = true},
                  "failed to bytes",
                  deadline_detail},
        // Every piece comes well within the deadline; the whole does not.
        LimitCase{"trickled_body",
                  [](const std::string& issuer) { return http_response(200, "OK", document(issuer)); },
                  {.piece = 32, .pause = std::chrono::milliseconds(40)},
                  "failed to bytes",
                  deadline_detail},
        LimitCase{"body_at_the_limit",
                  [](const std::string& issuer) { return http_response(200, "OK", document_of_size(issuer, 4096)); },
                  {},
                  "none",
                  ""},
        LimitCase{"chunked_body_at_the_limit",
                  [](const std::string& issuer) { return chunked(document_of_size(issuer, 4096), 1000); },
                  {},
                  "none",
                  ""},
        LimitCase{"length_over_the_limit",
                  [](const std::string& issuer) { return http_response(200, "OK", document_of_size(issuer, 4097)); },
                  {},
                  "failed to bytes",
                  body_detail},
        // Only a head announcing too much: refused before anything more comes.
        LimitCase{
            "announced_length_over_the_limit",
            [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n"); },
            {.hold = true},
            "failed to bytes",
            body_detail},
        LimitCase{"chunked_over_the_limit",
                  [](const std::string& issuer) { return chunked(document_of_size(issuer, 4097), 1000); },
                  {},
                  "failed to bytes",
                  body_detail},
        LimitCase{"chunks_past_the_limit_then_silence",
                  [](const std::string&) {
                      std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                      // Each chunk is "100" in hexadecimal, 256 bytes, so 16 of them reach 4096
                      // and the next passes it. No zero chunk follows and the connection is held,
                      // so a client that waited for the end would report the deadline instead.
                      for (int i = 0; i < 100; ++i) raw += "100\r\n" + std::string(256, ' ') + "\r\n";
                      return raw;
                  },
                  {.hold = true},
                  "failed to bytes",
                  body_detail},
        LimitCase{"until_close_over_the_limit",
                  [](const std::string& issuer) { return "HTTP/1.1 200 OK\r\n\r\n" + document_of_size(issuer, 5000); },
                  {},
                  "failed to bytes",
                  body_detail}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchTest, DefaultLimitIsOneMebibyte) {
    const std::string issuer = "https://localhost/mebibyte";
    // 1 << 20 is 1048576 bytes, sent as 16 chunks of 65536. No limits are passed, so the defaults
    // of get_oauth_meta apply.
    peer().route(well_known("/mebibyte"), chunked(document_of_size(issuer, 1 << 20), 64 << 10));
    EXPECT_EQ(run(get_oauth_meta(issuer)), metadata_of(issuer));

    const std::string over = "https://localhost/over_a_mebibyte";
    // One byte more, which arrives as a seventeenth chunk of its own.
    peer().route(well_known("/over_a_mebibyte"), chunked(document_of_size(over, (1 << 20) + 1), 64 << 10));
    EXPECT_EQ(failure(over), "failed to bytes");
    EXPECT_EQ(last_detail, "the body is larger than 1048576 bytes");
}

// Counts the entries of /proc/self/fd. The descriptor opened to read the folder is in the count
// each time, so it cancels out when two counts are compared.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// A server that takes connections and never answers: the kernel completes
// them on a listening socket that nobody accepts from.
TEST(SilentServerTest, EachRequestEndsAtTheDeadlineAndReleasesItsSocket) {
    asio::io_context context;
    // Port 0 lets the system choose a free port, which is read back below. The context is never
    // run, so nothing accepts.
    asio::ip::tcp::acceptor listener(context, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    // A short deadline with the usual body limit, so that the deadline is what ends the request.
    const HttpsLimits limits{std::chrono::milliseconds(300), SIGNIN_BODY_LIMIT};
    const auto request = [&] {
        try {
            run(https_get("127.0.0.1", "/.well-known/oauth-authorization-server", port, limits));
        } catch (const MetadataError& e) {
            return e.prefix() + ": " + e.detail();
        }
        return std::string("an answer");
    };
    // The first request may leave what the process keeps for good (OpenSSL's state).
    EXPECT_EQ(request(), "req failed: no complete answer within 300 ms");
    // Taken after the first request, so that what stays open for good is already in the number.
    const std::size_t before = open_descriptors();
    // Repeated so that a socket left open by each request would show as five descriptors too many.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(request(), "req failed: no complete answer within 300 ms");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, limits.deadline);
        EXPECT_LT(took, std::chrono::seconds(20));
    }
    EXPECT_EQ(open_descriptors(), before);
}

// The credentials are a function of the peer because its authorities issue them; the certificate
// is made when the test runs, not when the cases are listed.
struct CertificateCase {
    std::string name;
    std::function<test::CertificateAndKey(const TlsPeer&)> credentials;
};

std::ostream& operator<<(std::ostream& out, const CertificateCase& c) { return out << c.name; }

class FetchCertificateTest : public FetchTest, public testing::WithParamInterface<CertificateCase> {};

TEST_P(FetchCertificateTest, RefusesAServerItCannotVerify) {
    peer().route(well_known("/plenvar"), http_response(200, "OK", document("https://localhost/plenvar")));
    // Comes after SetUp, which has just presented the trusted certificate, and replaces it for
    // this test.
    peer().present(GetParam().credentials(peer()));
    EXPECT_EQ(failure("https://localhost/plenvar"), "req failed");
    EXPECT_NE(last_detail.find("certificate verify failed"), std::string::npos) << last_detail;
    // The routed document is a good one, so the certificate alone causes the failure, and it does
    // so before a request has been sent.
    EXPECT_TRUE(peer().requests().empty());
}

// Each case breaks one condition: the right name from an authority that is not trusted, the wrong
// name from the trusted one, and a certificate for the right name that vouches for itself.
INSTANTIATE_TEST_SUITE_P(
    Certificates, FetchCertificateTest,
    testing::Values(
        CertificateCase{"another_authority", [](const TlsPeer& p) { return p.untrusted().issue("localhost"); }},
        CertificateCase{"another_name", [](const TlsPeer& p) { return p.trusted().issue("example.org", false); }},
        CertificateCase{"self_signed_leaf",
                        [](const TlsPeer&) { return test::Authority("localhost").own_credentials(); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchTest, RefusesWhenNothingListens) {
    // Only 127.0.0.1 is bound; the rest of the loopback range refuses.
    EXPECT_EQ(failure("https://127.0.0.2/plenvar"), "req failed");
}

// Tests the task around the fetch, which reports a failure on standard error instead of throwing
// it, and a success as a message.
class DownloadTaskTest : public FetchTest {
protected:
    // Runs the task and returns what it wrote on standard error.
    std::string download(const std::string& base, MessageSender sender) {
        testing::internal::CaptureStderr();
        run(download_plenvar_oauth_metadata(std::move(sender), base));
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(DownloadTaskTest, SendsOneMessageOnSuccess) {
    peer().route(well_known("/task"), http_response(200, "OK", document("https://localhost/task")));
    // The sender is moved into the task and gone when it ends. That is why the second try_recv
    // must say Disconnected: exactly one message was sent and no sender is left.
    auto [sender, receiver] = unbounded_channel<Message>();
    EXPECT_EQ(download("https://localhost/task", std::move(sender)), "");

    auto first = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<Message>(first));
    // The message is a variant; a null pointer here would mean that another kind of message was
    // sent.
    auto* sent = std::get_if<Boxed<OauthMetadata>>(&std::get<Message>(first));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ((*sent)->metadata, metadata_of("https://localhost/task"));
    auto second = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<RecvError>(second));
    EXPECT_EQ(std::get<RecvError>(second), RecvError::Disconnected);
}

TEST_F(DownloadTaskTest, ReportsAFailureAndSendsNothing) {
    peer().route(well_known("/task_evil"), http_response(200, "OK", document(R"(https://localhost/evil\u001b[2J)")));
    auto [sender, receiver] = unbounded_channel<Message>();
    EXPECT_EQ(download("https://localhost/task_evil", std::move(sender)),
              "issuer mismatch: expected \"https://localhost/task_evil\", got \"https://localhost/evil\\u001b[2J\"\n");
    auto nothing = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<RecvError>(nothing));
    // Disconnected with no message before it: the task ended and sent nothing.
    EXPECT_EQ(std::get<RecvError>(nothing), RecvError::Disconnected);
}

TEST_F(DownloadTaskTest, ReportsAnUnparsableBaseWithItsFixedPrefix) {
    auto [sender, receiver] = unbounded_channel<Message>();
    const std::string err = download("", std::move(sender));
    // Searching backwards from position 0 can match at the start alone, so this tests the prefix
    // and leaves the parser's words after it open.
    EXPECT_EQ(err.rfind("failed to parse: ", 0), 0u) << err;
    EXPECT_TRUE(std::holds_alternative<RecvError>(receiver.try_recv()));
}

TEST_F(DownloadTaskTest, IgnoresAReceiverThatIsGone) {
    peer().route(well_known("/task_gone"), http_response(200, "OK", document("https://localhost/task_gone")));
    auto [sender, receiver] = unbounded_channel<Message>();
    { auto dropped = std::move(receiver); }
    // The receiver was destroyed before the task began, so the send has nowhere to go; the task
    // must neither throw nor print.
    EXPECT_EQ(download("https://localhost/task_gone", std::move(sender)), "");
    // The fetch still took place, so the silence comes from the ignored send and not from a task
    // that gave up early.
    EXPECT_EQ(peer().requests().size(), 1u);
}

}  // namespace
}  // namespace vorlune
