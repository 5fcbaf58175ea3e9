// Stopping, starting and removing containers, and removing image tags. Each
// task reports a failure on standard error and then fetches the list it
// changed, so that the page follows, also after a failure.
#pragma once

#include "docker/client.h"
#include "tasks/message.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vorlune {

// `id` is a container's id or name.
boost::asio::awaitable<void> stop_instance(DockerClient docker, MessageSender sender, std::string id);
boost::asio::awaitable<void> start_instance(DockerClient docker, MessageSender sender, std::string id);
// Stops the container first (the daemon's stop: a signal, then its grace
// period), then removes it without force.
boost::asio::awaitable<void> remove_instance(DockerClient docker, MessageSender sender, std::string id);
// Removes the tag `name`, and the image with its last tag, without force.
boost::asio::awaitable<void> remove_image_tag(DockerClient docker, MessageSender sender, std::string name);

}  // namespace vorlune
