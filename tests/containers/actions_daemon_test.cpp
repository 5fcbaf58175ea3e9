// Stop, start and remove against the real test daemon, on containers and
// images each test makes itself.
#include "containers/actions.h"
#include "images/remove.h"
#include "messages/runtime.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vorlune {
namespace {

// A container that ends with status 0 on SIGTERM and leaves a mark in /out. It
// says "ready" once its trap is set: a signal before that would end it unmarked.
constexpr const char* graceful_command =
    R"(sh -c 'trap "echo stopped > /out/stopped; exit 0" TERM; echo ready; while :; do sleep 0.1; done')";

// Drives the stop, start, remove and untag tasks against a live daemon, then checks the list each
// task sends and what the daemon itself reports. Set-up and clean-up go through the docker command
// line, so they do not rest on the client being tested. Names carry the process id and are noted
// in made_containers and made_images for the destructor. Tasks go through run(), which hands back
// their standard error and their list.
struct ManageOnDaemon : ::testing::Test {
    Runtime runtime{2};
    DockerClient daemon{test::test_docker_address()};
    const std::string suffix = std::to_string(::getpid());
    std::vector<std::string> made_containers;
    std::vector<std::string> made_images;
    // Mounted at /out in the containers. The name depends only on the process id, so the tests of
    // one process use the same path one after another.
    std::filesystem::path out = std::filesystem::temp_directory_path() / ("vorlune-manage-" + suffix);

    ManageOnDaemon() {
        std::filesystem::create_directories(out);
        // A mark left by an earlier run with the same process id would let the check for the stop
        // signal pass without a signal.
        std::filesystem::remove(out / "stopped");
    }

    // Containers go first, because a plain rmi refuses an image that a container still uses.
    // Errors are dropped: a test may already have removed what it made.
    ~ManageOnDaemon() override {
        for (const auto& name : made_containers) docker("rm -f " + name + " >/dev/null 2>&1");
        for (const auto& name : made_images) docker("rmi " + name + " >/dev/null 2>&1");
        std::filesystem::remove_all(out);
    }

    // The string goes through a shell, so pipes and redirections in it work. The result is 0 only
    // on success; for a pipe that means its last command.
    int docker(const std::string& arguments) {
        const std::string command = "docker -H tcp://" + test::test_docker_address() + " " + arguments;
        return std::system(command.c_str());
    }

    // A container of ours from the seed image: running unless `create_only`.
    std::string make_container(const std::string& name, bool create_only = false) {
        const std::string full = "vorlune-manage-" + name + "-" + suffix;
        // Noted before it is made, so that a container whose start fails is still cleaned up.
        made_containers.push_back(full);
        const std::string how = create_only ? "create" : "run -d";
        EXPECT_EQ(docker(how + " --name " + full + " -v " + out.string() + ":/out vorlune-seed:latest " +
                         graceful_command + " >/dev/null"),
                  0);
        // "run -d" returns before the shell inside has set its trap, so the log is polled for
        // "ready"; grep gives 0 once it is there. Past 20 seconds the wait ends without a failure
        // of its own. A container only created prints nothing, so it is not waited for.
        if (!create_only) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (docker("logs " + full + " 2>/dev/null | grep -q ready") != 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return full;
    }

    // An image of ours with a single tag: the seed image plus a label of its own.
    std::string make_image(const std::string& tag) {
        const std::string name = "vorlune-manage/" + tag + ":" + suffix;
        const std::string maker = "vorlune-manage-maker-" + tag + "-" + suffix;
        // A commit needs a container to work from; this one is never started.
        EXPECT_EQ(docker("create --name " + maker + " vorlune-seed:latest >/dev/null"), 0);
        EXPECT_EQ(docker("commit -c 'LABEL vorlune.test=" + tag + suffix + "' " + maker + " " + name + " >/dev/null"),
                  0);
        // The maker is not in made_containers, so nothing else would remove it.
        docker("rm " + maker + " >/dev/null");
        made_images.push_back(name);
        return name;
    }

    // The daemon lists names with a leading slash, so "x" is looked for as "/x". Returns a copy,
    // which may outlive the list.
    std::optional<ContainerSummary> find_container(const std::vector<ContainerSummary>& list, const std::string& name) {
        for (const auto& c : list)
            if (c.names && std::find(c.names->begin(), c.names->end(), "/" + name) != c.names->end()) return c;
        return std::nullopt;
    }
    // Asks the daemon afresh, independently of the list a task sent.
    std::optional<ContainerSummary> container(const std::string& name) {
        return find_container(test::run_sync(runtime.context(), daemon.list_containers()), name);
    }

    // The pointer leads into `list` and is valid only as long as the list is; null when no image
    // has the tag.
    const ImageSummary* find_image(const std::vector<ImageSummary>& list, const std::string& tag) {
        for (const auto& i : list)
            if (std::find(i.repo_tags.begin(), i.repo_tags.end(), tag) != i.repo_tags.end()) return &i;
        return nullptr;
    }
    // Searches by id because an image without its tags can still be listed, where a search by tag
    // would miss it.
    bool image_id_listed(const std::vector<ImageSummary>& list, const std::string& id) {
        return std::any_of(list.begin(), list.end(), [&](const ImageSummary& i) { return i.id == id; });
    }

    // Runs a task; returns what it wrote on standard error and the one list it sent.
    template <class List>
    std::pair<std::string, List> run(boost::asio::awaitable<void> (*task)(DockerClient, MessageSender, std::string),
                                     const std::string& argument) {
        auto [tx, rx] = unbounded_channel<Message>();
        // Capture spans only the task, so the text returned is the task's own.
        testing::internal::CaptureStderr();
        test::run_sync(runtime.context(), task(daemon, tx, argument));
        std::string err = testing::internal::GetCapturedStderr();
        auto messages = test::received(rx);
        EXPECT_EQ(messages.size(), 1u);
        // A missing or different message fails the test, yet an empty list is returned so the
        // caller can carry on without std::get throwing.
        if (messages.empty() || !std::holds_alternative<List>(messages.front())) {
            ADD_FAILURE() << "no list was sent";
            return {err, List{}};
        }
        return {err, std::get<List>(std::move(messages.front()))};
    }
};

TEST_F(ManageOnDaemon, StopAndStartAreFollowedByTheContainerList) {
    const std::string name = make_container("stop-start");
    auto [err, stopped] = run<ContainerList>(stop_instance, name);
    EXPECT_EQ(err, "");
    auto shown = find_container(stopped.containers, name);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state, "exited");
    // The trap exits with 0; a container killed by SIGKILL would show 137, which is 128 + 9.
    EXPECT_TRUE(shown->status && shown->status->starts_with("Exited (0)")) << "stopped by its signal, not killed";

    // Started by id where the stop used the name, so both forms are covered.
    auto [err2, started] = run<ContainerList>(start_instance, shown->id.value());
    EXPECT_EQ(err2, "");
    shown = find_container(started.containers, name);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state, "running");
}

TEST_F(ManageOnDaemon, RemovingARunningContainerStopsItFirst) {
    const std::string name = make_container("remove-running");
    ASSERT_EQ(container(name)->state, "running");
    auto [err, list] = run<ContainerList>(remove_instance, name);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(find_container(list.containers, name));
    EXPECT_FALSE(container(name));
    // Only the trap writes this file, so a forced removal without a signal would leave none.
    EXPECT_TRUE(std::filesystem::exists(out / "stopped")) << "the container had its stop signal";
}

TEST_F(ManageOnDaemon, RemovingAStoppedContainer) {
    const std::string name = make_container("remove-created", true);
    ASSERT_EQ(container(name)->state, "created");
    auto [err, list] = run<ContainerList>(remove_instance, name);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(find_container(list.containers, name));
}

TEST_F(ManageOnDaemon, FailuresAreReportedAndTheListStillComes) {
    // Never created, so each task is refused by the daemon.
    const std::string missing = "vorlune-manage-missing-" + suffix;
    const std::pair<boost::asio::awaitable<void> (*)(DockerClient, MessageSender, std::string), const char*> table[] = {
        {stop_instance, "failed to stop container: "},
        {start_instance, "failed to start container: "},
        {remove_instance, "failed to remove container: "}};
    for (const auto& [task, prefix] : table) {
        auto [err, list] = run<ContainerList>(task, missing);
        EXPECT_TRUE(err.starts_with(prefix)) << err;
        EXPECT_NE(err.find(missing), std::string::npos) << err;
        EXPECT_TRUE(find_container(list.containers, "vorlune-running")) << "the whole list";
    }
}

TEST_F(ManageOnDaemon, AnImageInUseIsNotRemoved) {
    const std::string image = make_image("in-use");
    const std::string user = "vorlune-manage-user-" + suffix;
    made_containers.push_back(user);
    // Created but never started: even so, the container counts as a user of the image.
    ASSERT_EQ(docker("create --name " + user + " " + image + " >/dev/null"), 0);
    auto [err, list] = run<ImageList>(remove_image_tag, image);
    EXPECT_TRUE(err.starts_with("failed to remove image: ")) << err;
    EXPECT_NE(err.find("conflict"), std::string::npos) << err;
    EXPECT_NE(find_image(list.images, image), nullptr) << "nothing removed, nothing forced";
}

TEST_F(ManageOnDaemon, RemovingATagKeepsTheImageAndTheLastTagRemovesIt) {
    const std::string image = make_image("tags");
    // A second tag with a registry host, a port and a path.
    const std::string other = "127.0.0.1:5999/vorlune-manage/other:" + suffix;
    // Tagging is local, so no registry is contacted. The name has two colons, and only the last
    // one starts the tag.
    ASSERT_EQ(docker("tag " + image + " " + other), 0);
    made_images.push_back(other);
    // The id is copied out because the list is a temporary that ends with this statement.
    const std::string id = find_image(test::run_sync(runtime.context(), daemon.list_images()), image)->id;

    auto [err, list] = run<ImageList>(remove_image_tag, other);
    EXPECT_EQ(err, "");
    EXPECT_EQ(find_image(list.images, other), nullptr);
    ASSERT_NE(find_image(list.images, image), nullptr);
    // The same id shows that only the tag went and the image was not replaced.
    EXPECT_EQ(find_image(list.images, image)->id, id);

    auto [err2, after] = run<ImageList>(remove_image_tag, image);
    EXPECT_EQ(err2, "");
    EXPECT_FALSE(image_id_listed(after.images, id)) << "the unused image went with its last tag";
    EXPECT_NE(find_image(after.images, "vorlune-seed:latest"), nullptr) << "its parent stays";
}

}  // namespace
}  // namespace vorlune
