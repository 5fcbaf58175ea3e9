/*
 * Runs each container action as a coroutine of two awaited steps, the daemon call inside
 * reported() and then get_container_list, so the list is asked for only once the call has
 * finished.
 */
#include "containers/actions.h"

#include "daemon/lists.h"
#include "messages/runtime.h"

namespace vorlune {
namespace {

// A failed stop throws past the removal, so a container that could not be stopped is not removed,
// and remove_instance reports either failure under one message.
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
    co_await reported(stop_then_remove(docker, std::move(id)), "failed to remove container");
    co_await get_container_list(std::move(docker), std::move(sender));
}

}  // namespace vorlune
