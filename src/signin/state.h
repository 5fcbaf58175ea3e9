// The sign-in link offered once the service's metadata is known.
#pragma once

#include <string>

namespace vorlune {

// 128 bits from the system's random source as unpadded base64url: 22
// characters. Throws std::runtime_error when no randomness can be had.
std::string make_signin_state();

// The authorization request: the endpoint as received, then the fixed
// parameters and `state`, nothing percent-encoded.
std::string signin_link(const std::string& authorization_endpoint, const std::string& state);

}  // namespace vorlune
