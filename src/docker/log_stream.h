// A container's log answer, read as its bytes arrive, on a connection of its
// own that any thread can close.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune {

namespace detail {
struct LogState;
}  // namespace detail

struct ContainerLogOptions {
    bool follow = false;
    std::optional<unsigned> tail;  // the last lines only; all without
    std::string since;             // "seconds.nanoseconds", inclusive; empty for none
};

// What the log view needs of GET /containers/{id}/json.
struct ContainerInspect {
    bool tty = false;      // Config.Tty: one raw stream, not multiplexed
    bool running = false;  // State.Running
    std::string status;    // State.Status
};
// Throws DockerError for a body that is not such a record.
ContainerInspect decode_container_inspect(std::string_view body);

class LogStream {
public:
    explicit LogStream(std::shared_ptr<detail::LogState> state);
    LogStream(LogStream&&) noexcept;
    LogStream& operator=(LogStream&&) noexcept;
    ~LogStream();

    // Sends the request and reads the head of the answer; throws DockerError
    // for a failure status or a broken connection, or once closed.
    boost::asio::awaitable<void> open();
    // After open: whether the answer's Content-Type says multiplexed (true)
    // or raw (false); empty when it names neither.
    std::optional<bool> multiplexed() const;
    // The next bytes of the body, valid until the next call; empty at its
    // end. A followed log waits as long as the daemon sends nothing; one that
    // is not ends within the request time-out from sending. Throws
    // DockerError for a broken connection, a time-out, or once closed.
    boost::asio::awaitable<std::string_view> next();

    // Ends the stream from any thread: a read under way fails at once, and
    // so does every later call. Callable after the stream is gone.
    std::function<void()> closer() const;
    bool closed() const;

private:
    std::shared_ptr<detail::LogState> state_;
};

}  // namespace vorlune
