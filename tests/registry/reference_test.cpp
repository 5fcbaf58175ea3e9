/*
 * Checks how an image reference is read from text, and how the text of a single input field is
 * sorted into the action it asks for. parse_reference yields either a reference or a refusal, and
 * the tables feed it accepted and rejected texts, then send accepted ones back through full() and
 * familiar() to see that nothing is lost. The tag, digest and host functions are also called on
 * their own with single values. classify_store_field is held to the same refusal wording, so a
 * change to a message can fail rows in both tables. The tests share just the constants at the top.
 */
#include "registry/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vorlune::registry {
namespace {

// The digit counts matter: a sha256 digest needs 64 hex digits and a sha512 one 128. With other
// lengths the accepted rows below would be refused.
const std::string sha256 = "sha256:" + std::string(64, 'a');
const std::string sha512 = "sha512:" + std::string(128, '0');
// Sixteen hex digits four times over, 64 in all. Alone such a text is refused as an image ID, yet
// "library/" in front of it makes it a valid path, and the tables rely on both.
const std::string image_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ReferenceParse, ResolvesAsTheDockerCli) {
    struct Case {
        std::string text;
        // The values expected after defaults are filled in: a text without a registry gets
        // docker.io, and a Docker Hub path of one part gets library/ in front.
        std::string domain, path, tag, digest;
        // An empty familiar or api_host leaves that value unchecked for the row. An empty tag or
        // digest is different: it is compared, and says the reference has none.
        std::string familiar;
        std::string api_host;
    };
    // The part before the first slash is taken as a registry when it looks like a host, such as
    // one with a dot or a port, or localhost itself. So "localhost:5000/team/app:v1" splits into
    // localhost:5000, team/app and v1, while "bitnami/redis:7.2" stays a Docker Hub path because
    // "bitnami" has neither dot nor port. index.docker.io is folded into docker.io, which is why
    // the stored domain can differ from the one typed.
    const Case cases[] = {
        {"busybox", "docker.io", "library/busybox", "", "", "busybox", "registry-1.docker.io"},
        {"busybox:1.36", "docker.io", "library/busybox", "1.36", "", "busybox:1.36", "registry-1.docker.io"},
        {"library/busybox", "docker.io", "library/busybox", "", "", "busybox", "registry-1.docker.io"},
        {"docker.io/busybox", "docker.io", "library/busybox", "", "", "busybox", "registry-1.docker.io"},
        {"index.docker.io/library/busybox:latest", "docker.io", "library/busybox", "latest", "", "busybox:latest",
         "registry-1.docker.io"},
        {"bitnami/redis:7.2", "docker.io", "bitnami/redis", "7.2", "", "bitnami/redis:7.2", "registry-1.docker.io"},
        // Nested under library/: the short form keeps the prefix.
        {"docker.io/library/a/b", "docker.io", "library/a/b", "", "", "library/a/b", "registry-1.docker.io"},
        // Short forms that would read as another registry or an image ID keep more.
        {"docker.io/foo.bar/app", "docker.io", "foo.bar/app", "", "", "docker.io/foo.bar/app", "registry-1.docker.io"},
        {"docker.io/localhost/app", "docker.io", "localhost/app", "", "", "docker.io/localhost/app",
         "registry-1.docker.io"},
        {"library/" + image_id, "docker.io", "library/" + image_id, "", "", "library/" + image_id,
         "registry-1.docker.io"},
        {"my.app", "docker.io", "library/my.app", "", "", "my.app", "registry-1.docker.io"},
        // Without a slash "localhost:5000" is a name and a tag, as the CLI reads it.
        {"localhost:5000", "docker.io", "library/localhost", "5000", "", "localhost:5000", "registry-1.docker.io"},
        {"sha256:abc", "docker.io", "library/sha256", "abc", "", "sha256:abc", "registry-1.docker.io"},
        {"localhost/app", "localhost", "app", "", "", "localhost/app", "localhost"},
        {"localhost:5000/team/app:v1", "localhost:5000", "team/app", "v1", "", "localhost:5000/team/app:v1",
         "localhost:5000"},
        {"127.0.0.1:5000/x@" + sha256, "127.0.0.1:5000", "x", "", sha256, "127.0.0.1:5000/x@" + sha256,
         "127.0.0.1:5000"},
        {"[::1]:5000/x:1", "[::1]:5000", "x", "1", "", "[::1]:5000/x:1", "[::1]:5000"},
        {"[2001:db8::1]/x", "[2001:db8::1]", "x", "", "", "[2001:db8::1]/x", "[2001:db8::1]"},
        {"registry.example.com/a/b/c:1.0-rc_1", "registry.example.com", "a/b/c", "1.0-rc_1", "", "", ""},
        // Only the repository path must be lowercase.
        {"Registry.Example.COM:443/app", "Registry.Example.COM:443", "app", "", "", "", ""},
        {"a__b/c-d---e/f.g_h1", "docker.io", "a__b/c-d---e/f.g_h1", "", "", "a__b/c-d---e/f.g_h1",
         "registry-1.docker.io"},
        {"app:latest@" + sha256, "docker.io", "library/app", "latest", sha256, "app:latest@" + sha256, ""},
        {"x@" + sha512, "docker.io", "library/x", "", sha512, "x@" + sha512, ""},
        {"x:_V1." + std::string(124, 'z'), "docker.io", "library/x", "_V1." + std::string(124, 'z'), "", "", ""},
        // docker.io/library/ and 237 letters: 255 in all.
        {std::string(237, 'a'), "docker.io", "library/" + std::string(237, 'a'), "", "", std::string(237, 'a'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedReference parsed = parse_reference(c.text);
        // ASSERT rather than EXPECT, because the reference is dereferenced just below. The price
        // is that the first refused row ends the whole test and later rows do not run.
        ASSERT_TRUE(parsed.reference) << parsed.refusal;
        EXPECT_TRUE(parsed.refusal.empty());
        const Reference& r = *parsed.reference;
        EXPECT_EQ(r.domain, c.domain);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.tag, c.tag);
        EXPECT_EQ(r.digest, c.digest);
        // name() is the domain and path with neither tag nor digest, so "busybox:1.36" gives
        // docker.io/library/busybox.
        EXPECT_EQ(r.name(), c.domain + "/" + c.path);
        if (!c.familiar.empty()) {
            EXPECT_EQ(r.familiar(), c.familiar);
        }
        if (!c.api_host.empty()) {
            EXPECT_EQ(r.api_host(), c.api_host);
        }
        // Both written forms read back as the same reference.
        EXPECT_EQ(parse_reference(r.full()).reference, r) << r.full();
        // familiar() may drop just what the parser puts back. For docker.io/foo.bar/app the domain
        // has to stay, since "foo.bar/app" would be read as path app on a registry foo.bar. An
        // empty result never equals r, so a written form that the parser refuses fails here too,
        // even in rows that give no expected short form.
        EXPECT_EQ(parse_reference(r.familiar()).reference, r) << r.familiar();
    }
}

TEST(ReferenceParse, RefusesWhatTheGrammarDoesNotAllow) {
    struct Case {
        std::string text;
        std::string why;  // a part of the refusal
    };
    // The rows also fix the order of splitting. "Foo:bar" loses its tag first, so the message
    // speaks of "Foo"; "x:a/b" has its colon before a slash, so "a" is judged as a port; "a@b@c"
    // is cut at the first "@", leaving "b@c" as the digest. The length limit covers the filled-in
    // name: docker.io/library/ is 18 characters, and with 238 letters that makes 256, one too
    // many. registry.example.com/ is 21, and 235 more give 256 again.
    const Case cases[] = {
        {"", "the name is empty"},
        {"Foo:bar", "\"Foo\" must be lowercase"},
        {"a/B", "must be lowercase"},
        {"x:", "the tag after \":\" is empty"},
        {"x@", "the digest after \"@\" is empty"},
        {"rabbit mq", "bad character ' ' in the repository name \"rabbit mq\""},
        {"caf\xc3\xa9", "bad character '\xc3\xa9'"},
        {"a..b", "with \"..\": only one \".\", one or two \"_\", or dashes"},
        {"a___b", "with \"___\""},
        {"a-_b", "with \"-_\""},
        {"a._b", "with \"._\""},
        {"-a", "\"-a\" of the repository name must start and end with a letter or digit"},
        {"a/b_", "\"b_\" of the repository name must start"},
        {"a//b", "empty part between slashes"},
        {"/a", "empty part between slashes"},
        {"localhost/", "the repository name is empty"},
        {"localhost/x/", "empty part between slashes"},
        {"x:.tag", "must start with a letter, a digit or \"_\""},
        {"x:-tag", "must start with a letter"},
        {"x:a+b", "bad character '+' in the tag \"a+b\""},
        {"x:" + std::string(129, 'a'), "the tag is 129 characters long, at most 128"},
        {"x:a/b", "the port \"a\" of the registry host \"x:a\" is not a number"},
        {"x@sha256:abc", "a sha256 digest has 64 hex digits, this one 3"},
        {"x@sha512:" + std::string(64, 'a'), "a sha512 digest has 128 hex digits, this one 64"},
        {"x@sha256:" + std::string(64, 'A'), "must be in lowercase hex"},
        {"x@md5:" + std::string(32, 'a'), "the digest algorithm \"md5\" is none of sha256, sha384 and sha512"},
        {"x@sha256", "is not ALGORITHM:HEX"},
        {"x@sha256:" + std::string(63, 'a') + "g", "bad character 'g' in the digest"},
        {"a@b@c", "the digest \"b@c\" is not ALGORITHM:HEX"},
        {image_id, "is an image ID, not a repository name"},
        {"ex_ample.com/x", "bad character '_' in the registry host \"ex_ample.com\""},
        {"-ex.com/x", "the part \"-ex\" of the registry host \"-ex.com\" starts or ends with \"-\""},
        {"a..com/x", "the registry host \"a..com\" has an empty part between dots"},
        {"localhost:/x", "the registry host \"localhost:\" has \":\" and no port"},
        {":5000/x", "has no name before its port"},
        {"localhost:0/x", "the port \"0\" of the registry host \"localhost:0\" is not 1 to 65535"},
        {"localhost:65536/x", "is not 1 to 65535"},
        {"localhost:99999999999999999999/x", "is not 1 to 65535"},
        {"localhost:50:00/x", "the port \"50:00\""},
        {"[::1/x", "opens \"[\" and does not close it"},
        {"[::g]/x", "\"[::g]\" holds no IPv6 address in its brackets"},
        {"[:::]:5000/x", "holds no IPv6 address"},
        {"[]:5000/x", "holds no IPv6 address"},
        {"[::1]x:5000/y", "bad character 'x' after \"]\""},
        {std::string(238, 'a'), "is 256 characters long, at most 255"},
        {"registry.example.com/" + std::string(235, 'a'), "is 256 characters long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedReference parsed = parse_reference(c.text);
        EXPECT_FALSE(parsed.reference);
        // Looks for a part of the message, so the wording around it may change without touching
        // the row. The full refusal is printed on failure.
        EXPECT_NE(parsed.refusal.find(c.why), std::string::npos) << parsed.refusal;
    }
}

TEST(ReferenceParse, RefusalsAreOneShortEscapedLine) {
    // Refusals quote the text they refuse, so these inputs try to break the quote: control
    // characters and line breaks, texts of thousands of characters, and 200 bytes that each open a
    // three-byte UTF-8 sequence which is not completed.
    const std::string texts[] = {
        "x\x1b[31mred",
        "x:tag\nnext line",
        "ex\rample.com/x",
        "x@sha256:\x07",
        std::string(10000, 'a') + " ",
        "x:" + std::string(5000, '%'),
        std::string(200, '\xe2') + "!",
    };
    for (const std::string& text : texts) {
        const std::string refusal = parse_reference(text).refusal;
        SCOPED_TRACE(refusal);
        // Needed before the checks below: an empty string is short and holds no control
        // characters, so a text accepted by mistake would pass them both.
        ASSERT_FALSE(refusal.empty());
        // Counted in bytes, after escaping. One byte may become several when escaped, as "\x1b"
        // does, so the cut has to leave room for that.
        EXPECT_LT(refusal.size(), 300u);
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // count as below 0x20. The ellipsis of a shortened name, bytes e2 80 a6, would then fail
        // the check.
        EXPECT_TRUE(std::none_of(refusal.begin(), refusal.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }));
    }
    // The doubled backslash is C++ spelling. The message itself holds the four visible characters
    // \x1b in place of the one escape byte.
    EXPECT_NE(parse_reference("x\x1b[31m").refusal.find("'\\x1b'"), std::string::npos);
    // A long name is quoted cut short, with an ellipsis.
    EXPECT_NE(parse_reference(std::string(300, 'a') + " ").refusal.find("aaaa\xe2\x80\xa6\""), std::string::npos);
}

// Both refusal functions return an empty string for a good value and the reason for a bad one, so
// EXPECT_EQ with "" means accepted.
TEST(ReferenceParse, TagsAndDigestsFromARegistry) {
    EXPECT_EQ(tag_refusal("v1.2-rc_3"), "");
    EXPECT_EQ(tag_refusal(std::string(128, 'a')), "");
    EXPECT_NE(tag_refusal(std::string(129, 'a')), "");
    // Wrong in two ways: a tag cannot start with a dot, and it cannot contain a slash.
    EXPECT_NE(tag_refusal("../x"), "");
    EXPECT_NE(tag_refusal(""), "");
    EXPECT_EQ(digest_refusal(sha256), "");
    EXPECT_EQ(digest_refusal("sha384:" + std::string(96, 'f')), "");
    // 64 digits would be right for sha256, but sha384 needs 96. The length goes with the algorithm
    // that is named.
    EXPECT_NE(digest_refusal("sha384:" + std::string(64, 'f')), "");
    // Begins with a complete, valid digest. The whole text has to match, not just its start.
    EXPECT_NE(digest_refusal("sha256:" + std::string(64, 'a') + "/../x"), "");
    // Docker Hub's API is served from another host than the one in its image names. Both spellings
    // of the name lead there, while other registries keep their host and port as written.
    EXPECT_EQ(registry_api_host("docker.io"), "registry-1.docker.io");
    EXPECT_EQ(registry_api_host("index.docker.io"), "registry-1.docker.io");
    EXPECT_EQ(registry_api_host("localhost:5000"), "localhost:5000");
}

TEST(StoreFieldReading, OneFieldDrivesTheStore) {
    using Kind = StoreField::Kind;
    struct Case {
        std::string text;
        Kind kind;
        // catalogue: the registry; card, tags: the reference in full; search:
        // the reference in full or empty; refused: a part of the refusal.
        std::string what;
        // Used by the search rows alone. The default lets the other rows leave it out.
        std::string search_text = {};
    };
    // What is typed around the name decides the kind. A host with a slash after it and nothing
    // more is a catalogue; a tag or digest gives a card; a repository with its registry written
    // out lists tags; the rest is a search. So "busybox" searches while
    // "docker.io/library/busybox" lists tags, though both are the same repository. A text that
    // does not parse is still a search when it is plain words, as "rabbit mq", but "rabbit mq:3"
    // has a tag and is refused. In the last row 250 letters and ".com" make 254 characters, one
    // over the limit.
    const Case cases[] = {
        {"", Kind::empty, ""},
        {" \t ", Kind::empty, ""},
        {"localhost:5000/", Kind::catalogue, "localhost:5000"},
        {"registry.example.com/", Kind::catalogue, "registry.example.com"},
        {"[::1]:5000/", Kind::catalogue, "[::1]:5000"},
        {"localhost/", Kind::catalogue, "localhost"},
        {"index.docker.io/", Kind::catalogue, "docker.io"},
        {" 127.0.0.1:5000/ ", Kind::catalogue, "127.0.0.1:5000"},
        {"busybox:1.36", Kind::card, "docker.io/library/busybox:1.36"},
        {"  busybox:1.36\n", Kind::card, "docker.io/library/busybox:1.36"},
        {"app@" + sha256, Kind::card, "docker.io/library/app@" + sha256},
        {"localhost:5000/team/app:v1", Kind::card, "localhost:5000/team/app:v1"},
        {"localhost:5000", Kind::card, "docker.io/library/localhost:5000"},
        {"localhost:5000/team/app", Kind::tags, "localhost:5000/team/app"},
        {"localhost/app", Kind::tags, "localhost/app"},
        {"ghcr.io/owner/app", Kind::tags, "ghcr.io/owner/app"},
        {"docker.io/library/busybox", Kind::tags, "docker.io/library/busybox"},
        {"[::1]/app", Kind::tags, "[::1]/app"},
        {"busybox", Kind::search, "docker.io/library/busybox", "busybox"},
        {"bitnami/redis", Kind::search, "docker.io/bitnami/redis", "bitnami/redis"},
        {" rabbit mq ", Kind::search, "", "rabbit mq"},
        {"Redis", Kind::search, "", "Redis"},
        {"ubuntu/", Kind::search, "", "ubuntu/"},
        {image_id, Kind::search, "", image_id},
        {"Foo:bar", Kind::refused, "must be lowercase"},
        {"x:", Kind::refused, "the tag after \":\" is empty"},
        {"x@", Kind::refused, "the digest after \"@\" is empty"},
        {"rabbit mq:3", Kind::refused, "bad character ' '"},
        {"ex_ample.com/", Kind::refused, "bad character '_' in the registry host"},
        {"localhost:0/", Kind::refused, "is not 1 to 65535"},
        {"[::g]:5000/", Kind::refused, "holds no IPv6 address"},
        {"ghcr.io/Owner/app", Kind::refused, "must be lowercase"},
        {"ghcr.io/a b", Kind::refused, "bad character ' '"},
        {"localhost:5000/x/", Kind::refused, "empty part between slashes"},
        {std::string(250, 'a') + ".com/", Kind::refused, "the registry host is 254 characters long, at most 253"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const StoreField field = classify_store_field(c.text);
        EXPECT_EQ(field.kind, c.kind);
        // Switches on the expected kind, not the one returned. A row of the wrong kind is
        // therefore still measured against its own expectations, and the output shows what came
        // back instead.
        switch (c.kind) {
            case Kind::empty: EXPECT_FALSE(field.reference); break;
            case Kind::catalogue:
                EXPECT_EQ(field.registry, c.what);
                // A catalogue names a registry and no repository, so there is nothing to build a
                // reference from.
                EXPECT_FALSE(field.reference);
                break;
            case Kind::card:
            case Kind::tags:
                // Guards the dereference in the next check; without a reference the test ends
                // here.
                ASSERT_TRUE(field.reference);
                EXPECT_EQ(field.reference->full(), c.what);
                break;
            case Kind::search:
                // The text is expected without the spaces around it but otherwise as typed: "
                // rabbit mq " gives "rabbit mq", and "Redis" keeps its capital.
                EXPECT_EQ(field.search_text, c.search_text);
                // A search carries a reference when its text also parses as one. "bitnami/redis"
                // does, "Redis" does not because of the capital, and the row says so with an empty
                // string.
                EXPECT_EQ(field.reference ? field.reference->full() : "", c.what);
                break;
            case Kind::refused:
                EXPECT_FALSE(field.reference);
                EXPECT_NE(field.refusal.find(c.what), std::string::npos) << field.refusal;
                break;
        }
    }
}

}  // namespace
}  // namespace vorlune::registry
