// The daemon's answers through the client's own reading: one loopback
// connection per input, the answer written in pieces of varying size.
// Input: byte 0 picks the request, byte 1 the piece sizes, the rest is the
// answer, head and body.
#include "host/docker_client.h"
#include "images/download.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vorlune::DockerClient;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

// Reads the whole request, then writes `answer` and closes.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string_view answer, unsigned pieces) {
    auto [accept_error, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (accept_error) co_return;
    std::string request;
    char buffer[4096];
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple_awaitable);
        if (error) co_return;
        request.append(buffer, n);
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos && request.size() >= end + 4 + content_length(request.substr(0, end + 4)))
            break;
    }
    socket.set_option(tcp::no_delay(true));
    unsigned state = pieces * 2654435761u + 1;
    const std::size_t largest = std::size_t(1) << (pieces % 13);
    for (std::size_t at = 0; at < answer.size();) {
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (state >> 8) % largest, answer.size() - at);
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(answer.substr(at, n)), tuple_awaitable);
        if (error) co_return;
        at += n;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> request(DockerClient docker, unsigned which) {
    switch (which % 5) {
        case 0: co_await docker.ping(); break;
        case 1: (void)co_await docker.list_images(); break;
        case 2: (void)co_await docker.list_containers(); break;
        case 3: (void)co_await docker.create_container("fuzz", "vorlune-seed:latest"); break;
        default: {
            vorlune::PullStream stream = docker.create_image(vorlune::pull_options("127.0.0.1:5000/vorlune/layers:v1"));
            vorlune::PullProgress progress;
            while (auto record = co_await stream.next())
                if (progress.apply(*record)) (void)progress.download(), (void)progress.extract();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static asio::io_context context;
    static tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    static const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

    const std::string_view answer(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::exception_ptr failure;
    {
        // A time-out only as a guard: the peer always closes after its answer.
        DockerClient docker(address, std::chrono::seconds(20));
        asio::co_spawn(context, serve(acceptor, answer, data[1]), asio::detached);
        asio::co_spawn(context, request(docker, data[0]), [&](std::exception_ptr e) { failure = e; });
        context.restart();
        context.run();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const vorlune::DockerError&) {
        }
    }
    return 0;
}
