// An answer of newline-delimited records (a pull's progress, an event
// subscription), read line by line as the lines arrive.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace vorlune {

namespace detail {
struct LineState;
}  // namespace detail

enum class LineMode {
    records,  // a record at least every DockerLimits::stream_idle
    open,     // may stay silent for ever: only the line cap holds
};

class LineStream {
public:
    explicit LineStream(std::unique_ptr<detail::LineState> state);
    LineStream(LineStream&&) noexcept;
    LineStream& operator=(LineStream&&) noexcept;
    ~LineStream();

    // Sends the request and reads the head of the answer, unless done
    // already; throws as next() does.
    boost::asio::awaitable<void> open();

    // The request is sent by the first call. The next line that is not
    // blank, without its line end, valid until the next call; empty at the
    // end of the answer. Throws DockerError for an error status, a broken
    // connection, a time-out, or a line longer than DockerLimits::line.
    boost::asio::awaitable<std::optional<std::string_view>> next();

    // The next line that is not blank when it has arrived already, without
    // waiting; empty when next() has to wait for it, or before the first
    // next(). Throws as next() does for a line that is too long.
    std::optional<std::string_view> take_ready();

private:
    std::unique_ptr<detail::LineState> state_;
};

}  // namespace vorlune
