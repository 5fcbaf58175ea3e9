// Name resolution that a deadline can abandon. Asio's resolver runs all the
// lookups of an io_context on one thread of its own, so one lookup that the
// system's resolver never answers would hold up every later one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

namespace vorlune::registry {

struct Lookup {
    boost::system::error_code error;
    boost::asio::ip::tcp::resolver::results_type endpoints;
    bool timed_out = false;
};

// The addresses of `host` (no brackets) at the numeric `port`. An address is
// converted without a lookup and "localhost" is 127.0.0.1; a name is looked
// up on a thread of its own, which is left to finish alone once `limit` has
// passed (then `timed_out`). Never throws.
boost::asio::awaitable<Lookup> look_up(std::string host, std::string port, std::chrono::milliseconds limit);

}  // namespace vorlune::registry
