// One request and its answer on a pooled connection, with the retry rule.
#pragma once

#include "host/docker_pool.h"
#include "host/docker_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

namespace vorlune::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t header_cap = 64 * 1024;

using Request = http::request<http::string_body>;

// `path` without the version segment: that is put in front when it is sent.
Request make_request(const DockerPool& pool, http::verb method, std::string path, std::string body = {});
// The request as sent at API version `version`.
Request versioned(const Request& request, const std::string& version);

// How far one exchange came before it failed.
struct Outcome {
    beast::error_code error;
    bool connect_failed = false;
    bool written = false;
    bool answer_started = false;
    std::string reason;        // the transport's own words, if any
    std::size_t body_cap = 0;  // the cap a body_limit error is about
};

std::string describe(const DockerPool& pool, const Outcome& outcome);

// Connects when `fresh` (within `connect_limit`), sends the request and reads
// the answer's head within the request time-out, whose clock keeps running
// for the body. Runs on the connection's strand.
template <class Parser>
asio::awaitable<Outcome> send_and_read_head(DockerPool& pool, Connection& connection, bool fresh,
                                            const Request& request, Parser& parser,
                                            std::chrono::milliseconds connect_limit) {
    Outcome outcome;
    const auto timeout = pool.limits.request_timeout;
    if (fresh) {
        outcome.error = co_await open_connection(pool, connection, std::min(connect_limit, timeout));
        if (outcome.error) {
            outcome.connect_failed = true;
            outcome.reason = transport_reason(connection);
            co_return outcome;
        }
    }
    with_lowest(connection, [&](auto& lowest) { lowest.expires_after(timeout); });
    auto [write_error, written] = co_await std::visit(
        [&](auto& stream) { return http::async_write(stream, request, tuple_awaitable); }, connection.stream);
    if (write_error) {
        outcome.error = write_error;
        outcome.reason = transport_reason(connection);
        co_return outcome;
    }
    outcome.written = true;
    auto [read_error, read] = co_await std::visit(
        [&](auto& stream) { return http::async_read_header(stream, connection.buffer, parser, tuple_awaitable); },
        connection.stream);
    if (read_error) {
        outcome.error = read_error;
        outcome.answer_started = parser.got_some() || connection.buffer.size() != 0;
        outcome.reason = transport_reason(connection);
        co_return outcome;
    }
    outcome.answer_started = true;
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
    std::string api_version;  // the API-Version header: the daemon's newest
};

struct CallLimits {
    std::size_t body_cap;
    std::chrono::milliseconds connect_limit = std::chrono::milliseconds::max();
};

// Sends `request` as it is, retrying once by the rule above; any status is
// an answer. Throws DockerError when no answer came.
asio::awaitable<Answer> exchange(std::shared_ptr<DockerPool> pool, const Request& request, CallLimits limits);

// Sends the request at the spoken API version, switching versions once when
// the daemon refuses it; throws DockerError for a failure or an answer whose
// status is not a success.
asio::awaitable<Answer> perform(std::shared_ptr<DockerPool> pool, Request request, CallLimits limits);

// The lines of the answer to `request` (sent at the spoken version).
LineStream line_stream(std::shared_ptr<DockerPool> pool, Request request, LineMode mode);

}  // namespace vorlune::detail
