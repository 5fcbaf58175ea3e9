/*
 * Builds manifests, indexes and image configs as JSON text, decodes them, and checks the resulting
 * values, the platform picked or the text of the RegistryError. The builders splice raw JSON
 * fragments together, so a case can spoil one member and leave the rest well-formed. A digest made
 * by digest_of() is one character repeated, which doubles as the identity of an index entry:
 * entry() writes it, pick_platform() returns the entry, and picked() reads the character back. No
 * registry is needed, since served() wraps a body in an Answer as if it had been fetched.
 */
#include "registry/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace vorlune::registry {
namespace {

// The character has to be 0-9 or a-f for the result to pass as a digest.
std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

// One entry of an index; `platform` is the JSON of its platform member, or empty.
std::string entry(char digest, const std::string& platform, const std::string& annotations = "") {
    // The size follows from the digest letter, so each lettered entry has its own: 'a' gives 400
    // and 'e' gives 404.
    std::string text = R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + digest_of(digest) +
                       R"(","size":)" + std::to_string(400 + digest - 'a');
    // Both members are spliced in unquoted and unchecked, which lets a refusal case pass a JSON
    // string where an object belongs. An empty argument leaves the member out altogether.
    if (!platform.empty()) text += R"(,"platform":)" + platform;
    if (!annotations.empty()) text += R"(,"annotations":)" + annotations;
    return text + "}";
}

// With media_type empty the body has no mediaType member, so the decoder must tell an index by its
// manifests member or by the Content-Type.
std::string index_body(const std::vector<std::string>& entries, const std::string& media_type = "") {
    std::string text = R"({"schemaVersion":2)";
    if (!media_type.empty()) text += R"(,"mediaType":")" + media_type + "\"";
    text += R"(,"manifests":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + "]}";
}

// `layers` is raw JSON for the whole member. Empty means the two default layers, so an image
// without layers has to be asked for as "[]".
std::string image_body(const std::string& media_type = "", const std::string& layers = "") {
    std::string text = R"({"schemaVersion":2)";
    if (!media_type.empty()) text += R"(,"mediaType":")" + media_type + "\"";
    // The config's size differs from both layer sizes, so a total that wrongly included it would
    // show up in the size test.
    text += R"(,"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + digest_of('c') +
            R"(","size":1469},"layers":)";
    text += layers.empty()
                ? R"([{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" + digest_of('d') +
                      R"(","size":3000000},{"mediaType":"x","digest":")" + digest_of('e') + R"(","size":1200}])"
                : layers;
    return text + "}";
}

// Only the status, type and body are set; the other members of Answer keep their defaults, so the
// decoder gets no digest from here.
Answer served(std::string content_type, std::string body) {
    Answer answer;
    answer.status = 200;
    answer.content_type = std::move(content_type);
    answer.body = std::move(body);
    return answer;
}

// The generic lambda is compiled for each alternative of Manifest, so this builds only while every
// alternative has a media_type that converts to std::string.
std::string media_type_of(const Manifest& manifest) {
    return std::visit([](const auto& m) { return m.media_type; }, manifest);
}

// A Content-Type that names a manifest kind settles it, with letter case and parameters ignored.
// Under a generic or empty type the body's mediaType decides, and without that the members do:
// manifests makes an OCI index, config and layers an OCI image.
TEST(RegistryManifest, KindFromContentTypeOrBody) {
    const std::string oci_index(oci_index_type), docker_list(docker_list_type), oci_image(oci_manifest_type),
        docker_image(docker_manifest_type);
    const std::string platform = R"({"architecture":"amd64","os":"linux"})";
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        std::string want;
    };
    // The expected type is the canonical spelling even where the header came in capitals or with a
    // charset, so media_type is not a copy of the header.
    const Case cases[] = {
        {"OCI index by header", oci_index, index_body({entry('a', platform)}, oci_index), oci_index},
        {"Docker list by header", docker_list, index_body({entry('a', platform)}, docker_list), docker_list},
        {"OCI image by header", oci_image, image_body(oci_image), oci_image},
        {"Docker v2 by header", docker_image, image_body(docker_image), docker_image},
        {"header with parameters", docker_list + "; charset=utf-8", index_body({}), docker_list},
        {"header in capitals", "Application/VND.OCI.Image.Manifest.v1+JSON", image_body(), oci_image},
        {"generic header, index by mediaType", "application/json", index_body({}, oci_index), oci_index},
        {"generic header, list by mediaType", "application/octet-stream", index_body({}, docker_list), docker_list},
        {"no header, Docker v2 by mediaType", "", image_body(docker_image), docker_image},
        {"generic header, OCI index without mediaType", "text/plain", index_body({entry('a', platform)}), oci_index},
        {"generic header, OCI image without mediaType", "application/json", image_body(), oci_image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Manifest manifest = decode_manifest(served(c.content_type, c.body));
        EXPECT_EQ(media_type_of(manifest), c.want);
        // Checked apart from the media type, as the variant's alternative and its media_type could
        // disagree.
        const bool is_index = c.want == oci_index || c.want == docker_list;
        EXPECT_EQ(std::holds_alternative<ImageIndex>(manifest), is_index);
    }
}

TEST(RegistryManifest, IndexEntries) {
    // The same entries read alike from an OCI index and a Docker manifest list.
    const std::vector<std::string> entries = {
        entry('a', R"({"architecture":"amd64","os":"linux"})"),
        entry('b',
              R"({"architecture":"amd64","os":"windows","os.version":"10.0.17763.5122","os.features":["win32k"]})"),
        entry('c', R"({"architecture":"arm","os":"linux","variant":"v7"})"),
        entry('d', "", R"({"org.opencontainers.image.ref.name":"v1"})"),
        entry('e', R"({"architecture":"unknown","os":"unknown"})",
              R"({"vnd.docker.reference.digest":")" + digest_of('a') +
                  R"(","vnd.docker.reference.type":"attestation-manifest"})"),
    };
    // The body's mediaType has to change together with the header, because a body that names
    // another kind than its header is refused.
    for (const auto type : {oci_index_type, docker_list_type}) {
        SCOPED_TRACE(type);
        const auto manifest = decode_manifest(served(std::string(type), index_body(entries, std::string(type))));
        const auto& index = std::get<ImageIndex>(manifest);
        // An ASSERT, since the lines below index into the vector and would read past its end if
        // entries were missing.
        ASSERT_EQ(index.manifests.size(), 5u);
        // Platform's fields go os, architecture, variant, OS version, while the JSON above puts
        // the architecture first.
        EXPECT_EQ(index.manifests[0].platform, (Platform{"linux", "amd64", "", ""}));
        EXPECT_EQ(index.manifests[0].digest, digest_of('a'));
        EXPECT_EQ(index.manifests[0].size, 400);
        // Each entry keeps the media type it declares, so OCI entries stay OCI even inside a
        // Docker list.
        EXPECT_EQ(index.manifests[0].media_type, oci_manifest_type);
        EXPECT_EQ(index.manifests[1].platform, (Platform{"windows", "amd64", "", "10.0.17763.5122"}));
        EXPECT_EQ(index.manifests[2].platform, (Platform{"linux", "arm", "v7", ""}));
        // A missing platform is nullopt, which differs from a Platform with empty fields.
        EXPECT_EQ(index.manifests[3].platform, std::nullopt);
        EXPECT_EQ(index.manifests[3].annotations.at("org.opencontainers.image.ref.name"), "v1");
        EXPECT_EQ(index.manifests[4].annotations.at("vnd.docker.reference.type"), "attestation-manifest");
        // Attestation entries are kept by decoding; leaving them out is the work of
        // pick_platform() and index_platforms().
        EXPECT_EQ(index.manifests[4].size, 404);
    }
}

TEST(RegistryManifest, ImageManifestSizes) {
    // The body has no mediaType and an OCI config, so the Docker kind comes from the header alone,
    // and the descriptors are not held to match it.
    const auto manifest = decode_manifest(served(std::string(docker_manifest_type), image_body()));
    const auto& image = std::get<ImageManifest>(manifest);
    EXPECT_EQ(image.config, (Descriptor{"application/vnd.oci.image.config.v1+json", digest_of('c'), 1469}));
    ASSERT_EQ(image.layers.size(), 2u);
    // A layer's media type is kept as given: "x" is no known type and is still accepted.
    EXPECT_EQ(image.layers[1], (Descriptor{"x", digest_of('e'), 1200}));
    // The sum of the layers only, 3000000 + 1200; the config's 1469 bytes are not counted.
    EXPECT_EQ(image.download_size, 3001200);

    // An empty array is a valid image of size 0, whereas a null layers member is refused as
    // missing.
    const auto empty = decode_manifest(served(std::string(oci_manifest_type), image_body("", "[]")));
    EXPECT_EQ(std::get<ImageManifest>(empty).download_size, 0);
    EXPECT_TRUE(std::get<ImageManifest>(empty).layers.empty());
}

TEST(RegistryManifest, Refusals) {
    const std::string oci_index(oci_index_type), oci_image(oci_manifest_type), docker_image(docker_manifest_type);
    // This stops inside the digest string, so a case has to add the digest, the closing quote, the
    // size and the closing brackets.
    const std::string layer_of = R"([{"mediaType":"x","digest":")";
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        // A part of the expected message, not the whole of it, so the wording around it may
        // change.
        std::string says;
    };
    const Case cases[] = {
        {"not JSON", oci_image, "{\"schemaVersion\":2,", "is not valid JSON"},
        {"HTML error page", "text/html", "<html>502</html>", "is not valid JSON"},
        {"empty", oci_image, "", "is not valid JSON"},
        {"an array", oci_image, "[]", "is not a JSON object"},
        {"schema 1 by header", "application/vnd.docker.distribution.manifest.v1+prettyjws",
         R"({"schemaVersion":1,"name":"x","tag":"v1","fsLayers":[]})", "schema 1"},
        {"schema 1 by body", "application/json", R"({"schemaVersion":1,"fsLayers":[]})", "schema 1"},
        {"schema 3", oci_image,
         image_body(oci_image).replace(0, std::string(R"({"schemaVersion":2)").size(), R"({"schemaVersion":3)"),
         "\"schemaVersion\" that is not 2"},
        {"no schemaVersion", oci_image, R"({"config":{},"layers":[]})", "\"schemaVersion\" that is missing"},
        {"says index, served as image", oci_image, index_body({}, oci_index), "says it is " + oci_index},
        {"an artifact", "application/json", R"({"schemaVersion":2,"mediaType":"application/vnd.cncf.helm.chart"})",
         "not an image"},
        {"neither kind", "application/json", R"({"schemaVersion":2})", "neither an image index nor"},
        {"no layers", docker_image, image_body(docker_image, "null"), "\"layers\" that is missing"},
        {"layers not an array", docker_image, image_body(docker_image, "{}"), "\"layers\" that is not an array"},
        {"negative size", oci_image, image_body("", layer_of + digest_of('d') + R"(","size":-1}])"),
         "layers[0] of the manifest has \"size\" that is not a size"},
        {"size as text", oci_image, image_body("", layer_of + digest_of('d') + R"(","size":"12"}])"),
         "\"size\" that is not a size"},
        {"short digest", oci_image, image_body("", layer_of + R"(sha256:abc","size":1}])"),
         "\"digest\" that is not a sha256 or sha512 digest"},
        {"digest with a path", oci_image, image_body("", layer_of + R"(sha256:../../v2/_catalog","size":1}])"),
         "not a sha256 or sha512 digest"},
        {"layers too large together", oci_image,
         image_body("", layer_of + digest_of('d') + R"(","size":9223372036854775807},)" +
                            R"({"mediaType":"x","digest":")" + digest_of('e') + R"(","size":1}])"),
         "larger than 8 EiB"},
        {"entry without digest", oci_index, index_body({R"({"mediaType":"x","size":1})"}),
         "manifests[0] of the index has \"digest\" that is missing"},
        {"platform not an object", oci_index, index_body({entry('a', R"("linux/amd64")")}),
         "the platform of manifests[0] of the index is not a JSON object"},
        {"platform without os", oci_index, index_body({entry('a', R"({"architecture":"amd64"})")}),
         "\"os\" that is missing"},
        {"annotation not text", oci_index, index_body({entry('a', "", R"({"a":1})")}),
         "\"annotations\" that holds a value that is not a string"},
        {"manifests not an array", oci_index, R"({"schemaVersion":2,"manifests":{}})",
         "\"manifests\" that is not an array"},
        {"too large", oci_image, image_body() + std::string(max_manifest_bytes, ' '), "is larger than 4 MiB"},
        {"control characters in the type", "application/json", "{\"schemaVersion\":2,\"mediaType\":\"\\u001b[31mred\"}",
         "\\x1b[31mred"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode_manifest(served(c.content_type, c.body));
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here, and GoogleTest reports it as a failure of the whole test.
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // Checked for every message: a raw escape byte from the peer's text could drive the
            // terminal that prints it.
            EXPECT_EQ(std::string(e.what()).find('\x1b'), std::string::npos) << e.what();
        }
    }
}

// Normalizing lower-cases the names, maps aliases such as x86_64 and aarch64, and puts a 'v'
// before a bare variant number. The baseline variant is dropped for amd64 (v1) and arm64 (v8), but
// 32-bit arm gets its default written out: armhf becomes arm/v7 and armel arm/v6.
TEST(RegistryManifest, NormalizedPlatforms) {
    struct Case {
        // Fields left out of an initializer are empty, so {"linux", "arm"} has no variant and no
        // OS version.
        Platform given;
        Platform want;
    };
    const Case cases[] = {
        {{"Linux", "x86_64"}, {"linux", "amd64"}},
        {{"linux", "x86-64", "v1"}, {"linux", "amd64"}},
        {{"linux", "amd64", "v3"}, {"linux", "amd64", "v3"}},
        {{"linux", "aarch64"}, {"linux", "arm64"}},
        {{"linux", "arm64", "v8"}, {"linux", "arm64"}},
        {{"linux", "arm64", "8"}, {"linux", "arm64"}},
        {{"linux", "arm64", "v9"}, {"linux", "arm64", "v9"}},
        {{"linux", "arm"}, {"linux", "arm", "v7"}},
        {{"linux", "arm", "6"}, {"linux", "arm", "v6"}},
        {{"linux", "armhf"}, {"linux", "arm", "v7"}},
        {{"linux", "armel"}, {"linux", "arm", "v6"}},
        {{"linux", "i386"}, {"linux", "386"}},
        {{"windows", "AMD64", "", "10.0.17763"}, {"windows", "amd64", "", "10.0.17763"}},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_platform(c.given), c.want) << platform_text(c.given);
}

// std::get throws std::bad_variant_access if the body decoded as an image. The index is moved out
// of the temporary before that dies, so the caller owns the result.
ImageIndex index_of(const std::vector<std::string>& entries) {
    return std::get<ImageIndex>(decode_manifest(served(std::string(oci_index_type), index_body(entries))));
}

// The order is architecture, variant, os, unlike Platform, which begins with the os.
std::string platform_json(const std::string& arch, const std::string& variant = "", const std::string& os = "linux") {
    std::string text = R"({"architecture":")" + arch + R"(","os":")" + os + "\"";
    if (!variant.empty()) text += R"(,"variant":")" + variant + "\"";
    return text + "}";
}

// The digest letter of the entry picked, or '-' for none.
char picked(const ImageIndex& index, const Platform& wanted) {
    // The last character of the digest is enough, as digest_of() repeats one character. The local
    // name hides the entry() builder within this function.
    const auto entry = pick_platform(index, wanted);
    return entry ? entry->digest.back() : '-';
}

// A candidate must have the wanted os and architecture after normalizing, and a variant no higher
// than the wanted one. Among those the highest variant wins, wherever it stands in the index.
// Entries that are attestations, have no platform or say unknown/unknown are passed over.
TEST(RegistryPlatformPick, AsTheEnginePicks) {
    const std::string attestation_type = R"({"vnd.docker.reference.type":"attestation-manifest"})";
    // A BuildKit push: arm64 first, then amd64, then an attestation for each.
    const ImageIndex buildkit = index_of({
        entry('a', platform_json("arm64", "v8")),
        entry('b', platform_json("amd64")),
        entry('c', platform_json("unknown", "", "unknown"), attestation_type),
        entry('d', platform_json("unknown", "", "unknown"), attestation_type),
    });
    // An attestation marked only by its annotation comes before the image it attests.
    const ImageIndex marked = index_of({
        entry('a', platform_json("amd64"), attestation_type),
        entry('b', ""),
        entry('c', platform_json("amd64")),
    });
    // v5 stands before v6 on purpose: taking the first entry that can run would return 'a' for
    // arm/v7, where 'b' is the closest.
    const ImageIndex arm = index_of({
        entry('a', platform_json("arm", "v5")),
        entry('b', platform_json("arm", "v6")),
        entry('c', platform_json("arm64")),
    });
    // The missing variant reads as v7, so this entry serves a v7 request but not a v6 one.
    const ImageIndex arm_v7 = index_of({entry('a', platform_json("arm"))});
    // Listed from the highest level down, so the baseline 'c' can be found only by comparing
    // variants, not by taking the first amd64 entry.
    const ImageIndex amd64_levels = index_of({
        entry('a', platform_json("amd64", "v3")),
        entry('b', platform_json("amd64", "v2")),
        entry('c', platform_json("amd64")),
    });
    // With nothing but v3 on offer, a plain amd64 request must come back empty, while v4 can step
    // down to it.
    const ImageIndex amd64_v3 = index_of({entry('a', platform_json("amd64", "v3"))});
    struct Case {
        const char* name;
        // A reference, so the indexes above have to outlive the table.
        const ImageIndex& index;
        Platform wanted;
        char want;
    };
    // Take arm/v8 against the arm index: no v8 or v7 is there, v6 and v5 both qualify, and v6
    // ('b') is the higher. The arm64 entry 'c' is not considered, because arm and arm64 are
    // separate architectures with no fallback between them.
    const Case cases[] = {
        {"amd64 past arm64", buildkit, {"linux", "amd64"}, 'b'},
        {"arm64 without variant is v8", buildkit, {"linux", "arm64"}, 'a'},
        {"arm64/v8", buildkit, {"linux", "arm64", "v8"}, 'a'},
        {"aarch64", buildkit, {"linux", "aarch64"}, 'a'},
        {"another os", buildkit, {"windows", "amd64"}, '-'},
        {"arm has nothing of arm64's", buildkit, {"linux", "arm", "v7"}, '-'},
        {"unknown/unknown is no platform", buildkit, {"unknown", "unknown"}, '-'},
        {"attestation by annotation skipped", marked, {"linux", "amd64"}, 'c'},
        {"arm/v7 falls back to v6", arm, {"linux", "arm", "v7"}, 'b'},
        {"arm without variant is v7", arm, {"linux", "arm"}, 'b'},
        {"arm/v6 takes v6 over v5", arm, {"linux", "arm", "v6"}, 'b'},
        {"arm/v5", arm, {"linux", "arm", "v5"}, 'a'},
        {"arm/v8 (32-bit on arm64) falls to v6", arm, {"linux", "arm", "v8"}, 'b'},
        {"arm64 in an arm index", arm, {"linux", "arm64"}, 'c'},
        {"an entry without variant is arm/v7", arm_v7, {"linux", "arm", "v7"}, 'a'},
        {"no upward fallback to v7", arm_v7, {"linux", "arm", "v6"}, '-'},
        {"amd64 takes the baseline", amd64_levels, {"linux", "amd64"}, 'c'},
        {"amd64/v2 takes v2", amd64_levels, {"linux", "amd64", "v2"}, 'b'},
        {"amd64 does not run v3", amd64_v3, {"linux", "amd64"}, '-'},
        {"amd64/v4 falls to v3", amd64_v3, {"linux", "amd64", "v4"}, 'a'},
    };
    for (const Case& c : cases) EXPECT_EQ(picked(c.index, c.wanted), c.want) << c.name;
}

// Seven entries yield three platforms, in order of first appearance. 'd' repeats 'a', 'b' is
// unknown/unknown, 'e' has no platform, and 'f' names a real architecture but is marked as an
// attestation by its annotation.
TEST(RegistryPlatformPick, PlatformsThereAre) {
    const ImageIndex index = index_of({
        entry('a', platform_json("arm", "v6")),
        entry('b', platform_json("unknown", "", "unknown")),
        entry('c', platform_json("arm64", "v8")),
        entry('d', platform_json("arm", "v6")),
        entry('e', ""),
        entry('f', platform_json("ppc64le"), R"({"vnd.docker.reference.type":"attestation-manifest"})"),
        entry('0', platform_json("s390x")),
    });
    EXPECT_EQ(picked(index, {"linux", "amd64"}), '-');
    std::vector<std::string> texts;
    // The variants are printed as the index gave them: v8 stays on arm64 here, although
    // normalize_platform() would drop it.
    for (const Platform& p : index_platforms(index)) texts.push_back(platform_text(p));
    EXPECT_EQ(texts, (std::vector<std::string>{"linux/arm/v6", "linux/arm64/v8", "linux/s390x"}));
}

// `settings` is the raw JSON of the inner config member. `top` is spliced in after the variant and
// has to begin with a comma when it is not empty.
std::string config_with(const std::string& settings, const std::string& top = "") {
    return R"({"created":"2024-05-06T07:08:09.123456789Z","architecture":"arm","os":"linux","variant":"v7")" + top +
           R"(,"config":)" + settings + "}";
}

TEST(RegistryConfig, WhatTheCardShows) {
    // The vendor label is a number and does no harm, as a label that is not shown is not checked,
    // whereas a title that is a number is refused below. The unused history member is ignored in
    // the same way.
    const ImageConfig config = decode_image_config(config_with(
        R"({"ExposedPorts":{"80/tcp":{},"443/tcp":{},"53/udp":{}},"Volumes":{"/var/lib/data":{},"/cache":{}},)"
        R"("Labels":{"org.opencontainers.image.title":"Web","org.opencontainers.image.description":"A \u001b[1mserver",)"
        R"("org.opencontainers.image.url":"https://example.org/web","org.opencontainers.image.version":"2.4.1",)"
        R"("org.opencontainers.image.vendor":7}})",
        R"(,"os.version":"","history":[{"created_by":"x"}])"));
    // The creation time is kept as the text it came as, with all nine decimals.
    EXPECT_EQ(config.created, "2024-05-06T07:08:09.123456789Z");
    EXPECT_EQ(config.platform, (Platform{"linux", "arm", "v7", ""}));
    // Sorted as text, not by number or by place in the JSON, so 443/tcp comes before 53/udp and
    // 80/tcp.
    EXPECT_EQ(config.exposed_ports, (std::vector<std::string>{"443/tcp", "53/udp", "80/tcp"}));
    EXPECT_EQ(config.volumes, (std::vector<std::string>{"/cache", "/var/lib/data"}));
    EXPECT_EQ(config.labels.title, "Web");
    // Peer text stays as it came: it is drawn as text, never interpreted.
    EXPECT_EQ(config.labels.description, "A \x1b[1mserver");
    EXPECT_EQ(config.labels.url, "https://example.org/web");
    EXPECT_EQ(config.labels.link, "https://example.org/web");
    EXPECT_EQ(config.labels.version, "2.4.1");

    // A null config, an empty one, and one whose members are null all decode to empty lists and
    // labels; null counts as absent, not as a wrong type.
    for (const std::string& settings : {std::string("null"), std::string("{}"),
                                        std::string(R"({"ExposedPorts":null,"Volumes":null,"Labels":null})")}) {
        const ImageConfig bare = decode_image_config(config_with(settings));
        EXPECT_TRUE(bare.exposed_ports.empty()) << settings;
        EXPECT_TRUE(bare.volumes.empty()) << settings;
        EXPECT_EQ(bare.labels, ImageLabels{}) << settings;
    }
    // Every member of a config may be missing, unlike a manifest, which needs its schemaVersion.
    const ImageConfig nothing = decode_image_config("{}");
    EXPECT_EQ(nothing.created, "");
    EXPECT_EQ(nothing.platform, Platform{});
}

// The url label is kept whatever it holds, but link is set only for http or https, in any letter
// case, with a host and without spaces. Code that makes something clickable should therefore read
// link, not url.
TEST(RegistryConfig, UrlIsALinkOnlyWhenHttp) {
    struct Case {
        const char* url;
        bool link;
    };
    const Case cases[] = {
        {"https://example.org/x", true},
        {"http://example.org:8080/x?y=1#z", true},
        {"HTTPS://Example.org", true},
        {"ftp://example.org/x", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"https:///path", false},
        {"example.org/x", false},
        {"//example.org/x", false},
        {"https://exa mple.org", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The URL goes into the JSON unescaped, so a case here must not contain a quote or a
        // backslash.
        const std::string settings = std::string(R"({"Labels":{"org.opencontainers.image.url":")") + c.url + R"("}})";
        const ImageConfig config = decode_image_config(config_with(settings));
        EXPECT_EQ(config.labels.url, c.url);
        EXPECT_EQ(config.labels.link.has_value(), c.link) << c.url;
        if (c.link) {
            EXPECT_EQ(config.labels.link, c.url);
        }
    }
}

TEST(RegistryConfig, Refusals) {
    struct Case {
        const char* name;
        std::string body;
        std::string says;
    };
    // Absent or null members are fine, but members that are read and have the wrong type are
    // refused by name. The oversized body is valid JSON, eight bytes over the limit. The 100
    // nested arrays are balanced, so it is the parser's depth limit that rejects them, and the
    // message is the same as for broken JSON.
    const Case cases[] = {
        {"not JSON", R"({"config":)", "the config blob is not valid JSON"},
        {"an array", "[1]", "the config blob is not a JSON object"},
        {"created a number", R"({"created":1714979289})", "\"created\" that is not a string"},
        {"config a list", config_with("[]"), "the config blob's \"config\" is not a JSON object"},
        {"ports a list", config_with(R"({"ExposedPorts":["80/tcp"]})"), "\"ExposedPorts\" that is not an object"},
        {"volumes text", config_with(R"({"Volumes":"/data"})"), "\"Volumes\" that is not an object"},
        {"labels a list", config_with(R"({"Labels":[]})"), "the labels of the config blob is not a JSON object"},
        {"title a number", config_with(R"({"Labels":{"org.opencontainers.image.title":3}})"),
         "\"org.opencontainers.image.title\" that is not a string"},
        {"too large", "{\"a\":\"" + std::string(max_config_bytes, 'x') + "\"}", "is larger than 8 MiB"},
        {"too deep", std::string(100, '[') + std::string(100, ']'), "is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode_image_config(c.body);
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(RegistryDigest, Sha256OfContent) {
    // Hashing no content at all is valid and gives the well-known SHA-256 of the empty string.
    EXPECT_EQ(sha256_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NO_THROW(check_digest("abc", sha256_digest("abc"), "the manifest"));
    // The algorithm is chosen by the digest's prefix, so content can be checked against sha512
    // although sha256_digest() makes only sha256.
    EXPECT_NO_THROW(check_digest("abc",
                                 "sha512:ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                 "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
                                 "the manifest"));
}

// Two kinds of refusal are told apart: a well-formed digest that the content does not match, and a
// digest that cannot be checked at all.
TEST(RegistryDigest, MismatchRefused) {
    struct Case {
        const char* name;
        std::string content;
        std::string digest;
        std::string says;
    };
    // The upper-case digest is the right hash of "abc", so it is refused for its spelling alone.
    // The added newline shows that content is hashed byte for byte, without trimming.
    const Case cases[] = {
        {"another body", "abd", sha256_digest("abc"), "the manifest does not match its digest " + sha256_digest("abc")},
        {"one byte more", "abc\n", sha256_digest("abc"), "its content hashes to " + sha256_digest("abc\n")},
        {"sha512 of another body", "abd", "sha512:" + std::string(128, '0'), "does not match its digest sha512:"},
        {"upper-case hex", "abc", "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
         "cannot be checked"},
        {"unknown algorithm", "abc", "md5:900150983cd24fb0d6963f7d28e17f72", "cannot be checked"},
        {"empty", "abc", "", "cannot be checked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            check_digest(c.content, c.digest, "the manifest");
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// A digest is the lower-case algorithm name, a colon, and exactly 64 hex digits for sha256 or 128
// for sha512.
TEST(RegistryDigest, WhatReadsAsADigest) {
    struct Case {
        std::string text;
        bool digest;
    };
    // Lengths are tried one short and one over, and the length goes with the algorithm: 64 digits
    // are right for sha256 and wrong for sha512. The slash case has the right length, so it can
    // fail only on its last character.
    const Case cases[] = {
        {digest_of('0'), true},
        {"sha512:" + std::string(128, 'f'), true},
        {"sha256:" + std::string(63, 'a'), false},
        {"sha256:" + std::string(65, 'a'), false},
        {"sha256:" + std::string(63, 'a') + "g", false},
        {"sha256:" + std::string(63, 'a') + "/", false},
        {"sha512:" + std::string(64, 'a'), false},
        {"SHA256:" + std::string(64, 'a'), false},
        {std::string(64, 'a'), false},
        {"latest", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_digest(c.text), c.digest) << c.text;
}

}  // namespace
}  // namespace vorlune::registry
