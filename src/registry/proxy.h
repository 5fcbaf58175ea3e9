// Which HTTPS requests go through a proxy, read from the environment as Go's
// net/http reads it (ProxyFromEnvironment), and so as the Docker CLI does.
// Plain HTTP goes to loopback only, which is never proxied: HTTP_PROXY never
// applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlune::registry {

struct ProxyEnvironment {
    std::string https_proxy;  // a URL, or HOST:PORT meaning http://HOST:PORT
    std::string no_proxy;     // a comma-separated list of hosts, domains, addresses, networks, or "*"

    // HTTPS_PROXY (else https_proxy) and NO_PROXY (else no_proxy): the first that is not empty.
    static ProxyEnvironment from_environment();
};

// A tunnelling proxy: the request's host is reached by CONNECT through it.
struct Proxy {
    std::string host;  // a name or an address, no brackets
    std::string port;
    std::string authorization;  // Proxy-Authorization, when the proxy's URL names a user
    std::string shown;          // HOST:PORT, for messages
};

// The proxy for an HTTPS request to `host` (no brackets) at `port`, or none:
// none set, the host is loopback, or NO_PROXY names it. Throws RegistryError
// for a proxy that is not an http:// URL.
std::optional<Proxy> proxy_for(const ProxyEnvironment& environment, std::string_view host, std::string_view port);

}  // namespace vorlune::registry
