/*
 * Fetches a container's record and reads its log answer piece by piece. container_logs only builds
 * the request; the first open() or next() makes the connection, and next() then hands out body
 * bytes from one buffer until the parser is done. LogStream is a thin movable handle over
 * LogState, which the handler posted by close() also keeps alive. Reads and that handler run on
 * the connection's strand, while the mutex guards the connection pointer and the atomic flag tells
 * the reader that a failure came from closing.
 */
#include "docker/log_stream.h"

#include "docker/client.h"
#include "docker/exchange.h"
#include "docker/encoding.h"
#include "docker/types.h"
#include "docker/version.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <mutex>

namespace vorlune {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Only a body that is no JSON object throws. A field that is missing or of another type keeps its
// default, so {"State":{"Running":true}} gives running true, tty false and an empty status.
ContainerInspect decode_container_inspect(std::string_view body) {
    boost::system::error_code ec;
    boost::json::value record = boost::json::parse(body, ec);
    if (ec || !record.is_object()) throw DockerError("the container's record is not a JSON object");
    ContainerInspect inspect;
    const auto& object = record.as_object();
    if (const auto* config = object.if_contains("Config"); config && config->is_object())
        if (const auto* tty = config->as_object().if_contains("Tty"); tty && tty->is_bool())
            inspect.tty = tty->as_bool();
    if (const auto* state = object.if_contains("State"); state && state->is_object()) {
        const auto& s = state->as_object();
        if (const auto* running = s.if_contains("Running"); running && running->is_bool())
            inspect.running = running->as_bool();
        if (const auto* status = s.if_contains("Status"); status && status->is_string())
            inspect.status = std::string(status->as_string());
    }
    return inspect;
}

namespace detail {

struct LogState : std::enable_shared_from_this<LogState> {
    static constexpr std::size_t room = 64 * 1024;

    std::shared_ptr<DockerPool> pool;
    Request request;
    bool follow = false;
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(room);
    std::optional<bool> multiplexed;
    bool opened = false;
    // Set at the end of the body and by fail(). From then on next() returns an empty view without
    // touching the parser or the dropped connection, unless the stream was closed, which throws
    // first.
    bool ended = false;
    std::atomic<bool> closed = false;
    // Guards `connection` against close(), which runs on any thread.
    std::mutex mutex;
    std::unique_ptr<Connection> connection;

    void set_connection(std::unique_ptr<Connection> next) {
        // Closed once the lock is released.
        std::unique_ptr<Connection> old;
        // Locals are destroyed in reverse order: declared after `old`, the lock is released before
        // the old connection is destroyed.
        std::lock_guard lock(mutex);
        old = std::move(connection);
        connection = std::move(next);
    }

    void check_open() const {
        if (closed) throw DockerError("the log stream was closed");
    }

    [[noreturn]] void fail(std::string text) {
        ended = true;
        set_connection(nullptr);
        // Comes before the transport's error, so that a close() from another thread, which itself
        // breaks the connection, is reported as a closed stream.
        check_open();
        throw DockerError(std::move(text));
    }

    void close() {
        // Set before the socket is touched: the read that this makes fail must find the flag when
        // it resumes. With no connection yet, the flag is all that is left behind, and next()
        // checks it before each read.
        closed = true;
        std::lock_guard lock(mutex);
        if (!connection) return;
        // The socket is touched only on its connection's strand.
        asio::post(connection->strand, [self = shared_from_this(), at = connection.get()] {
            std::lock_guard lock(self->mutex);
            // The stream may have dropped or replaced its connection before this handler ran. `at`
            // is used only once it is known to be the current one.
            if (self->connection.get() != at) return;
            with_lowest(*at, [](auto& lowest) {
                // PipeStream has no close(); a time-out of zero makes its pending and later
                // operations fail instead.
                if constexpr (requires { lowest.close(); })
                    lowest.close();
                else
                    lowest.expires_after(std::chrono::seconds(0));
            });
        });
    }

    // Reads what the connection has of the body into `bytes`. A followed log
    // may stay silent for ever; one that is not is a whole answer, read within
    // the request time-out that started when it was sent.
    asio::awaitable<std::pair<beast::error_code, std::size_t>> read_some() {
        if (follow) with_lowest(*connection, [](auto& lowest) { lowest.expires_never(); });
        // The parser moves `data` and shrinks `size` as it fills the buffer, so both are set again
        // for each read. What is left of `size` gives the count: 65536 less 61440 left means 4096
        // bytes read.
        auto& body = parser->get().body();
        body.data = bytes.get();
        body.size = room;
        beast::error_code error = co_await read_body_some(*connection, *parser);
        const std::size_t read = room - body.size;
        // need_buffer says only that `bytes` is full while the body goes on; the next call
        // continues from there.
        if (error == http::error::need_buffer) error = {};
        co_return std::pair{error, read};
    }

    asio::awaitable<std::pair<beast::error_code, std::size_t>> read_more() {
        // Spawned on the strand so that the read never runs at the same time as the handler
        // close() posts there.
        return asio::co_spawn(connection->strand, read_some(), asio::use_awaitable);
    }

    // What open_stream needs of a stream.
    void adopt(std::unique_ptr<Connection> next) { set_connection(std::move(next)); }
    // Only this stream's task changes `connection`.
    Connection& current() { return *connection; }
    void drop_error_answer() { set_connection(nullptr); }

    asio::awaitable<void> open() {
        opened = true;
        co_await open_stream(*this);
        // Compared by prefix because parameters may follow the media type. Without the header, or
        // with another type, `multiplexed` stays empty.
        const auto type = parser->get()[http::field::content_type];
        if (type.starts_with("application/vnd.docker.multiplexed-stream")) multiplexed = true;
        if (type.starts_with("application/vnd.docker.raw-stream")) multiplexed = false;
    }

    asio::awaitable<std::string_view> next() {
        if (!opened) co_await open();
        for (;;) {
            check_open();
            if (ended) co_return std::string_view();
            // The read that returned the last bytes may also have completed the parser, so the end
            // is reported by the call after it.
            if (parser->is_done()) {
                ended = true;
                set_connection(nullptr);
                co_return std::string_view();
            }
            auto [error, read] = co_await read_more();
            // A close() during the read shows up here as an aborted or timed-out read; checked
            // first, it is reported as closing.
            check_open();
            // An empty view means the end to the caller, so a read that brought neither bytes nor
            // an error goes round again.
            if (read != 0 && !error) co_return std::string_view(bytes.get(), read);
            if (error) {
                Outcome outcome;
                outcome.error = error;
                // The head of the answer was read before this loop, so the request had been
                // written and its answer begun.
                outcome.written = outcome.answer_started = true;
                outcome.reason = co_await transport_reason(*pool, *connection);
                fail(describe(*pool, outcome));
            }
        }
    }
};

}  // namespace detail

LogStream::LogStream(std::shared_ptr<detail::LogState> state) : state_(std::move(state)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;
LogStream::~LogStream() {
    // Drops the connection now, even if a handler posted by close() still holds the state. A
    // moved-from stream has no state.
    if (state_) state_->set_connection(nullptr);
}

asio::awaitable<void> LogStream::open() {
    if (!state_->opened) co_await state_->open();
}

std::optional<bool> LogStream::multiplexed() const { return state_->multiplexed; }

asio::awaitable<std::string_view> LogStream::next() { return state_->next(); }

std::function<void()> LogStream::closer() const {
    // Held weakly, so a closer kept after the stream is gone neither keeps its state alive nor
    // does anything.
    return [weak = std::weak_ptr<detail::LogState>(state_)] {
        if (auto state = weak.lock()) state->close();
    };
}

bool LogStream::closed() const { return state_->closed; }

asio::awaitable<ContainerInspect> DockerClient::inspect_container(std::string id) const {
    detail::Answer answer = co_await detail::perform(
        pool_, detail::make_request(*pool_, http::verb::get, "/containers/" + detail::path_segment(id) + "/json"),
        {pool_->limits.small_body});
    co_return decode_container_inspect(answer.body);
}

LogStream DockerClient::container_logs(std::string id, ContainerLogOptions options) const {
    const std::string tail = options.tail ? std::to_string(*options.tail) : std::string();
    std::string target = "/containers/" + detail::path_segment(id) + "/logs";
    const std::string_view follow = options.follow ? "1" : "0";
    // `since` wins over `tail`: with both set, only `since` is sent. Timestamps are requested in
    // each case.
    if (!options.since.empty())
        target += detail::query(
            {{"stdout", "1"}, {"stderr", "1"}, {"timestamps", "1"}, {"follow", follow}, {"since", options.since}});
    else if (options.tail)
        target +=
            detail::query({{"stdout", "1"}, {"stderr", "1"}, {"timestamps", "1"}, {"follow", follow}, {"tail", tail}});
    else
        target += detail::query({{"stdout", "1"}, {"stderr", "1"}, {"timestamps", "1"}, {"follow", follow}});
    auto state = std::make_shared<detail::LogState>();
    state->pool = pool_;
    state->request = detail::make_request(*pool_, http::verb::get, std::move(target));
    state->follow = options.follow;
    return LogStream(std::move(state));
}

}  // namespace vorlune
