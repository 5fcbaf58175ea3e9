/*
 * Decides whether an HTTPS request goes through a proxy and, if so, where the proxy is and how to
 * authenticate to it. proxy_for works from a ProxyEnvironment, which from_environment fills from
 * the process environment. It first rules out requests that go direct, with bypassed walking the
 * NO_PROXY list, and only then parses the proxy's URL. An unusable proxy value therefore raises
 * RegistryError only for a request that would have used it.
 */
#include "registry/proxy.h"

#include "registry/answer.h"
#include "text/escape.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace vorlune::registry {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

namespace {

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string first_set(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

std::string lower_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<ip::address> address_of(std::string_view text) {
    boost::system::error_code error;
    auto address = ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    return address;
}

// Go's net.SplitHostPort, enough for NO_PROXY entries: "host:port" or
// "[v6]:port"; anything else has no port.
bool split_host_port(std::string_view text, std::string_view& host, std::string_view& port) {
    // Both outputs are written only on success; bypassed relies on that to keep the whole entry as
    // the host. "[::1]:443" has its "]" at 4, giving "::1" and "443".
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        return true;
    }
    const auto colon = text.find(':');
    // A second colon means a bare IPv6 address such as "::1", whose last group must not be taken
    // for a port.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

bool in_network(const ip::address& address, const ip::address& network, unsigned bits) {
    if (address.is_v4() != network.is_v4()) return false;
    std::vector<unsigned char> a, n;
    if (address.is_v4()) {
        const auto x = address.to_v4().to_bytes(), y = network.to_v4().to_bytes();
        a.assign(x.begin(), x.end());
        n.assign(y.begin(), y.end());
    } else {
        const auto x = address.to_v6().to_bytes(), y = network.to_v6().to_bytes();
        a.assign(x.begin(), x.end());
        n.assign(y.begin(), y.end());
    }
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
        if ((a[i] & mask) != (n[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// Whether the NO_PROXY list keeps a request to host:port (host lower case) off
// the proxy, entry by entry as Go's httpproxy config reads them.
bool bypassed(std::string_view list, const std::string& host, std::string_view port) {
    const auto address = address_of(host);
    std::size_t from = 0;
    // The end of the list counts as a comma: for "a,b" `from` goes 0, 2, 4 and the loop stops.
    while (from <= list.size()) {
        const auto comma = std::min(list.find(',', from), list.size());
        const std::string entry = lower_trimmed(list.substr(from, comma - from));
        from = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (const auto slash = entry.find('/'); slash != std::string::npos) {
            const auto network = address_of(std::string_view(entry).substr(0, slash));
            unsigned bits = 0;
            const auto digits = std::string_view(entry).substr(slash + 1);
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            // The whole text after "/" must be a number in range. An entry that fails this goes on
            // to be read as a host.
            if (network && error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
                bits <= (network->is_v4() ? 32u : 128u)) {
                if (address && in_network(*address, *network, bits)) return true;
                continue;
            }
        }
        // Defaults for an entry without a port: the host is the entire entry, and the empty port
        // matches any.
        std::string_view entry_host = entry, entry_port;
        if (split_host_port(entry, entry_host, entry_port) && entry_host.empty()) continue;
        const bool port_matches = entry_port.empty() || entry_port == port;
        if (const auto entry_address = address_of(entry_host)) {
            if (address && *address == *entry_address && port_matches) return true;
            continue;
        }
        if (entry_host.empty()) continue;
        // "example.com" covers itself and its subdomains, ".example.com" and
        // "*.example.com" the subdomains only.
        if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
        const bool itself = !entry_host.starts_with('.');
        std::string suffix(entry_host);
        if (itself) suffix.insert(suffix.begin(), '.');
        if ((host.ends_with(suffix) || (itself && host == suffix.substr(1))) && port_matches) return true;
    }
    return false;
}

std::string base64(std::string_view in) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes make four 6-bit digits: "a:b" becomes "YTpi". The casts matter, as a negative
    // char would sign-extend over the neighbouring bits.
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int shift : {18, 12, 6, 0}) out += digits[(v >> shift) & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_environment() {
    return {first_set("HTTPS_PROXY", "https_proxy"), first_set("NO_PROXY", "no_proxy")};
}

std::optional<Proxy> proxy_for(const ProxyEnvironment& environment, std::string_view host, std::string_view port) {
    if (environment.https_proxy.empty()) return std::nullopt;
    const std::string name = lower_trimmed(host);
    if (name == "localhost") return std::nullopt;
    if (const auto address = address_of(name); address && address->is_loopback()) return std::nullopt;
    if (bypassed(environment.no_proxy, name, port)) return std::nullopt;

    // As Go does, a value that is no URL with a host is taken as one without "http://".
    std::string text = environment.https_proxy;
    auto url = urls::parse_absolute_uri(text);
    if (!url || !url->has_authority() || url->encoded_host().empty()) {
        text = "http://" + environment.https_proxy;
        url = urls::parse_absolute_uri(text);
    }
    const std::string shown = escape_control(environment.https_proxy);
    if (!url || url->encoded_host().empty()) throw RegistryError("the proxy " + shown + " (HTTPS_PROXY) is not a URL");
    if (url->scheme() != "http")
        throw RegistryError("the proxy " + shown +
                            " (HTTPS_PROXY) is not an http:// one, the only kind the Store uses");
    Proxy proxy;
    // host_address drops the brackets of an IPv6 literal, as Proxy::host wants;
    // encoded_host_and_port below keeps them for display.
    proxy.host = url->host_address();
    proxy.port = url->has_port() ? std::string(url->port()) : "80";
    const std::string authority = std::string(url->encoded_host_and_port());
    proxy.shown = escape_control(url->has_port() ? authority : authority + ":80");
    // user() and password() come percent-decoded: "p%40ss" in the URL is sent as "p@ss".
    if (url->has_userinfo()) proxy.authorization = "Basic " + base64(url->user() + ":" + url->password());
    return proxy;
}

}  // namespace vorlune::registry
