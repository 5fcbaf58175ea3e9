// Removing an image's tag. A failure is reported on standard error; the image
// list is fetched after it either way, so that the page follows.
#pragma once

#include "docker/client.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vorlune {

// Removes the tag `name`, and the image with its last tag, without force.
boost::asio::awaitable<void> remove_image_tag(DockerClient docker, MessageSender sender, std::string name);

}  // namespace vorlune
