// Reading the answer to the sign-in request from any stream Beast can read:
// the head, then the whole body. Everything the request does with the
// server's bytes happens here, so a fuzzer can drive it from memory.
#pragma once

#include "signin/https_get.h"
#include "signin/metadata.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace vorlune {

// What a failed step of the request reports: the limits by name, anything
// else by its own message.
inline std::string request_failure_detail(const boost::system::error_code& ec, const HttpsLimits& limits) {
    if (ec == boost::beast::error::timeout) return deadline_passed(limits);
    if (ec == boost::beast::http::error::body_limit) return body_too_large(limits);
    return ec.message();
}

// Throws MetadataError "req failed" when no head can be read, "failed to
// bytes" when the body cannot be read whole or is over `limits.max_body`.
template <class AsyncReadStream>
boost::asio::awaitable<std::string> read_answer(AsyncReadStream& stream, HttpsLimits limits) {
    namespace http = boost::beast::http;
    constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(limits.max_body);
    auto [head_error, head_size] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    // A Content-Length over the limit is refused with the head; it is still the body that is too large.
    if (head_error == http::error::body_limit) throw MetadataError("failed to bytes", body_too_large(limits));
    if (head_error) throw MetadataError("req failed", request_failure_detail(head_error, limits));
    auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (body_error) throw MetadataError("failed to bytes", request_failure_detail(body_error, limits));
    co_return parser.release().body();
}

}  // namespace vorlune
