// Pulls through the real dockerd from the private registry of the `registry`
// fixture, which holds REGISTRY/vorlune/layers:v1 and :v2.
#include "docker/client.h"
#include "docker_sync.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vorlune {
namespace {

namespace asio = boost::asio;

// Pulls two tags of one repository through a real daemon and checks the progress records, the
// image list and the error for a missing tag. Each test gets a fresh fixture whose constructor
// first calls for the repository's removal, so that a pull has layers to fetch. The coroutines run
// to completion one after another on the fixture's single io_context, and the records are drained
// before the listing is asked for.
class PullTest : public testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_here(context_, std::move(task));
    }

    // Matches the full "repository:tag" string exactly, so another tag of the same repository does
    // not count.
    bool listed(const std::string& reference) {
        for (const auto& image : run(client_.list_images()))
            if (std::find(image.repo_tags.begin(), image.repo_tags.end(), reference) != image.repo_tags.end())
                return true;
        return false;
    }

    // The body runs after the member initializers, so repository_ is already set here.
    PullTest() { test::remove_repository(repository_); }

    const std::string repository_ = test::test_registry_address() + "/vorlune/layers";
    asio::io_context context_;
    DockerClient client_{test::test_docker_address()};
};

TEST_F(PullTest, LayersDownloadAndTheImageIsListedAfterwards) {
    auto records = run(test::drain(client_.create_image({repository_, "", "", "v1", ""})));
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_FALSE(r.error) << *r.error;

    // Sets, because one layer id can come up in many progress records and must count once.
    std::set<std::string> downloaded;
    std::set<std::string> extracted;
    for (const auto& r : records) {
        if (!r.id || !r.status) continue;
        if (*r.status == "Downloading") {
            // Asserted, not expected: the next line dereferences the optional.
            ASSERT_TRUE(r.progress_detail);
            EXPECT_GT(r.progress_detail->total.value_or(0), 0);
            downloaded.insert(*r.id);
        }
        if (*r.status == "Extracting") extracted.insert(*r.id);
    }
    // Two layers of 3 MB of their own; the seed's layer may already be here.
    EXPECT_GE(downloaded.size(), 2u);
    EXPECT_GE(extracted.size(), 2u);
    ASSERT_TRUE(records.back().status);
    EXPECT_NE(records.back().status->find(repository_ + ":v1"), std::string::npos) << *records.back().status;

    EXPECT_TRUE(listed(repository_ + ":v1"));
    // The pull and the listing ran in turn, so one idle connection is left, not one for each
    // request.
    EXPECT_EQ(client_.idle_connections(), 1u);
}

TEST_F(PullTest, SecondTagReusesTheLayersItShares) {
    run(test::drain(client_.create_image({repository_, "", "", "v1", ""})));
    auto records = run(test::drain(client_.create_image({repository_, "", "", "v2", ""})));
    auto count = [&](std::string_view status) {
        return std::count_if(records.begin(), records.end(),
                             [&](const CreateImageInfo& r) { return r.status == status; });
    };
    // A record without a status compares unequal and is not counted. The three are the seed's
    // layer and the two that v1 brought, which is why v1 is pulled first.
    EXPECT_GE(count("Already exists"), 3);
    EXPECT_GE(count("Pull complete"), 1);
    EXPECT_TRUE(listed(repository_ + ":v2"));
}

TEST_F(PullTest, UnknownTagFailsWithTheDaemonsMessage) {
    // Stands outside the try block: the refusal is expected from the first next(), not from making
    // the stream.
    PullStream stream = client_.create_image({repository_, "", "", "no-such-tag", ""});
    try {
        run(stream.next());
        FAIL() << "pulled";
    } catch (const DockerError& e) {
        EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vorlune
