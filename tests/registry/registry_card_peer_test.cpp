// Cards of the test registry's images: the multi-platform ones that
// push_card_image.sh pushed with curl, and vorlune/layers:v1, pushed by the
// engine (a Docker v2 manifest).
#include "registry/card.h"

#include "registry_getter.h"
#include "run_sync.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlune::registry {
namespace {

namespace asio = boost::asio;

// GoogleTest builds a new fixture for each test, so the getter's request count starts afresh and
// the tests can expect exact numbers. The addresses, digests and sizes to compare with come from
// the environment.
class RegistryCardPeer : public ::testing::Test {
protected:
    asio::io_context context;
    test::PlainRegistryGetter registry{test::test_registry_address()};
    const std::string repository = test::peer_env("VORLUNE_TEST_CARD_REPOSITORY");

    // Runs the coroutine to its end on the fixture's context, so the tests read as plain calls. A
    // RegistryError comes out as an ordinary exception, which UnknownTagAndDigest relies on.
    ImageCard fetch(std::string repo, std::string reference, Platform platform) {
        return test::run_here(context, fetch_card(registry.getter(), std::move(repo), std::move(reference), platform));
    }
    ImageCard fetch(std::string reference, Platform platform) {
        return fetch(repository, std::move(reference), std::move(platform));
    }
};

// stoll throws on text that is not a number, so a badly set variable fails the test instead of
// being compared as 0.
std::int64_t env_size(const char* name) { return std::stoll(test::peer_env(name)); }

TEST_F(RegistryCardPeer, IndexPicksTheEnginesPlatform) {
    const ImageCard card = fetch("multi", {"linux", "amd64"});
    // One request each for the index, the manifest of the chosen platform and that image's config
    // blob. Layers are not downloaded; their sizes stand in the manifest.
    EXPECT_EQ(registry.calls(), 3);
    EXPECT_EQ(card.reference, repository + ":multi");
    EXPECT_TRUE(card.multi_platform);
    ASSERT_TRUE(card.has_image());
    // The two digests differ for a multi-platform tag: digest is that of the index the tag names,
    // image_digest that of the manifest picked from it.
    EXPECT_EQ(card.digest, test::peer_env("VORLUNE_TEST_CARD_INDEX_DIGEST"));
    EXPECT_EQ(card.image_digest, test::peer_env("VORLUNE_TEST_CARD_AMD64_DIGEST"));
    EXPECT_EQ(card.platform, (Platform{"linux", "amd64", "", ""}));
    EXPECT_EQ(card.download_size, env_size("VORLUNE_TEST_CARD_AMD64_SIZE"));
    EXPECT_EQ(card.layers, 2u);
    EXPECT_EQ(card.created, "2026-03-04T05:06:07Z");
    // Vectors compare in order, so the order of the card's ports and volumes is checked along with
    // their values.
    EXPECT_EQ(card.ports, (std::vector<std::string>{"53/udp", "8080/tcp"}));
    EXPECT_EQ(card.volumes, (std::vector<std::string>{"/data", "/var/cache/card"}));
    EXPECT_EQ(card.labels.title, "Vorlune card (amd64)");
    EXPECT_EQ(card.labels.description, "A card made by hand for the tests");
    EXPECT_EQ(card.labels.url, "https://vorlune.example/card");
    EXPECT_EQ(card.labels.link, "https://vorlune.example/card");
    EXPECT_EQ(card.labels.version, "1.2.3");
}

TEST_F(RegistryCardPeer, OtherPlatformsOfTheSameIndex) {
    struct Case {
        const char* name;
        std::string reference;
        Platform engine;
        std::string platform;  // of the card
        std::string title;
    };
    const std::string index_digest = test::peer_env("VORLUNE_TEST_CARD_INDEX_DIGEST");
    // An arm64 engine that gives no variant still gets the v8 image, and an arm/v7 engine takes v6
    // code, which it can run. Asking by the index's digest picks a platform just as asking by tag
    // does. Each image has its own title, which shows that the config read belongs to the manifest
    // picked.
    const Case cases[] = {
        {"arm64 engine", "multi", {"linux", "arm64"}, "linux/arm64/v8", "Vorlune card (arm64)"},
        {"by the index's digest", index_digest, {"linux", "amd64"}, "linux/amd64", "Vorlune card (amd64)"},
        {"arm/v7 engine falls back to v6", "arm", {"linux", "arm", "v7"}, "linux/arm/v6", "Vorlune card (arm/v6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageCard card = fetch(c.reference, c.engine);
        ASSERT_TRUE(card.has_image());
        EXPECT_EQ(platform_text(card.platform), c.platform);
        EXPECT_EQ(card.labels.title, c.title);
    }
    const ImageCard arm64 = fetch("multi", {"linux", "arm64"});
    EXPECT_EQ(arm64.download_size, env_size("VORLUNE_TEST_CARD_ARM64_SIZE"));
    EXPECT_EQ(arm64.ports, std::vector<std::string>{"9090/tcp"});
}

TEST_F(RegistryCardPeer, NoMatchListsThePlatforms) {
    const ImageCard card = fetch("arm", {"linux", "amd64"});
    // The index alone settles that nothing fits, so neither a manifest nor a config is asked for.
    // The card then lists the platforms there are and leaves its size at 0.
    EXPECT_EQ(registry.calls(), 1);
    EXPECT_FALSE(card.has_image());
    std::vector<std::string> platforms;
    for (const Platform& p : card.platforms) platforms.push_back(platform_text(p));
    EXPECT_EQ(platforms, (std::vector<std::string>{"linux/arm/v6", "linux/arm64/v8"}));
    EXPECT_EQ(card.download_size, 0);
    EXPECT_TRUE(card.ports.empty());
}

TEST_F(RegistryCardPeer, DockerManifestPushedByTheEngine) {
    const ImageCard card = fetch("vorlune/layers", "v1", {"linux", "amd64"});
    // A tag that names a single image needs no index: one request for the manifest, one for the
    // config. That is also why both digests are the same below.
    EXPECT_EQ(registry.calls(), 2);
    EXPECT_FALSE(card.multi_platform);
    EXPECT_EQ(card.digest, card.image_digest);
    EXPECT_TRUE(is_digest(card.digest));
    EXPECT_EQ(platform_text(card.platform), "linux/amd64");
    // The seed's layers and two of 3 MB of random bytes, which gzip cannot shrink.
    EXPECT_GE(card.layers, 3u);
    // The two random layers are enough to pass the lower bound. The upper one is loose, as the
    // seed's own size is not fixed here.
    EXPECT_GT(card.download_size, 6'000'000);
    EXPECT_LT(card.download_size, 60'000'000);
    EXPECT_FALSE(card.created.empty());
    // By its digest: the same card, and the registry's manifest hashes to it.
    const ImageCard again = fetch("vorlune/layers", card.digest, {"linux", "amd64"});
    EXPECT_EQ(again.download_size, card.download_size);
    // A digest is joined to the name with "@", where a tag would use ":".
    EXPECT_EQ(again.reference, "vorlune/layers@" + card.digest);
}

TEST_F(RegistryCardPeer, UnknownTagAndDigest) {
    // The zeros are a well-formed digest, so it passes the check of names made before any request
    // and the registry itself has to answer that it is unknown.
    for (const std::string& reference : {std::string("no-such-tag"), "sha256:" + std::string(64, '0')}) {
        try {
            fetch(reference, {"linux", "amd64"});
            ADD_FAILURE() << reference << " found";
        } catch (const RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find("is not in the registry (MANIFEST_UNKNOWN"), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(RegistryCardPeer, LookingAgainCostsNoRequest) {
    using namespace std::chrono_literals;
    const auto t0 = CardCache::Clock::now();
    const Platform amd64{"linux", "amd64"};
    // The cache is given the registry's address as part of the name, while fetch needs the
    // repository path alone.
    const std::string name = test::test_registry_address() + "/" + repository;
    CardCache cache;
    // As the Store looks: the cache first, the registry only when it has nothing.
    auto look = [&](const std::string& reference, CardCache::Clock::time_point now) {
        if (auto kept = cache.find(name, reference, amd64, now)) return *kept;
        ImageCard card = fetch(reference, amd64);
        cache.put(name, reference, amd64, card, now);
        return card;
    };
    const ImageCard first = look("multi", t0);
    // The first look finds the cache empty and pays for index, manifest and config. The second,
    // ten seconds on, leaves the count at 3.
    EXPECT_EQ(registry.calls(), 3);
    const ImageCard second = look("multi", t0 + 10s);
    EXPECT_EQ(registry.calls(), 3);
    // The cache writes the name it was asked with into the card. A card straight from fetch has
    // just the repository, without the registry's address.
    EXPECT_EQ(second.reference, name + ":multi");
    EXPECT_EQ(second.download_size, first.download_size);
    EXPECT_EQ(second.ports, first.ports);
    EXPECT_EQ(second.labels, first.labels);
    // This digest was not asked for before: putting the card under its tag also made it findable
    // by digest. A digest names fixed content, so an hour's age does not matter.
    const ImageCard by_digest = look(first.digest, t0 + 1h);
    EXPECT_EQ(registry.calls(), 3);
    EXPECT_EQ(by_digest.image_digest, first.image_digest);
    // Long after, the tag is asked again: it may name another image by now.
    look("multi", t0 + 1h);
    // Three more requests on top of the first three: the tag's entry has expired, and the whole
    // card is fetched again.
    EXPECT_EQ(registry.calls(), 6);
}

}  // namespace
}  // namespace vorlune::registry
