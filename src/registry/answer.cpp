/*
 * Strips brackets and port from a registry's host, then tests the rest as a name or literal
 * address, with no DNS lookup.
 */
#include "registry/answer.h"

#include <boost/asio/ip/address.hpp>

namespace vorlune::registry {

bool is_loopback(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const auto rest = host.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        // "[::1]:5000" becomes "::1" here.
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        // One colon is a port; more is a bare IPv6 address.
        if (host.find(':', colon + 1) == std::string_view::npos) host = host.substr(0, colon);
    }
    if (host == "localhost") return true;
    boost::system::error_code error;
    // A name other than "localhost" does not parse as an address and so counts as not loopback.
    const auto address = boost::asio::ip::make_address(std::string(host), error);
    return !error && address.is_loopback();
}

}  // namespace vorlune::registry
