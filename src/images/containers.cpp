/*
 * Runs each Docker call as a step inside reported, which turns an exception into a reported
 * failure and returns normally. That is why the list fetch after a step is reached whether or not
 * the step worked. The list fetch comes last in each task, so it can take over docker and sender
 * by move.
 */
#include "images/containers.h"

#include "host/lists.h"
#include "tasks/runtime.h"

namespace vorlune {
namespace {

boost::asio::awaitable<void> reported(boost::asio::awaitable<void> step, const char* failure) {
    try {
        co_await std::move(step);
    } catch (const std::exception& e) {
        report_failure(failure, e.what());
    }
}

// If the stop throws, the remove is skipped and the exception passes up to reported, so both calls
// share one failure text.
boost::asio::awaitable<void> stop_then_remove(DockerClient docker, std::string id) {
    co_await docker.stop_container(id);
    co_await docker.remove_container(id);
}

}  // namespace

boost::asio::awaitable<void> stop_instance(DockerClient docker, MessageSender sender, std::string id) {
    co_await reported(docker.stop_container(std::move(id)), "failed to stop container");
    co_await get_container_list(std::move(docker), std::move(sender));
}

boost::asio::awaitable<void> start_instance(DockerClient docker, MessageSender sender, std::string id) {
    co_await reported(docker.start_container(std::move(id)), "failed to start container");
    co_await get_container_list(std::move(docker), std::move(sender));
}

boost::asio::awaitable<void> remove_instance(DockerClient docker, MessageSender sender, std::string id) {
    // docker is copied here because the list fetch below still needs it.
    co_await reported(stop_then_remove(docker, std::move(id)), "failed to remove container");
    co_await get_container_list(std::move(docker), std::move(sender));
}

boost::asio::awaitable<void> remove_image_tag(DockerClient docker, MessageSender sender, std::string name) {
    co_await reported(docker.remove_image(std::move(name)), "failed to remove image");
    co_await get_image_list(std::move(docker), std::move(sender));
}

}  // namespace vorlune
