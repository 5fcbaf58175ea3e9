// One request and its answer on a pooled connection, with the retry rule.
#pragma once

#include "docker/pool.h"
#include "docker/encoding.h"
#include "docker/transport.h"
#include "docker/version.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
// for the body; leaves the parser eager. Runs on the connection's strand.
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
            outcome.reason = co_await transport_reason(pool, connection);
            co_return outcome;
        }
    }
    with_lowest(connection, [&](auto& lowest) { lowest.expires_after(timeout); });
    auto [write_error, written] = co_await std::visit(
        [&](auto& stream) { return http::async_write(stream, request, tuple_awaitable); }, connection.stream);
    if (write_error) {
        outcome.error = write_error;
        outcome.reason = co_await transport_reason(pool, connection);
        co_return outcome;
    }
    outcome.written = true;
    auto [read_error, read] = co_await std::visit(
        [&](auto& stream) { return http::async_read_header(stream, connection.buffer, parser, tuple_awaitable); },
        connection.stream);
    if (read_error) {
        outcome.error = read_error;
        outcome.answer_started = parser.got_some() || connection.buffer.size() != 0;
        outcome.reason = co_await transport_reason(pool, connection);
        co_return outcome;
    }
    outcome.answer_started = true;
    // Reading the head turns the parser's eager option off. The body is read
    // a buffer at a time, and a daemon sends it in many small chunks: each
    // read should hand over every chunk it holds, not one chunk per parse.
    parser.eager(true);
    co_return outcome;
}

// How much of a body is sure to come still: what the length the answer
// gives leaves, or what is left of the chunk under way. The chunk's count
// goes down by all the parser takes, framing and what came before the chunk
// included, so it errs low, never high.
struct BodyAhead {
    std::uint64_t chunk_left = 0;
    template <class Parser>
    std::uint64_t bytes(const Parser& parser) const {
        if (auto left = parser.content_length_remaining()) return *left;
        return chunk_left;
    }
};

// The socket wakes a waiting read only once this many bytes are there: a
// peer that writes in small pieces otherwise wakes it for each. Only TCP
// sockets heed it when polled, and TLS may hold bytes of its own.
inline void set_low_water(Connection& connection, std::size_t bytes) {
#ifndef _WIN32
    if (bytes == connection.low_water) return;
    if (auto* tcp = std::get_if<TcpStream>(&connection.stream)) {
        beast::error_code ignored;
        tcp->socket().set_option(asio::socket_base::receive_low_watermark(static_cast<int>(bytes)), ignored);
        if (!ignored) connection.low_water = bytes;
    }
#else
    (void)connection;
    (void)bytes;
#endif
}

// One step of reading an answer's body on the connection's strand: parses
// what the read buffer holds (an eager parser takes every chunk of it) and,
// only when that takes nothing, reads what the connection has, as much as
// the buffer has room for. So a step never waits while it has body to hand
// over. http::async_read_some reads at most 64 KiB at a time, and every read
// costs hops between strands.
template <class Parser>
asio::awaitable<beast::error_code> read_body_some(Connection& connection, Parser& parser, BodyAhead* ahead = nullptr) {
    beast::flat_buffer& buffer = connection.buffer;
    beast::error_code error;
    for (;;) {
        if (buffer.size() != 0) {
            const std::size_t taken = parser.put(buffer.data(), error);
            buffer.consume(taken);
            if (ahead) ahead->chunk_left -= std::min<std::uint64_t>(ahead->chunk_left, taken);
            if (error != http::error::need_more) co_return error;
            error = {};
            if (taken != 0) co_return error;
        }
        const std::size_t room = std::max<std::size_t>(buffer.capacity() - buffer.size(), 4096);
        if (ahead) {
            const std::uint64_t coming = ahead->bytes(parser);
            const std::uint64_t unread = coming > buffer.size() ? coming - buffer.size() : 0;
            set_low_water(connection, static_cast<std::size_t>(std::clamp<std::uint64_t>(unread, 1, room)));
        }
        auto [read_error, read] = co_await std::visit(
            [&](auto& stream) { return stream.async_read_some(buffer.prepare(room), tuple_awaitable); },
            connection.stream);
        buffer.commit(read);
        if (read_error == asio::error::eof) {
            // The end of a body without a length, or an answer cut short.
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(error);
            co_return error;
        }
        if (read_error) co_return read_error;
    }
}

// A pooled connection the daemon closed meanwhile fails without any answer:
// that is worth one more try on a fresh connection, but a request with side
// effects only when it never went out.
bool worth_retry(const Request& request, bool reused, const Outcome& outcome);

// Throws DockerError for an address no request can reach.
void check_address(const DockerPool& pool);

// The answer as read into `Body`; Answer is the one read into a string.
template <class Body>
struct BasicAnswer {
    unsigned status = 0;
    std::string reason;
    typename Body::value_type body;
    std::string api_version;  // the API-Version header: the daemon's newest
};
using Answer = BasicAnswer<http::string_body>;

// The body text a failure status carries.
inline std::string_view kept_text(const std::string& body) { return body; }
template <class Value>
std::string_view kept_text(const Value& body) {
    return body.text();
}

struct CallLimits {
    std::size_t body_cap;
    std::chrono::milliseconds connect_limit = std::chrono::milliseconds::max();
};

template <class Body>
struct Exchange {
    Outcome outcome;
    BasicAnswer<Body> answer;
    bool keep_alive = false;
};

// One attempt on `connection`, with a parser and body of its own.
template <class Body>
asio::awaitable<Exchange<Body>> exchange_on(DockerPool& pool, Connection& connection, bool fresh,
                                            const Request& request, CallLimits limits) {
    Exchange<Body> result;
    BodyAhead ahead;
    auto on_chunk = [&ahead](std::uint64_t size, std::string_view, beast::error_code&) { ahead.chunk_left = size; };
    http::response_parser<Body> parser;
    parser.on_chunk_header(on_chunk);
    parser.body_limit(limits.body_cap);
    parser.header_limit(header_cap);
    result.outcome = co_await send_and_read_head(pool, connection, fresh, request, parser, limits.connect_limit);
    result.outcome.body_cap = limits.body_cap;
    if (result.outcome.error) co_return result;
    // The request time-out set before sending bounds the body too.
    while (!parser.is_done()) {
        if (beast::error_code error = co_await read_body_some(connection, parser, &ahead)) {
            result.outcome.error = error;
            result.outcome.reason = co_await transport_reason(pool, connection);
            co_return result;
        }
    }
    set_low_water(connection, 1);
    with_lowest(connection, [](auto& lowest) { lowest.expires_never(); });
    auto& response = parser.get();
    result.answer.status = response.result_int();
    result.answer.reason = response.reason();
    result.answer.api_version = response["API-Version"];
    result.keep_alive = response.keep_alive();
    result.answer.body = std::move(response.body());
    co_return result;
}

// Sends `request` as it is, retrying once by the rule above; any status is
// an answer. Throws DockerError when no answer came.
template <class Body = http::string_body>
asio::awaitable<BasicAnswer<Body>> exchange(std::shared_ptr<DockerPool> pool, const Request& request,
                                            CallLimits limits) {
    check_address(*pool);
    asio::io_context& context = io_context_of(co_await asio::this_coro::executor);
    for (int attempt = 0;; ++attempt) {
        // The retry always takes a fresh connection: the other idle ones may be as stale.
        std::unique_ptr<Connection> connection = attempt == 0 ? pool->take(context) : nullptr;
        const bool reused = connection != nullptr;
        if (!reused) connection = std::make_unique<Connection>(context);
        Exchange<Body> result = co_await asio::co_spawn(
            connection->strand, exchange_on<Body>(*pool, *connection, !reused, request, limits), asio::use_awaitable);
        if (result.outcome.error) {
            if (attempt == 0 && worth_retry(request, reused, result.outcome)) continue;
            throw DockerError(describe(*pool, result.outcome));
        }
        if (result.keep_alive && connection->buffer.size() == 0 && connection->low_water == 1)
            pool->give_back(std::move(connection));
        co_return std::move(result.answer);
    }
}

// Sends the request at the spoken API version, switching versions once when
// the daemon refuses it; throws DockerError for a failure or an answer whose
// status is not a success.
template <class Body = http::string_body>
asio::awaitable<BasicAnswer<Body>> perform(std::shared_ptr<DockerPool> pool, Request request, CallLimits limits) {
    for (int round = 0;; ++round) {
        const std::string version = pool->api_version();
        BasicAnswer<Body> answer = co_await exchange<Body>(pool, versioned(request, version), limits);
        if (success_status(answer.status)) co_return answer;
        std::string text = failure_text(answer.status, answer.reason, kept_text(answer.body));
        if (round == 0 && version_refused(answer.status, text)) {
            co_await negotiate(pool, version, text, answer.api_version);
            continue;
        }
        throw DockerError(text);
    }
}

// Reads an error answer's body into `body`, up to about `cap` bytes, under
// the request's time-out, whose clock started when it was sent. Runs on the
// connection's strand.
template <class Parser>
asio::awaitable<beast::error_code> read_error_body(Connection& connection, Parser& parser, std::string& body,
                                                   std::size_t cap) {
    char scratch[4096];
    while (!parser.is_done() && body.size() <= cap) {
        auto& into = parser.get().body();
        into.data = scratch;
        into.size = sizeof scratch;
        beast::error_code error = co_await read_body_some(connection, parser);
        body.append(scratch, sizeof scratch - into.size);
        if (error == http::error::need_buffer) error = {};
        if (error) co_return error;
    }
    co_return beast::error_code();
}

// Made once, in exchange.cpp: each brings Beast's reads and writes for every
// kind of stream, half a minute of compiling in every file that would make
// them again.
using StreamParser = http::response_parser<http::buffer_body>;
extern template asio::awaitable<Outcome> send_and_read_head<StreamParser>(DockerPool&, Connection&, bool,
                                                                          const Request&, StreamParser&,
                                                                          std::chrono::milliseconds);
extern template asio::awaitable<beast::error_code> read_body_some<StreamParser>(Connection&, StreamParser&,
                                                                                BodyAhead*);
extern template asio::awaitable<beast::error_code> read_error_body<StreamParser>(Connection&, StreamParser&,
                                                                                 std::string&, std::size_t);
extern template asio::awaitable<Answer> exchange<http::string_body>(std::shared_ptr<DockerPool>, const Request&,
                                                                    CallLimits);
extern template asio::awaitable<Answer> perform<http::string_body>(std::shared_ptr<DockerPool>, Request,
                                                                   CallLimits);

// Opens a streamed answer: the request sent at the spoken API version on a
// pooled connection (a stale one retried once on a fresh one) and the head
// of a success read, its body left to the stream. The version is switched
// once when the daemon refuses it; any other error answer ends the stream
// with its text. `Stream` has `pool`, `request` and `parser` (an optional
// response_parser<buffer_body>), and
//   adopt(std::unique_ptr<Connection>)  the connection to use from now on
//   current()                           that connection
//   check_open()                        throws once the stream was closed
//   drop_error_answer()                 done with an error answer's connection
//   fail(std::string)                   ends the stream and throws DockerError
template <class Stream>
asio::awaitable<void> open_stream(Stream& stream) {
    check_address(*stream.pool);
    asio::io_context& context = io_context_of(co_await asio::this_coro::executor);
    for (int round = 0;; ++round) {
        const std::string version = stream.pool->api_version();
        const Request sent = versioned(stream.request, version);
        for (int attempt = 0;; ++attempt) {
            stream.check_open();
            std::unique_ptr<Connection> taken = attempt == 0 ? stream.pool->take(context) : nullptr;
            const bool reused = taken != nullptr;
            if (!reused) taken = std::make_unique<Connection>(context);
            stream.adopt(std::move(taken));
            // A close that came before the connection was there.
            stream.check_open();
            auto& parser = stream.parser.emplace();
            parser.body_limit(boost::none);
            parser.header_limit(header_cap);
            Connection& connection = stream.current();
            const Outcome outcome = co_await asio::co_spawn(
                connection.strand,
                send_and_read_head(*stream.pool, connection, !reused, sent, parser, std::chrono::milliseconds::max()),
                asio::use_awaitable);
            if (!outcome.error) break;
            if (attempt == 0 && worth_retry(sent, reused, outcome)) continue;
            stream.fail(describe(*stream.pool, outcome));
        }
        auto& parser = *stream.parser;
        const unsigned status = parser.get().result_int();
        if (success_status(status)) co_return;
        std::string body;
        const std::size_t cap = stream.pool->limits.small_body;
        const beast::error_code error = co_await asio::co_spawn(
            stream.current().strand, read_error_body(stream.current(), parser, body, cap), asio::use_awaitable);
        if (error == beast::error::timeout) {
            Outcome outcome;
            outcome.error = error;
            outcome.written = outcome.answer_started = true;
            stream.fail(describe(*stream.pool, outcome));
        }
        std::string text = failure_text(status, parser.get().reason(), std::string_view(body).substr(0, cap));
        const std::string maximum(parser.get()["API-Version"]);
        stream.drop_error_answer();
        if (round == 0 && version_refused(status, text)) {
            co_await negotiate(stream.pool, version, text, maximum);
            continue;
        }
        stream.fail(std::move(text));
    }
}

// The lines of the answer to `request` (sent at the spoken version).
LineStream line_stream(std::shared_ptr<DockerPool> pool, Request request, LineMode mode);

}  // namespace vorlune::detail
