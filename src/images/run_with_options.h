// "Run…": an image's defaults for the form, and a run with the form's
// options, reported to the form as RunReport messages.
#pragma once

#include "docker/client.h"
#include "images/run_options.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace vorlune {

// Sends RunDefaults for `image`, without its settings when the inspect fails
// (which is also reported).
boost::asio::awaitable<void> fetch_run_defaults(DockerClient docker, MessageSender sender, std::string image);

struct RunRequest {
    // Host folders resolved by with_resolved_folders, then checked by
    // check_run_options.
    RunOptions options;
    EngineSide engine = EngineSide::local;
    HostPaths paths = HostPaths::posix;
    // Set for "Start and open": the host at which the first published TCP
    // port is reached, as a URL names it.
    std::optional<std::string> open_host;
    // How long the port has to answer.
    std::chrono::milliseconds open_wait{std::chrono::seconds(60)};
    // Between two tries.
    std::chrono::milliseconds retry_pause{500};
};

// Creates the container (under a fresh random name when the options name
// none) and starts it; a container whose start fails is removed again. Then,
// for "Start and open", waits until an HTTP request to the first published
// TCP port gets any answer, while the container runs and for at most
// `open_wait`. Failures and the create's warnings go to standard error and
// the status line, every stage to the form; the container list is sent anew.
boost::asio::awaitable<void> run_with_options(DockerClient docker, MessageSender sender, RunRequest request);

// True when an HTTP request to host:port (a URL's host: an IPv6 literal in
// brackets) gets at least one byte back within `limit`.
boost::asio::awaitable<bool> http_answers(std::string host, int port, std::chrono::milliseconds limit);

}  // namespace vorlune
