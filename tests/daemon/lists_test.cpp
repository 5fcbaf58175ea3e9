// The list tasks against the real daemon, and their silence on failure.
#include "daemon/lists.h"
#include "messages/runtime.h"
#include "sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace vorlune {
namespace {

// Runs the image and container list tasks to their end and looks at what each left in the channel.
// Since the task is over before the channel is read, only_message takes what is there without
// waiting: it gives nothing if there is no message or one of another type, and records a failure
// if a second one follows. With an unreachable daemon, the channel and both output streams must
// stay empty.
template <class T>
std::optional<T> only_message(MessageReceiver& rx) {
    auto first = rx.try_recv();
    if (!std::holds_alternative<Message>(first)) return std::nullopt;
    EXPECT_TRUE(std::holds_alternative<RecvError>(rx.try_recv())) << "more than one message";
    auto* payload = std::get_if<T>(&std::get<Message>(first));
    if (!payload) return std::nullopt;
    return std::move(*payload);
}

struct Lists : ::testing::Test {
    Runtime runtime{2};
    DockerClient daemon{test::test_docker_address()};
};

TEST_F(Lists, TheImageListHoldsTheSeedsWithAllTheirTags) {
    auto [tx, rx] = unbounded_channel<Message>();
    test::run_sync(runtime.context(), get_image_list(daemon, tx));
    auto list = only_message<ImageList>(rx);
    ASSERT_TRUE(list);
    // Both seed tags belong to one image, so finding it by the first is enough to check for the
    // second.
    auto seed = std::find_if(list->images.begin(), list->images.end(), [](const ImageSummary& i) {
        return std::find(i.repo_tags.begin(), i.repo_tags.end(), "vorlune-seed:latest") != i.repo_tags.end();
    });
    ASSERT_NE(seed, list->images.end());
    // Tests running beside this one may add tags of their own for a while.
    EXPECT_THAT(seed->repo_tags, testing::IsSupersetOf({"vorlune-seed:latest", "vorlune-seed:second"}));
    EXPECT_TRUE(seed->id.starts_with("sha256:"));
}

TEST_F(Lists, TheContainerListIncludesStoppedContainers) {
    auto [tx, rx] = unbounded_channel<Message>();
    test::run_sync(runtime.context(), get_container_list(daemon, tx));
    auto list = only_message<ContainerList>(rx);
    ASSERT_TRUE(list);
    // The daemon lists names with a leading slash. A container that is missing gives no value,
    // which equals no state, so the expectations below fail for it.
    auto state_of = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& c : list->containers)
            if (c.names && std::find(c.names->begin(), c.names->end(), name) != c.names->end()) return c.state;
        return std::nullopt;
    };
    EXPECT_EQ(state_of("/vorlune-running"), "running");
    EXPECT_EQ(state_of("/vorlune-exited"), "exited");
}

TEST_F(Lists, AnUnreachableDaemonIsDroppedSilently) {
    // A loopback port on which nothing is expected to listen, so that connecting fails.
    DockerClient nowhere("127.0.0.1:1");
    auto [tx, rx] = unbounded_channel<Message>();
    // Capturing has to begin before the tasks run, or their output would go unseen.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    test::run_sync(runtime.context(), get_image_list(nowhere, tx));
    test::run_sync(runtime.context(), get_container_list(nowhere, tx));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // `tx` is still alive here, so the error must be Empty; a message in the channel would make
    // std::get throw.
    EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Empty);
}

}  // namespace
}  // namespace vorlune
