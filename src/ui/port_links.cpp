#include "ui/port_links.h"

#include <boost/asio/ip/address.hpp>

namespace vorlune {

std::string url_host(std::string_view host) {
    if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
    std::string bracketed = "[";
    for (const char ch : host)
        if (ch == '%')
            bracketed += "%25";
        else
            bracketed += ch;
    return bracketed + "]";
}

// A port bound to every address is reached at the engine's host, which for an
// engine on this machine is 127.0.0.1: "localhost" may resolve to ::1, where
// any local user could listen. One bound to a single address is reached there.
std::optional<std::string> port_host(const std::string& engine_host, const Port& port) {
    // What link_host calls an engine on this machine.
    const bool local = engine_host == "localhost";
    const std::string engine = url_host(local ? "127.0.0.1" : engine_host);
    boost::system::error_code ec;
    const auto bound = boost::asio::ip::make_address(port.ip.value_or(""), ec);
    if (ec || bound.is_unspecified()) return engine;
    // The remote machine's own loopback.
    if (bound.is_loopback() && !local) return std::nullopt;
    return url_host(bound.to_string());
}

}  // namespace vorlune
