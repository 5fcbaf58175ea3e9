// The token dance against Debian's docker-registry configured with `auth:
// token` (its tokens checked by the registry itself), on plain HTTP
// (registry_token) and over HTTPS of a throwaway CA (registry_tls).
#include "registry/http.h"
#include "registry/listing.h"
#include "registry_peers.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace vorlune::registry {
namespace {

using test::failure;
using test::isolated;
using test::run;
using test::seeded;
using test::tokens_given;
using Names = std::vector<std::string>;

std::string registry() { return test::peer_env("VORLUNE_TEST_REGISTRY_TOKEN"); }
std::string service() { return test::peer_env("VORLUNE_TEST_TOKEN_SERVICE"); }
std::string tls_registry() { return test::peer_env("VORLUNE_TEST_REGISTRY_TLS"); }
std::string tls_certs() { return test::peer_env("VORLUNE_TEST_REGISTRY_TLS_CERTS"); }

Names token_catalogue() {
    Names names{"access/a"};
    for (auto& name : seeded(30)) names.push_back(name);
    names.push_back("stale/a");
    return names;
}

// One token for the whole catalogue, kept for the next listing too.
TEST(RegistryTokenDance, ACataloguePagedOnOneKeptToken) {
    const std::string scope = "registry:catalog:*";
    const auto before = tokens_given(service(), scope);
    Settings settings = isolated();
    settings.limits.page_size = 7;
    const Listing listing = run(list_catalog(registry(), settings));
    EXPECT_EQ(listing.names, token_catalogue());
    EXPECT_EQ(listing.pages, 5u);
    EXPECT_EQ(run(list_catalog(registry(), settings)).names, token_catalogue());
    EXPECT_EQ(tokens_given(service(), scope), before + 1);
}

TEST(RegistryTokenDance, EachRepositoryItsOwnScope) {
    const Settings settings = isolated();
    EXPECT_EQ(run(list_tags(registry(), "seed/r000", settings)).names, (Names{"v1", "v2", "v3"}));
    // A token answer that names it access_token.
    EXPECT_EQ(run(list_tags(registry(), "access/a", settings)).names, Names{"v1"});
    const auto before = tokens_given(service(), "repository:seed/r001:pull");
    EXPECT_EQ(run(list_tags(registry(), "seed/r001", settings)).names, Names{"v1"});
    EXPECT_EQ(tokens_given(service(), "repository:seed/r001:pull"), before + 1);
}

// A kept token that has expired at the registry (the service gave it as
// valid for longer) is replaced by a fresh one, once.
TEST(RegistryTokenDance, AKeptTokenTheRegistryRefusesIsReplacedOnce) {
    const std::string scope = "repository:stale/a:pull";
    const Answer expired =
        run(get(service(), "/token?service=vorlune-test-registry&scope=" + scope + "&expired=1", "", isolated()));
    ASSERT_EQ(expired.status, 200u) << expired.body;
    const Settings settings = isolated();
    const std::string realm = "http://" + service() + "/token";
    const TokenKey key{realm, "vorlune-test-registry", scope};
    settings.tokens->put(key, std::string(boost::json::parse(expired.body).at("token").as_string()),
                         TokenCache::Clock::now() + std::chrono::minutes(5));
    const auto before = tokens_given(service(), scope);
    EXPECT_EQ(run(list_tags(registry(), "stale/a", settings)).names, Names{"v1"});
    EXPECT_EQ(tokens_given(service(), scope), before + 1);
    EXPECT_NE(settings.tokens->find(key), std::nullopt);
}

TEST(RegistryTokenDance, ARealmThatRefusesFailsInOneLine) {
    EXPECT_EQ(failure(list_tags(registry(), "refused/x", isolated())),
              service() + ": the token service refused an anonymous token: 403 Forbidden");
}

// Over HTTPS the token service is verified too, by the registry's own CA files.
TEST(RegistryTokenDance, OverVerifiedTls) {
    Settings settings = isolated(tls_certs());
    settings.limits.page_size = 5;
    const Listing listing = run(list_catalog(tls_registry(), settings));
    EXPECT_EQ(listing.names, seeded(12));
    EXPECT_EQ(listing.pages, 3u);
    EXPECT_EQ(run(list_tags(tls_registry(), "seed/r000", settings)).names, (Names{"v1", "v2", "v3"}));
    EXPECT_EQ(failure(list_catalog(tls_registry(), isolated())),
              tls_registry() + ": its certificate is refused: unable to get local issuer certificate");
}

}  // namespace
}  // namespace vorlune::registry
