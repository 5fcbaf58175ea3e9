// Makes the Linux environment and its Docker daemon ready, then hands the
// connected client to the interface.
#pragma once

#include "docker/client.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace vorlune {

struct BootstrapSettings {
    // Made on demand, after the distribution steps.
    std::function<DockerClient()> make_client = &DockerClient::from_environment;
    std::chrono::milliseconds retry_pause{1000};
    // Each probe of the daemon; empty for the client's own ping.
    std::function<boost::asio::awaitable<void>(const DockerClient&)> ping;
    // Past this size the daemon's log is copied aside and emptied at start.
    std::uintmax_t log_limit = 10'000'000;
};

boost::asio::awaitable<void> init_docker(MessageSender sender, BootstrapSettings settings = {});

// Starts init_docker, detached, on the calling thread's runtime.
void start_init_docker(MessageSender sender);

}  // namespace vorlune
