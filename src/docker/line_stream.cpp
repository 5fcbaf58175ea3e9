/*
 * Hands out the body of an answer line by line while it is still arriving. open or the first next
 * sends the request; next then alternates between take_ready, which looks for a complete line in
 * LineBuffer, and read_more, which appends body bytes to it. Lines are views into that buffer, so
 * a further read may move or free what they point to. Once the answer has ended or failed, the
 * phase stays finished and next returns nothing.
 */
#include "docker/line_stream.h"

#include "docker/exchange.h"
#include "docker/encoding.h"
#include "docker/version.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cstring>

namespace vorlune {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Body bytes of a line stream not yet handed out as records; grows without
// zero-filling, so reading straight into it costs one copy.
class LineBuffer {
public:
    // The bytes after the last line taken. When take_line has just found nothing, this is the
    // unfinished line.
    std::string_view view() const { return {data_.get() + begin_, size_ - begin_}; }

    // The next complete line, without its '\n'; scanning resumes where the
    // last search stopped, so a long line is searched once.
    std::optional<std::string_view> take_line() {
        // Keeps begin_ <= scanned_ <= size_. With "ab\ncd" the first call returns "ab" and sets
        // both offsets to 3; the second finds no line end and moves scanned_ to 5, so the next
        // search starts at the new bytes.
        const char* base = data_.get();
        const void* found = size_ > scanned_ ? std::memchr(base + scanned_, '\n', size_ - scanned_) : nullptr;
        if (!found) {
            scanned_ = size_;
            return std::nullopt;
        }
        std::size_t end = static_cast<const char*>(found) - base;
        std::string_view line(base + begin_, end - begin_);
        begin_ = scanned_ = end + 1;
        return line;
    }

    // Room for at least `want` more bytes at the end.
    std::pair<char*, std::size_t> space(std::size_t want) {
        // Moves the unread bytes to the front, so the room of lines already taken is used again.
        // This invalidates the views handed out before.
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, size_ - begin_);
            size_ -= begin_;
            scanned_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - size_ < want) {
            // Doubling keeps the copying of a long line low: 90 bytes held in 100 with 50 wanted
            // gives 200, while 150 wanted gives 240.
            std::size_t capacity = std::max(capacity_ * 2, size_ + want);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            if (size_) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        return {data_.get() + size_, capacity_ - size_};
    }

    // `n` is what was really written to the room space() returned, and must not exceed it.
    void commit(std::size_t n) { size_ += n; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t begin_ = 0;
    std::size_t scanned_ = 0;
};

}  // namespace

namespace detail {

struct LineState {
    enum class Phase { unsent, streaming, finished };

    std::shared_ptr<DockerPool> pool;
    Request request;
    LineMode mode = LineMode::records;
    Phase phase = Phase::unsent;
    std::unique_ptr<Connection> connection;
    std::optional<http::response_parser<http::buffer_body>> parser;
    LineBuffer lines;

    // The connection is reused only if the answer was read to its end, the daemon keeps it alive
    // and no surplus bytes wait in its buffer; otherwise they would be taken for the next answer.
    // In all other cases it is destroyed here.
    void finish() {
        phase = Phase::finished;
        if (connection && parser && parser->is_done() && parser->get().keep_alive() && connection->buffer.size() == 0)
            pool->give_back(std::move(connection));
        connection.reset();
    }

    // The connection is dropped, not given back, because part of the answer may still be unread.
    [[noreturn]] void fail(std::string text) {
        phase = Phase::finished;
        connection.reset();
        throw DockerError(std::move(text));
    }

    // Reads what the connection has of the body into `lines`, within the
    // idle limit of the mode.
    asio::awaitable<beast::error_code> read_some() {
        // The limit is set anew for each read, so it bounds the silence between reads and not the
        // length of the whole stream.
        with_lowest(*connection, [&](auto& lowest) {
            if (mode == LineMode::records)
                lowest.expires_after(pool->limits.stream_idle);
            else
                lowest.expires_never();
        });
        auto [at, room] = lines.space(connection_buffer_size);
        auto& body = parser->get().body();
        body.data = at;
        body.size = room;
        beast::error_code error = co_await read_body_some(*connection, *parser);
        // The parser lowers body.size by what it writes: a room of 100 with 30 left means 70 new
        // bytes.
        lines.commit(room - body.size);
        // need_buffer only says that the room is full; the next read brings more.
        if (error == http::error::need_buffer) error = {};
        co_return error;
    }

    asio::awaitable<beast::error_code> read_more() {
        // The read and its timer run on the connection's strand, whichever executor the caller is
        // on.
        return asio::co_spawn(connection->strand, read_some(), asio::use_awaitable);
    }

    // What open_stream needs of a stream.
    void adopt(std::unique_ptr<Connection> next) { connection = std::move(next); }
    Connection& current() { return *connection; }
    void check_open() const {}
    void drop_error_answer() { finish(); }

    asio::awaitable<void> start() {
        // Set before the wait, so that if open_stream throws, the stream is over and a later
        // next() does not send the request again.
        phase = Phase::finished;
        co_await open_stream(*this);
        phase = Phase::streaming;
    }

    void check_line(std::string_view line) {
        if (line.size() > pool->limits.line)
            fail("a line of the answer of the Docker daemon at " + pool->address + " is longer than " +
                 std::to_string(pool->limits.line) + " bytes");
    }

    std::optional<std::string_view> take_ready() {
        if (phase != Phase::streaming) return std::nullopt;
        while (auto line = lines.take_line()) {
            // Checked before the test for blank, so a line of spaces is held to the limit too.
            check_line(*line);
            if (!blank(*line)) return line;
        }
        return std::nullopt;
    }

    asio::awaitable<std::optional<std::string_view>> next() {
        if (phase == Phase::finished) co_return std::nullopt;
        if (phase == Phase::unsent) co_await start();
        for (;;) {
            if (auto line = take_ready()) co_return line;
            // Holds the unfinished line to the limit as well; without this a line with no end
            // would grow the buffer without bound.
            check_line(lines.view());
            if (parser->is_done()) {
                // The connection can go before the last line is returned, since `lines` owns the
                // bytes. That line may lack its '\n'.
                finish();
                std::string_view rest = lines.view();
                if (blank(rest)) co_return std::nullopt;
                co_return rest;
            }
            if (beast::error_code error = co_await read_more()) {
                Outcome outcome;
                outcome.error = error;
                outcome.written = outcome.answer_started = true;
                // Asked before fail, which destroys the connection.
                outcome.reason = co_await transport_reason(*pool, *connection);
                if (error == beast::error::timeout && outcome.reason.empty())
                    fail("no record from the Docker daemon at " + pool->address + " within " +
                         std::to_string(pool->limits.stream_idle.count()) + " ms");
                fail(describe(*pool, outcome));
            }
        }
    }
};

LineStream line_stream(std::shared_ptr<DockerPool> pool, Request request, LineMode mode) {
    auto state = std::make_unique<LineState>();
    state->pool = std::move(pool);
    state->request = std::move(request);
    state->mode = mode;
    return LineStream(std::move(state));
}

}  // namespace detail

LineStream::LineStream(std::unique_ptr<detail::LineState> state) : state_(std::move(state)) {}
LineStream::LineStream(LineStream&&) noexcept = default;
LineStream& LineStream::operator=(LineStream&&) noexcept = default;
LineStream::~LineStream() = default;

asio::awaitable<void> LineStream::open() {
    // Does nothing once the request was sent, even if that attempt failed.
    if (state_->phase == detail::LineState::Phase::unsent) co_await state_->start();
}

asio::awaitable<std::optional<std::string_view>> LineStream::next() { return state_->next(); }

std::optional<std::string_view> LineStream::take_ready() { return state_->take_ready(); }

}  // namespace vorlune
