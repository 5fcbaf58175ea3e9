// The metadata fetch against a real HTTPS server on 127.0.0.1:443.
#include "signin/metadata.h"
#include "tls_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using test::http_response;
using test::TlsPeer;

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context context;
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run();
    return result.get();
}

std::string well_known(const std::string& path) { return "/.well-known/oauth-authorization-server" + path; }

// An RFC 8414 document with the members a real server sends.
std::string document(const std::string& issuer, const std::string& token_member = "") {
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

Oauth2Metadata metadata_of(const std::string& issuer) {
    return {issuer, issuer + "/authorize", issuer + "/token"};
}

class FetchTest : public testing::Test {
protected:
    static void SetUpTestSuite() { TlsPeer::shared(); }
    void SetUp() override {
        peer().present_trusted();
        peer().clear_requests();
    }
    TlsPeer& peer() { return TlsPeer::shared(); }

    // The prefix of the failure, or "none".
    std::string failure(const std::string& base) {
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
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0].request;
    EXPECT_EQ(request.method(), boost::beast::http::verb::get);
    EXPECT_EQ(request.target(), well_known("/plenvar"));
    EXPECT_EQ(request.version(), 11u);
    std::vector<std::string> fields;
    for (const auto& field : request) fields.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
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

struct ReplyCase {
    std::string name;
    std::function<std::string(const std::string& issuer)> reply;
    std::string failure;
};

std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }

class FetchReplyTest : public FetchTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(FetchReplyTest, RefusesBadReplies) {
    const auto& c = GetParam();
    const std::string path = "/" + c.name;
    peer().route(well_known(path), c.reply("https://localhost" + path));
    EXPECT_EQ(failure("https://localhost" + path), c.failure) << last_detail;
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
                      return http_response(
                          200, "OK",
                          R"({"issuer":["https://localhost/non_string_issuer"],"authorization_endpoint":")" + issuer +
                              R"(/a","token_endpoint":")" + issuer + R"(/t"})");
                  },
                  "json failed"},
        ReplyCase{"duplicated_issuer",
                  [](const std::string& issuer) {
                      return http_response(200, "OK",
                                           document(issuer, R"("issuer":"https://evil.example","token_endpoint":"t",)"));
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
                      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" +
                             body;
                  },
                  "failed to bytes"},
        ReplyCase{"cut_short_chunked",
                  [](const std::string& issuer) {
                      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + document(issuer).substr(0, 16) +
                             "\r\n";
                  },
                  "failed to bytes"},
        ReplyCase{"not_http", [](const std::string&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n"); },
                  "req failed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchTest, ReadsARedirectsBodyInsteadOfFollowingIt) {
    peer().route(well_known("/moved"), http_response(302, "Found", document("https://localhost/moved"),
                                                      "Location: https://localhost/elsewhere\r\n"));
    peer().route("/elsewhere", http_response(200, "OK", document("https://localhost/elsewhere")));
    EXPECT_EQ(run(get_oauth_meta("https://localhost/moved")), metadata_of("https://localhost/moved"));
    EXPECT_EQ(peer().requests().size(), 1u);
}

TEST_F(FetchTest, ReadsABodyBeyondTheUsualLimits) {
    // Far past Beast's default body limit of 8 MiB, and sent in chunks.
    const std::string issuer = "https://localhost/large";
    std::string body = document(issuer, R"("padding":")" + std::string(20 << 20, 'x') + R"(",)" +
                                            R"("token_endpoint":")" + issuer + R"(/token",)");
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
        const std::string piece = body.substr(at, 1 << 20);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    peer().route(well_known("/large"), chunked);
    EXPECT_EQ(run(get_oauth_meta(issuer)), metadata_of(issuer));
}

struct CertificateCase {
    std::string name;
    std::function<test::CertificateAndKey(const TlsPeer&)> credentials;
};

std::ostream& operator<<(std::ostream& out, const CertificateCase& c) { return out << c.name; }

class FetchCertificateTest : public FetchTest, public testing::WithParamInterface<CertificateCase> {};

TEST_P(FetchCertificateTest, RefusesAServerItCannotVerify) {
    peer().route(well_known("/plenvar"), http_response(200, "OK", document("https://localhost/plenvar")));
    peer().present(GetParam().credentials(peer()));
    EXPECT_EQ(failure("https://localhost/plenvar"), "req failed");
    EXPECT_NE(last_detail.find("certificate verify failed"), std::string::npos) << last_detail;
    EXPECT_TRUE(peer().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, FetchCertificateTest,
    testing::Values(CertificateCase{"another_authority",
                                    [](const TlsPeer& p) { return p.untrusted().issue("localhost"); }},
                    CertificateCase{"another_name",
                                    [](const TlsPeer& p) { return p.trusted().issue("example.org", false); }},
                    CertificateCase{"self_signed_leaf",
                                    [](const TlsPeer&) { return test::Authority("localhost").own_credentials(); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchTest, RefusesWhenNothingListens) {
    // Only 127.0.0.1 is bound; the rest of the loopback range refuses.
    EXPECT_EQ(failure("https://127.0.0.2/plenvar"), "req failed");
}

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
    auto [sender, receiver] = unbounded_channel<Message>();
    EXPECT_EQ(download("https://localhost/task", std::move(sender)), "");

    auto first = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<Message>(first));
    auto* sent = std::get_if<OauthMetadata>(&std::get<Message>(first));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->metadata, metadata_of("https://localhost/task"));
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
    EXPECT_EQ(std::get<RecvError>(nothing), RecvError::Disconnected);
}

TEST_F(DownloadTaskTest, ReportsAnUnparsableBaseWithItsFixedPrefix) {
    auto [sender, receiver] = unbounded_channel<Message>();
    const std::string err = download("", std::move(sender));
    EXPECT_EQ(err.rfind("failed to parse: ", 0), 0u) << err;
    EXPECT_TRUE(std::holds_alternative<RecvError>(receiver.try_recv()));
}

TEST_F(DownloadTaskTest, IgnoresAReceiverThatIsGone) {
    peer().route(well_known("/task_gone"), http_response(200, "OK", document("https://localhost/task_gone")));
    auto [sender, receiver] = unbounded_channel<Message>();
    { auto dropped = std::move(receiver); }
    EXPECT_EQ(download("https://localhost/task_gone", std::move(sender)), "");
    EXPECT_EQ(peer().requests().size(), 1u);
}

}  // namespace
}  // namespace vorlune
