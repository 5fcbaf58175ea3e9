// The listings and the GET against Debian's docker-registry holding 250
// repositories (the registry_many fixture).
#include "registry/http.h"
#include "registry/listing.h"
#include "registry_peers.h"

#include <gtest/gtest.h>

namespace vorlune::registry {
namespace {

using test::failure;
using test::isolated;
using test::run;
using test::seeded;

// The value has the form host:port with one colon ahead of the port, because the tag test below
// cuts it at the first ':' to build a second address.
std::string many() { return test::peer_env("VORLUNE_TEST_REGISTRY_MANY"); }

// Every page is read, up to the first without a next Link, also when the
// pages come out even.
TEST(RegistryCatalogue, EveryPageFollowedToTheEnd) {
    struct Case {
        unsigned page_size;
        unsigned pages;
    };
    // The expected page count is 250 divided by the page size, rounded up. Size 7 gives 35 full
    // pages (245 names) and a 36th with five. Sizes 50 and 250 end on a full page, where a client
    // that stopped only at a short page would ask once too often.
    for (const Case c : {Case{100, 3}, Case{50, 5}, Case{250, 1}, Case{7, 36}, Case{1000, 1}}) {
        Settings settings = isolated();
        settings.limits.page_size = c.page_size;
        const Listing listing = run(list_catalog(many(), settings));
        EXPECT_EQ(listing.names, seeded(250)) << "n=" << c.page_size;
        EXPECT_EQ(listing.pages, c.pages) << "n=" << c.page_size;
        EXPECT_FALSE(listing.truncated) << "n=" << c.page_size;
    }
}

TEST(RegistryCatalogue, ALimitTruncatesAndSaysSo) {
    struct Case {
        std::size_t max_entries;
        unsigned max_pages;
        std::size_t names;
        unsigned pages;
        bool truncated;
    };
    // The page size stays at its default here, and the counts hold for pages of 100: an entry
    // limit of 120 is reached on page 2, and 250 names need page 3. Reaching the limit alone is
    // not truncation, as the last case shows: something must be left unread.
    const Case cases[] = {
        {120, 200, 120, 2, true},  // mid-page
        {200, 200, 200, 2, true},  // at a page's end, a next page still linked
        {1000, 2, 200, 2, true},
        {250, 200, 250, 3, false},  // all there is, on the third page
    };
    for (const auto& c : cases) {
        Settings settings = isolated();
        settings.limits.max_entries = c.max_entries;
        settings.limits.max_pages = c.max_pages;
        const Listing listing = run(list_catalog(many(), settings));
        const auto all = seeded(250);
        // c.names may be at most 250, or the end iterator would run past the seeded list.
        EXPECT_EQ(listing.names, std::vector<std::string>(all.begin(), all.begin() + c.names)) << c.max_entries;
        EXPECT_EQ(listing.pages, c.pages) << c.max_entries;
        EXPECT_EQ(listing.truncated, c.truncated) << c.max_entries;
    }
}

TEST(RegistryTags, OfARepositoryAndOfNone) {
    EXPECT_EQ(run(list_tags(many(), "seed/r000", isolated())).names, (std::vector<std::string>{"v1", "v2", "v3"}));
    EXPECT_EQ(run(list_tags(many(), "seed/r123", isolated())).names, std::vector<std::string>{"v1"});
    // localhost is this registry too, dialled as 127.0.0.1.
    const std::string port = many().substr(many().find(':'));
    // port still has its leading colon, so the two parts join to localhost:port.
    EXPECT_EQ(run(list_tags("localhost" + port, "seed/r249", isolated())).names, std::vector<std::string>{"v1"});
    // This failure names the registry, while the next one carries only the malformed name.
    EXPECT_EQ(failure(list_tags(many(), "seed/none", isolated())), many() + " has no repository seed/none");
    EXPECT_EQ(failure(list_tags(many(), "Seed/../v2", isolated())), "not a repository name: Seed/../v2");
}

TEST(RegistryGet, AnAnswerWhateverItsStatus) {
    const Answer manifest = run(
        get(many(), "/v2/seed/r007/manifests/v1", "application/vnd.docker.distribution.manifest.v2+json", isolated()));
    EXPECT_EQ(manifest.status, 200u);
    EXPECT_EQ(manifest.content_type, "application/vnd.docker.distribution.manifest.v2+json");
    EXPECT_TRUE(manifest.digest.starts_with("sha256:")) << manifest.digest;
    EXPECT_NE(manifest.body.find("\"schemaVersion\":2"), std::string::npos) << manifest.body;

    // A 404 comes back as an Answer and does not throw, so run() returns and the body can be read.
    const Answer missing = run(get(many(), "/v2/seed/r007/manifests/v9", "", isolated()));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_NE(missing.body.find("MANIFEST_UNKNOWN"), std::string::npos) << missing.body;

    const Answer page = run(get(many(), "/v2/_catalog?n=10", "", isolated()));
    // The link is the header's raw text: a relative path whose last parameter is the tenth name,
    // r009, with its slash as %2F.
    EXPECT_EQ(page.link, R"(</v2/_catalog?last=seed%2Fr009&n=10>; rel="next")");
}

TEST(RegistryGet, RefusesWhatIsNoRegistryHostBeforeAnyRequest) {
    for (const std::string host :
         {"", "user@127.0.0.1:5000", "127.0.0.1:5000/x", "127.0.0.1:abc", "[::1", "h:0", "a b"})
        EXPECT_EQ(failure(get(host, "/v2/", "", isolated())), "not a registry host and request: " + host + "/v2/")
            << host;
    // A well-formed address passes that check, so the failure comes from the connection attempt.
    EXPECT_EQ(failure(get("127.0.0.1:1", "/v2/", "", isolated())), "127.0.0.1:1: cannot connect: Connection refused");
}

}  // namespace
}  // namespace vorlune::registry
