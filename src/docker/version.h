// The API version the client speaks: 1.40 while the daemon accepts it, else
// one inside the daemon's range, learned when it refuses a request.
#pragma once

#include "docker/pool.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vorlune::detail {

// The range this client's records decode at.
inline constexpr std::string_view oldest_api_version = "1.24";
inline constexpr std::string_view newest_api_version = "1.52";

// An API version text: digits, a dot, digits, and nothing else.
bool valid_api_version(std::string_view text);

// `text` when it is a valid version; else throws DockerError naming
// `address` and quoting the text (`source` says where it came from).
std::string checked_api_version(std::string_view text, std::string_view source, std::string_view address);

// Numeric, part by part: "1.9" < "1.10". Negative, zero or positive. Both
// must be valid; throws std::invalid_argument otherwise.
int compare_api_versions(std::string_view a, std::string_view b);

// A 400 whose text says "client version ... is too old" or "... is too new".
bool version_refused(unsigned status, std::string_view text);

// The version to speak after the daemon, whose range is [minimum, maximum],
// refused `spoken`: its minimum when that is above, its maximum when that is
// below. Throws DockerError (naming `address`, with the daemon's `refusal`)
// when that is outside the range this client speaks or nothing would change.
std::string choose_api_version(std::string_view spoken, std::string_view minimum, std::string_view maximum,
                               std::string_view refusal, std::string_view address);

// Learns the daemon's range (the refusal's API-Version header and GET
// /version) and switches the pool's version, unless another request did.
// A version text of the daemon's that is not one throws DockerError.
boost::asio::awaitable<void> negotiate(std::shared_ptr<DockerPool> pool, std::string spoken, std::string refusal,
                                       std::string header_maximum);

}  // namespace vorlune::detail
