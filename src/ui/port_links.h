// Where a published port is reached from this machine.
#pragma once

#include "docker/types.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorlune {

// A host as a URL names it: an IPv6 literal in brackets, a zone's "%" as "%25".
std::string url_host(std::string_view host);

// The host, as a URL names it, at which `port` is reached, or nothing when it
// cannot be from here. `engine_host` is DockerClient::link_host().
std::optional<std::string> port_host(const std::string& engine_host, const Port& port);

}  // namespace vorlune
