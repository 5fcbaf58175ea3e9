// Stopping, starting and removing containers. Each
// task reports a failure on standard error and then fetches the list it
// changed, so that the page follows, also after a failure.
#pragma once

#include "docker/client.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vorlune {

// `id` is a container's id or name.
boost::asio::awaitable<void> stop_instance(DockerClient docker, MessageSender sender, std::string id);
boost::asio::awaitable<void> start_instance(DockerClient docker, MessageSender sender, std::string id);
// Stops the container first (the daemon's stop: a signal, then its grace
// period), then removes it without force.
boost::asio::awaitable<void> remove_instance(DockerClient docker, MessageSender sender, std::string id);

}  // namespace vorlune
