// What the client reads from a registry's answers and from the environment:
// challenges, Links, token answers, pages, proxies, names.
#include "registry/headers.h"
#include "registry/listing.h"
#include "registry/reference.h"
#include "registry/proxy.h"
#include "registry/status.h"
#include "registry/tokens.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorlune::registry {
namespace {

using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;

TEST(RegistryChallenges, ReadAsTheEngineNeedsThem) {
    struct Case {
        const char* field;
        std::vector<Challenge> want;
    };
    const Case cases[] = {
        {R"(Bearer realm="https://auth.docker.io/token",service="registry.docker.io",scope="repository:library/redis:pull")",
         {{"bearer", Params{{"realm", "https://auth.docker.io/token"},
                            {"service", "registry.docker.io"},
                            {"scope", "repository:library/redis:pull"}}}}},
        // Case of scheme and names, spaces around "=", a token value, an escaped quote.
        {R"(BEARER  Realm = "https://a/t" , SERVICE=reg, scope="x\"y")",
         {{"bearer", Params{{"realm", "https://a/t"}, {"service", "reg"}, {"scope", "x\"y"}}}}},
        // Two challenges in one field (as several fields are joined), the comma inside quotes kept.
        {R"(Basic realm="a, b", Bearer realm="https://t",scope="repository:a:pull,push")",
         {{"basic", Params{{"realm", "a, b"}}},
          {"bearer", Params{{"realm", "https://t"}, {"scope", "repository:a:pull,push"}}}}},
        {"Basic", {{"basic", {}}}},
        {"", {}},
        // An unterminated quote ends the list where it starts.
        {R"(Bearer realm="https://t)", {}},
    };
    for (const auto& c : cases) {
        const auto got = parse_challenges(c.field);
        ASSERT_EQ(got.size(), c.want.size()) << c.field;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].scheme, c.want[i].scheme) << c.field;
            EXPECT_EQ(got[i].params, c.want[i].params) << c.field;
        }
    }
}

TEST(RegistryLinks, TheNextOneOfAnyForm) {
    struct Case {
        const char* field;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"(</v2/_catalog?last=seed%2Fr099&n=100>; rel="next")", "/v2/_catalog?last=seed%2Fr099&n=100"},
        {"<https://r.example/v2/x/tags/list?n=2&last=b>;rel=next", "https://r.example/v2/x/tags/list?n=2&last=b"},
        {R"(<list?last=e>; REL="Next")", "list?last=e"},
        // Another relation first, and a relation list naming next among others.
        {R"(</first>; rel="prev", </second>; title="a; b"; rel="last next")", "/second"},
        {R"(</v2/x>; rel="prev")", std::nullopt},
        {R"(</v2/x>; rel="nextpage")", std::nullopt},
        {"", std::nullopt},
        {"</v2/unclosed; rel=next", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(next_link(c.field), c.want) << c.field;
}

TEST(RegistryTokenAnswers, TokenOrAccessTokenAndALifetimeOfAtLeastAMinute) {
    struct Case {
        const char* body;
        std::string token;
        std::chrono::seconds lifetime;
    };
    const Case cases[] = {
        {R"({"token":"abc","expires_in":300})", "abc", 300s},
        {R"({"access_token":"def"})", "def", 60s},
        {R"({"token":"","access_token":"ghi","expires_in":10})", "ghi", 60s},
        {R"({"token":"abc","access_token":"other","expires_in":-5})", "abc", 60s},
        {R"({"token":"abc","expires_in":99999999999})", "abc", 86400s},
        {R"({"token":"abc","expires_in":120.7})", "abc", 120s},
    };
    for (const auto& c : cases) {
        const Token got = read_token_answer(c.body, "auth.example");
        EXPECT_EQ(got.value, c.token) << c.body;
        EXPECT_EQ(got.lifetime, c.lifetime) << c.body;
    }
    const std::string long_token = R"({"token":")" + std::string(20000, 'x') + R"("})";
    const std::pair<std::string, std::string> refused[] = {
        {"not json", "the token service auth.example answered no JSON object"},
        {R"(["token"])", "the token service auth.example answered no JSON object"},
        {R"({"expires_in":60})", "the token service auth.example answered no token"},
        {R"({"token":5})", "the token service auth.example answered no token"},
        {long_token, "the token service auth.example answered a token longer than 16384 bytes"},
        {R"({"token":"a\r\nX-Injected: 1"})",
         "the token service auth.example answered a token with characters a header cannot carry"},
        {R"({"token":"abc","expires_in":"soon"})",
         "the token service auth.example answered an expires_in that is no number"},
    };
    for (const auto& [body, message] : refused) {
        try {
            read_token_answer(body, "auth.example");
            ADD_FAILURE() << "taken: " << body;
        } catch (const RegistryError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(RegistryTokenCache, KeepsEachScopesTokenUntilItExpires) {
    TokenCache cache;
    const auto now = TokenCache::Clock::now();
    const TokenKey pull{"https://auth/token", "reg", "repository:a:pull"};
    const TokenKey other_scope{"https://auth/token", "reg", "repository:b:pull"};
    const TokenKey other_realm{"https://other/token", "reg", "repository:a:pull"};
    cache.put(pull, "t1", now + 60s);
    EXPECT_EQ(cache.find(pull, now), "t1");
    EXPECT_EQ(cache.find(pull, now + 59s), "t1");
    EXPECT_EQ(cache.find(pull, now + 60s), std::nullopt);
    EXPECT_EQ(cache.find(other_scope, now), std::nullopt);
    EXPECT_EQ(cache.find(other_realm, now), std::nullopt);
    cache.put(pull, "t2", now + 60s);
    EXPECT_EQ(cache.find(pull, now), "t2");
    cache.drop(pull);
    EXPECT_EQ(cache.find(pull, now), std::nullopt);

    // Full, the one closest to expiring makes room.
    for (std::size_t i = 0; i < TokenCache::capacity; ++i)
        cache.put({"r", "s", std::to_string(i)}, "t", now + std::chrono::seconds(100 + i));
    cache.put(pull, "t3", now + 1000s);
    EXPECT_EQ(cache.find({"r", "s", "0"}, now), std::nullopt);
    EXPECT_EQ(cache.find({"r", "s", "1"}, now), "t");
    EXPECT_EQ(cache.find(pull, now), "t3");
}

TEST(RegistryPages, NamesOrAClearRefusal) {
    EXPECT_EQ(read_catalog_page(R"({"repositories":["a","b/c"]})", "h"), (std::vector<std::string>{"a", "b/c"}));
    EXPECT_EQ(read_catalog_page(R"({"repositories":[]})", "h"), std::vector<std::string>{});
    EXPECT_EQ(read_tags_page(R"({"name":"x","tags":null})", "h"), std::vector<std::string>{});
    EXPECT_EQ(read_tags_page(R"({"name":"x","tags":["1","latest"]})", "h"), (std::vector<std::string>{"1", "latest"}));
    const std::pair<const char*, std::string> refused[] = {
        {"<html>", "h answered a catalogue page that is not JSON"},
        {"[]", "h answered a catalogue page that is no JSON object"},
        {R"({"repos":[]})", "h answered a catalogue page without \"repositories\""},
        {R"({"repositories":"a"})", "h answered a catalogue page whose \"repositories\" is no list"},
        {R"({"repositories":["a",1]})", "h answered a catalogue page with an entry that is no string"},
    };
    for (const auto& [body, message] : refused) {
        try {
            read_catalog_page(body, "h");
            ADD_FAILURE() << "taken: " << body;
        } catch (const RegistryError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
        }
    }
}

TEST(RegistryStatus, OneLineNamingTheHostWhatAndTheRegistrysOwnError) {
    Answer denied{401};
    denied.challenge = R"(Bearer realm="https://a/t",error="insufficient_scope")";
    EXPECT_TRUE(anonymous_refused(denied));
    EXPECT_EQ(describe_status(denied, "r.example", "the tags of x"),
              "r.example wants a login for the tags of x; the Store uses none");
    Answer basic{401};
    basic.challenge = R"(Basic realm="r")";
    EXPECT_FALSE(anonymous_refused(basic));
    Answer broken{500};
    broken.body = R"({"errors":[{"code":"UNKNOWN","message":"disk\u001b[31m gone","detail":{}}]})";
    EXPECT_EQ(describe_status(broken, "r.example", "its catalogue"),
              "r.example answered 500 Internal Server Error for its catalogue: UNKNOWN: disk\\x1b[31m gone");
    EXPECT_EQ(describe_status(Answer{429}, "r\n.example", "x"), "r\\n.example answered 429 Too Many Requests for x");
    EXPECT_EQ(describe_status(Answer{460}, "h", "x"), "h answered 460 for x");
}

TEST(RegistryRepositoryNames, TheReferenceGrammarsPath) {
    const std::pair<std::string, bool> cases[] = {
        {"library/redis", true},
        {"a", true},
        {"a/b/c", true},
        {"a.b_c__d--e/f-1", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"Library/redis", false},
        {"a//b", false},
        {"/a", false},
        {"a/", false},
        {"a___b", false},
        {"a_.b", false},
        {"-a", false},
        {"a-", false},
        {"a:tag", false},
        {"../v2", false},
        {"a?n=1", false},
        {"a b", false},
        {"a%2fb", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_repository_path(name), valid) << name;
}

TEST(RegistryProxy, AsGoReadsHttpsProxyAndNoProxy) {
    struct Case {
        const char* proxy;
        const char* no_proxy;
        const char* host;
        const char* port;
        const char* via;  // the proxy's HOST:PORT, or null for direct
    };
    const Case cases[] = {
        {"", "", "registry.example", "443", nullptr},
        {"http://proxy.corp:3128", "", "registry.example", "443", "proxy.corp:3128"},
        {"proxy.corp:3128", "", "registry.example", "443", "proxy.corp:3128"},
        {"http://proxy.corp", "", "registry.example", "443", "proxy.corp:80"},
        {"http://[fd00::1]:8080", "", "registry.example", "443", "[fd00::1]:8080"},
        // Loopback is never proxied, whatever NO_PROXY says.
        {"http://proxy.corp:3128", "", "localhost", "5000", nullptr},
        {"http://proxy.corp:3128", "", "127.0.0.5", "5000", nullptr},
        {"http://proxy.corp:3128", "", "::1", "5000", nullptr},
        {"http://proxy.corp:3128", "*", "registry.example", "443", nullptr},
        // A domain covers itself and its subdomains; a leading dot or "*." the subdomains only.
        {"http://p:1", "example.com", "example.com", "443", nullptr},
        {"http://p:1", "example.com", "r.example.com", "443", nullptr},
        {"http://p:1", "example.com", "notexample.com", "443", "p:1"},
        {"http://p:1", ".example.com", "example.com", "443", "p:1"},
        {"http://p:1", ".example.com", "r.example.com", "443", nullptr},
        {"http://p:1", "*.example.com", "example.com", "443", "p:1"},
        {"http://p:1", "*.example.com", "a.b.example.com", "443", nullptr},
        {"http://p:1", " other.org , EXAMPLE.com ", "R.Example.COM", "443", nullptr},
        // A port in an entry must match the request's.
        {"http://p:1", "example.com:5000", "example.com", "5000", nullptr},
        {"http://p:1", "example.com:5000", "example.com", "443", "p:1"},
        // Addresses, with and without a port, and networks.
        {"http://p:1", "10.1.2.3", "10.1.2.3", "443", nullptr},
        {"http://p:1", "10.1.2.3:443", "10.1.2.3", "443", nullptr},
        {"http://p:1", "10.1.2.3:5000", "10.1.2.3", "443", "p:1"},
        {"http://p:1", "10.0.0.0/8", "10.200.0.1", "443", nullptr},
        {"http://p:1", "10.0.0.0/8", "11.0.0.1", "443", "p:1"},
        {"http://p:1", "192.168.1.0/25", "192.168.1.127", "443", nullptr},
        {"http://p:1", "192.168.1.0/25", "192.168.1.128", "443", "p:1"},
        {"http://p:1", "2001:db8::/32", "2001:db8:1::5", "443", nullptr},
        {"http://p:1", "[2001:db8::5]:443", "2001:db8::5", "443", nullptr},
        // A network does not cover a name, nor an address a domain.
        {"http://p:1", "10.0.0.0/8", "ten.example", "443", "p:1"},
        {"http://p:1", ":443", "registry.example", "443", "p:1"},
    };
    for (const auto& c : cases) {
        const auto got = proxy_for({c.proxy, c.no_proxy}, c.host, c.port);
        const std::string label = std::string(c.proxy) + " | " + c.no_proxy + " | " + c.host + ":" + c.port;
        if (!c.via) {
            EXPECT_FALSE(got) << label;
        } else {
            ASSERT_TRUE(got) << label;
            EXPECT_EQ(got->shown, c.via) << label;
        }
    }
    const auto with_user = proxy_for({"http://us%65r:p%40ss@proxy.corp:3128", ""}, "registry.example", "443");
    ASSERT_TRUE(with_user);
    EXPECT_EQ(with_user->host, "proxy.corp");
    EXPECT_EQ(with_user->port, "3128");
    EXPECT_EQ(with_user->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss
    EXPECT_EQ(proxy_for({"http://[fd00::1]:8080", ""}, "r.example", "443")->host, "fd00::1");

    for (const char* proxy : {"https://proxy.corp:3128", "socks5://proxy.corp:1080"}) {
        try {
            proxy_for({proxy, ""}, "registry.example", "443");
            ADD_FAILURE() << "taken: " << proxy;
        } catch (const RegistryError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("the proxy ") + proxy +
                                                 " (HTTPS_PROXY) is not an http:// one, the only kind the Store uses");
        }
    }
}

TEST(RegistryProxy, TheUpperCaseVariablesFirst) {
    ::setenv("HTTPS_PROXY", "http://upper:1", 1);
    ::setenv("https_proxy", "http://lower:1", 1);
    ::setenv("NO_PROXY", "", 1);
    ::setenv("no_proxy", "lower.example", 1);
    auto environment = ProxyEnvironment::from_environment();
    EXPECT_EQ(environment.https_proxy, "http://upper:1");
    EXPECT_EQ(environment.no_proxy, "lower.example");  // an empty one counts as unset
    ::unsetenv("HTTPS_PROXY");
    EXPECT_EQ(ProxyEnvironment::from_environment().https_proxy, "http://lower:1");
    for (const char* name : {"https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
    EXPECT_EQ(ProxyEnvironment::from_environment().https_proxy, "");
}

}  // namespace
}  // namespace vorlune::registry
