// The two one-shot list tasks. Every failure is dropped silently.
#pragma once

#include "docker/client.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

namespace vorlune {

boost::asio::awaitable<void> get_image_list(DockerClient docker, MessageSender sender);
boost::asio::awaitable<void> get_container_list(DockerClient docker, MessageSender sender);

// As those, and false once the interface is gone (the list could not be sent).
boost::asio::awaitable<bool> refresh_image_list(DockerClient docker, MessageSender sender);
boost::asio::awaitable<bool> refresh_container_list(DockerClient docker, MessageSender sender);

}  // namespace vorlune
