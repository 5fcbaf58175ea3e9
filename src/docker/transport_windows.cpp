/*
 * Gives a Windows named pipe the time-outs its Asio handle lacks, and opens the pipe to the
 * daemon. A timer on the same strand cancels the handle's pending work when the limit passes. The
 * stream and its timer handlers share a Deadline, whose round number and handle pointer tell a
 * late handler whether it still applies.
 */
#include "docker/transport.h"
#include "text/wide_text.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vorlune::detail {

namespace asio = boost::asio;

// The Deadline keeps the address of handle_, so it holds good only while this object stays where
// it was built.
PipeStream::PipeStream(const Strand& strand)
    : handle_(strand), timer_(strand), deadline_(std::make_shared<Deadline>(Deadline{&handle_})) {}

PipeStream::~PipeStream() {
    // A handler already queued escapes the cancel below; it keeps the Deadline alive and stops at
    // this null instead of touching a destroyed handle.
    deadline_->handle = nullptr;
    timer_.cancel();
}

void PipeStream::expires_never() {
    // Outdates a wait that has already fired: a handler that captured round 4 finds 5 and returns.
    ++deadline_->round;
    deadline_->expired = false;
    timer_.cancel();
}

void PipeStream::expires_after(std::chrono::steady_clock::duration limit) {
    expires_never();
    timer_.expires_after(limit);
    timer_.async_wait([deadline = deadline_, round = deadline_->round](boost::system::error_code error) {
        if (error || round != deadline->round || !deadline->handle) return;
        // Set before the cancel, so the aborted operation completes with the flag already telling
        // a time-out from another cancel.
        deadline->expired = true;
        boost::system::error_code ignored;
        deadline->handle->cancel(ignored);
    });
}

// Peeking takes nothing out of the pipe. Unread bytes also give false, as they would be mistaken
// for the start of the next answer.
bool PipeStream::still_open() {
    if (!handle_.is_open()) return false;
    DWORD available = 0;
    // Fails once the server has closed its end.
    return PeekNamedPipe(handle_.native_handle(), nullptr, 0, nullptr, &available, nullptr) && available == 0;
}

asio::awaitable<boost::beast::error_code> open_pipe(const DockerPool& pool, Connection& connection,
                                                    std::chrono::milliseconds limit) {
    auto& stream = connection.stream.emplace<PipeStream>(connection.strand);
    const std::wstring name = wide(pool.endpoint.path);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // SECURITY_ANONYMOUS: whoever serves the pipe may not act as this user.
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            boost::beast::error_code error;
            stream.handle().assign(pipe, error);
            // A failed assign leaves the handle with this function, which must close it.
            if (error) CloseHandle(pipe);
            co_return error;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_PIPE_BUSY)
            co_return boost::beast::error_code(static_cast<int>(code), boost::system::system_category());
        const auto left =
            limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Checked after an attempt, so even a zero limit tries the pipe once.
        if (left.count() <= 0) co_return boost::beast::error::timeout;
        // Every instance serves another client: wait a little for one to come free,
        // letting the thread's other work run in between.
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::clamp<long long>(left.count(), 1, 50)));
        // The wait's result is ignored: another client may take the freed instance first, so the
        // next CreateFileW decides.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

}  // namespace vorlune::detail
