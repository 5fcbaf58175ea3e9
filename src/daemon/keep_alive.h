// The ping that watches a long stream: an engine that hangs or vanished
// without closing it would otherwise leave the stream waiting for ever.
#pragma once

#include "docker/client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace vorlune {

// Pings the daemon every `every`, each ping within `deadline`, while
// `standing()` holds (always, when empty). Returns why a ping failed, or an
// empty text once `standing()` no longer holds.
boost::asio::awaitable<std::string> keep_alive(DockerClient docker, std::chrono::milliseconds every,
                                               std::chrono::milliseconds deadline, std::function<bool()> standing = {});

}  // namespace vorlune
