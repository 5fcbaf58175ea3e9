/*
 * Pulls an image through the Docker daemon and hands out the progress records one at a time while
 * the answer is still arriving. create_image only prepares the request; the first call of next
 * sends it through start, and later calls read more of the body as needed. Body bytes go from the
 * connection into a LineBuffer, which is cut into lines that are decoded one by one. The stream
 * ends in finish, which may return the connection to the pool, or in fail, which closes it, and
 * from then on next yields nothing.
 */
#include "host/docker_client.h"

#include "host/docker_exchange.h"
#include "host/docker_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>

namespace vorlune {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using detail::tuple_awaitable;
using detail::Connection;
using detail::DockerPool;
using detail::Outcome;
using detail::Request;

// The program gives no registry credentials; the daemon still wants the header.
const std::string& anonymous_registry_auth() {
    // Built once, on first use, and shared by later pulls.
    static const std::string value = detail::base64(
        R"({"username":null,"password":null,"auth":null,"email":null,)"
        R"("serveraddress":null,"identitytoken":null,"registrytoken":null})");
    return value;
}

// Body bytes of a pull answer not yet handed out as records; grows without
// zero-filling, so reading straight into it costs one copy.
class LineBuffer {
public:
    // Like the lines from take_line, this points into the buffer and is valid only until the next
    // call of space, which may move or replace the bytes.
    std::string_view view() const { return {data_.get() + begin_, size_ - begin_}; }

    // The next complete line, without its '\n'; scanning resumes where the
    // last search stopped, so a long line is searched once.
    std::optional<std::string_view> take_line() {
        const char* base = data_.get();
        // The size test also keeps memchr away from the null pointer of a buffer that has no
        // storage yet.
        const void* found = size_ > scanned_ ? std::memchr(base + scanned_, '\n', size_ - scanned_) : nullptr;
        if (!found) {
            scanned_ = size_;
            return std::nullopt;
        }
        std::size_t end = static_cast<const char*>(found) - base;
        std::string_view line(base + begin_, end - begin_);
        // With "ab\ncd" the line is "ab" and both marks go to 3. The next call searches "cd",
        // finds nothing and moves `scanned_` to 5, so only newly read bytes are searched after
        // that.
        begin_ = scanned_ = end + 1;
        return line;
    }

    // Room for at least `want` more bytes at the end.
    std::pair<char*, std::size_t> space(std::size_t want) {
        // Moves the unread rest to the front to reuse the space of lines already taken. With size
        // 100, begin 80 and scanned 100, the 20 bytes left move to 0 and both size and scanned
        // become 20.
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, size_ - begin_);
            size_ -= begin_;
            scanned_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - size_ < want) {
            // Doubling keeps the copying low for long lines, and `size_ + want` covers the first
            // call, when the capacity is 0.
            std::size_t capacity = std::max(capacity_ * 2, size_ + want);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            if (size_) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        return {data_.get() + size_, capacity_ - size_};
    }

    // `n` must not exceed the room the last call of space returned.
    void commit(std::size_t n) { size_ += n; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t begin_ = 0;
    std::size_t scanned_ = 0;
};

constexpr std::size_t pull_read_size = 64 * 1024;  // as the connection's read buffer

}  // namespace

namespace detail {

// One pull from request to last record. The phase moves from unsent to streaming to finished; the
// connection is held only while the request is being sent or the answer read.
struct PullState {
    enum class Phase { unsent, streaming, finished };

    std::shared_ptr<DockerPool> pool;
    Request request;
    Phase phase = Phase::unsent;
    std::unique_ptr<Connection> connection;
    // A parser serves a single message, so each attempt builds a new one.
    std::optional<http::response_parser<http::buffer_body>> parser;
    LineBuffer lines;

    void finish() {
        phase = Phase::finished;
        // Only a connection whose answer was read to its end, that may stay open and has no bytes
        // left over is pooled. Otherwise the reset below closes it; after the move it does
        // nothing.
        if (connection && parser && parser->is_done() && parser->get().keep_alive() &&
            connection->buffer.size() == 0)
            pool->give_back(std::move(connection));
        connection.reset();
    }

    void fail() {
        phase = Phase::finished;
        connection.reset();
    }

    // Reads what the connection has of the body into `lines`.
    asio::awaitable<beast::error_code> read_some() {
        auto [at, room] = lines.space(pull_read_size);
        auto& body = parser->get().body();
        body.data = at;
        body.size = room;
        auto [error, read] = co_await http::async_read_some(connection->stream, connection->buffer, *parser,
                                                            tuple_awaitable);
        // The parser lowers `body.size` to the space it left unused. With 65536 bytes of room and
        // 65000 left, 536 bytes are new.
        lines.commit(room - body.size);
        // need_buffer only says that the given space is full; the next read supplies more, so it
        // counts as progress.
        if (error == http::error::need_buffer) error = {};
        co_return error;
    }

    asio::awaitable<Outcome> open(bool fresh) {
        parser.emplace();
        // The progress of a large pull has no known length, so the parser's default cap is lifted.
        // Memory stays bounded by the unread lines, not by the whole answer.
        parser->body_limit(boost::none);
        parser->header_limit(64 * 1024);
        return send_and_read_head(*pool, *connection, fresh, request, *parser);
    }

    asio::awaitable<void> start() {
        // Set first, so that an exception on the way leaves the stream finished and a later next
        // returns null instead of sending the request again.
        phase = Phase::finished;
        check_address(*pool);
        asio::io_context& context = io_context_of(co_await asio::this_coro::executor);
        for (int attempt = 0;; ++attempt) {
            connection = attempt == 0 ? pool->take(context) : nullptr;
            const bool reused = connection != nullptr;
            if (!reused) connection = std::make_unique<Connection>(context);
            Outcome outcome = co_await asio::co_spawn(connection->strand, open(!reused), asio::use_awaitable);
            if (!outcome.error) break;
            // The next round replaces the connection and open replaces the parser, so nothing of
            // the failed attempt remains.
            if (attempt == 0 && worth_retry(request, reused, outcome)) continue;
            fail();
            throw DockerError(describe(*pool, outcome));
        }
        phase = Phase::streaming;
        unsigned status = parser->get().result_int();
        if (success_status(status)) co_return;
        // An error answer is short: read it whole for its message.
        while (!parser->is_done()) {
            beast::error_code error = co_await read_more();
            // A broken error answer still gives a message from the part that came. The parser is
            // then not done, so finish closes the connection.
            if (error) break;
        }
        std::string text = failure_text(status, parser->get().reason(), lines.view());
        finish();
        throw DockerError(text);
    }

    asio::awaitable<beast::error_code> read_more() {
        // Runs the read on the connection's strand, while the caller stays on its own executor.
        return asio::co_spawn(connection->strand, read_some(), asio::use_awaitable);
    }

    asio::awaitable<std::optional<CreateImageInfo>> next() {
        if (phase == Phase::finished) co_return std::nullopt;
        if (phase == Phase::unsent) co_await start();
        for (;;) {
            // Lines already buffered are used up before more is read, and decoding happens before
            // the next read can move the bytes.
            while (auto line = lines.take_line())
                if (!blank(*line)) co_return decode_create_image_line(*line);
            if (parser->is_done()) {
                finish();
                // The last record may lack a newline. finish leaves `lines` alone, so the rest is
                // still readable here.
                std::string_view rest = lines.view();
                if (blank(rest)) co_return std::nullopt;
                co_return decode_create_image_line(rest);
            }
            if (beast::error_code error = co_await read_more()) {
                Outcome outcome;
                outcome.error = error;
                // The head has been read by now, so describe says the answer broke off rather than
                // that the request could not be sent.
                outcome.written = outcome.answer_started = true;
                fail();
                throw DockerError(describe(*pool, outcome));
            }
        }
    }
};

}  // namespace detail

PullStream::PullStream(std::unique_ptr<detail::PullState> state) : state_(std::move(state)) {}
PullStream::PullStream(PullStream&&) noexcept = default;
PullStream& PullStream::operator=(PullStream&&) noexcept = default;
// Defaulted here, where PullState is complete, as the unique_ptr needs to delete it.
PullStream::~PullStream() = default;

// The returned awaitable works on the state this stream owns, so the stream has to live until it
// completes.
asio::awaitable<std::optional<CreateImageInfo>> PullStream::next() { return state_->next(); }

PullStream DockerClient::create_image(CreateImageOptions options) const {
    std::string target = detail::api_path("/images/create") +
                         detail::query({{"fromImage", options.from_image},
                                        {"fromSrc", options.from_src},
                                        {"repo", options.repo},
                                        {"tag", options.tag},
                                        {"platform", options.platform}});
    auto state = std::make_unique<detail::PullState>();
    state->pool = pool_;
    state->request = detail::make_request(*pool_, http::verb::post, std::move(target));
    state->request.set("X-Registry-Auth", anonymous_registry_auth());
    return PullStream(std::move(state));
}

}  // namespace vorlune
