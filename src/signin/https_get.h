// One HTTPS GET: TLS with the system's certificate and host-name checks, no
// redirects followed, the status not looked at.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace vorlune {

// `host` as it goes in a URL (brackets kept for IPv6), `target` the request
// target. Returns the whole body. Throws MetadataError "req failed" when no
// response header arrives, "failed to bytes" when the body cannot be read.
boost::asio::awaitable<std::string> https_get(std::string host, std::string target, std::uint16_t port = 443);

}  // namespace vorlune
