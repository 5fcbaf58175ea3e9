/*
 * Makes one HTTPS GET over a single connection, as a coroutine. The host is resolved first; then
 * the TLS stream is set up and connected, the handshake made, the request written, and read_answer
 * takes the reply. All of this shares one deadline, fixed on entry. Boost system errors leave as
 * MetadataError "req failed", while a MetadataError passes through unchanged, so a failure in the
 * body keeps the prefix read_answer gave it.
 */
#include "signin/https_get.h"

#include "net/resolve.h"
#include "signin/https_answer.h"
#include "signin/metadata.h"
#include "text/escape.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/url.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>

namespace vorlune {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

asio::awaitable<std::string> https_get(std::string host, std::string target, std::uint16_t port, HttpsLimits limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    try {
        urls::url url;
        url.set_encoded_host(host);
        // For an IPv6 host this drops the brackets of the URL form: "[::1]" gives "::1", which is
        // what the lookup and the certificate check take.
        const std::string address(url.host_address());
        auto executor = co_await asio::this_coro::executor;
        // First, so that the lookup has (nearly) the whole deadline it names.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        Resolved resolved = co_await resolve_host(address, std::to_string(port), left);
        // The lookup had what was left of the deadline; the failure names the
        // deadline itself, as set, not that remainder.
        if (!resolved.reason.empty())
            throw MetadataError("req failed", "name resolution of " + escape_control(address) + " took longer than " +
                                                  readable_duration(limits.deadline));
        if (resolved.error) throw boost::system::system_error(resolved.error);

        ssl::context context(ssl::context::tls_client);
        // The roots come from OpenSSL's default locations; with verify_peer the handshake fails on
        // a certificate that does not chain to one of them.
        context.set_default_verify_paths();
        context.set_verify_mode(ssl::verify_peer);
        beast::ssl_stream<beast::tcp_stream> stream(executor, context);
        stream.set_verify_callback(ssl::host_name_verification(address));
        // Server name indication is for names only, never for addresses.
        if (url.host_type() == urls::host_type::name &&
            !SSL_set_tlsext_host_name(stream.native_handle(), address.c_str()))
            throw boost::system::system_error(
                error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        // Every step from here on ends when the one deadline passes.
        beast::get_lowest_layer(stream).expires_at(deadline);

        co_await beast::get_lowest_layer(stream).async_connect(resolved.endpoints, asio::use_awaitable);
        co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);

        http::request<http::empty_body> request(http::verb::get, target, 11);
        // The port is named only when it is not 443: "a.example", but "a.example:8443". `host`
        // still has its brackets here, as the header needs for IPv6.
        request.set(http::field::host, port == 443 ? host : host + ":" + std::to_string(port));
        co_await http::async_write(stream, request, asio::use_awaitable);
        co_return co_await read_answer(stream, limits);
    } catch (const boost::system::system_error& e) {
        // Also reached when set_encoded_host refuses the host. A Beast timeout becomes the text
        // that names the deadline.
        throw MetadataError("req failed", request_failure_detail(e.code(), limits));
    }
}

}  // namespace vorlune
