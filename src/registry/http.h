// One GET to an image registry, as the engine would make it: HTTPS with
// verified certificates (plain HTTP to this machine's loopback only), through
// the environment's proxy, following redirects, and fetching an anonymous
// bearer token when the registry asks for one. No credentials are ever sent.
#pragma once

#include "registry/answer.h"
#include "registry/proxy.h"
#include "registry/tokens.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vorlune::registry {

// Where the engine looks for a registry's own CA files: HOST[:PORT]/*.crt below it.
inline constexpr const char* DOCKER_CERTS_DIR = "/etc/docker/certs.d";

// The limits of one request and of one listing; tests make them small.
struct Limits {
    // For the whole of one GET: name resolution, connecting, the proxy's
    // tunnel, TLS, every redirect and token fetch, the answer's head and body.
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
    std::size_t max_body = std::size_t(4) << 20;
    std::size_t max_header = 64 * 1024;
    std::size_t max_token_answer = 64 * 1024;
    unsigned max_redirects = 5;
    // A listing asks for `page_size` entries a page and stops, truncated,
    // once it holds `max_entries` names or `max_listing_bytes` bytes of
    // names, or has read `max_pages` pages.
    unsigned page_size = 100;
    std::size_t max_entries = 10000;
    std::size_t max_listing_bytes = std::size_t(16) << 20;
    unsigned max_pages = 200;
};

struct Settings {
    Limits limits;
    std::string certs_dir = DOCKER_CERTS_DIR;
    ProxyEnvironment proxy = ProxyEnvironment::from_environment();
    std::shared_ptr<TokenCache> tokens = process_tokens();
};

// GET `target` ("/v2/…") from the registry `host` ("HOST" or "HOST:PORT",
// an IPv6 address in brackets; "localhost" is dialled as 127.0.0.1) with
// `accept` as the Accept field (none when empty). A loopback registry is
// tried over TLS first and spoken to in plain HTTP when it does not speak
// TLS; any other over TLS only, trusting the system's CAs and the `*.crt`
// files in `settings.certs_dir`/HOST[:PORT]/.
//
// Redirects (301, 302, 303, 307, 308) are followed up to
// `limits.max_redirects` times; Authorization is dropped when the host
// changes, and a redirect to plain HTTP is refused from HTTPS and to any
// host but loopback. A 401 with a Bearer challenge gets an anonymous token
// from the realm (over HTTPS, or plain HTTP when both the registry and the
// realm are loopback and the registry speaks plain HTTP), kept in
// `settings.tokens` until it expires, and the request is made again with
// it; a kept token the registry refuses is replaced by a fresh one once.
//
// Returns the last answer whatever its status: a 401 that no anonymous token
// got past comes back with its challenge (describe_status words it). Throws
// RegistryError when there is no answer to give: a bad host, the network,
// TLS, a limit, too many redirects, a refused downgrade, or a token service
// that refused or could not be asked.
boost::asio::awaitable<Answer> get(std::string host, std::string target, std::string accept, Settings settings = {});

}  // namespace vorlune::registry
