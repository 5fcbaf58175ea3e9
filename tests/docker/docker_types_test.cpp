/*
 * Checks how JSON from the Docker Engine API becomes typed records, and which malformed input ends
 * in a DockerError. The image tests start from one complete record, change a key and decode the
 * result, alone or inside a list. Image lists and pull lines can each be decoded in two ways, and
 * the tests hold both ways to the same records and the same failures. The container, create,
 * inspect and search tests feed literal JSON and compare the decoded fields. The tests share no
 * state: each builds its own input, and no daemon is needed.
 */
#include "docker/types.h"
#include "image_list_outcome.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vorlune {
namespace {

namespace json = boost::json;

// A valid record with the ten keys the image decoder reads, returned by value so that a test can
// change its own copy. Size and VirtualSize differ by one, which makes a mix-up of the two
// visible.
json::object complete_image() {
    return json::parse(R"({
        "Id": "sha256:abc", "ParentId": "sha256:parent",
        "RepoTags": ["seed:latest", "seed:second"], "RepoDigests": ["seed@sha256:def"],
        "Created": 1644009612, "Size": 1985477, "SharedSize": -1, "VirtualSize": 1985478,
        "Labels": {"maintainer": "someone"}, "Containers": 2})")
        .as_object();
}

// Compares the whole struct, so a field the decoder left at its default shows up as a difference.
TEST(ImageSummaryDecoding, ReadsEveryField) {
    ImageSummary expected;
    expected.id = "sha256:abc";
    expected.parent_id = "sha256:parent";
    expected.repo_tags = {"seed:latest", "seed:second"};
    expected.repo_digests = {"seed@sha256:def"};
    expected.created = 1644009612;
    expected.size = 1985477;
    expected.shared_size = -1;
    expected.virtual_size = 1985478;
    expected.labels = {{"maintainer", "someone"}};
    expected.containers = 2;
    EXPECT_EQ(decode_image_summary(complete_image()), expected);
}

TEST(ImageSummaryDecoding, NullListsAndLabelsReadAsEmpty) {
    json::object record = complete_image();
    // Assigning nullptr stores a JSON null and keeps the key. Removing the key is a different
    // case, which fails for these three as the MissingKeys table shows.
    record["RepoTags"] = nullptr;
    record["RepoDigests"] = nullptr;
    record["Labels"] = nullptr;
    ImageSummary image = decode_image_summary(record);
    EXPECT_TRUE(image.repo_tags.empty());
    EXPECT_TRUE(image.repo_digests.empty());
    EXPECT_TRUE(image.labels.empty());
    EXPECT_EQ(image.id, "sha256:abc");
}

TEST(ImageSummaryDecoding, UnknownKeysAreIgnored) {
    json::object record = complete_image();
    record["Descriptor"] = json::object{{"mediaType", "x"}};
    // Equal results with and without the key show that it is neither refused nor stored.
    EXPECT_EQ(decode_image_summary(record), decode_image_summary(complete_image()));
}

// Engines from API 1.44 on leave "VirtualSize" out.
TEST(ImageSummaryDecoding, MissingVirtualSizeReadsAsSize) {
    json::object record = complete_image();
    record.erase("VirtualSize");
    ImageSummary expected = decode_image_summary(complete_image());
    // With the key gone the result must be 1985477, the value of Size, and not the 1985478 of the
    // complete record.
    expected.virtual_size = expected.size;
    EXPECT_EQ(decode_image_summary(record), expected);
}

// Untagged images come with no tags or with the placeholder; both stay whole.
TEST(ImageSummaryDecoding, UntaggedRecordsAreKeptAsTheyCome) {
    for (std::vector<std::string> tags : {std::vector<std::string>{}, std::vector<std::string>{"<none>:<none>"}}) {
        json::object record = complete_image();
        // value_from turns the vector into a JSON array, so the first round tests [] and not null.
        // The placeholder of the second round must come through unfiltered.
        record["RepoTags"] = json::value_from(tags);
        record["RepoDigests"] = json::array{"<none>@<none>"};
        const ImageSummary image = decode_image_summary(record);
        EXPECT_EQ(image.repo_tags, tags);
        EXPECT_EQ(image.repo_digests, std::vector<std::string>{"<none>@<none>"});
    }
}

// Every form the tolerant reading accepts, as one list, in any pieces.
TEST(ImageListDecoding, TheIncrementalDecoderReadsEveryAcceptedFormAlike) {
    // The first record is complete. The second has an escaped id, null lists, no VirtualSize, the
    // largest signed 64-bit number and unknown keys of several kinds. The third repeats keys and
    // holds the smallest signed 64-bit number.
    const std::string body = "[" + json::serialize(complete_image()) + R"(,
        {"Id": "sha256:n\u00e9\"w", "ParentId": "", "RepoTags": null, "RepoDigests": null, "Created": 0,
         "Size": 0, "SharedSize": -1, "Labels": null, "Containers": 9223372036854775807,
         "Descriptor": {"mediaType": "x", "size": [1.5, {"a": null}]}, "Manifests": [], "Extra": 7, "More": "x"},
        {"Id": "a", "Id": "b", "ParentId": "p", "RepoTags": [], "RepoDigests": ["<none>@<none>"],
         "Created": -9223372036854775808, "Size": 5, "SharedSize": 0, "VirtualSize": 6,
         "Labels": {"k": "1", "k": "2", "": ""}, "Containers": 0, "RepoTags": ["<none>:<none>"]}])";
    const auto images = decode_image_list(body);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[1].id, "sha256:n\xc3\xa9\"w");
    // VirtualSize is missing from this record, so the value is that of Size, 0.
    EXPECT_EQ(images[1].virtual_size, 0);
    // Of repeated keys the last one counts: "b" replaces "a", the later RepoTags replaces the
    // empty list, and the label k ends as "2". A label with an empty name is kept.
    EXPECT_EQ(images[2].id, "b");
    EXPECT_EQ(images[2].repo_tags, std::vector<std::string>{"<none>:<none>"});
    EXPECT_EQ(images[2].labels, (std::map<std::string, std::string>{{"k", "2"}, {"", ""}}));
    EXPECT_TRUE(test::decoders_agree_at_every_split(body));
}

// One change to an otherwise complete record that must make it fail.
struct BrokenImage {
    std::string key;
    // The text "null" is a value as well: it puts a JSON null under the key, whereas an unset
    // optional takes the key away.
    std::optional<std::string> value;  // JSON text; empty: the key is removed
};

void PrintTo(const BrokenImage& c, std::ostream* os) { *os << c.key << " = " << c.value.value_or("<missing>"); }

// Both tests on this fixture run for each row, so a broken record is tried alone and in the middle
// of a list.
class BrokenImageRecord : public testing::TestWithParam<BrokenImage> {
protected:
    static json::object broken_record() {
        json::object record = complete_image();
        // operator[] replaces a value or adds a new key, and erase does nothing for a key that is
        // not there. A misspelt key in a row therefore leaves a record that still decodes, and
        // FailsAndNamesTheKey ends at its FAIL.
        if (GetParam().value)
            record[GetParam().key] = json::parse(*GetParam().value);
        else
            record.erase(GetParam().key);
        return record;
    }
};

TEST_P(BrokenImageRecord, FailsAndNamesTheKey) {
    const json::object record = broken_record();
    try {
        decode_image_summary(record);
        // FAIL records the failure and returns from the test, so a record that decodes after all
        // cannot pass quietly.
        FAIL() << "decoded";
    } catch (const DockerError& e) {
        // An exception alone is not enough: its text must contain the JSON key of the row, for
        // example "ParentId".
        EXPECT_NE(std::string(e.what()).find(GetParam().key), std::string::npos) << e.what();
    }
}

// Nine of the ten keys of complete_image. VirtualSize is left out because its absence is accepted
// and read as Size.
INSTANTIATE_TEST_SUITE_P(MissingKeys, BrokenImageRecord,
                         testing::Values(BrokenImage{"Id", {}}, BrokenImage{"ParentId", {}},
                                         BrokenImage{"RepoTags", {}}, BrokenImage{"RepoDigests", {}},
                                         BrokenImage{"Created", {}}, BrokenImage{"Size", {}},
                                         BrokenImage{"SharedSize", {}}, BrokenImage{"Labels", {}},
                                         BrokenImage{"Containers", {}}));

// 18446744073709551615 is 2^64-1, above the signed 64-bit maximum 9223372036854775807, and must
// fail instead of wrapping to -1. VirtualSize may be missing but not null. A null in place of
// RepoTags is valid and so not listed, while a null inside the list is an error.
INSTANTIATE_TEST_SUITE_P(WrongTypes, BrokenImageRecord,
                         testing::Values(BrokenImage{"Id", "7"}, BrokenImage{"Id", "null"},
                                         BrokenImage{"ParentId", "null"}, BrokenImage{"RepoTags", R"("seed:latest")"},
                                         BrokenImage{"RepoTags", "[1]"}, BrokenImage{"RepoTags", "[null]"},
                                         BrokenImage{"RepoDigests", "{}"}, BrokenImage{"Created", R"("1644009612")"},
                                         BrokenImage{"Created", "null"}, BrokenImage{"Size", "1.5"},
                                         BrokenImage{"Size", "18446744073709551615"}, BrokenImage{"SharedSize", "true"},
                                         BrokenImage{"VirtualSize", "null"}, BrokenImage{"Labels", "[]"},
                                         BrokenImage{"Labels", R"({"a": 1})"}, BrokenImage{"Containers", R"("2")"}));

// The list around the broken record, decoded whole and split at every offset.
TEST_P(BrokenImageRecord, TheIncrementalDecoderFailsAlike) {
    // With the broken record in the middle, the decoder has already finished a record when it
    // meets the failure, and the complete one that follows must not hide it.
    const std::string body = json::serialize(json::array{complete_image(), broken_record(), complete_image()});
    EXPECT_TRUE(test::decoders_agree_at_every_split(body));
}

TEST(ImageListDecoding, OneBrokenRecordFailsTheWholeList) {
    json::object broken = complete_image();
    broken.erase("Containers");
    json::array list{complete_image(), broken};
    EXPECT_THROW(decode_image_list(json::serialize(list)), DockerError);
    // The same list form with two complete records decodes, so the throw above comes from the
    // missing key.
    EXPECT_EQ(decode_image_list(json::serialize(json::array{complete_image(), complete_image()})).size(), 2u);
}

TEST(ImageListDecoding, BodiesThatAreNotListsFail) {
    // No input at all, other kinds of JSON, a list that ends after its bracket, and a list whose
    // element is not an object.
    for (std::string_view body : {"", "{}", "[", "null", R"({"message":"x"})", "[1]"}) {
        EXPECT_THROW(decode_image_list(body), DockerError) << body;
        EXPECT_TRUE(test::decoders_agree_at_every_split(body)) << body;
    }
    // Whitespace around the list is allowed, and an empty list is a valid answer rather than a
    // failure.
    EXPECT_TRUE(decode_image_list(" [] \n").empty());
    EXPECT_TRUE(test::decoders_agree_at_every_split(" [] \n"));
}

TEST(ContainerSummaryDecoding, ReadsADaemonRecord) {
    // HostConfig, NetworkSettings and SomethingNew hold content here, yet expected sets nothing
    // for them: the comparison must hold without them.
    auto record = json::parse(R"({
        "Id": "0bc9", "Names": ["/vorlune-running"], "Image": "vorlune-seed:latest",
        "ImageID": "sha256:9a3e", "Command": "/bin/sleep 100000", "Created": 1797383558,
        "Ports": [], "SizeRw": 12, "SizeRootFs": 34, "Labels": {"a": "b"}, "State": "running",
        "Status": "Up 2 seconds", "HostConfig": {"NetworkMode": "default"},
        "NetworkSettings": {"Networks": {"bridge": {"IPAMConfig": null}}}, "Mounts": [],
        "SomethingNew": [1, 2]})");
    ContainerSummary expected;
    expected.id = "0bc9";
    expected.names = std::vector<std::string>{"/vorlune-running"};
    expected.image = "vorlune-seed:latest";
    expected.image_id = "sha256:9a3e";
    expected.command = "/bin/sleep 100000";
    expected.created = 1797383558;
    expected.size_rw = 12;
    expected.size_root_fs = 34;
    expected.labels = std::map<std::string, std::string>{{"a", "b"}};
    expected.state = "running";
    expected.status = "Up 2 seconds";
    EXPECT_EQ(decode_container_summary(record), expected);
}

// Unlike an image record, an empty object is valid here, and a null reads the same as a missing
// key for each key listed.
TEST(ContainerSummaryDecoding, EveryKeyIsOptionalAndNullIsAbsent) {
    EXPECT_EQ(decode_container_summary(json::object{}), ContainerSummary{});
    auto nulls = json::parse(R"({
        "Id": null, "Names": null, "Image": null, "ImageID": null, "Command": null, "Created": null,
        "Ports": null, "SizeRw": null, "SizeRootFs": null, "Labels": null, "State": null,
        "Status": null, "HostConfig": null, "NetworkSettings": null, "Mounts": null})");
    EXPECT_EQ(decode_container_summary(nulls), ContainerSummary{});
}

// The parameter is a whole record as JSON text, not a change to a complete one; since an empty
// object decodes, the one key shown is the cause of the failure.
class BrokenContainerRecord : public testing::TestWithParam<std::string> {};

TEST_P(BrokenContainerRecord, Fails) { EXPECT_THROW(decode_container_summary(json::parse(GetParam())), DockerError); }

// A wrong kind under Ports, Mounts, HostConfig or NetworkSettings fails too, although
// ReadsADaemonRecord expects no value from them.
INSTANTIATE_TEST_SUITE_P(WrongTypes, BrokenContainerRecord,
                         testing::Values(R"([])", R"("container")", R"({"Id": 5})", R"({"Names": "/x"})",
                                         R"({"Names": [1]})", R"({"Image": []})", R"({"ImageID": 1})",
                                         R"({"Command": ["sh"]})", R"({"Created": "1"})", R"({"Created": 1.5})",
                                         R"({"SizeRw": "12"})", R"({"SizeRootFs": false})", R"({"Labels": []})",
                                         R"({"Labels": {"a": 1}})", R"({"State": 1})", R"({"Status": {}})",
                                         R"({"Ports": {}})", R"({"Mounts": "none"})", R"({"HostConfig": []})",
                                         R"({"NetworkSettings": "x"})"));

TEST(ContainerListDecoding, OneBrokenRecordFailsTheWholeList) {
    // {} counts as a record because its keys are optional, hence two. The next line breaks just
    // the second record, and the whole list fails.
    EXPECT_EQ(decode_container_list(R"([{"Id": "a"}, {}])").size(), 2u);
    EXPECT_THROW(decode_container_list(R"([{"Id": "a"}, {"Names": "b"}])"), DockerError);
    EXPECT_THROW(decode_container_list(R"({"Id": "a"})"), DockerError);
}

struct PullLine {
    std::string line;
    // Filled by position as id, error, status, progress and progress detail. An empty pair of
    // braces in a row stands for a field that is absent.
    CreateImageInfo expected;
};

void PrintTo(const PullLine& c, std::ostream* os) { *os << c.line; }

// The table runs as suite Records/PullLineDecoding, so the plain TESTs below with the same name
// form a suite of their own and do not use this class.
class PullLineDecoding : public testing::TestWithParam<PullLine> {};

TEST_P(PullLineDecoding, ReadsTheRecord) {
    const CreateImageInfo got = decode_create_image_line(GetParam().line);
    const CreateImageInfo& want = GetParam().expected;
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.progress, want.progress);
    // Present but empty differs from absent: "progressDetail":{} gives a detail without numbers,
    // as in the "Download complete" row. ASSERT stops the test here, before the lines below would
    // dereference a detail that got does not have.
    ASSERT_EQ(got.progress_detail.has_value(), want.progress_detail.has_value());
    if (want.progress_detail) {
        EXPECT_EQ(got.progress_detail->current, want.progress_detail->current);
        EXPECT_EQ(got.progress_detail->total, want.progress_detail->total);
    }
}

// The error text comes from "error"; "errorDetail" is passed over like "extra". The last row shows
// that blanks before the object and a carriage return after it are accepted.
INSTANTIATE_TEST_SUITE_P(
    Records, PullLineDecoding,
    testing::Values(PullLine{R"({"status":"Pulling from vorlune/layers","id":"v1"})",
                             {"v1", {}, "Pulling from vorlune/layers", {}, {}}},
                    PullLine{
                        R"({"status":"Downloading","progressDetail":{"current":36445,"total":3001162},)"
                        R"("progress":"[>   ]  36.45kB/3.001MB","id":"9bd4883df01b"})",
                        {"9bd4883df01b", {}, "Downloading", "[>   ]  36.45kB/3.001MB", ProgressDetail{36445, 3001162}}},
                    PullLine{R"({"status":"Download complete","progressDetail":{},"id":"9bd4"})",
                             {"9bd4", {}, "Download complete", {}, ProgressDetail{}}},
                    PullLine{R"({"status":"Extracting","progressDetail":{"current":5},"id":"a"})",
                             {"a", {}, "Extracting", {}, ProgressDetail{5, {}}}},
                    PullLine{R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})",
                             {{}, "manifest unknown", {}, {}, {}}},
                    PullLine{R"({"id":null,"status":null,"progressDetail":null,"extra":[1]})", {}}, PullLine{"{}", {}},
                    PullLine{"  {\"status\":\"Digest: sha256:7dd6\"}\r", {{}, {}, "Digest: sha256:7dd6", {}, {}}}));

// The first five lines are not a complete JSON object. The others are objects with a wrong kind
// under a known key, at the top or inside progressDetail.
TEST(PullLineDecoding, LinesThatAreNotPullRecordsFail) {
    for (std::string_view line :
         {"", "not json", "[]", R"("status")", R"({"status":"Downloading")", R"({"id":5})", R"({"status":["x"]})",
          R"({"error":{}})", R"({"progress":1})", R"({"progressDetail":[]})", R"({"progressDetail":{"current":"1"}})",
          R"({"progressDetail":{"total":1.5}})"})
        EXPECT_THROW(decode_create_image_line(line), DockerError) << line;
}

// Turns a record into one line so that results and failure texts compare as strings. Present text
// is quoted and an absent field is a bare dash, which keeps an empty string apart from a missing
// one: id "a" with current 5 and no total gives "a" - - - {5 -}.
std::string describe(const CreateImageInfo& r) {
    auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
    auto number = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
    std::string out = text(r.id) + " " + text(r.error) + " " + text(r.status) + " " + text(r.progress);
    if (r.progress_detail)
        out += " {" + number(r.progress_detail->current) + " " + number(r.progress_detail->total) + "}";
    return out;
}

// The record and failure text a parsed JSON tree gives, which the line
// decoder, reading the parser's events, must give too.
std::string tree_decoded(std::string_view line) {
    // The error_code overload reports bad JSON as a value instead of throwing. The text built from
    // it is, word for word, what the line decoder has to give for the same line.
    boost::system::error_code ec;
    const json::value value = json::parse(line, ec);
    if (ec) return "pull record is not valid JSON: " + ec.message();
    try {
        return describe(decode_create_image_info(value));
    } catch (const DockerError& e) {
        return e.what();
    }
}

std::string line_decoded(std::string_view line) {
    try {
        // This overload returns a new record, so nothing of an earlier line can be in it. It is
        // the plain case beside the reused record below.
        return describe(decode_create_image_line(line));
    } catch (const DockerError& e) {
        return e.what();
    }
}

// Decoded into a record that still holds the fields of earlier lines.
std::string line_decoded_into(std::string_view line, CreateImageInfo& reused) {
    try {
        // Writes into the caller's record, so fields that the line lacks have to be cleared: {}
        // after {"id":"a"} must describe as four dashes.
        decode_create_image_line(line, reused);
        return describe(reused);
    } catch (const DockerError& e) {
        return e.what();
    }
}

TEST(PullLineDecoding, AgreesWithTheParsedTree) {
    // A value of the wrong kind cannot fail at once, since a later duplicate may replace it:
    // {"id":5,"id":"a"} decodes, the reverse order fails. Boost.JSON allows a depth of 32 by
    // default, so an object around 31 arrays parses and one around 32 does not.
    // 9223372036854775808 is one above the signed 64-bit maximum. The strings of 5000 characters
    // are there because a parser may hand over long text in several parts, which have to be
    // joined.
    std::vector<std::string> lines = {
        // duplicate keys: the last value counts
        R"({"id":5,"id":"a"})", R"({"id":"a","id":5})", R"({"id":"a","id":null})",
        R"({"progressDetail":{"current":1},"progressDetail":null})", R"({"progressDetail":[],"progressDetail":{}})",
        R"({"progressDetail":{},"progressDetail":[]})", R"({"progressDetail":{"current":1,"current":"x"}})",
        R"({"progressDetail":{"current":"x","current":2}})",
        R"({"progressDetail":{"current":"x"},"progressDetail":{}})",
        // known names elsewhere than where they count
        R"({"x":{"id":5,"progressDetail":[]},"id":"a"})", R"({"progressDetail":{"x":{"current":"s"},"total":2}})",
        R"({"progressDetail":{"id":5,"status":[]}})", R"({"current":"x","total":[]})", R"({"x":[[{"id":1}],2]})",
        // values of the wrong kind, first failure in field order
        R"({"progressDetail":{"total":true},"id":1})", R"({"status":1,"error":2})", R"({"progress":{"a":1}})",
        R"({"error":true})", R"({"progressDetail":5})", R"({"progressDetail":"x"})",
        R"({"progressDetail":{"current":null,"total":null}})", R"({"progressDetail":{"current":1.0}})",
        R"({"progressDetail":{"current":9223372036854775807,"total":9223372036854775808}})",
        R"({"progressDetail":{"current":-9223372036854775808,"total":1e3}})",
        R"({"progressDetail":{"current":{"a":[]}}})", R"({"progressDetail":{"total":[1]}})",
        // not a record
        "null", "1", R"("x")", R"([{"id":"a"}])", "true", "[]", "",
        // not JSON
        R"({"id":"a"} x)", R"({"id":"a"}{"id":"b"})", "/* c */{}", R"({"id":"a",})", R"({"status":"\ud800"})",
        "{\"status\":\"\xff\"}", R"({"id":"a")", "{\"id\":\"a\"}  \t", R"({"status":"Down\u006coading \"q\" \\"})",
        std::string(40, '[') + std::string(40, ']'), "{\"x\":" + std::string(31, '[') + std::string(31, ']') + "}",
        "{\"x\":" + std::string(32, '[') + std::string(32, ']') + "}",
        "{\"status\":\"" + std::string(5000, 'x') + "\"}",
        "{\"progress\":\"" +
            [] {
                std::string s;
                // Each round adds 8 characters of escapes that decode to 3 bytes, two for the
                // letter and one for the newline: 24000 characters become 9000 bytes.
                for (int i = 0; i < 3000; ++i) s += "\\u00e9\\n";
                return s;
            }() +
            "\"}",
        "{\"" + std::string(5000, 'k') + "\":1,\"id\":\"a\"}"};
    // Ordinary lines go in as well, so the passes with a reused record also move between them and
    // the unusual ones.
    for (std::string_view line :
         {R"({"status":"Pulling from vorlune/layers","id":"v1"})",
          R"({"status":"Downloading","progressDetail":{"current":36445,"total":3001162},"id":"9"})",
          R"({"errorDetail":{"message":"m"},"error":"m"})", "{}"})
        lines.emplace_back(line);
    for (const std::string& line : lines) EXPECT_EQ(line_decoded(line), tree_decoded(line)) << line;
    // Each line after each other: nothing of the line before may show through.
    CreateImageInfo reused;
    // A line that fails may leave the record partly filled; the next line still has to read as if
    // the record were new.
    for (const std::string& line : lines) EXPECT_EQ(line_decoded_into(line, reused), tree_decoded(line)) << line;
    // Going backwards puts each line after its other neighbour, with the record still holding what
    // the forward pass left in it.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        EXPECT_EQ(line_decoded_into(*line, reused), tree_decoded(*line)) << *line;
}

// An empty, null or missing Warnings gives an empty list alike, while given warnings keep their
// order.
TEST(ContainerCreateDecoding, ReadsIdAndWarnings) {
    auto plain = decode_container_create_body(R"({"Id":"e90e34656806","Warnings":[]})");
    EXPECT_EQ(plain.id, "e90e34656806");
    EXPECT_TRUE(plain.warnings.empty());
    EXPECT_TRUE(decode_container_create_body(R"({"Id":"e90e","Warnings":null})").warnings.empty());
    EXPECT_TRUE(decode_container_create_body(R"({"Id":"e90e"})").warnings.empty());
    auto warned = decode_container_create_body(R"({"Id":"e90e","Warnings":["low memory", "x"]})");
    EXPECT_EQ(warned.warnings, (std::vector<std::string>{"low memory", "x"}));
}

// The last rows with an Id show that a valid one does not make up for Warnings of the wrong kind.
TEST(ContainerCreateDecoding, RejectsAnswersWithoutAStringId) {
    for (std::string_view body : {R"({"Warnings":[]})", R"({"Id":null})", R"({"Id":42})",
                                  R"({"Id":"a","Warnings":"w"})", R"({"Id":"a","Warnings":[1]})", "[]", "<html>"})
        EXPECT_THROW(decode_container_create_body(body), DockerError) << body;
}

TEST(ImageInspectDecoding, ReadsThePortsVolumesAndEnvironmentOfConfig) {
    // ContainerConfig holds a port of its own, 1/tcp, which must not show up: the values come from
    // Config.
    const ImageInspect image = decode_image_inspect_body(
        R"({"Id":"sha256:ab","RepoTags":["web:1"],"ContainerConfig":{"ExposedPorts":{"1/tcp":{}}},)"
        R"("Config":{"ExposedPorts":{"8080/tcp":{},"53/udp":{}},"Volumes":{"/data":{},"/cache":{}},)"
        R"("Env":["PATH=/bin","A=1"],"Cmd":["httpd"]}})");
    EXPECT_EQ(image.id, "sha256:ab");
    // Ports and volumes are the keys of JSON objects and come out sorted as text, so "53/udp"
    // precedes "8080/tcp" although the body has them the other way round. Env is a list and keeps
    // its order.
    EXPECT_EQ(image.exposed_ports, (std::vector<std::string>{"53/udp", "8080/tcp"}));
    EXPECT_EQ(image.volumes, (std::vector<std::string>{"/cache", "/data"}));
    EXPECT_EQ(image.env, (std::vector<std::string>{"PATH=/bin", "A=1"}));
    // Id alone is enough: ImageInspect{"a"} sets the id and leaves the lists empty, which is what
    // a missing Config, a null one and null members must all give.
    for (std::string_view body : {R"({"Id":"a"})", R"({"Id":"a","Config":null})",
                                  R"({"Id":"a","Config":{"ExposedPorts":null,"Volumes":null,"Env":null}})"})
        EXPECT_EQ(decode_image_inspect_body(body), ImageInspect{"a"}) << body;
}

// Being optional does not extend to the wrong kind: a list for ExposedPorts or a string for
// Volumes fails, where null would have read as empty.
TEST(ImageInspectDecoding, RejectsMalformedAnswers) {
    for (std::string_view body :
         {R"({"Config":{}})", R"({"Id":1})", R"({"Id":"a","Config":[]})", R"({"Id":"a","Config":{"ExposedPorts":[]}})",
          R"({"Id":"a","Config":{"Volumes":"/data"}})", R"({"Id":"a","Config":{"Env":[1]}})", "[]", "<html>"})
        EXPECT_THROW(decode_image_inspect_body(body), DockerError) << body;
}

TEST(ImageSearchDecoding, ReadsTheEnginesRecords) {
    const auto results = decode_image_search(
        R"([{"star_count":3284,"is_official":true,"name":"busybox","is_automated":false,)"
        R"("description":"Busybox base image."},)"
        R"({"name":"team/app","description":null,"star_count":null,"is_official":null,"is_automated":true},)"
        R"({"name":"bare","extra":[1]}])");
    // The values are name, description, stars, official and automated. A record needs nothing but
    // its name; a null or missing key becomes an empty string, 0 or false.
    EXPECT_EQ(results, (std::vector<ImageSearchResult>{{"busybox", "Busybox base image.", 3284, true, false},
                                                       {"team/app", "", 0, false, true},
                                                       {"bare", "", 0, false, false}}));
    EXPECT_TRUE(decode_image_search("[]").empty());
}

// Nothing is converted: "5" and 1.5 are no star count, and "true" and 1 are no boolean. A null
// name fails although a null description is accepted.
TEST(ImageSearchDecoding, RejectsMalformedAnswers) {
    for (std::string_view body :
         {R"([{"description":"no name"}])", R"([{"name":null}])", R"([{"name":1}])",
          R"([{"name":"a","star_count":"5"}])", R"([{"name":"a","star_count":1.5}])",
          R"([{"name":"a","is_official":"true"}])", R"([{"name":"a","is_automated":1}])",
          R"([{"name":"a","description":[]}])", R"(["a"])", R"({"results":[]})", "null", "<html>", ""})
        EXPECT_THROW(decode_image_search(body), DockerError) << body;
}

}  // namespace
}  // namespace vorlune
