// One request and its answer on a pooled connection, with the retry rule.
#pragma once

#include "host/docker_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <tuple>

namespace vorlune::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;

// The path with the API version segment in front.
std::string api_path(std::string_view path);

Request make_request(const DockerPool& pool, http::verb method, std::string target, std::string body = {});

// How far one exchange came before it failed.
struct Outcome {
    beast::error_code error;
    bool connect_failed = false;
    bool written = false;
    bool answer_started = false;
};

std::string describe(const DockerPool& pool, const Outcome& outcome);

// Connects when `fresh`, sends the request and reads the answer's head, all
// bounded by the pool's time-out. Runs on the connection's strand.
template <class Parser>
asio::awaitable<Outcome> send_and_read_head(const DockerPool& pool, Connection& connection, bool fresh,
                                            const Request& request, Parser& parser) {
    Outcome outcome;
    auto& stream = connection.stream;
    stream.expires_after(pool.timeout);
    if (fresh) {
        asio::ip::tcp::resolver resolver(connection.strand);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(pool.host, pool.port, tuple_awaitable);
        if (!resolve_error) std::tie(resolve_error, std::ignore) = co_await stream.async_connect(endpoints, tuple_awaitable);
        if (resolve_error) {
            outcome.error = resolve_error;
            outcome.connect_failed = true;
            co_return outcome;
        }
        stream.socket().set_option(asio::ip::tcp::no_delay(true));
        boost::system::error_code ignored;  // a blocking socket is just never reused
        stream.socket().non_blocking(true, ignored);
    }
    auto [write_error, written] = co_await http::async_write(stream, request, tuple_awaitable);
    if (write_error) {
        outcome.error = write_error;
        co_return outcome;
    }
    outcome.written = true;
    auto [read_error, read] = co_await http::async_read_header(stream, connection.buffer, parser, tuple_awaitable);
    if (read_error) {
        outcome.error = read_error;
        outcome.answer_started = parser.got_some() || connection.buffer.size() != 0;
        co_return outcome;
    }
    outcome.answer_started = true;
    stream.expires_never();
    co_return outcome;
}

// A pooled connection the daemon closed meanwhile fails without any answer:
// that is worth one more try on a fresh connection, but a request with side
// effects only when it never went out.
bool worth_retry(const Request& request, bool reused, const Outcome& outcome);

// Throws DockerError for an address no request can reach.
void check_address(const DockerPool& pool);

struct Answer {
    unsigned status = 0;
    std::string reason;
    std::string body;
};

// Sends the request, retrying once by the rule above; throws DockerError for
// a failure or an answer whose status is not a success.
asio::awaitable<Answer> perform(std::shared_ptr<DockerPool> pool, Request request);

}  // namespace vorlune::detail
