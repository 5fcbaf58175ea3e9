// What an image registry answered to one request, and how a request to one
// failed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlune::registry {

struct Answer {
    unsigned status = 0;
    std::string content_type;
    std::string digest;  // Docker-Content-Digest, when sent
    std::string link;    // Link, when sent
    std::string body;
    std::string challenge;  // WWW-Authenticate, when sent: a 401 that no anonymous token got past
};

// A request that got no usable answer, or an answer that cannot be used;
// what() is one line for the interface, peer text escaped.
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `host` (a name or an address, with or without ":port", an IPv6
// address in brackets) is this machine's loopback: "localhost", 127.0.0.0/8
// or ::1. Such a registry may speak plain HTTP, as the engine allows.
bool is_loopback(std::string_view host);

}  // namespace vorlune::registry
