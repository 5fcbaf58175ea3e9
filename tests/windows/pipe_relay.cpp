// A named-pipe server for the tests: pipe_relay NAME TARGET LOG serves
// \\.\pipe\NAME and relays each pipe connection to TARGET (host:port) over
// TCP, writing one line to LOG per connection. TARGET "silent" holds each
// connection and never answers. Runs until it is ended.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Both ends of one relayed connection. It is held by shared_ptr in each coroutine that uses it, so
// the handles live until the last of them ends. The stream_handle takes over the pipe handle it is
// given.
struct Session {
    Session(asio::io_context& context, HANDLE handle) : pipe(context, handle), socket(context) {}
    // Both directions call this, so the second call meets closed handles; the error_code forms
    // keep that from throwing. Closing cancels the other direction's pending read, which then ends
    // with an error.
    void close() {
        boost::system::error_code ignored;
        pipe.close(ignored);
        socket.close(ignored);
    }
    asio::windows::stream_handle pipe;
    tcp::socket socket;
};

// Copies until either side ends, then closes both so the other direction ends too.
template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Session> session, From& from, To& to) {
    // The buffer is part of the coroutine's frame, so it lasts across each co_await, and each
    // direction has its own.
    char buffer[64 * 1024];
    boost::system::error_code error;
    for (;;) {
        std::size_t n =
            co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        // The end of the stream arrives as an error too, so n is used only after a good read.
        if (error) break;
        // async_write finishes only when all n bytes are sent, so the next read cannot overwrite
        // bytes still waiting.
        co_await asio::async_write(to, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
    }
    session->close();
}

asio::awaitable<void> relay(std::shared_ptr<Session> session, tcp::endpoint target) {
    boost::system::error_code error;
    co_await session->socket.async_connect(target, asio::redirect_error(asio::use_awaitable, error));
    // A target that cannot be reached closes the pipe, so the client sees a broken connection and
    // does not hang.
    if (error) {
        session->close();
        co_return;
    }
    session->socket.set_option(tcp::no_delay(true));
    auto executor = co_await asio::this_coro::executor;
    // Each pump gets its own share of the session, which keeps the pipe and socket references
    // valid after this coroutine returns.
    asio::co_spawn(executor, pump(session, session->pipe, session->socket), asio::detached);
    asio::co_spawn(executor, pump(session, session->socket, session->pipe), asio::detached);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pipe_relay NAME TARGET|silent LOG\n");
        return 2;
    }
    const std::string name = std::string("\\\\.\\pipe\\") + argv[1];
    const std::string target = argv[2];
    const bool silent = target == "silent";
    tcp::endpoint endpoint;
    if (!silent) {
        const auto colon = target.rfind(':');
        endpoint = tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                                 static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
    }
    std::FILE* log = std::fopen(argv[3], "ab");
    if (!log) return 1;

    asio::io_context context;
    // Without this guard run() would return at once, as no connection has been posted yet.
    auto work = asio::make_work_guard(context);
    // One thread runs all sessions, so their handlers never overlap and need no lock, while the
    // main thread blocks waiting for clients.
    std::thread runner([&] { context.run(); });

    HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Each turn makes one pipe instance and waits for its client. The flag on the first instance
    // makes creation fail if the name is already served elsewhere.
    for (bool first = true;; first = false) {
        HANDLE pipe = CreateNamedPipeA(
            name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
            64 * 1024, 64 * 1024, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "pipe_relay: CreateNamedPipe %s: %lu\n", name.c_str(), GetLastError());
            return 1;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected;
        ResetEvent(connected);
        DWORD ignored = 0;
        if (!ConnectNamedPipe(pipe, &overlapped)) {
            const DWORD code = GetLastError();
            // A pending connect is waited for here. ERROR_PIPE_CONNECTED means that the client
            // came between the pipe's creation and this call, which counts as connected; other
            // errors drop the instance.
            if (code == ERROR_IO_PENDING ? !GetOverlappedResult(pipe, &overlapped, &ignored, TRUE)
                                         : code != ERROR_PIPE_CONNECTED) {
                CloseHandle(pipe);
                continue;
            }
        }
        std::fprintf(log, "connection\n");
        // The relay is ended from outside, which would lose buffered lines, and the test reads the
        // log while it runs.
        std::fflush(log);
        if (silent) continue;  // the handle stays open and unread
        // The handle and endpoint are copied, because the loop moves on to its next pipe before
        // this runs.
        asio::post(context, [&context, pipe, endpoint] {
            asio::co_spawn(context, relay(std::make_shared<Session>(context, pipe), endpoint), asio::detached);
        });
    }
}
