#include "signin/https_get.h"

#include "signin/metadata.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>

namespace vorlune {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

[[noreturn]] void request_failed(const error_code& ec) { throw MetadataError("req failed", ec.message()); }

}  // namespace

asio::awaitable<std::string> https_get(std::string host, std::string target, std::uint16_t port) {
    urls::url url;
    url.set_encoded_host(host);
    const std::string address(url.host_address());
    auto executor = co_await asio::this_coro::executor;
    error_code ec;

    ssl::context context(ssl::context::tls_client);
    context.set_default_verify_paths(ec);
    if (ec) request_failed(ec);
    context.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(executor, context);
    stream.set_verify_callback(ssl::host_name_verification(address));
    // Server name indication is for names only, never for addresses.
    if (url.host_type() == urls::host_type::name &&
        !SSL_set_tlsext_host_name(stream.native_handle(), address.c_str()))
        request_failed(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));

    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(address, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) request_failed(ec);
    co_await beast::get_lowest_layer(stream).async_connect(endpoints,
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) request_failed(ec);
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) request_failed(ec);

    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, port == 443 ? host : host + ":" + std::to_string(port));
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) request_failed(ec);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) request_failed(ec);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw MetadataError("failed to bytes", ec.message());
    co_return parser.release().body();
}

}  // namespace vorlune
