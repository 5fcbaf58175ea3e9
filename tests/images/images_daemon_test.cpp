// Download and run against the real test daemon and registry.
#include "images/download.h"
#include "images/run.h"
#include "messages/runtime.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace vorlune {
namespace {

// Gives each test its own runtime and a client for the real daemon. Tests run a task to its end
// with run_sync, then compare what it sent, what it wrote to stderr and what the daemon lists
// afterwards. The daemon outlives the tests, so each one removes, tags or counts what it depends
// on first.
struct ImagesOnDaemon : ::testing::Test {
    Runtime runtime{2};
    DockerClient daemon{test::test_docker_address()};

    // The pointer returned points into the vector passed in, so it is good only while that vector
    // lives and is not reassigned. The tag is the whole reference, registry and repository
    // included.
    const ImageSummary* find_image(const std::vector<ImageSummary>& images, const std::string& tag) {
        for (const auto& image : images)
            if (std::find(image.repo_tags.begin(), image.repo_tags.end(), tag) != image.repo_tags.end()) return &image;
        return nullptr;
    }

    // Runs the task and returns the pairs it sent, in order; the details
    // between pairs are kept in `details`.
    std::vector<PullDetails> details;
    std::vector<std::pair<Progress, Progress>> pull(const std::string& name) {
        auto [tx, rx] = unbounded_channel<Message>();
        // The task is over when this returns, so the loop below drains a finished queue and never
        // has to wait.
        test::run_sync(runtime.context(), download_image(daemon, tx, name));
        std::vector<std::pair<Progress, Progress>> pairs;
        // A test may pull more than once, and the details of the earlier pull must not mix with
        // these.
        details.clear();
        for (;;) {
            auto first = rx.try_recv();
            // Any error from the channel, empty or closed, means that everything sent has been
            // read.
            if (!std::holds_alternative<Message>(first)) break;
            if (auto* d = std::get_if<Boxed<PullDetails>>(&std::get<Message>(first))) {
                details.push_back(**d);
                continue;
            }
            // Once a download message is taken, its extract message must be the very next one;
            // details may stand between pairs but not inside one.
            auto second = rx.try_recv();
            EXPECT_TRUE(std::holds_alternative<DownloadProgress>(std::get<Message>(first)));
            EXPECT_TRUE(std::holds_alternative<Message>(second));
            // An EXPECT does not leave the function, and an ASSERT cannot be used in one that
            // returns a value, so the loop is left by hand before std::get would throw.
            if (!std::holds_alternative<Message>(second)) break;
            EXPECT_TRUE(std::holds_alternative<ExtractProgress>(std::get<Message>(second)));
            pairs.emplace_back(std::get<DownloadProgress>(std::get<Message>(first)).progress,
                               std::get<ExtractProgress>(std::get<Message>(second)).progress);
        }
        return pairs;
    }
};

TEST_F(ImagesOnDaemon, ATaggedPullFetchesThatTagWithProgress) {
    const std::string repository = test::test_registry_address() + "/vorlune/layers";
    const std::string reference = repository + ":v2";
    // Layers already on the daemon would not be downloaded again, and the checks on sizes and
    // movement would have nothing to see.
    test::remove_repository(repository);
    testing::internal::CaptureStderr();
    const auto pairs = pull(reference);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(pairs.empty());
    const auto [download, extract] = pairs.back();
    EXPECT_GT(download.total, 1'000'000);
    EXPECT_EQ(download.current, download.total) << "each layer's download completes once it extracts";
    EXPECT_GT(extract.total, 1'000'000);
    // One pair with a partial count shows that progress was sent during the download and not only
    // at its end.
    const bool download_moved = std::any_of(pairs.begin(), pairs.end(), [](const auto& p) {
        return p.first.current > 0 && p.first.current < p.first.total;
    });
    EXPECT_TRUE(download_moved);

    // The details end with every layer of the image downloaded and extracted.
    ASSERT_FALSE(details.empty());
    const PullDetails& last = details.back();
    // The last details must agree with the last pair, although the two are sent as separate
    // messages.
    EXPECT_EQ(last.download.current, download.current);
    EXPECT_EQ(last.download.total, download.total);
    EXPECT_EQ(last.extract.total, extract.total);
    EXPECT_GE(last.download.layers, 1u);
    EXPECT_EQ(last.download.layers_done, last.download.layers);
    EXPECT_EQ(last.extract.layers_done, last.extract.layers);

    const auto images = test::run_sync(runtime.context(), daemon.list_images());
    EXPECT_NE(find_image(images, reference), nullptr);
}

TEST_F(ImagesOnDaemon, ADigestPullFetchesThatManifest) {
    const std::string reference = test::test_registry_address() + "/vorlune/layers:v2";
    (void)pull(reference);
    auto images = test::run_sync(runtime.context(), daemon.list_images());
    const ImageSummary* image = find_image(images, reference);
    ASSERT_NE(image, nullptr);
    ASSERT_FALSE(image->repo_digests.empty());
    // Copied out of the list, because image points into images, which is reassigned after the
    // second pull while this string is still needed.
    const std::string digest_reference = image->repo_digests.front();
    ASSERT_NE(digest_reference.find("@sha256:"), std::string::npos);
    const std::string id = image->id;

    // With the image still present, the second pull could leave the list as it was and the final
    // check would prove nothing.
    test::remove_image(id);
    testing::internal::CaptureStderr();
    (void)pull(digest_reference);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    images = test::run_sync(runtime.context(), daemon.list_images());
    // A pull by digest is looked up among repo_digests, since the reference asked for has no tag
    // to find in repo_tags.
    const bool pulled = std::any_of(images.begin(), images.end(), [&](const ImageSummary& i) {
        return std::find(i.repo_digests.begin(), i.repo_digests.end(), digest_reference) != i.repo_digests.end();
    });
    EXPECT_TRUE(pulled);
}

TEST_F(ImagesOnDaemon, AMissingImageEndsTheTaskWithItsMessage) {
    testing::internal::CaptureStderr();
    const auto pairs = pull(test::test_registry_address() + "/vorlune/missing:v1");
    const std::string err = testing::internal::GetCapturedStderr();
    // The failure has to come before any record that makes a pair, so no progress is shown for an
    // image that does not exist.
    EXPECT_TRUE(pairs.empty());
    EXPECT_NE(err.find("unexpected failure: "), std::string::npos) << err;
    EXPECT_NE(err.find("missing"), std::string::npos) << err;
}

TEST_F(ImagesOnDaemon, RunCreatesAndStartsAContainer) {
    // A tag of its own, so runs by other tests are not counted.
    const std::string tag_command =
        "docker -H tcp://" + test::test_docker_address() + " tag vorlune-seed:latest vorlune-seed:run-test";
    ASSERT_EQ(std::system(tag_command.c_str()), 0);
    auto count_running = [&] {
        const auto containers = test::run_sync(runtime.context(), daemon.list_containers());
        // A container that was created but not started, or that has already exited, is not
        // counted, so both steps of the run are checked.
        return std::count_if(containers.begin(), containers.end(), [](const ContainerSummary& c) {
            return c.image == "vorlune-seed:run-test" && c.state == "running";
        });
    };
    const auto before = count_running();
    test::run_sync(runtime.context(), run_container(daemon, "vorlune-seed:run-test"));
    // Compared with the count taken before, because containers from earlier runs of this test may
    // still be there.
    EXPECT_EQ(count_running(), before + 1);
}

TEST_F(ImagesOnDaemon, AFailedCreateIsReportedAndNothingIsStarted) {
    // Only containers of that image count: other tests make and remove theirs meanwhile.
    auto of_the_image = [&] {
        const auto containers = test::run_sync(runtime.context(), daemon.list_containers());
        return std::count_if(containers.begin(), containers.end(),
                             [](const ContainerSummary& c) { return c.image == "vorlune-no-such-image:1"; });
    };
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), run_container(daemon, "vorlune-no-such-image:1"));
    const std::string err = testing::internal::GetCapturedStderr();
    // The report must open the output, so nothing else may be written to stderr ahead of it.
    EXPECT_TRUE(err.starts_with("unexpected failure: ")) << err;
    EXPECT_NE(err.find("vorlune-no-such-image"), std::string::npos) << err;
    // The state is not looked at, so any listed container of this image fails the test, running or
    // not.
    EXPECT_EQ(of_the_image(), 0);
}

}  // namespace
}  // namespace vorlune
