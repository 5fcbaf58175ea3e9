// Windows only: a client end of a named pipe with the time-out that Beast's
// basic_stream gives the sockets: once the time set by expires_after has
// passed, the pending and all later operations fail with beast::error::timeout.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/beast/core/error.hpp>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vorlune::detail {

class PipeStream {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit PipeStream(const boost::asio::strand<boost::asio::io_context::executor_type>& strand);
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;
    ~PipeStream();

    executor_type get_executor() { return handle_.get_executor(); }
    boost::asio::windows::stream_handle& handle() { return handle_; }

    void expires_after(std::chrono::steady_clock::duration limit);
    void expires_never();
    // Open, not broken by the server, and nothing unasked waiting to be read.
    bool still_open();

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            Operation<Buffers, false>{handle_, deadline_, buffers}, token, handle_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            Operation<Buffers, true>{handle_, deadline_, buffers}, token, handle_);
    }

private:
    // Shared with the timer's handler, which may run after the stream is gone.
    struct Deadline {
        boost::asio::windows::stream_handle* handle;
        bool expired = false;
        std::uint64_t round = 0;  // a handler of an earlier round finds it stale
    };

    template <class Buffers, bool Write>
    struct Operation {
        boost::asio::windows::stream_handle& handle;
        std::shared_ptr<Deadline> deadline;
        Buffers buffers;
        enum class Stage { start, late, pending } stage = Stage::start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code error = {}, std::size_t size = 0) {
            switch (stage) {
                case Stage::start:
                    if (deadline->expired) {
                        // Never complete inside the initiating call.
                        stage = Stage::late;
                        boost::asio::post(handle.get_executor(), std::move(self));
                        return;
                    }
                    stage = Stage::pending;
                    if constexpr (Write)
                        handle.async_write_some(buffers, std::move(self));
                    else
                        handle.async_read_some(buffers, std::move(self));
                    return;
                case Stage::late: self.complete(boost::beast::error::timeout, 0); return;
                case Stage::pending:
                    if (error == boost::asio::error::operation_aborted && deadline->expired)
                        error = boost::beast::error::timeout;
                    // A server that closed its end is the end of the stream, as on a socket.
                    else if (!Write &&
                             error == boost::beast::error_code(ERROR_BROKEN_PIPE, boost::system::system_category()))
                        error = boost::asio::error::eof;
                    self.complete(error, size);
                    return;
            }
        }
    };

    boost::asio::windows::stream_handle handle_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<Deadline> deadline_;
};

}  // namespace vorlune::detail
