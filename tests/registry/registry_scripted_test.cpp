// The client against the scripted registry (registry_script.py): tag pages
// with Links of every form, redirects across hosts and schemes, challenges,
// broken answers, limits, TLS of a throwaway CA and a CONNECT proxy.
#include "registry/http.h"
#include "registry/listing.h"
#include "registry_peers.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace vorlune::registry {
namespace {

using namespace std::chrono_literals;
using test::failure;
using test::isolated;
using test::run;
using test::tokens_given;
using Names = std::vector<std::string>;

// Runs list_tags, list_catalog and get against live peers whose addresses come from environment
// variables, and compares names, page counts and whole error lines. A test builds its Settings
// from isolated(), with the certificate folder where TLS must succeed, then changes a limit or the
// proxy before the call. run() hands back the result, while failure() hands back the text of the
// error. Counts kept by a peer, such as tokens given or tunnels opened, are read before and after
// a call and compared as a difference, so earlier tests do not disturb them.
std::string main_host() { return test::peer_env("VORLUNE_TEST_SCRIPTED"); }
std::string tls_host() { return test::peer_env("VORLUNE_TEST_SCRIPTED_TLS"); }
std::string tls_port() { return tls_host().substr(tls_host().find(':') + 1); }
std::string certs() { return test::peer_env("VORLUNE_TEST_SCRIPTED_CERTS"); }
std::string proxy() { return test::peer_env("VORLUNE_TEST_SCRIPTED_PROXY"); }

// A short page that is not the last, a relative Link, an absolute one, an
// empty page, a Link relative to the page's path: four pages, all read.
TEST(RegistryTagPages, EveryLinkFollowedWhateverItsForm) {
    // The same listing runs over plain HTTP and over TLS, since a Link must be resolved against
    // the right scheme as well as the right host.
    for (const auto& [host, settings] :
         {std::pair{main_host(), isolated()}, std::pair{tls_host(), isolated(certs())}}) {
        const Listing listing = run(list_tags(host, "paged", settings));
        EXPECT_EQ(listing.names, (Names{"a", "b", "c", "d", "e", "f"})) << host;
        // The empty page counts as a page too: six names come from four pages, so a page without
        // names must not end the listing.
        EXPECT_EQ(listing.pages, 4u) << host;
        EXPECT_FALSE(listing.truncated) << host;
    }
}

// The three names are compared with each other and not with a fixed text, because what tells one
// connection from another changes between runs. The size is asserted first to keep the indexing in
// range.
TEST(RegistryTagPages, AllPagesOnOneConnection) {
    const Names names = run(list_tags(main_host(), "conn", isolated())).names;
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1], names[0]);
    EXPECT_EQ(names[2], names[0]);
}

// Reaching a limit is no failure: the names read so far are returned with truncated set. Five
// pages of one tag each give t0 to t4, and a limit of three entries stops at t2.
TEST(RegistryTagPages, EndlessPagesEndAtALimitTruncated) {
    Settings pages = isolated();
    pages.limits.max_pages = 5;
    Listing listing = run(list_tags(main_host(), "endless", pages));
    EXPECT_EQ(listing.names, (Names{"t0", "t1", "t2", "t3", "t4"}));
    EXPECT_TRUE(listing.truncated);
    Settings entries = isolated();
    entries.limits.max_entries = 3;
    listing = run(list_tags(main_host(), "endless", entries));
    EXPECT_EQ(listing.names, (Names{"t0", "t1", "t2"}));
    EXPECT_TRUE(listing.truncated);
    // An answer without names is an empty listing and no error, unlike the "noarray" case below,
    // where "tags" has the wrong type.
    EXPECT_EQ(run(list_tags(main_host(), "nulltags", isolated())).names, Names{});
}

TEST(RegistryTagPages, AnswersThatCannotBeUsedFailInOneLine) {
    const std::string m = main_host();
    const std::string other = test::peer_env("VORLUNE_TEST_SCRIPTED_OTHER");
    // Each pair holds the repository name to ask for and the start of the message expected. In
    // "broken" the doubled backslash means that the peer's escape character arrives spelled out as
    // \x1b, so it cannot act on a terminal.
    const std::pair<const char*, std::string> cases[] = {
        {"elsewhere", m + " links to a next page on another host: " + other},
        {"loop", m + " links to the same page as its next one: /v2/loop/tags/list?n=100"},
        {"notjson", m + " answered a page of tags that is not JSON ("},
        {"noarray", m + " answered a page of tags whose \"tags\" is no list"},
        {"nosuch", m + " has no repository nosuch"},
        {"broken",
         m + " answered 500 Internal Server Error for the tags of broken: UNKNOWN: the disk\\x1b[31m is gone"},
        {"basic", m + " wants a login for the tags of basic; the Store uses none"},
        {"private", m + " shows the tags of private to no anonymous user: it does not exist there, or wants a login "
                        "(the Store uses none)"},
        {"refused", m + ": the token service refused an anonymous token: 403 Forbidden"},
        {"bigtoken", "the token service " + m + " answered a token longer than 16384 bytes"},
        {"notoken", "the token service " + m + " answered no token"},
    };
    for (const auto& [name, message] : cases) {
        const std::string got = failure(list_tags(m, name, isolated()));
        // Only the length of the expected text is compared, which leaves room for a tail such as
        // the JSON parser's own words after "not JSON (".
        EXPECT_EQ(got.substr(0, message.size()), message) << name;
    }
}

// The two hosts refuse in different ways, and the messages keep them apart: the plain one refuses
// anonymous users, the TLS one has no catalogue for anybody.
TEST(RegistryCatalogueRefused, NoneAtAllOrNoneForAnonymousUsers) {
    EXPECT_EQ(failure(list_catalog(main_host(), isolated())),
              main_host() + " offers no catalogue of its repositories to anonymous users");
    EXPECT_EQ(failure(list_catalog(tls_host(), isolated(certs()))),
              tls_host() + " offers no catalogue of its repositories");
}

// A fresh token the registry refuses is not asked for again; the answer
// comes back with its challenge.
TEST(RegistryTokens, AFreshTokenRefusedEndsTheDance) {
    const std::string scope = "repository:private:pull";
    const auto before = tokens_given(main_host(), scope);
    // get returns the 401 as an ordinary Answer with its challenge; list_tags turns the same
    // refusal into the "private" message above.
    const Answer answer = run(get(main_host(), "/v2/private/tags/list", "", isolated()));
    EXPECT_EQ(answer.status, 401u);
    EXPECT_NE(answer.challenge.find(R"(error="insufficient_scope")"), std::string::npos) << answer.challenge;
    // Exactly one more token: zero would mean none was asked for, two that the refusal led to a
    // second request.
    EXPECT_EQ(tokens_given(main_host(), scope), before + 1);
}

TEST(RegistryTokens, AuthorizationGoesToTheHostThatAskedOnly) {
    // One Settings serves all the listings here, because the kept tokens live in it; a new one for
    // each call would ask for a new token.
    const Settings settings = isolated();
    const std::string scope = "repository:moved:pull";
    const auto before = tokens_given(main_host(), scope);
    // The other host answers 400 to a request that carries an Authorization.
    EXPECT_EQ(run(list_tags(main_host(), "moved", settings)).names, Names{"moved"});
    EXPECT_EQ(run(list_tags(main_host(), "moved", settings)).names, Names{"moved"});
    // Two listings have run by now and one token was given, so the second used the kept one.
    EXPECT_EQ(tokens_given(main_host(), scope), before + 1) << "the token was not kept";
    // On the same host it goes along.
    EXPECT_EQ(run(list_tags(main_host(), "samehost", settings)).names, Names{"kept"});
}

// The limit is inclusive: five redirects still arrive at a 200, the sixth fails. A redirect to
// another scheme is refused with the URL in the message.
TEST(RegistryRedirects, FiveAtMostRelativeOrNot) {
    const std::string m = main_host();
    const Answer arrived = run(get(m, "/hops/5", "", isolated()));
    EXPECT_EQ(arrived.status, 200u);
    EXPECT_NE(arrived.body.find("arrived"), std::string::npos);
    EXPECT_EQ(failure(get(m, "/hops/6", "", isolated())), m + ": redirects more than 5 times");
    EXPECT_EQ(failure(get(m, "/to-ftp", "", isolated())),
              m + ": redirects to a URL that is neither http nor https: ftp://127.0.0.1/");
}

TEST(RegistryTls, VerifiedAgainstTheCertsFolderAndRefusedWithoutIt) {
    // The same server is reached by address and by name, so its certificate has to hold for both.
    // The identical request without the folder must fail, which shows that the folder is what
    // makes the first one pass.
    for (const std::string& host : {tls_host(), "localhost:" + tls_port()}) {
        const Answer answer = run(get(host, "/v2/ok/tags/list", "", isolated(certs())));
        EXPECT_EQ(answer.status, 200u) << host;
        EXPECT_NE(answer.body.find("\"tls\""), std::string::npos) << answer.body;
        EXPECT_EQ(failure(get(host, "/v2/ok/tags/list", "", isolated())),
                  host + ": its certificate is refused: unable to get local issuer certificate");
    }
}

// An HTTPS registry never leads to plain HTTP, not even on this machine.
TEST(RegistryTls, NeverFromHttpsToPlainHttpNorForATokenOfAnHttpsRegistry) {
    const std::string s = tls_host();
    // Plain HTTP to this machine is otherwise allowed, as main_host() shows, so this refusal comes
    // from having started on HTTPS. The next case names a host elsewhere and gets the other
    // message, and the last covers the token service.
    EXPECT_EQ(failure(get(s, "/to-plain-loopback", "", isolated(certs()))),
              s + ": redirects from HTTPS to plain HTTP at " + main_host() +
                  "; the Store does not leave HTTPS for plain HTTP");
    EXPECT_EQ(
        failure(get(s, "/to-plain-elsewhere", "", isolated(certs()))),
        s + ": redirects to plain HTTP at registry.vorlune.test; the Store speaks plain HTTP to this machine only");
    EXPECT_EQ(failure(list_tags(s, "httprealm", isolated(certs()))),
              s + ": its token service is plain HTTP (http://" + main_host() +
                  "/token); the Store asks for tokens over HTTPS only");
}

TEST(RegistryLimits, DeadlineHeaderAndBody) {
    const std::string m = main_host();
    Settings settings = isolated();
    settings.limits.deadline = 700ms;
    EXPECT_EQ(failure(get(m, "/v2/slow", "", settings)), m + ": no complete answer within 700 ms");
    EXPECT_EQ(failure(get(m, "/v2/bighead", "", isolated())), m + ": the answer's header is larger than 65536 bytes");
    // Starts again from isolated(), so that the 700 ms deadline does not carry over and end the
    // body test first.
    settings = isolated();
    settings.limits.max_body = 1000;
    EXPECT_EQ(failure(get(m, "/v2/bigbody", "", settings)), m + ": the answer is larger than 1000 bytes");
}

// Builds settings that trust the test certificates and go through a given proxy, and reads back
// the proxy's record of tunnels to prove which way a request went.
class RegistryProxy : public testing::Test {
protected:
    static Settings through(std::string proxy_url, std::string no_proxy = {}) {
        Settings settings = isolated(certs());
        settings.proxy = {std::move(proxy_url), std::move(no_proxy)};
        return settings;
    }
    // The tunnels the proxy was asked for so far.
    static boost::json::array tunnels() {
        // Asked with settings that name no proxy, so reading the record does not add a tunnel to
        // it.
        const Answer answer = run(get(main_host(), "/proxied", "", isolated()));
        return boost::json::parse(answer.body).as_array();
    }
};

TEST_F(RegistryProxy, HttpsGoesThroughItsTunnel) {
    const std::string host = "registry.vorlune.test:" + tls_port();
    // The name resolves nowhere but at the proxy.
    const Listing listing = run(list_tags(host, "paged", through("http://" + proxy())));
    EXPECT_EQ(listing.names, (Names{"a", "b", "c", "d", "e", "f"}));
    // Counted after the listing, so the difference below belongs to the next request alone.
    const auto count = tunnels().size();
    // The user name is percent-encoded on purpose: %65 is "e", so the proxy must receive the
    // credentials of "user", decoded before they are put into Base64.
    run(get(host, "/v2/ok/tags/list", "", through("http://us%65r:secret@" + proxy())));
    const auto all = tunnels();
    ASSERT_EQ(all.size(), count + 1);
    EXPECT_EQ(all.back().at("target").as_string(), host);
    EXPECT_EQ(all.back().at("authorization").as_string(), "Basic dXNlcjpzZWNyZXQ=");  // user:secret
}

// A tunnel does not loosen the TLS check: the certificate is matched against the host asked for,
// not the proxy. When the proxy refuses the tunnel, the message names both host and proxy.
TEST_F(RegistryProxy, TheCertificateIsStillTheHostsOwn) {
    const std::string host = "other.vorlune.test:" + tls_port();
    EXPECT_EQ(failure(get(host, "/v2/ok/tags/list", "", through("http://" + proxy()))),
              host + ": its certificate is refused: hostname mismatch");
    EXPECT_EQ(failure(get("registry.example.invalid", "/v2/", "", through("http://" + proxy()))),
              "registry.example.invalid: the proxy " + proxy() + " refused the tunnel: 403 Forbidden");
}

TEST_F(RegistryProxy, LoopbackAndNoProxyGoDirect) {
    // Nothing is expected to listen on port 1, so a request that succeeds with these settings
    // cannot have used the proxy. The second value lists hosts to reach directly; the entry with a
    // leading dot covers names below that domain.
    const Settings dead = through("http://127.0.0.1:1", "x.example, .vorlune.test");
    EXPECT_EQ(run(get(main_host(), "/hops/0", "", dead)).status, 200u);
    EXPECT_EQ(run(get("localhost:" + tls_port(), "/v2/ok/tags/list", "", dead)).status, 200u);
    Settings bypassed = dead;
    // Bounds a slow resolver; the test accepts either an error from the resolver or this deadline,
    // since the machine decides which comes first.
    bypassed.limits.deadline = 3s;
    const std::string host = "registry.vorlune.test:" + tls_port();
    // Straight to a name that no resolver knows, rather than to the dead proxy.
    const std::string got = failure(get(host, "/v2/ok/tags/list", "", bypassed));
    EXPECT_TRUE(got.starts_with(host + ": cannot resolve registry.vorlune.test: ") ||
                got == host + ": name resolution of registry.vorlune.test took longer than the request's 3 s")
        << got;
    // The entry x.example does not cover registry.example, so this request does go to the dead
    // proxy and fails there.
    EXPECT_EQ(failure(get("registry.example", "/v2/", "", dead)),
              "registry.example: cannot connect to the proxy 127.0.0.1:1: Connection refused");
}

}  // namespace
}  // namespace vorlune::registry
