// fetch_card against answers a real registry would not give (content that
// does not match its digest, failures, images that are none), and the cache
// of cards. The real registry's answers: registry_card_peer_test.
#include "registry/card.h"

#include "run_sync.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorlune::registry {
namespace {

namespace asio = boost::asio;

// Left empty, the digest stands for an answer without a digest header, as the config blob and the
// chart below are served.
Answer ok(std::string content_type, std::string body, std::string digest = "") {
    Answer answer;
    answer.status = 200;
    answer.content_type = std::move(content_type);
    answer.digest = std::move(digest);
    answer.body = std::move(body);
    return answer;
}

// The body is marked as JSON even when it is not, as in the 503 row, where the message must do
// without a registry error code.
Answer failed(unsigned status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.content_type = "application/json";
    answer.body = std::move(body);
    return answer;
}

// Digest and size are worked out from the content itself, so a descriptor made here matches it.
// Rows that want a mismatch change the served body afterwards.
std::string descriptor(std::string_view media_type, std::string_view content) {
    return R"({"mediaType":")" + std::string(media_type) + R"(","digest":")" + sha256_digest(content) + R"(","size":)" +
           std::to_string(content.size()) + "}";
}

// What a registry serves for vorlune/app: the tag v1 names an index of
// linux/amd64 and an attestation; the image has two layers.
struct Served {
    // Keyed by the request's full path, such as /v2/vorlune/app/manifests/v1. A path without an
    // entry is answered with 404 by serve.
    std::map<std::string, Answer> answers;                   // by target
    // Kept in the order of the requests, so a test can compare the whole conversation or check
    // that there was none.
    std::vector<std::pair<std::string, std::string>> asked;  // target, Accept

    // Initialised before the constructor's body runs, which needs its digest for the image's
    // manifest. Changing this text means a new digest and so a new blob path.
    std::string config = R"({"created":"2025-01-02T03:04:05Z","os":"linux","architecture":"amd64",)"
                         R"("config":{"ExposedPorts":{"80/tcp":{}},"Volumes":{"/srv":{}},)"
                         R"("Labels":{"org.opencontainers.image.title":"App"}}})";
    std::string image;
    std::string index;

    Served() {
        // The layer digests name content that is served nowhere. A card adds up the sizes in the
        // manifest, 1000 + 234 = 1234, and a request for a layer would get a 404.
        image = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" +
                descriptor("application/vnd.oci.image.config.v1+json", config) + R"(,"layers":[)" +
                R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:)" +
                std::string(64, '1') + R"(","size":1000},)" +
                R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:)" +
                std::string(64, '2') + R"(","size":234}]})";
        point_at(image, oci_manifest_type);
        // Served without a digest of its own, so the manifest's descriptor is what the blob can be
        // checked against.
        answers["/v2/vorlune/app/blobs/" + sha256_digest(config)] = ok("application/octet-stream", config);
    }

    // Makes v1 an index of `body` for linux/amd64 and an attestation.
    void point_at(const std::string& body, std::string_view media_type) {
        // Copied first for two reasons: image_target() and the digests below are worked out from
        // this member, and `body` may refer to `index`, which set_index overwrites. In the
        // constructor's call `body` is `image` itself, and the assignment changes nothing.
        image = body;
        answers[image_target()] = ok(std::string(media_type), image, sha256_digest(image));
        // The first entry describes the image truthfully in digest and size. The second is the
        // attestation, with platform unknown/unknown and a digest that has no answer, so choosing
        // it would end in a 404.
        set_index(R"({"mediaType":")" + std::string(media_type) + R"(","digest":")" + sha256_digest(image) +
                  R"(","size":)" + std::to_string(image.size()) +
                  R"(,"platform":{"architecture":"amd64","os":"linux"}},)" +
                  R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" +
                  std::string(64, '3') + R"(","size":500,"platform":{"architecture":"unknown","os":"unknown"},)" +
                  R"("annotations":{"vnd.docker.reference.type":"attestation-manifest"}})");
    }

    void set_index(const std::string& entries) {
        index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)" + entries +
                "]}";
        // The same index answers by tag and by its own digest, each time with a matching digest
        // header. An earlier index stays reachable by its digest, but v1 now names this one.
        for (const std::string& ref : {std::string("v1"), sha256_digest(index)})
            answers["/v2/vorlune/app/manifests/" + ref] = ok(std::string(oci_index_type), index, sha256_digest(index));
    }

    // Worked out from the current text at each call. Editing the body inside `answers` leaves this
    // path as it was, which is how the rows below serve content that no longer matches its digest.
    std::string image_target() const { return "/v2/vorlune/app/manifests/" + sha256_digest(image); }
    std::string config_target() const { return "/v2/vorlune/app/blobs/" + sha256_digest(config); }
};

// The parameters are taken by value because a coroutine keeps copies of them in its frame.
// References could dangle once the caller has gone on.
asio::awaitable<Answer> serve(std::shared_ptr<Served> served, std::string target, std::string accept) {
    // Noted before the lookup, so requests that end in 404 are recorded too.
    served->asked.emplace_back(target, accept);
    const auto found = served->answers.find(target);
    if (found == served->answers.end())
        co_return failed(404, R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known"}]})");
    co_return found->second;
}

Getter getter_of(const std::shared_ptr<Served>& served) {
    // The lambda is no coroutine itself; it hands its shared_ptr on to serve. The coroutine then
    // owns what it needs and does not depend on the lambda's captures, which go away with the
    // Getter.
    return [served](std::string target, std::string accept) {
        return serve(served, std::move(target), std::move(accept));
    };
}

ImageCard fetch(const std::shared_ptr<Served>& served, std::string reference, Platform platform = {"linux", "amd64"}) {
    // A new context for each call, so nothing is left over from an earlier fetch.
    asio::io_context context;
    return test::run_here(context, fetch_card(getter_of(served), "vorlune/app", std::move(reference), platform));
}

TEST(RegistryFetchCard, ThreeRequestsForAnIndex) {
    auto served = std::make_shared<Served>();
    const ImageCard card = fetch(served, "v1");
    using Asked = std::vector<std::pair<std::string, std::string>>;
    // Compares the order and the Accept values as well as the paths. The index and the image's
    // manifest are asked for with the manifest types, the config blob with an empty Accept.
    EXPECT_EQ(served->asked, (Asked{{"/v2/vorlune/app/manifests/v1", std::string(manifest_accept)},
                                    {served->image_target(), std::string(manifest_accept)},
                                    {served->config_target(), ""}}));
    EXPECT_EQ(card.reference, "vorlune/app:v1");
    EXPECT_EQ(card.digest, sha256_digest(served->index));
    EXPECT_EQ(card.image_digest, sha256_digest(served->image));
    EXPECT_TRUE(card.multi_platform);
    EXPECT_TRUE(card.has_image());
    // 1000 + 234, the two layers. The config blob is not counted.
    EXPECT_EQ(card.download_size, 1234);
    EXPECT_EQ(card.layers, 2u);
    EXPECT_EQ(card.ports, std::vector<std::string>{"80/tcp"});
    EXPECT_EQ(card.volumes, std::vector<std::string>{"/srv"});
    EXPECT_EQ(card.labels.title, "App");
    EXPECT_EQ(card.created, "2025-01-02T03:04:05Z");
}

TEST(RegistryFetchCard, ContentThatIsNotWhatItShouldBe) {
    struct Case {
        const char* name;
        std::string reference;  // empty: v1
        // Changes what is served; gets the fixture.
        void (*change)(Served&);
        // A part of the expected error. Where a digest or size is needed it comes from a fresh
        // Served(), whose texts are the same each time and so match those of the fixture the row
        // changes.
        std::string says;
    };
    const Case cases[] = {
        {"a manifest asked by digest that is another", "index",
         [](Served& s) { s.answers["/v2/vorlune/app/manifests/" + sha256_digest(s.index)].body = s.index + " "; },
         "the manifest of vorlune/app@" + sha256_digest(Served().index) + " does not match its digest"},
        {"a tag whose digest header disagrees", "",
         [](Served& s) { s.answers["/v2/vorlune/app/manifests/v1"].digest = sha256_digest("other"); },
         "does not match its digest " + sha256_digest("other")},
        {"a platform's manifest that is another, same size", "",
         [](Served& s) {
             // A reference into the stored answer, so the edit reaches what is served while the
             // path and the announced digest stay as they were.
             std::string& body = s.answers[s.image_target()].body;
             // Turns the layer size 1000 into 2000. The length stays the same, so the size check
             // passes and the digest check has to catch it; the row after this one changes the
             // length instead.
             body[body.find("1000")] = '2';
         },
         "the linux/amd64 manifest of vorlune/app:v1 does not match its digest"},
        {"a platform's manifest longer than announced", "", [](Served& s) { s.answers[s.image_target()].body += "\n"; },
         "the linux/amd64 manifest of vorlune/app:v1 is " + std::to_string(Served().image.size() + 1) +
             " bytes where " + std::to_string(Served().image.size()) + " were announced"},
        {"a config blob that is another", "",
         [](Served& s) {
             std::string& body = s.answers[s.config_target()].body;
             // "80/tcp" becomes "90/tcp", the same length again, so this too is left to the
             // digest. The row that cuts off the last byte fails on size.
             body[body.find("80/tcp")] = '9';
         },
         "the config blob of vorlune/app:v1 does not match its digest"},
        {"a config blob cut short", "", [](Served& s) { s.answers[s.config_target()].body.pop_back(); },
         "the config blob of vorlune/app:v1 is"},
        {"a config blob gone", "",
         [](Served& s) {
             s.answers[s.config_target()] =
                 failed(404, R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown to registry"}]})");
         },
         "the config blob of vorlune/app:v1 is not in the registry (BLOB_UNKNOWN: blob unknown to registry)"},
        {"an unknown tag", "v2", [](Served&) {},
         "the manifest of vorlune/app:v2 is not in the registry (NAME_UNKNOWN: repository name not known)"},
        {"credentials wanted", "",
         [](Served& s) {
             // The JSON escape decodes to a real escape byte in the registry's message. The error
             // must show it as the visible text \x1b, so that a registry's words cannot steer the
             // terminal that prints them.
             s.answers["/v2/vorlune/app/manifests/v1"] =
                 failed(401, "{\"errors\":[{\"code\":\"UNAUTHORIZED\",\"message\":\"\\u001b[2Jlog in\"}]}");
         },
         "the registry refuses the manifest of vorlune/app:v1 without credentials (401) (UNAUTHORIZED: \\x1b[2Jlog "
         "in)"},
        {"a server failure", "",
         [](Served& s) { s.answers["/v2/vorlune/app/manifests/v1"] = failed(503, "<html>down</html>"); },
         "the registry answered 503 to the request for the manifest of vorlune/app:v1"},
        {"an index in an index", "", [](Served& s) { s.point_at(s.index, oci_index_type); },
         "the linux/amd64 manifest of vorlune/app:v1 is an index in an index"},
        {"only attestations", "",
         [](Served& s) {
             // Replaces the index with one that has no entry but the attestation. That is an error
             // of its own, unlike an index whose images are all for other platforms, which gives a
             // card without an image.
             s.set_index(R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" +
                         std::string(64, '3') +
                         R"(","size":500,"platform":{"architecture":"unknown","os":"unknown"}})");
         },
         "the index of vorlune/app:v1 holds no image for any platform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own fixture, because `change` edits the answers in place.
        auto served = std::make_shared<Served>();
        c.change(*served);
        // "index" stands for the digest of the index, which is known once the fixture exists. That
        // row edits the served answer and not served->index, so the digest asked for is still the
        // one of the untouched text.
        const std::string reference = c.reference.empty()      ? "v1"
                                      : c.reference == "index" ? sha256_digest(served->index)
                                                               : c.reference;
        try {
            fetch(served, reference);
            // Reached when nothing was thrown; without it a fetch that wrongly succeeds would pass
            // unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(RegistryFetchCard, AnArtifactIsNoImage) {
    auto served = std::make_shared<Served>();
    const std::string chart = R"({"name":"chart"})";
    // The manifest is a valid OCI one and is served as such. What sets a Helm chart apart from an
    // image is the media type of its config.
    const std::string manifest = R"({"schemaVersion":2,"config":)" +
                                 descriptor("application/vnd.cncf.helm.config.v1+json", chart) + R"(,"layers":[]})";
    served->answers["/v2/vorlune/app/manifests/chart"] = ok(std::string(oci_manifest_type), manifest);
    try {
        fetch(served, "chart");
        ADD_FAILURE() << "accepted";
    } catch (const RegistryError& e) {
        EXPECT_STREQ(e.what(),
                     "vorlune/app:chart is not a container image (its config is of type "
                     "\"application/vnd.cncf.helm.config.v1+json\")");
    }
    // The manifest's config type is enough to refuse it, so the config blob is not requested.
    EXPECT_EQ(served->asked.size(), 1u);
}

TEST(RegistryFetchCard, BadNamesRefusedBeforeAnyRequest) {
    struct Case {
        std::string repository;
        std::string reference;
        std::string says;
    };
    // Repository and reference become part of the request path, so they have to be checked first.
    // "vorlune/../v2/_catalog?" would otherwise lead to another endpoint, and the line break in
    // "v1\r\nHost: x" would reach into the request's headers. The message shows that break as
    // visible \r\n.
    const Case cases[] = {
        {"Vorlune/app", "v1", "\"Vorlune/app\" is not a repository name"},
        {"vorlune//app", "v1", "is not a repository name"},
        {"vorlune/../v2/_catalog?", "v1", "is not a repository name"},
        {"vorlune/app-", "v1", "is not a repository name"},
        {"vorlune/.app", "v1", "is not a repository name"},
        {"vorlune/a___b", "v1", "is not a repository name"},
        {"", "v1", "is not a repository name"},
        {"/vorlune/app", "v1", "is not a repository name"},
        {"vorlune/app", "", "\"\" is neither a tag nor"},
        {"vorlune/app", "-v1", "is neither a tag nor"},
        {"vorlune/app", ".v1", "is neither a tag nor"},
        {"vorlune/app", "v1/../../x", "is neither a tag nor"},
        {"vorlune/app", "v1\r\nHost: x", "\"v1\\r\\nHost: x\" is neither a tag nor"},
        {"vorlune/app", std::string(129, 'a'), "is neither a tag nor"},
        {"vorlune/app", "sha256:abc", "is neither a tag nor"},
    };
    for (const Case& c : cases) {
        auto served = std::make_shared<Served>();
        asio::io_context context;
        try {
            // Calls fetch_card directly because the helper above has vorlune/app fixed as its
            // repository.
            test::run_here(context, fetch_card(getter_of(served), c.repository, c.reference, {"linux", "amd64"}));
            ADD_FAILURE() << c.repository << " " << c.reference << " accepted";
        } catch (const RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // An empty record proves that the refusal came before any request. The error alone could
        // also have followed one.
        EXPECT_TRUE(served->asked.empty()) << c.repository << " " << c.reference;
    }
}

TEST(RegistryNames, TagsAndRepositories) {
    // Capitals and a leading underscore are fine in a tag, though a repository path allows
    // neither.
    for (const char* tag : {"v1", "latest", "_x", "1.2.3-rc.1_b", "A"}) EXPECT_TRUE(is_tag(tag)) << tag;
    EXPECT_TRUE(is_tag(std::string(128, 'a')));
    for (const char* name : {"nginx", "library/nginx", "a.b/c_d/e__f/g---h", "0/9", "vorlune/layers"})
        EXPECT_TRUE(is_repository_path(name)) << name;
    // Separators must stand between letters or digits and cannot be mixed, hence "a/", "a..b",
    // "a._b" and "-a" fail. A colon or "@" would begin a tag or digest, and "ä" is not an ASCII
    // letter.
    for (const char* name : {"a/", "a..b", "a._b", "-a", "a b", "a:b", "a@b", "ä"})
        EXPECT_FALSE(is_repository_path(name)) << name;
    EXPECT_FALSE(is_repository_path(std::string(256, 'a')));
}

ImageCard card_of(std::string digest, std::string title) {
    ImageCard card;
    // A marker that find has to replace with the name it was asked for. If it shows up in a
    // result, the cache handed out the stored reference.
    card.reference = "set by the cache";
    card.digest = std::move(digest);
    card.download_size = 42;
    card.labels.title = std::move(title);
    return card;
}

TEST(RegistryCardCache, ByTagForAWhileByDigestForGood) {
    using namespace std::chrono_literals;
    // The cache is told the time with each call, so hours can pass here without waiting.
    const CardCache::Clock::time_point t0{};
    const Platform amd64{"linux", "amd64"};
    const std::string d1 = "sha256:" + std::string(64, 'a');
    const std::string repo = "registry-1.docker.io/library/nginx";
    // Room for 8, and 120 seconds during which a tag may be answered.
    CardCache cache(8, 120s);
    EXPECT_FALSE(cache.find(repo, "latest", amd64, t0));
    cache.put(repo, "latest", amd64, card_of(d1, "first"), t0);

    // One second before the limit. An entry is good while its age is below 120 seconds; at exactly
    // 120 it is refused further down.
    const auto by_tag = cache.find(repo, "latest", amd64, t0 + 119s);
    ASSERT_TRUE(by_tag);
    EXPECT_EQ(by_tag->labels.title, "first");
    EXPECT_EQ(by_tag->reference, repo + ":latest");
    // Found an hour later, although the card was put under its tag and not under this digest: one
    // put serves both lookups, and the limit applies to the tag.
    const auto by_digest = cache.find(repo, d1, amd64, t0 + 1h);
    ASSERT_TRUE(by_digest);
    EXPECT_EQ(by_digest->reference, repo + "@" + d1);
    // The same content under another name is the same card.
    const auto elsewhere = cache.find("localhost:5000/mirror/nginx", d1, {"Linux", "x86_64"}, t0 + 1h);
    // Asked for as "Linux" and "x86_64" but stored as linux/amd64, so platform names are brought
    // to one form before they are compared.
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->reference, "localhost:5000/mirror/nginx@" + d1);

    EXPECT_FALSE(cache.find(repo, "latest", amd64, t0 + 120s)) << "a tag may have moved since";
    EXPECT_FALSE(cache.find(repo, "stable", amd64, t0));
    EXPECT_FALSE(cache.find("registry-1.docker.io/library/httpd", "latest", amd64, t0));
    // The digest may be that of an index, from which each platform gets its own image. The
    // platform therefore has to be part of the key for digests too.
    EXPECT_FALSE(cache.find(repo, d1, {"linux", "arm64"}, t0)) << "another engine picks another image";

    // The tag moved: the newer digest answers it, the older one still its own.
    const std::string d2 = "sha256:" + std::string(64, 'b');
    // The put redirects the tag and leaves the card kept under d1 alone. At 201 seconds the tag's
    // entry is one second old and gives "second", while d1 still gives "first".
    cache.put(repo, "latest", amd64, card_of(d2, "second"), t0 + 200s);
    EXPECT_EQ(cache.find(repo, "latest", amd64, t0 + 201s)->labels.title, "second");
    EXPECT_EQ(cache.find(repo, d1, amd64, t0 + 201s)->labels.title, "first");
}

TEST(RegistryCardCache, LeastRecentlyUsedGoesFirst) {
    using namespace std::chrono_literals;
    const CardCache::Clock::time_point t0{};
    const Platform amd64{"linux", "amd64"};
    auto digest = [](char c) { return "sha256:" + std::string(64, c); };
    // Room for two. The entries are put by digest, so what removes one here is the lack of room,
    // not its age.
    CardCache cache(2);
    cache.put("r", digest('a'), amd64, card_of(digest('a'), "a"), t0);
    cache.put("r", digest('b'), amd64, card_of(digest('b'), "b"), t0 + 1s);
    // More than a check: the lookup marks a as used at 2 seconds, later than b at 1 second. When c
    // arrives at 3 seconds, b is the one to go; without this line it would be a.
    EXPECT_TRUE(cache.find("r", digest('a'), amd64, t0 + 2s));
    cache.put("r", digest('c'), amd64, card_of(digest('c'), "c"), t0 + 3s);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find("r", digest('a'), amd64, t0 + 4s));
    EXPECT_FALSE(cache.find("r", digest('b'), amd64, t0 + 4s));
    EXPECT_TRUE(cache.find("r", digest('c'), amd64, t0 + 4s));
    // Put again at the same moment as the others: the one just put stays.
    CardCache same_time(1);
    same_time.put("r", digest('a'), amd64, card_of(digest('a'), "a"), t0);
    // There is room for one, and both cards carry the time t0, so time alone cannot say which to
    // drop. Dropping the wrong one would leave the cache without the card it was just given.
    same_time.put("r", digest('b'), amd64, card_of(digest('b'), "b"), t0);
    EXPECT_TRUE(same_time.find("r", digest('b'), amd64, t0));
}

}  // namespace
}  // namespace vorlune::registry
