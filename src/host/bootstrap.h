// Makes the Linux environment and its Docker daemon ready, then hands the
// connected client to the interface.
#pragma once

#include "host/docker_client.h"
#include "shell/message.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace vorlune {

struct BootstrapSettings {
    // Made on demand, after the distribution steps.
    std::function<DockerClient()> make_client = &DockerClient::from_environment;
    std::chrono::milliseconds retry_pause{1000};
};

boost::asio::awaitable<void> init_docker(MessageSender sender, BootstrapSettings settings = {});

}  // namespace vorlune
