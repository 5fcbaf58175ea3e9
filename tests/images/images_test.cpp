// Pull progress bookkeeping, pull references and container names.
#include "images/download.h"
#include "images/run.h"
#include "messages/runtime.h"
#include "fake_daemon.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <set>

namespace vorlune {
namespace {

// Builds one record of a pull stream. Each part is optional so that a table row can leave out the
// id, the status or the detail, as std::nullopt, and show what its absence does.
CreateImageInfo record(std::optional<std::string> id, std::optional<std::string> status,
                       std::optional<ProgressDetail> detail = std::nullopt) {
    CreateImageInfo r;
    r.id = std::move(id);
    r.status = std::move(status);
    r.progress_detail = detail;
    return r;
}

// Sets both numbers; rows that need one missing write ProgressDetail out themselves.
ProgressDetail detail(std::int64_t current, std::int64_t total) { return {current, total}; }

// One row: the records are applied in order to a fresh PullProgress, and the sums over its layers
// are compared after the last one.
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
    // The result of apply is added as 0 or 1, so the total is the number of records that yield a
    // pair.
    for (const auto& r : c.records) pairs += progress.apply(r);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(progress.download(), c.download);
    EXPECT_EQ(progress.extract(), c.extract);
}

// Each layer counts with its latest value: in LatestDownloadingWins a goes from 1 to 4 of 10 and b
// is at 2 of 5, so the sums are 4+2=6 and 10+5=15. In PullCompleteCompletesTheDownload a is lifted
// to its total, 3001174, and b adds 1 of 10, giving 3001175 of 3001184. An unknown status changes
// no sum but still yields a pair; only a record without id or status yields none.
INSTANTIATE_TEST_SUITE_P(
    Table, PullRecords,
    ::testing::Values(
        RecordCase{"OtherStatusTouchesNothing", {record("a", "Pulling fs layer")}, {0, 0}, {0, 0}, 1},
        RecordCase{"LatestDownloadingWins",
                   {record("a", "Downloading", detail(1, 10)), record("a", "Downloading", detail(4, 10)),
                    record("b", "Downloading", detail(2, 5))},
                   {6, 15},
                   {0, 0},
                   3},
        RecordCase{"DownloadCompleteFillsItsEntry",
                   {record("a", "Downloading", detail(1, 10)), record("a", "Download complete")},
                   {10, 10},
                   {0, 0},
                   2},
        RecordCase{"DownloadCompleteWithoutEntryMakesNone",
                   {record("z", "Download complete", detail(3, 9))},
                   {0, 0},
                   {0, 0},
                   1},
        // A loaded daemon may skip "Download complete": the later states of
        // the layer complete its download.
        RecordCase{"ExtractingCompletesTheDownload",
                   {record("a", "Downloading", detail(2, 8)), record("a", "Extracting", detail(5, 8))},
                   {8, 8},
                   {5, 8},
                   2},
        RecordCase{"PullCompleteCompletesTheDownload",
                   {record("a", "Downloading", detail(36445, 3001174)), record("b", "Downloading", detail(1, 10)),
                    record("a", "Pull complete")},
                   {3001175, 3001184},
                   {0, 0},
                   3},
        RecordCase{"ExtractingMakesNoDownloadEntry",
                   {record("a", "Extracting", detail(5, 8)), record("b", "Pull complete")},
                   {0, 0},
                   {5, 8},
                   2},
        RecordCase{"DownloadCompleteLeavesExtract",
                   {record("a", "Extracting", detail(1, 8)), record("a", "Download complete")},
                   {0, 0},
                   {1, 8},
                   2},
        RecordCase{"ComparisonIsExact",
                   {record("a", "downloading", detail(1, 2)), record("a", "Downloading ", detail(1, 2)),
                    record("a", "Downloading now", detail(1, 2)), record("a", "EXTRACTING", detail(1, 2))},
                   {0, 0},
                   {0, 0},
                   4},
        RecordCase{"NoIdOrNoStatusIsDropped",
                   {record(std::nullopt, "Downloading", detail(1, 2)), record("a", std::nullopt, detail(1, 2))},
                   {0, 0},
                   {0, 0},
                   0},
        RecordCase{"MissingDetailCountsAsZero",
                   {record("a", "Downloading", detail(3, 4)), record("a", "Downloading"),
                    record("b", "Downloading", ProgressDetail{})},
                   {0, 0},
                   {0, 0},
                   3},
        RecordCase{"PartialDetail", {record("a", "Downloading", ProgressDetail{std::nullopt, 7})}, {0, 7}, {0, 0}, 1},
        // The daemon's numbers are not checked: sums stop at the limits.
        RecordCase{"HugeTotalsSaturate",
                   {record("a", "Downloading", detail(INT64_MAX, INT64_MAX)), record("b", "Downloading", detail(1, 5)),
                    record("c", "Extracting", detail(INT64_MIN, INT64_MIN)), record("d", "Extracting", detail(-1, -1))},
                   {INT64_MAX, INT64_MAX},
                   {INT64_MIN, INT64_MIN},
                   4}),
    [](const auto& info) { return std::string(info.param.name); });

// The sums as every record used to recompute them: over the latest value of
// each layer, from scratch, saturating at the 64-bit limits.
struct ScratchSums {
    // Keyed by layer id, so a new record for a layer replaces its old value and does not add to
    // it.
    std::map<std::string, Progress> download, extract;

    // Expects id, status and detail all to be set, since it dereferences them unchecked; the test
    // below builds only such records.
    void apply(const CreateImageInfo& r) {
        const Progress value{r.progress_detail->current.value_or(0), r.progress_detail->total.value_or(0)};
        // Only an existing entry is completed. A layer never seen downloading gets none, which
        // matches the DownloadCompleteWithoutEntryMakesNone row.
        auto complete = [&] {
            if (auto e = download.find(*r.id); e != download.end()) e->second.current = e->second.total;
        };
        if (*r.status == "Downloading") download[*r.id] = value;
        // The comma keeps both actions under the if: the extract value is stored, then the layer's
        // download is completed.
        if (*r.status == "Extracting") extract[*r.id] = value, complete();
        if (*r.status == "Download complete" || *r.status == "Pull complete") complete();
    }
    // Clamps only at the upper limit, which is enough because the values fed to it are never
    // negative. A sum already at the limit stays there, as adding zero leaves it and adding more
    // overflows again.
    static Progress sum(const std::map<std::string, Progress>& table) {
        Progress out;
        for (const auto& [id, p] : table) {
            // The builtin stores the wrapped result even when it reports an overflow, so the limit
            // has to be written over it.
            if (__builtin_add_overflow(out.current, p.current, &out.current)) out.current = INT64_MAX;
            if (__builtin_add_overflow(out.total, p.total, &out.total)) out.total = INT64_MAX;
        }
        return out;
    }
};

TEST(PullRecords, RunningSumsEqualTheSumsFromScratchOverManyLayers) {
    // Sizes near the limit saturate the sums; later smaller values of the same
    // layers bring them back below it, which a saturating running total
    // would get wrong.
    std::mt19937_64 random(7);
    const char* statuses[] = {"Downloading", "Extracting", "Download complete", "Pull complete", "Waiting"};
    PullProgress progress;
    ScratchSums scratch;
    for (int i = 0; i < 60000; ++i) {
        // Random records at first, then one small "Downloading" for every layer.
        const bool last_pass = i >= 40000;
        const std::string id = "layer" + std::to_string(last_pass ? i - 40000 : random() % 20000);
        // About one in a thousand of the first 40000 records is huge, and two such downloads held
        // at once are enough to pass the limit.
        const bool huge = !last_pass && random() % 1000 == 0;
        // A huge total lies within 999 of INT64_MAX; an ordinary one is below 50 million.
        const std::int64_t total =
            huge ? INT64_MAX - std::int64_t(random() % 1000) : std::int64_t(random() % 50'000'000);
        // A total of zero would make the remainder a division by zero, so current is then 0.
        // Otherwise it stays below the total.
        const std::int64_t current = total ? std::int64_t(random() % std::uint64_t(total)) : 0;
        const CreateImageInfo r =
            record(id, last_pass ? "Downloading" : statuses[random() % 5], detail(current, total));
        // Every record here has an id and a status, so each one yields a pair, "Waiting" included.
        ASSERT_TRUE(progress.apply(r));
        scratch.apply(r);
        // Summing from scratch walks up to 20000 layers, too slow to do for every record. The sums
        // are compared at every 101st, and at each one around the change of pass at 40000 and near
        // the end.
        if (i % 101 == 0 || i > 59900 || (i > 39900 && i < 40100)) {
            ASSERT_EQ(progress.download(), ScratchSums::sum(scratch.download)) << "record " << i;
            ASSERT_EQ(progress.extract(), ScratchSums::sum(scratch.extract)) << "record " << i;
        }
    }
    // After the last pass the total is at most 20000 times 50 million, or 10^12, far under the
    // limit. A running total that had lost what it clamped could not come back to the right value.
    // Extraction is left out, since the last pass does not replace its sizes.
    EXPECT_LT(progress.download().total, INT64_MAX) << "the huge sizes were all replaced";
}

// One row: how many layers are known and how many are done in each phase, and whether the size of
// every layer that matters to a phase is known.
struct LayerCase {
    const char* name;
    std::vector<CreateImageInfo> records;
    std::size_t layers, downloaded, extracted;
    bool download_known, extract_known;
};

class PullLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(PullLayers, CountLayersDoneAndKnownSizes) {
    const LayerCase& c = GetParam();
    PullProgress progress;
    // Whether a record yields a pair does not matter here, so the result of apply is dropped.
    for (const auto& r : c.records) progress.apply(r);
    EXPECT_EQ(progress.layers(), c.layers);
    EXPECT_EQ(progress.downloaded(), c.downloaded);
    EXPECT_EQ(progress.extracted(), c.extracted);
    EXPECT_EQ(progress.download_sizes_known(), c.download_known);
    EXPECT_EQ(progress.extract_sizes_known(), c.extract_known);
}

// The id of "Pulling from" is a tag, so it makes no layer, and with no layers both sizes count as
// known. In AlreadyExistsIsDoneWithBoth a is finished in both phases and needs no size; b has a
// download total of 9 but no extraction record yet, hence true and false. In
// ExtractingSizeKnownFromItsRecord the download was completed without a size ever being given, and
// it still counts as known. A repeated "Pull complete" does not count a layer twice.
INSTANTIATE_TEST_SUITE_P(
    Table, PullLayers,
    ::testing::Values(LayerCase{"PullingFromNamesTheTag", {record("v1", "Pulling from team/app")}, 0, 0, 0, true, true},
                      LayerCase{"AnnouncedLayersHaveNoSizeYet",
                                {record("v1", "Pulling from team/app"), record("a", "Pulling fs layer"),
                                 record("b", "Waiting")},
                                2,
                                0,
                                0,
                                false,
                                false},
                      LayerCase{"AlreadyExistsIsDoneWithBoth",
                                {record("a", "Already exists"), record("b", "Downloading", detail(1, 9))},
                                2,
                                1,
                                1,
                                true,
                                false},
                      LayerCase{"ATotalOfZeroIsNotKnown",
                                {record("a", "Downloading", detail(5, 0)), record("b", "Downloading", detail(1, 9))},
                                2,
                                0,
                                0,
                                false,
                                false},
                      LayerCase{"DoneLayersCountOnce",
                                {record("a", "Downloading", detail(1, 9)), record("a", "Download complete"),
                                 record("a", "Extracting", detail(4, 9)), record("a", "Extracting", detail(9, 9)),
                                 record("a", "Pull complete"), record("a", "Pull complete")},
                                1,
                                1,
                                1,
                                true,
                                true},
                      LayerCase{"ExtractingSizeKnownFromItsRecord",
                                {record("a", "Download complete"), record("a", "Extracting", detail(1, 9))},
                                1,
                                1,
                                0,
                                true,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// One pull record at a moment of a recorded stream.
struct Timed {
    // Milliseconds from the start of the stream. The test sets its clock straight from this, so
    // the values in a stream must not go backwards.
    int ms;
    CreateImageInfo record;
};

// One row: a stream to play and a function that judges what the meter gave out along the way.
struct MeterCase {
    const char* name;
    std::vector<Timed> stream;
    // Checks the details given, each with the moment it was given.
    std::function<void(const std::vector<std::pair<int, PullDetails>>&)> check;
};

class PullRate : public ::testing::TestWithParam<MeterCase> {};

TEST_P(PullRate, OverRecordedStreams) {
    // Stands in for the clock, so a stream of seconds is played at once and the rates come out the
    // same on every run.
    RateWindow::Clock::time_point now{};
    // The lambda holds now by reference: each change to it is what the meter reads next, and it
    // must outlive the meter.
    PullMeter meter([&] { return now; });
    PullProgress progress;
    std::vector<std::pair<int, PullDetails>> given;
    for (const Timed& t : GetParam().stream) {
        // The clock moves before the record is applied, so the meter sees the new sums at the
        // moment they arrived.
        now = RateWindow::Clock::time_point(std::chrono::milliseconds(t.ms));
        progress.apply(t.record);
        // The meter is asked after every record and gives nothing when it is too soon, so the list
        // holds only what an interface would have been sent.
        if (auto details = meter.take(progress)) given.emplace_back(t.ms, *details);
    }
    GetParam().check(given);
}

// One layer of 30 MB arriving at 10 MB/s, a record every 10 ms, until `until_ms`.
std::vector<Timed> steady(int until_ms) {
    std::vector<Timed> out;
    // The end is included: steady(2000) makes 201 records, the last with 2000 * 10,000 =
    // 20,000,000 bytes. The layer is full at 3000 ms, so a larger until_ms would pass its total.
    for (int ms = 0; ms <= until_ms; ms += 10)
        out.push_back({ms, record("a", "Downloading", detail(ms * 10'000, 30'000'000))});
    return out;
}

// The meter is checked on streams whose rates can be worked out by hand. The tolerances allow for
// floating-point rounding only; the moments and byte counts are exact.
INSTANTIATE_TEST_SUITE_P(
    Table, PullRate,
    ::testing::Values(
        MeterCase{"ConstantRate", steady(2000),
                  [](const auto& given) {
                      // At most ten a second: one at the start and one per 100 ms.
                      ASSERT_EQ(given.size(), 21u);
                      // Records come every 10 ms, but two details in a row must be at least 100 ms
                      // apart.
                      for (std::size_t i = 1; i < given.size(); ++i)
                          EXPECT_GE(given[i].first - given[i - 1].first, 100);
                      const PhaseDetails& last = given.back().second.download;
                      EXPECT_EQ(last.current, 20'000'000);
                      EXPECT_EQ(last.total, 30'000'000);
                      EXPECT_NEAR(last.rate, 10'000'000, 1);
                      ASSERT_TRUE(last.seconds_left);
                      // At 2000 ms, 30,000,000 - 20,000,000 bytes are left at 10,000,000 a second,
                      // which makes one second.
                      EXPECT_NEAR(*last.seconds_left, 1.0, 1e-9);
                      EXPECT_EQ(last.layers, 1u);
                      // The layer is still downloading, so it is counted but not done.
                      EXPECT_EQ(last.layers_done, 0u);
                      EXPECT_FALSE(given.front().second.download.seconds_left) << "no rate from one sample";
                  }},
        MeterCase{"AStallSlowsTheRateOverTheLastSeconds",
                  [] {
                      // The first second brings 10,000,000 bytes. The next record comes 5 s later
                      // with only 100,000 more.
                      auto s = steady(1000);
                      s.push_back({6000, record("a", "Downloading", detail(10'100'000, 30'000'000))});
                      return s;
                  }(),
                  [](const auto& given) {
                      ASSERT_GE(given.size(), 2u);
                      // The details before the last were given ahead of the stall and still show
                      // the full speed.
                      EXPECT_NEAR(given[given.size() - 2].second.download.rate, 10'000'000, 1);
                      const PhaseDetails& after = given.back().second.download;
                      EXPECT_EQ(given.back().first, 6000);
                      // 100 kB more in the 5 s since the last sample before the window.
                      EXPECT_NEAR(after.rate, 100'000.0 / 5, 1e-6);
                      ASSERT_TRUE(after.seconds_left);
                      // 30,000,000 - 10,100,000 leaves 19,900,000 bytes, and at 20,000 a second
                      // that is 995 seconds.
                      EXPECT_NEAR(*after.seconds_left, 19'900'000 / 20'000.0, 1e-6);
                  }},
        MeterCase{"NoTimeLeftUntilEveryLayerHasItsTotal",
                  [] {
                      // Both layers are announced before either has a size, so the sum of totals
                      // would be too small to work out a time from.
                      std::vector<Timed> s{{0, record("v1", "Pulling from team/app")},
                                           {0, record("a", "Pulling fs layer")},
                                           {0, record("b", "Pulling fs layer")}};
                      for (int ms = 0; ms <= 1000; ms += 10) {
                          // b's total comes with its record at 500 ms.
                          s.push_back({ms, record("b", "Downloading", detail(ms * 1000, ms >= 500 ? 2'000'000 : 0))});
                          // At each moment a's record follows b's, and this order decides the sums
                          // checked below.
                          s.push_back({ms, record("a", "Downloading", detail(ms * 1000, 2'000'000))});
                      }
                      return s;
                  }(),
                  [](const auto& given) {
                      // One at the start and one per 100 ms up to 1000 ms, although each moment
                      // brings at least two records.
                      ASSERT_EQ(given.size(), 11u);
                      for (const auto& [ms, d] : given) {
                          // The first came with "Pulling from", before any layer.
                          EXPECT_EQ(d.download.layers, ms == 0 ? 0u : 2u) << ms;
                          // Until 500 ms b reports a total of 0, which counts as not known. A time
                          // worked out from a's 2,000,000 alone would jump when b's total arrived.
                          EXPECT_EQ(d.download.seconds_left.has_value(), ms >= 500) << ms;
                      }
                      const PhaseDetails& last = given.back().second.download;
                      // Both totals are in: 2,000,000 for each of the two layers.
                      EXPECT_EQ(last.total, 4'000'000);
                      // Taken after b's record of that moment, before a's.
                      EXPECT_EQ(last.current, 1'990'000);
                      // The bytes grew from 0 to 1,990,000 within the one second of the stream.
                      EXPECT_NEAR(last.rate, 1'990'000, 1);
                      // 4,000,000 - 1,990,000 leaves 2,010,000 bytes to come.
                      EXPECT_NEAR(*last.seconds_left, 2'010'000 / 1'990'000.0, 1e-9);
                  }},
        MeterCase{"ExtractionHasItsOwnRateAndLayers",
                  [] {
                      // a is done in both phases from the start, while b is downloaded but still
                      // has to be extracted.
                      std::vector<Timed> s{{0, record("a", "Already exists")}, {0, record("b", "Download complete")}};
                      // Extraction runs at 4,000,000 bytes a second, and the record at 1000 ms
                      // reaches the total.
                      for (int ms = 0; ms <= 1000; ms += 50)
                          s.push_back({ms, record("b", "Extracting", detail(ms * 4000, 4'000'000))});
                      // Exactly 100 ms after the last details, so this record is just late enough
                      // to be given out as well.
                      s.push_back({1100, record("b", "Pull complete")});
                      return s;
                  }(),
                  [](const auto& given) {
                      // The details before the last are those of 1000 ms, when b has all its bytes
                      // extracted but no "Pull complete" yet.
                      const PhaseDetails& mid = given[given.size() - 2].second.extract;
                      EXPECT_NEAR(mid.rate, 4'000'000, 1);
                      // Only a counts. Reaching the total does not make b done; the record that
                      // says so does.
                      EXPECT_EQ(mid.layers_done, 1u);
                      ASSERT_TRUE(mid.seconds_left);
                      // Nothing is left to extract, so the time is given as zero and not left out.
                      EXPECT_NEAR(*mid.seconds_left, 0.0, 1e-9);
                      const PullDetails& last = given.back().second;
                      EXPECT_EQ(last.extract.layers_done, 2u);
                      EXPECT_EQ(last.download.layers_done, 2u);
                      EXPECT_EQ(last.extract.layers, 2u);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// One row: a name as typed, and the two parts it must be split into for the daemon.
struct ReferenceCase {
    const char* typed;
    const char* from_image;
    const char* tag;
};

class PullReference : public ::testing::TestWithParam<ReferenceCase> {};

// The options not derived from the name must stay empty, whatever was typed.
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
    ::testing::Values(ReferenceCase{"busybox", "busybox", "latest"}, ReferenceCase{"busybox:1.36", "busybox", "1.36"},
                      ReferenceCase{"127.0.0.1:5000/team/app", "127.0.0.1:5000/team/app", "latest"},
                      ReferenceCase{"127.0.0.1:5000/team/app:v1", "127.0.0.1:5000/team/app", "v1"},
                      ReferenceCase{"app@sha256:abcd", "app", "sha256:abcd"},
                      ReferenceCase{"host:5000/app:v1@sha256:abcd", "host:5000/app:v1", "sha256:abcd"},
                      ReferenceCase{"  spaced ", "  spaced ", "latest"}));

// Such a name has its separator but nothing after it. It is refused with a reason, not completed
// with latest as a name without any tag is.
TEST(PullReference, ANameEndingInColonOrAtIsRefused) {
    const std::pair<const char*, const char*> refused[] = {
        {"busybox:", "\"busybox:\" has no tag after \":\""},
        {"127.0.0.1:5000/team/app:", "\"127.0.0.1:5000/team/app:\" has no tag after \":\""},
        {"app@", "\"app@\" has no digest after \"@\""},
        {"app:v1@", "\"app:v1@\" has no digest after \"@\""},
        {"app@sha256:", "\"app@sha256:\" has no digest after \"@sha256:\""},
        {"host:5000/app:v1@sha256:", "\"host:5000/app:v1@sha256:\" has no digest after \"@sha256:\""},
    };
    for (const auto& [name, why] : refused) {
        const auto found = refused_reference(name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(*found, why);
    }
    // The empty name is not refused here; the download has its own silent answer to it, checked
    // further down.
    for (const char* name : {"", "busybox", "busybox:1", "127.0.0.1:5000/team/app", "app@sha256:ab"})
        EXPECT_FALSE(refused_reference(name)) << name;
}

TEST(Download, ARefusedNameIsReportedAndNothingIsSent) {
    // Set by the daemon's handler and read by the test body, which may be on different threads,
    // hence atomic.
    std::atomic<bool> asked = false;
    // Only a request that was really read sets the flag; a connection opened and closed without
    // one does not.
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        if (c.read_request()) asked = true;
    });
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), download_image(DockerClient(daemon.address()), tx, "busybox:"));
    // The whole output is compared, so the refusal must be written once, with nothing before or
    // after it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "image name refused: \"busybox:\" has no tag after \":\"\n");
    EXPECT_TRUE(test::received(rx).empty());
    EXPECT_FALSE(asked);
}

// In the pattern, the 4 that opens the third group is the version, and 8, 9, a or b at the start
// of the fourth is the variant.
TEST(ContainerName, IsAFreshVersion4Uuid) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = random_uuid_v4();
        ASSERT_TRUE(std::regex_match(name, form)) << name;
        seen.insert(name);
    }
    // The set drops duplicates, so a size of 1000 means that no two names were equal.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Download, AnEmptyNameSendsNothingAndAsksNothing) {
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    // Any request would fail loudly against this address.
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), download_image(DockerClient("127.0.0.1:1"), tx, ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // std::get throws if a message is there instead. The error is Empty and not a closed channel,
    // because the test itself still holds a sender.
    EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Empty);
}

// The error record stands between two progress records, so the test can tell whether reading goes
// on after it.
TEST(Download, AFailureInsideTheStreamIsWrittenAndTheStreamReadToItsEnd) {
    // A registry refusal mid-pull arrives as a record with "error" and no id.
    const std::string records = R"({"status":"Pulling from team/app","id":"v1"})"
                                "\n"
                                R"({"status":"Downloading","id":"a","progressDetail":{"current":1,"total":4}})"
                                "\n"
                                R"({"errorDetail":{"message":"unauthorized: boom"},"error":"unauthorized: boom"})"
                                "\n"
                                R"({"status":"Downloading","id":"a","progressDetail":{"current":2,"total":4}})"
                                "\n";
    test::FakeDaemon daemon([&](test::FakeConnection& c) {
        if (!c.read_request()) return;
        // The response begins as an ordinary success, so the refusal can be learned only from the
        // records in its body.
        c.write(test::chunked_head);
        c.write(test::chunk(records));
        // The chunk of length zero ends the body properly, so the error reported can only be the
        // one in the record and not a broken connection.
        c.write("0\r\n\r\n");
    });
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), download_image(DockerClient(daemon.address()), tx, "team/app"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "image pull failed: unauthorized: boom\n");
    std::vector<Progress> downloads;
    std::vector<PullDetails> details;
    for (const Message& m : test::received(rx)) {
        if (auto* d = std::get_if<DownloadProgress>(&m)) downloads.push_back(d->progress);
        if (auto* d = std::get_if<Boxed<PullDetails>>(&m)) details.push_back(**d);
    }
    // "Pulling from" gives {0, 0}, and the records for a give {1, 4} and {2, 4}. The error record
    // has no id and adds nothing; {2, 4} arriving at all shows the stream was read past it.
    EXPECT_EQ(downloads, (std::vector<Progress>{{0, 0}, {1, 4}, {2, 4}}));
    // The first details at once, after the records of the first read (which
    // may hold them all), and the last at the end of the stream.
    ASSERT_GE(details.size(), 2u);
    // There is no layer yet if the first read held only the "Pulling from" record, and one if it
    // held more.
    EXPECT_LE(details.front().download.layers, 1u);
    // The rate and the time left depend on the real clock, so they are compared with themselves.
    // The rest is fixed: 2 of 4 bytes, and none of the one layer done.
    EXPECT_EQ(details.back().download,
              (PhaseDetails{2, 4, details.back().download.rate, details.back().download.seconds_left, 0, 1}));
}

}  // namespace
}  // namespace vorlune
