// Name resolution that a deadline can abandon. Asio's resolver runs every
// lookup of an io_context on one thread of its own, so a lookup the system's
// resolver never answers would hold up all later ones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

namespace vorlune {

struct Resolved {
    boost::system::error_code error;
    boost::asio::ip::tcp::resolver::results_type endpoints;
    // For a lookup past its deadline: "name resolution of HOST took longer than N s".
    std::string reason;
};

// The addresses of `host` (without brackets) and the numeric `port`. A
// numeric host (IPv4 or IPv6) is converted without a lookup. A name is looked
// up on a thread of its own; once `limit` has passed, the lookup is left to
// finish alone and the result is the error beast::error::timeout with its
// reason. Never throws.
boost::asio::awaitable<Resolved> resolve_host(std::string host, std::string port, std::chrono::milliseconds limit);

// "2 s" for whole seconds, else "1500 ms".
std::string readable_duration(std::chrono::milliseconds duration);

}  // namespace vorlune
