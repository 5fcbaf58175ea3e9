#include "host/docker_exchange.h"

#include "host/docker_client.h"
#include "host/docker_text.h"
#include "host/docker_types.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace vorlune::detail {

std::string api_path(std::string_view path) {
    std::string out = "/v";
    out += docker_api_version;
    out += path;
    return out;
}

Request make_request(const DockerPool& pool, http::verb method, std::string target, std::string body) {
    Request request{method, std::move(target), 11};
    request.set(http::field::host, pool.address);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::connection, "keep-alive");
    request.keep_alive(true);
    request.body() = std::move(body);
    request.prepare_payload();
    return request;
}

std::string describe(const DockerPool& pool, const Outcome& outcome) {
    std::string at = " the Docker daemon at " + pool.address;
    if (outcome.error == beast::error::timeout)
        return "no answer from" + at + " within " + std::to_string(pool.timeout.count()) + " ms";
    std::string what = outcome.error.message();
    if (outcome.connect_failed) return "cannot connect to" + at + ": " + what;
    if (!outcome.written) return "cannot send the request to" + at + ": " + what;
    if (!outcome.answer_started) return "no answer from" + at + ": " + what;
    return "the answer of" + at + " broke off: " + what;
}

bool worth_retry(const Request& request, bool reused, const Outcome& outcome) {
    if (!reused || outcome.answer_started || outcome.error == beast::error::timeout) return false;
    return request.method() == http::verb::get || !outcome.written;
}

void check_address(const DockerPool& pool) {
    if (!pool.valid_address()) throw DockerError("invalid Docker daemon address \"" + pool.address + "\"");
}

namespace {

struct Exchange {
    Outcome outcome;
    Answer answer;
    bool keep_alive = false;
};

asio::awaitable<Exchange> exchange_on(const DockerPool& pool, Connection& connection, bool fresh,
                                      const Request& request) {
    Exchange result;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    result.outcome = co_await send_and_read_head(pool, connection, fresh, request, parser);
    if (result.outcome.error) co_return result;
    auto [error, read] = co_await http::async_read(connection.stream, connection.buffer, parser, tuple_awaitable);
    if (error) {
        result.outcome.error = error;
        co_return result;
    }
    auto& response = parser.get();
    result.answer.status = response.result_int();
    result.answer.reason = response.reason();
    result.keep_alive = response.keep_alive();
    result.answer.body = std::move(response.body());
    co_return result;
}

}  // namespace

asio::awaitable<Answer> perform(std::shared_ptr<DockerPool> pool, Request request) {
    check_address(*pool);
    asio::io_context& context = io_context_of(co_await asio::this_coro::executor);
    for (int attempt = 0;; ++attempt) {
        // The retry always takes a fresh connection: the other idle ones may be as stale.
        std::unique_ptr<Connection> connection = attempt == 0 ? pool->take(context) : nullptr;
        const bool reused = connection != nullptr;
        if (!reused) connection = std::make_unique<Connection>(context);
        Exchange result = co_await asio::co_spawn(
            connection->strand, exchange_on(*pool, *connection, !reused, request), asio::use_awaitable);
        if (result.outcome.error) {
            if (attempt == 0 && worth_retry(request, reused, result.outcome)) continue;
            throw DockerError(describe(*pool, result.outcome));
        }
        if (result.keep_alive && connection->buffer.size() == 0) pool->give_back(std::move(connection));
        Answer& answer = result.answer;
        if (!success_status(answer.status)) throw DockerError(failure_text(answer.status, answer.reason, answer.body));
        co_return std::move(answer);
    }
}

}  // namespace vorlune::detail
