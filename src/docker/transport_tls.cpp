/*
 * Opens a TLS connection by running open_tcp on the stream's lowest layer and then the client
 * handshake on top, returning the first error met.
 */
#include "docker/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vorlune::detail {

namespace asio = boost::asio;

asio::awaitable<boost::beast::error_code> open_tls(DockerPool& pool, Connection& connection,
                                                   std::chrono::milliseconds limit) {
    std::shared_ptr<asio::ssl::context> context = pool.tls_context();
    auto& stream = connection.stream.emplace<TlsStream>(connection.strand, *context);
    connection.tls_context = context;
    auto& lowest = boost::beast::get_lowest_layer(stream);
    // Covers the handshake too, since open_tcp does not renew it.
    lowest.expires_after(limit);
    boost::beast::error_code error = co_await open_tcp(connection, pool.endpoint, lowest, limit);
    if (error) co_return error;
    const std::string& host = pool.endpoint.host;
    boost::system::error_code not_address;
    asio::ip::make_address(host, not_address);
    // SNI takes names only.
    if (not_address) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    if (pool.endpoint.tls_verify) stream.set_verify_callback(asio::ssl::host_name_verification(host));
    std::tie(error) =
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return error;
}

}  // namespace vorlune::detail
