// What needs no peer: where the metadata lives, reading the document, the
// sign-in link and its state, and which links are opened.
#include "signin/metadata.h"
#include "signin/state.h"
#include "ui/link_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace vorlune {
namespace {

std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const MetadataError& e) {
        return e.prefix();
    }
    return "no failure";
}

struct LocationCase {
    std::string base;
    std::string url;  // or the failure's prefix when `issuer` is empty
    std::string issuer;
};

std::ostream& operator<<(std::ostream& out, const LocationCase& c) { return out << '"' << c.base << '"'; }

class MetadataLocationTest : public testing::TestWithParam<LocationCase> {};

TEST_P(MetadataLocationTest, BuildsTheWellKnownUrlAndIssuer) {
    const auto& c = GetParam();
    if (c.issuer.empty()) {
        EXPECT_EQ(failure_of([&] { metadata_location(c.base); }), c.url);
        return;
    }
    const MetadataLocation where = metadata_location(c.base);
    EXPECT_EQ(where.url, c.url);
    EXPECT_EQ(where.issuer, c.issuer);
    EXPECT_EQ("https://" + where.host + where.target, where.url);
}

constexpr const char* wk = "/.well-known/oauth-authorization-server";

INSTANTIATE_TEST_SUITE_P(
    Bases, MetadataLocationTest,
    testing::Values(LocationCase{"https://signin.vorlune.example/plenvar",
                                 std::string("https://signin.vorlune.example") + wk + "/plenvar",
                                 "https://signin.vorlune.example/plenvar"},
                    LocationCase{"https://example.com", std::string("https://example.com") + wk, "https://example.com"},
                    LocationCase{"https://example.com/", std::string("https://example.com") + wk,
                                 "https://example.com"},
                    LocationCase{"https://example.com/a/b/", std::string("https://example.com") + wk + "/a/b/",
                                 "https://example.com/a/b/"},
                    // Scheme and port are always https and 443; query and fragment go.
                    LocationCase{"http://example.com:8080/plenvar?x=1#top",
                                 std::string("https://example.com") + wk + "/plenvar", "https://example.com/plenvar"},
                    LocationCase{"ftp://user:secret@example.com/p", std::string("https://example.com") + wk + "/p",
                                 "https://example.com/p"},
                    LocationCase{"https://example.com/a%20b", std::string("https://example.com") + wk + "/a%20b",
                                 "https://example.com/a%20b"},
                    LocationCase{"https://[::1]/p", std::string("https://[::1]") + wk + "/p", "https://[::1]/p"},
                    LocationCase{"https://127.0.0.1", std::string("https://127.0.0.1") + wk, "https://127.0.0.1"},
                    LocationCase{"example.com", std::string("https://example.com") + wk, "https://example.com"},
                    LocationCase{"localhost:8443", std::string("https://localhost") + wk, "https://localhost"},
                    LocationCase{"/plenvar", "Missing host", ""}, LocationCase{"/", "Missing host", ""},
                    LocationCase{"https:///plenvar", "Missing host", ""},
                    LocationCase{"file:///etc/passwd", "Missing host", ""}, LocationCase{"", "failed to parse", ""},
                    LocationCase{"not a url", "failed to parse", ""},
                    LocationCase{"https://exa mple.com/", "failed to parse", ""},
                    LocationCase{"example.com/plenvar", "failed to parse", ""},
                    LocationCase{"user@example.com", "failed to parse", ""},
                    LocationCase{"example.com:port", "failed to parse", ""},
                    LocationCase{"mailto:someone@example.com", "failed to parse", ""},
                    LocationCase{"https:/example.com", "failed to parse", ""}));

struct IssuerCase {
    std::string expected;
    std::string named;
    bool same;
};

std::ostream& operator<<(std::ostream& out, const IssuerCase& c) {
    return out << '"' << c.named << "\" against \"" << c.expected << '"';
}

class SameIssuerTest : public testing::TestWithParam<IssuerCase> {};

TEST_P(SameIssuerTest, IgnoresOnlyTheCaseOfSchemeAndHostAndADefaultPort) {
    EXPECT_EQ(same_issuer(GetParam().expected, GetParam().named), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Issuers, SameIssuerTest,
    testing::Values(IssuerCase{"https://localhost/plenvar", "https://localhost/plenvar", true},
                    IssuerCase{"https://LOCALHOST/plenvar", "https://localhost/plenvar", true},
                    IssuerCase{"https://localhost/plenvar", "HTTPS://LocalHost/plenvar", true},
                    IssuerCase{"https://localhost/plenvar", "https://localhost:443/plenvar", true},
                    IssuerCase{"https://localhost/plenvar", "https://localhost:/plenvar", true},
                    IssuerCase{"https://localhost", "https://LOCALHOST:443", true},
                    IssuerCase{"https://[::ab]/p", "https://[::AB]:443/p", true},
                    IssuerCase{"https://a.example/a%2Fb", "https://A.EXAMPLE/a%2Fb", true},
                    IssuerCase{"https://localhost/plenvar", "https://localhost:8443/plenvar", false},
                    IssuerCase{"https://localhost/plenvar", "https://localhost:80/plenvar", false},
                    IssuerCase{"https://localhost/plenvar", "http://localhost/plenvar", false},
                    IssuerCase{"https://localhost/plenvar", "http://localhost:443/plenvar", false},
                    IssuerCase{"https://localhost/plenvar", "https://localhost/PLENVAR", false},
                    IssuerCase{"https://localhost/plenvar", "https://localhost/%70lenvar", false},
                    IssuerCase{"https://localhost/plenvar", "https://localhost/plenvar/", false},
                    IssuerCase{"https://localhost", "https://localhost/", false},
                    IssuerCase{"https://a.example/a%2Fb", "https://a.example/a%2fb", false},
                    IssuerCase{"https://localhost/plenvar", "https://user@localhost/plenvar", false},
                    IssuerCase{"https://localhost/plenvar", "https://localhost/plenvar?", false},
                    IssuerCase{"https://localhost/plenvar", "https://localhost/plenvar#", false},
                    IssuerCase{"https://localhost/plenvar", "https://localhost.evil.example/plenvar", false},
                    IssuerCase{"https://localhost/plenvar", "//localhost/plenvar", false},
                    IssuerCase{"https://localhost/plenvar", "localhost/plenvar", false},
                    IssuerCase{"https://localhost/plenvar", "", false}));

TEST(MetadataErrorTest, WhatIsPrefixColonDetail) {
    try {
        metadata_location("");
        FAIL() << "the empty text was accepted";
    } catch (const MetadataError& e) {
        EXPECT_FALSE(e.detail().empty());
        EXPECT_EQ(std::string(e.what()), e.prefix() + ": " + e.detail());
    }
}

struct DocumentCase {
    std::string name;
    std::string body;
    // Absent when the document is good; empty when any reader error will do.
    std::optional<std::string> problem;
};

std::ostream& operator<<(std::ostream& out, const DocumentCase& c) { return out << c.name; }

class ParseMetadataTest : public testing::TestWithParam<DocumentCase> {};

const Oauth2Metadata expected_metadata{"https://a.example/p", "https://a.example/authorize", "https://a.example/token"};

TEST_P(ParseMetadataTest, ReadsTheThreeMembersOrRefuses) {
    const auto& c = GetParam();
    if (!c.problem) {
        EXPECT_EQ(parse_metadata(c.body), expected_metadata);
        return;
    }
    try {
        parse_metadata(c.body);
        FAIL() << "accepted";
    } catch (const MetadataError& e) {
        EXPECT_EQ(e.prefix(), "json failed");
        EXPECT_NE(e.detail().find(*c.problem), std::string::npos) << e.detail();
    }
}

std::string with(const std::string& members) {
    return R"({"issuer":"https://a.example/p","authorization_endpoint":"https://a.example/authorize",)" + members + "}";
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Documents, ParseMetadataTest,
    testing::Values(
        DocumentCase{"Plain", with(R"("token_endpoint":"https://a.example/token")"), std::nullopt},
        DocumentCase{"OtherMembersOfEveryKind",
                     with(R"("scopes_supported":["openid",1,2.5,true,null,{"issuer":7}],)"
                          R"("jwks":{"keys":[{"kty":"EC","token_endpoint":false}]},"n":-3,"u":18446744073709551615,)"
                          R"("token_endpoint":"https://a.example/token","x":null)"),
                     std::nullopt},
        DocumentCase{"WhiteSpaceAround", " \n\t" + with(R"("token_endpoint":"https://a.example/token")") + "\r\n ",
                     std::nullopt},
        DocumentCase{"EscapedKeyAndValue", with(R"("tok\u0065n_endpoint":"https:\/\/a.example\/token")"), std::nullopt},
        DocumentCase{"DeepOtherMember",
                     with(R"("deep":)" + nested(500) + R"(,"token_endpoint":"https://a.example/token")"), std::nullopt},
        DocumentCase{"MissingTokenEndpoint", with(R"("other":"x")"), "missing field `token_endpoint`"},
        DocumentCase{"EmptyObject", "{}", "missing field `issuer`"},
        DocumentCase{"NumberIssuer", R"({"issuer":1,"authorization_endpoint":"a","token_endpoint":"t"})",
                     "invalid type"},
        DocumentCase{"NullTokenEndpoint", with(R"("token_endpoint":null)"), "invalid type"},
        DocumentCase{"ObjectTokenEndpoint", with(R"("token_endpoint":{"url":"https://a.example/token"})"),
                     "invalid type"},
        DocumentCase{"ArrayTokenEndpoint", with(R"("token_endpoint":["https://a.example/token"])"), "invalid type"},
        DocumentCase{"DuplicateIssuerSameValue", with(R"("token_endpoint":"t","issuer":"https://a.example/p")"),
                     "duplicate field `issuer`"},
        DocumentCase{"DuplicateThroughEscape", with(R"("token_endpoint":"t","\u0069ssuer":"https://evil.example")"),
                     "duplicate field `issuer`"},
        DocumentCase{"TrailingGarbage", with(R"("token_endpoint":"https://a.example/token")") + " x", ""},
        DocumentCase{"TwoDocuments", with(R"("token_endpoint":"https://a.example/token")") + "{}", ""},
        DocumentCase{"TopLevelArray", "[" + with(R"("token_endpoint":"t")") + "]", "invalid type"},
        DocumentCase{"TopLevelString", R"("https://a.example/p")", "invalid type"}, DocumentCase{"Empty", "", ""},
        DocumentCase{"Html", "<html><body>404</body></html>", ""},
        DocumentCase{"TrailingComma", with(R"("token_endpoint":"t",)"), ""},
        DocumentCase{"Comment", with(R"(/* c */ "token_endpoint":"t")"), ""},
        DocumentCase{"InvalidUtf8", with("\"token_endpoint\":\"t\xff\""), ""},
        DocumentCase{"CutShort", with(R"("token_endpoint":"https://a.exa)"), ""}),
    [](const auto& info) { return info.param.name; });

TEST(SigninStateTest, IsUnpaddedBase64UrlOf128RandomBits) {
    constexpr int samples = 300;
    std::set<std::string> seen;
    std::vector<std::set<char>> per_position(22);
    for (int i = 0; i < samples; ++i) {
        const std::string state = make_signin_state();
        ASSERT_EQ(state.size(), 22u) << state;
        for (std::size_t p = 0; p < state.size(); ++p) {
            const char c = state[p];
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << state;
            per_position[p].insert(c);
        }
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(samples));
    // Every position carries randomness; the last one holds only 2 bits.
    for (std::size_t p = 0; p + 1 < per_position.size(); ++p) EXPECT_GT(per_position[p].size(), 16u) << p;
    EXPECT_EQ(per_position.back().size(), 4u);
}

TEST(SigninLinkTest, AppendsTheFixedParametersVerbatim) {
    EXPECT_EQ(signin_link("https://a.example/authorize", "S-t_4"),
              "https://a.example/authorize?client_id=localhost:9001&fred&state=S-t_4&scope=tunnel"
              "&redirect_uri=localhost:9001/callback");
    EXPECT_EQ(signin_link("https://a.example/authorize?x=1", "s"),
              "https://a.example/authorize?x=1?client_id=localhost:9001&fred&state=s&scope=tunnel"
              "&redirect_uri=localhost:9001/callback");
}

class OpenLinkTest : public testing::TestWithParam<std::pair<std::string, bool>> {
protected:
    void SetUp() override {
        set_link_launcher([this](const std::string& target) { launched.push_back(target); });
    }
    void TearDown() override { set_link_launcher({}); }
    std::vector<std::string> launched;
};

TEST_P(OpenLinkTest, OpensOnlyWebLinks) {
    const auto& [target, opens] = GetParam();
    testing::internal::CaptureStderr();
    const bool opened = open_link(target);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, opens);
    if (opens) {
        EXPECT_EQ(launched, std::vector<std::string>{target});
        EXPECT_EQ(err, "");
    } else {
        EXPECT_TRUE(launched.empty());
        EXPECT_EQ(err.rfind("cannot open link: ", 0), 0u) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, OpenLinkTest,
    testing::Values(std::pair<std::string, bool>{"https://a.example/authorize?client_id=localhost:9001&fred&state=x",
                                                 true},
                    std::pair<std::string, bool>{"http://a.example/", true},
                    std::pair<std::string, bool>{"HTTPS://A.EXAMPLE/x", true},
                    std::pair<std::string, bool>{"HtTp://a.example", true},
                    std::pair<std::string, bool>{"javascript:alert(1)", false},
                    std::pair<std::string, bool>{"javascript://a.example/%0aalert(1)", false},
                    std::pair<std::string, bool>{"file:///etc/passwd", false},
                    std::pair<std::string, bool>{"data:text/html,<script>alert(1)</script>", false},
                    std::pair<std::string, bool>{"ftp://a.example/", false},
                    std::pair<std::string, bool>{"https:no-host", false},
                    std::pair<std::string, bool>{"https:///path", false}, std::pair<std::string, bool>{"", false},
                    std::pair<std::string, bool>{"-a https://a.example/", false},
                    std::pair<std::string, bool>{" https://a.example/", false}));

// The desktop opener gets the target as one argument, with no shell between.
TEST(DesktopOpenerTest, RunsXdgOpenWithTheTargetAsOneArgument) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/vorlune-opener-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path out = dir / "args";
    {
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp'\nmv '" << out.string()
               << ".tmp' '" << out.string() << "'\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

    const std::string target = "https://a.example/x?a=1&b=$(id);c='d'&e";
    EXPECT_TRUE(open_link(target));
    for (int i = 0; i < 2000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    setenv("PATH", old_path.c_str(), 1);

    std::ifstream in(out);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), "1\n" + target + "\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlune
