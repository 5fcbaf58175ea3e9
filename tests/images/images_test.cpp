// Pull progress bookkeeping, pull references and container names.
#include "images/download.h"
#include "images/run.h"
#include "shell/runtime.h"
#include "fake_daemon.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vorlune {
namespace {

CreateImageInfo record(std::optional<std::string> id, std::optional<std::string> status,
                       std::optional<ProgressDetail> detail = std::nullopt) {
    CreateImageInfo r;
    r.id = std::move(id);
    r.status = std::move(status);
    r.progress_detail = detail;
    return r;
}

ProgressDetail detail(std::int64_t current, std::int64_t total) { return {current, total}; }

struct RecordCase {
    const char* name;
    std::vector<CreateImageInfo> records;
    Progress download;
    Progress extract;
    int pairs;  // records that yield a message pair
};

class PullRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(PullRecords, SumTheLatestValueOfEachLayer) {
    const RecordCase& c = GetParam();
    PullProgress progress;
    int pairs = 0;
    for (const auto& r : c.records) pairs += progress.apply(r);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(progress.download(), c.download);
    EXPECT_EQ(progress.extract(), c.extract);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PullRecords,
    ::testing::Values(
        RecordCase{"OtherStatusTouchesNothing", {record("a", "Pulling fs layer")}, {0, 0}, {0, 0}, 1},
        RecordCase{"LatestDownloadingWins",
                   {record("a", "Downloading", detail(1, 10)), record("a", "Downloading", detail(4, 10)),
                    record("b", "Downloading", detail(2, 5))},
                   {6, 15}, {0, 0}, 3},
        RecordCase{"DownloadCompleteFillsItsEntry",
                   {record("a", "Downloading", detail(1, 10)), record("a", "Download complete")}, {10, 10}, {0, 0}, 2},
        RecordCase{"DownloadCompleteWithoutEntryMakesNone", {record("z", "Download complete", detail(3, 9))}, {0, 0},
                   {0, 0}, 1},
        // A loaded daemon may skip "Download complete": the later states of
        // the layer complete its download.
        RecordCase{"ExtractingCompletesTheDownload",
                   {record("a", "Downloading", detail(2, 8)), record("a", "Extracting", detail(5, 8))}, {8, 8},
                   {5, 8}, 2},
        RecordCase{"PullCompleteCompletesTheDownload",
                   {record("a", "Downloading", detail(36445, 3001174)), record("b", "Downloading", detail(1, 10)),
                    record("a", "Pull complete")},
                   {3001175, 3001184}, {0, 0}, 3},
        RecordCase{"ExtractingMakesNoDownloadEntry", {record("a", "Extracting", detail(5, 8)),
                    record("b", "Pull complete")}, {0, 0}, {5, 8}, 2},
        RecordCase{"DownloadCompleteLeavesExtract",
                   {record("a", "Extracting", detail(1, 8)), record("a", "Download complete")}, {0, 0}, {1, 8}, 2},
        RecordCase{"ComparisonIsExact",
                   {record("a", "downloading", detail(1, 2)), record("a", "Downloading ", detail(1, 2)),
                    record("a", "Downloading now", detail(1, 2)), record("a", "EXTRACTING", detail(1, 2))},
                   {0, 0}, {0, 0}, 4},
        RecordCase{"NoIdOrNoStatusIsDropped",
                   {record(std::nullopt, "Downloading", detail(1, 2)), record("a", std::nullopt, detail(1, 2))}, {0, 0},
                   {0, 0}, 0},
        RecordCase{"MissingDetailCountsAsZero",
                   {record("a", "Downloading", detail(3, 4)), record("a", "Downloading"),
                    record("b", "Downloading", ProgressDetail{})},
                   {0, 0}, {0, 0}, 3},
        RecordCase{"PartialDetail", {record("a", "Downloading", ProgressDetail{std::nullopt, 7})}, {0, 7}, {0, 0},
                   1},
        // The daemon's numbers are not checked: sums stop at the limits.
        RecordCase{"HugeTotalsSaturate",
                   {record("a", "Downloading", detail(INT64_MAX, INT64_MAX)), record("b", "Downloading", detail(1, 5)),
                    record("c", "Extracting", detail(INT64_MIN, INT64_MIN)),
                    record("d", "Extracting", detail(-1, -1))},
                   {INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReferenceCase {
    const char* typed;
    const char* from_image;
    const char* tag;
};

class PullReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(PullReference, TagAndDigestGoIntoTheTag) {
    const auto& c = GetParam();
    const CreateImageOptions options = pull_options(c.typed);
    EXPECT_EQ(options.from_image, c.from_image);
    EXPECT_EQ(options.tag, c.tag);
    EXPECT_EQ(options.from_src, "");
    EXPECT_EQ(options.repo, "");
    EXPECT_EQ(options.platform, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PullReference,
    ::testing::Values(ReferenceCase{"busybox", "busybox", "latest"},
                      ReferenceCase{"busybox:1.36", "busybox", "1.36"},
                      ReferenceCase{"127.0.0.1:5000/team/app", "127.0.0.1:5000/team/app", "latest"},
                      ReferenceCase{"127.0.0.1:5000/team/app:v1", "127.0.0.1:5000/team/app", "v1"},
                      ReferenceCase{"app@sha256:abcd", "app", "sha256:abcd"},
                      ReferenceCase{"host:5000/app:v1@sha256:abcd", "host:5000/app:v1", "sha256:abcd"},
                      ReferenceCase{"  spaced ", "  spaced ", "latest"}));

TEST(ContainerName, IsAFreshVersion4Uuid) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = random_uuid_v4();
        ASSERT_TRUE(std::regex_match(name, form)) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Download, AnEmptyNameSendsNothingAndAsksNothing) {
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    // Any request would fail loudly against this address.
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), download_image(DockerClient("127.0.0.1:1"), tx, ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Empty);
}

TEST(Download, AFailureInsideTheStreamIsWrittenAndTheStreamReadToItsEnd) {
    // A registry refusal mid-pull arrives as a record with "error" and no id.
    const std::string records =
        R"({"status":"Pulling from team/app","id":"v1"})" "\n"
        R"({"status":"Downloading","id":"a","progressDetail":{"current":1,"total":4}})" "\n"
        R"({"errorDetail":{"message":"unauthorized: boom"},"error":"unauthorized: boom"})" "\n"
        R"({"status":"Downloading","id":"a","progressDetail":{"current":2,"total":4}})" "\n";
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        if (!c.read_request()) return;
        c.write(test::chunked_head);
        c.write(test::chunk(records));
        c.write("0\r\n\r\n");
    });
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), download_image(DockerClient(daemon.address()), tx, "team/app"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "image pull failed: unauthorized: boom\n");
    std::vector<Progress> downloads;
    for (const Message& m : test::received(rx))
        if (auto* d = std::get_if<DownloadProgress>(&m)) downloads.push_back(d->progress);
    EXPECT_EQ(downloads, (std::vector<Progress>{{0, 0}, {1, 4}, {2, 4}}));
}

}  // namespace
}  // namespace vorlune
