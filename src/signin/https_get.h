// One HTTPS GET: TLS with the system's certificate and host-name checks, no
// redirects followed, the status not looked at.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlune {

// One deadline for the whole request: connecting, the TLS handshake, the
// answer's head and its body.
inline constexpr std::chrono::milliseconds SIGNIN_REQUEST_DEADLINE = std::chrono::seconds(30);
inline constexpr std::size_t SIGNIN_BODY_LIMIT = std::size_t(1) << 20;

// The limits of one request; tests make them small.
struct HttpsLimits {
    std::chrono::milliseconds deadline = SIGNIN_REQUEST_DEADLINE;
    std::size_t max_body = SIGNIN_BODY_LIMIT;
};

// The failure details when a limit is reached.
inline std::string deadline_passed(const HttpsLimits& limits) {
    const auto ms = limits.deadline.count();
    return "no complete answer within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}
inline std::string body_too_large(const HttpsLimits& limits) {
    return "the body is larger than " + std::to_string(limits.max_body) + " bytes";
}

// `host` as it goes in a URL (brackets kept for IPv6), `target` the request
// target. Returns the whole body. Throws MetadataError "req failed" when no
// response header arrives, "failed to bytes" when the body cannot be read,
// each also when the deadline passes; "failed to bytes" for a body over the limit.
boost::asio::awaitable<std::string> https_get(std::string host, std::string target, std::uint16_t port = 443,
                                              HttpsLimits limits = {});

}  // namespace vorlune
