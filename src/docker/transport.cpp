/*
 * Opens the connection to the daemon and, once an exchange has failed, finds the transport's own
 * reason for it. open_connection picks the opener by the endpoint's transport; plain TCP is
 * handled here by open_tcp, which looks the host up, connects and sets the socket's options.
 * Ordinary connect failures come back as error codes, while a lookup's text goes into
 * connection.failure. transport_reason later reads that text, so both must be given the same
 * Connection.
 */
#include "docker/transport.h"

#include "net/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <tuple>

namespace vorlune::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// as_tuple hands the error back as a value; use_awaitable alone would throw it out of the
// coroutine.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Takes a copy because it lowers the letters in place: "LocalHost." becomes "localhost." and
// matches, "localhost.example" does not.
bool is_localhost(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host == "localhost" || host == "localhost.";
}

}  // namespace

asio::awaitable<boost::beast::error_code> open_tcp(Connection& connection, const DockerEndpoint& endpoint,
                                                   TcpStream& stream, std::chrono::milliseconds limit) {
    // "localhost" is the address our daemon listens on: a stock hosts file
    // names ::1 first, where any local user may listen.
    const std::string host = is_localhost(endpoint.host) ? "127.0.0.1" : endpoint.host;
    Resolved resolved = co_await resolve_host(host, endpoint.port, limit);
    boost::beast::error_code error = resolved.error;
    // Stored whatever the outcome, so it replaces the reason an earlier attempt left on this
    // connection.
    connection.failure = std::move(resolved.reason);
    if (!error) std::tie(error, std::ignore) = co_await stream.async_connect(resolved.endpoints, tuple_awaitable);
    if (error) co_return error;
    stream.socket().set_option(tcp::no_delay(true));
    boost::system::error_code ignored;  // a blocking socket is just never reused
    stream.socket().non_blocking(true, ignored);
    co_return error;
}

asio::awaitable<boost::beast::error_code> open_connection(DockerPool& pool, Connection& connection,
                                                          std::chrono::milliseconds limit) {
    switch (pool.endpoint.transport) {
        case DockerTransport::tcp: {
            auto& stream = std::get<TcpStream>(connection.stream);
            // Set before the lookup, so the time the lookup takes comes off what the connect has
            // left.
            stream.expires_after(limit);
            co_return co_await open_tcp(connection, pool.endpoint, stream, limit);
        }
        case DockerTransport::tls: co_return co_await open_tls(pool, connection, limit);
#ifndef _WIN32
        case DockerTransport::unix_socket: co_return co_await open_unix(pool, connection, limit);
        case DockerTransport::ssh: co_return co_await open_ssh(pool, connection, limit);
#else
        case DockerTransport::named_pipe: co_return co_await open_pipe(pool, connection, limit);
#endif
        default:
            // The endpoint's parsing refuses these on this system.
            co_return make_error_code(boost::system::errc::address_family_not_supported);
    }
}

asio::awaitable<std::string> transport_reason([[maybe_unused]] const DockerPool& pool, Connection& connection) {
    // A stored lookup reason wins and returns at once; ssh's output is waited for only without
    // one.
    if (!connection.failure.empty()) co_return connection.failure;
#ifndef _WIN32
    if (connection.ssh) co_return co_await ssh_error_output(*connection.ssh, pool.limits.ssh_error_wait);
#endif
    co_return std::string();
}

}  // namespace vorlune::detail
