/*
 * Sends one HTTP request to the Docker daemon over a pooled connection and turns the result into
 * an Answer or a DockerError. perform puts the API version in front of the path and calls
 * exchange, which picks an idle connection or makes a new one and runs exchange_on on that
 * connection's strand. The Outcome that comes back decides between a second attempt, an error text
 * from describe, and success.
 */
#include "host/docker_exchange.h"

#include "host/docker_text.h"
#include "host/docker_version.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace vorlune::detail {

Request make_request(const DockerPool& pool, http::verb method, std::string path, std::string body) {
    Request request{method, std::move(path), 11};
    // HTTP/1.1 requires a Host header, so transports other than tcp and tls send a fixed
    // "localhost".
    request.set(http::field::host, pool.endpoint.transport == DockerTransport::tcp ||
                                           pool.endpoint.transport == DockerTransport::tls
                                       ? pool.endpoint.authority()
                                       : std::string("localhost"));
    request.set(http::field::content_type, "application/json");
    request.set(http::field::connection, "keep-alive");
    request.keep_alive(true);
    request.body() = std::move(body);
    // Has to come after the body is set, because it derives the Content-Length from the body as it
    // stands.
    request.prepare_payload();
    return request;
}

// Works on a copy, so that perform can prefix the same request again with another version. Version
// "1.43" and target "/images/json" give "/v1.43/images/json".
Request versioned(const Request& request, const std::string& version) {
    Request out = request;
    out.target("/v" + version + std::string(request.target()));
    return out;
}

std::string describe(const DockerPool& pool, const Outcome& outcome) {
    std::string at = " the Docker daemon at " + pool.address;
    std::string what = outcome.reason.empty() ? outcome.error.message() : outcome.reason;
    // The first matching test wins, so the order matters: the later ones read how far the exchange
    // came. With `written` set and `answer_started` not, the text is "no answer from the Docker
    // daemon at ...: ...".
    if (outcome.error == beast::error::timeout && outcome.reason.empty())
        return "no answer from" + at + " within " + std::to_string(pool.limits.request_timeout.count()) + " ms";
    if (outcome.error == http::error::body_limit)
        return "the answer of" + at + " is longer than " + std::to_string(outcome.body_cap) + " bytes";
    if (outcome.connect_failed) return "cannot connect to" + at + ": " + what;
    if (!outcome.written) return "cannot send the request to" + at + ": " + what;
    if (!outcome.answer_started) return "no answer from" + at + ": " + what;
    return "the answer of" + at + " broke off: " + what;
}

bool worth_retry(const Request& request, bool reused, const Outcome& outcome) {
    if (!reused || outcome.answer_started || outcome.error == beast::error::timeout) return false;
    // A GET may go out twice even after it was written. A POST that was written may already have
    // taken effect, so it is repeated only when the write itself failed.
    return request.method() == http::verb::get || !outcome.written;
}

void check_address(const DockerPool& pool) {
    if (!pool.endpoint.error.empty()) throw DockerError(pool.endpoint.error);
}

namespace {

struct Exchange {
    Outcome outcome;
    Answer answer;
    bool keep_alive = false;
};

asio::awaitable<Exchange> exchange_on(DockerPool& pool, Connection& connection, bool fresh, const Request& request,
                                      CallLimits limits) {
    Exchange result;
    http::response_parser<http::string_body> parser;
    // Set before the head is read, since the parser checks a Content-Length against the limit as
    // soon as the head is complete.
    parser.body_limit(limits.body_cap);
    parser.header_limit(header_cap);
    result.outcome = co_await send_and_read_head(pool, connection, fresh, request, parser, limits.connect_limit);
    // Filled in only now, because the assignment above replaces the whole Outcome.
    result.outcome.body_cap = limits.body_cap;
    if (result.outcome.error) co_return result;
    // The request time-out set before sending bounds the body too.
    auto [error, read] = co_await std::visit(
        [&](auto& stream) { return http::async_read(stream, connection.buffer, parser, tuple_awaitable); },
        connection.stream);
    if (error) {
        result.outcome.error = error;
        result.outcome.reason = transport_reason(connection);
        co_return result;
    }
    // Lifts the request's deadline, so that it does not carry over to whatever uses the connection
    // next.
    with_lowest(connection, [](auto& lowest) { lowest.expires_never(); });
    auto& response = parser.get();
    result.answer.status = response.result_int();
    result.answer.reason = response.reason();
    // Empty when the daemon sent no such header.
    result.answer.api_version = response["API-Version"];
    result.keep_alive = response.keep_alive();
    result.answer.body = std::move(response.body());
    co_return result;
}

}  // namespace

asio::awaitable<Answer> exchange(std::shared_ptr<DockerPool> pool, const Request& request, CallLimits limits) {
    check_address(*pool);
    asio::io_context& context = io_context_of(co_await asio::this_coro::executor);
    for (int attempt = 0;; ++attempt) {
        // The retry always takes a fresh connection: the other idle ones may be as stale.
        std::unique_ptr<Connection> connection = attempt == 0 ? pool->take(context) : nullptr;
        // Noted before a new connection fills the pointer: it tells exchange_on whether to connect
        // and worth_retry whether the connection may have gone stale.
        const bool reused = connection != nullptr;
        if (!reused) connection = std::make_unique<Connection>(context);
        // The spawned coroutine holds references to the pool, the connection and the request; they
        // stay valid because this frame waits for it to end.
        Exchange result = co_await asio::co_spawn(
            connection->strand, exchange_on(*pool, *connection, !reused, request, limits), asio::use_awaitable);
        if (result.outcome.error) {
            // `continue` destroys the failed connection, and the second attempt never gets here
            // again, so there are at most two.
            if (attempt == 0 && worth_retry(request, reused, result.outcome)) continue;
            throw DockerError(describe(*pool, result.outcome));
        }
        // Bytes left in the buffer would be read as the start of the next answer, so such a
        // connection is closed by its unique_ptr instead of being pooled.
        if (result.keep_alive && connection->buffer.size() == 0) pool->give_back(std::move(connection));
        co_return std::move(result.answer);
    }
}

asio::awaitable<Answer> perform(std::shared_ptr<DockerPool> pool, Request request, CallLimits limits) {
    for (int round = 0;; ++round) {
        // Read anew in each round, so that the second one uses what the pool holds after
        // negotiate.
        const std::string version = pool->api_version();
        // exchange takes the request by reference; the temporary lives until this whole co_await
        // expression is done.
        Answer answer = co_await exchange(pool, versioned(request, version), limits);
        if (success_status(answer.status)) co_return answer;
        std::string text = failure_text(answer.status, answer.reason, answer.body);
        // Only the first round may switch versions: a second refusal is thrown like other
        // failures, which keeps the loop finite.
        if (round == 0 && version_refused(answer.status, text)) {
            co_await negotiate(pool, version, text, answer.api_version);
            continue;
        }
        throw DockerError(text);
    }
}

}  // namespace vorlune::detail
