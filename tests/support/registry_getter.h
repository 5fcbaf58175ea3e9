// A getter for fetch_card that speaks plain HTTP to a registry on loopback
// (the test registry) over one kept Beast connection, and counts its
// requests. Its connection belongs to the executor of its first request.
#pragma once

#include "registry/answer.h"
#include "registry/card.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vorlune::test {

// The connection, its read buffer and the counter live in one shared state. Requests must follow
// one another: two at once would mix their traffic on the same stream and buffer.
class PlainRegistryGetter {
public:
    // `address` is "127.0.0.1:PORT".
    explicit PlainRegistryGetter(std::string address) : state_(std::make_shared<State>()) {
        const auto colon = address.rfind(':');
        state_->host = address;
        state_->address = address.substr(0, colon);
        state_->port = address.substr(colon + 1);
    }

    int calls() const { return state_->calls.load(); }

    registry::Getter getter() const {
        // The lambda holds the shared state and not `this`, so a getter stays usable after the
        // object that made it is gone, and calls() counts for every getter taken from it.
        return [state = state_](std::string target, std::string accept) {
            return get(state, std::move(target), std::move(accept));
        };
    }

private:
    struct State {
        std::string host, address, port;
        // Empty means that the next request has to connect first.
        std::optional<boost::beast::tcp_stream> stream;
        boost::beast::flat_buffer buffer;
        std::atomic<int> calls{0};
    };

    // Parameters are taken by value because they must live in the coroutine frame across each
    // suspension; references could dangle once the calling lambda returns.
    static boost::asio::awaitable<registry::Answer> get(std::shared_ptr<State> state, std::string target,
                                                        std::string accept) {
        namespace asio = boost::asio;
        namespace http = boost::beast::http;
        // Counted once per call, outside the loop, so a request that needed its second attempt
        // still adds 1.
        ++state->calls;
        // A kept connection the registry has closed meanwhile gets one more try on a new one.
        for (int attempt = 0;; ++attempt) {
            std::string why;
            try {
                if (!state->stream) {
                    state->stream.emplace(co_await asio::this_coro::executor);
                    // Bytes left from the previous connection would otherwise be read as the start
                    // of the new answer.
                    state->buffer.clear();
                    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(state->address),
                                                     static_cast<unsigned short>(std::stoi(state->port)));
                    state->stream->expires_after(std::chrono::seconds(10));
                    co_await state->stream->async_connect(endpoint, asio::use_awaitable);
                    state->stream->socket().set_option(asio::ip::tcp::no_delay(true));
                }
                // The deadline is a point in time, not an allowance per operation. It is set anew
                // for each exchange, or a kept connection would run into the one left by an
                // earlier request; write and read share these ten seconds.
                state->stream->expires_after(std::chrono::seconds(10));
                http::request<http::empty_body> request(http::verb::get, target, 11);
                request.set(http::field::host, state->host);
                if (!accept.empty()) request.set(http::field::accept, accept);
                co_await http::async_write(*state->stream, request, asio::use_awaitable);
                http::response_parser<http::string_body> parser;
                // 16 << 20 is 16,777,216 bytes. A longer body makes the read throw and is handled
                // like any other failed exchange.
                parser.body_limit(std::size_t(16) << 20);
                co_await http::async_read(*state->stream, state->buffer, parser, asio::use_awaitable);
                const auto& response = parser.get();
                registry::Answer answer;
                // An HTTP error status is returned as an ordinary answer; exceptions are for
                // failed exchanges.
                answer.status = response.result_int();
                answer.content_type = std::string(response[http::field::content_type]);
                answer.digest = std::string(response["Docker-Content-Digest"]);
                answer.link = std::string(response[http::field::link]);
                answer.body = response.body();
                // When the registry announces that it will close, dropping the stream now spares
                // the next call a failed first attempt.
                if (!response.keep_alive()) state->stream.reset();
                co_return answer;
            } catch (const boost::system::system_error& e) {
                why = e.code().message();
            }
            // After a failure the stream may be half written or half read, so it is never reused.
            // Attempt 0 loops round and connects afresh, even if connecting was what failed;
            // attempt 1 gives up with the last error's text.
            state->stream.reset();
            if (attempt > 0) throw registry::RegistryError("GET " + target + " failed: " + why);
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace vorlune::test
