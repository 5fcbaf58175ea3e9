// Creates a container under a fresh random name from an image, then starts it.
#pragma once

#include "docker/client.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vorlune {

// A version 4 UUID from the operating system's random source, in its
// 36-character lower-case form.
std::string random_uuid_v4();

boost::asio::awaitable<void> run_container(DockerClient docker, std::string image);

}  // namespace vorlune
