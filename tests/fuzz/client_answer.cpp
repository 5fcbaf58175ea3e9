// The daemon's answers through the client's own reading, on a unix socket
// served from within the process: one client makes a few requests in turn,
// so that a kept-alive connection goes back to the pool and serves the next.
//
// Input: byte 0 picks the piece sizes the peer writes in; the rest is up to
// `most_requests` parts split at "--next--". A part's first byte picks a
// request (low three bits) and whether the peer hangs up after its answer
// (bit 7); the rest of the part is an answer, head and body. The peer answers
// the requests in the order they arrive, on whichever connection they come,
// so a retried or version-switching request takes the next answer; when
// every task waits, the peer ends its connections, as a daemon ends a body
// that runs to the end of the connection.
#include "docker/client.h"
#include "images/download.h"
#include "scratch_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using vorlune::DockerClient;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view separator = "--next--";
constexpr std::size_t most_requests = 6;

// Small caps, so that inputs of a few kilobytes reach them.
constexpr vorlune::DockerLimits limits{.request_timeout = std::chrono::seconds(2),
                                       .list_body = 4096,
                                       .small_body = 1024,
                                       .line = 1024,
                                       .stream_idle = std::chrono::seconds(2)};

struct Part {
    unsigned char request;
    bool hang_up;
    std::string_view answer;
};

std::vector<Part> split(std::string_view input) {
    std::vector<Part> parts;
    while (parts.size() < most_requests) {
        const auto end = input.find(separator);
        std::string_view part = input.substr(0, end);
        if (!part.empty())
            parts.push_back({static_cast<unsigned char>(part[0] & 7), (part[0] & 0x80) != 0, part.substr(1)});
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + separator.size());
    }
    return parts;
}

std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

// The size of the first whole request in `received`, or 0.
std::size_t whole_request(std::string_view received) {
    const auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    const std::size_t size = end + 4 + content_length(received.substr(0, end + 4));
    return received.size() >= size ? size : 0;
}

// The daemon's side: the parts' answers in turn, to whatever asks.
struct Peer {
    std::vector<Part> parts;
    std::size_t answered = 0;
    unsigned state;       // of the piece sizes
    std::size_t largest;  // piece size, from byte 0
    std::vector<std::shared_ptr<local::socket>> connections;
    std::size_t ended = 0;  // connections[0, ended) are shut for sending

    // At most about 64 pieces an answer: the cuts fall anywhere all the same,
    // and kilobytes written a byte at a time would make an input slow.
    std::size_t next_piece(std::size_t left, std::size_t whole) {
        state = state * 1103515245u + 12345u;
        return std::min<std::size_t>(1 + (state >> 8) % std::max(largest, whole / 32), left);
    }

    // Shuts every connection for sending; false when there was none left.
    bool hang_up() {
        if (ended == connections.size()) return false;
        boost::system::error_code ignored;
        for (; ended < connections.size(); ++ended) connections[ended]->shutdown(local::socket::shutdown_send, ignored);
        return true;
    }
};

asio::awaitable<void> serve(Peer& peer, std::shared_ptr<local::socket> socket) {
    std::string received;
    char buffer[4096];
    for (;;) {
        std::size_t size;
        while ((size = whole_request(received)) == 0) {
            auto [error, n] = co_await socket->async_read_some(asio::buffer(buffer), tuple_awaitable);
            if (error) co_return;
            received.append(buffer, n);
        }
        received.erase(0, size);
        boost::system::error_code ignored;
        if (peer.answered == peer.parts.size()) {
            socket->shutdown(local::socket::shutdown_both, ignored);
            co_return;
        }
        const Part& part = peer.parts[peer.answered++];
        for (std::size_t at = 0; at < part.answer.size();) {
            const std::size_t n = peer.next_piece(part.answer.size() - at, part.answer.size());
            auto [error, written] =
                co_await asio::async_write(*socket, asio::buffer(part.answer.substr(at, n)), tuple_awaitable);
            if (error) co_return;
            at += n;
        }
        if (part.hang_up) {
            socket->shutdown(local::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> accept(Peer& peer, local::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (error) co_return;
        auto shared = std::make_shared<local::socket>(std::move(socket));
        peer.connections.push_back(shared);
        asio::co_spawn(acceptor.get_executor(), serve(peer, shared), asio::detached);
    }
}

asio::awaitable<void> request(const DockerClient& docker, unsigned char which) {
    switch (which) {
        case 0: co_await docker.ping(); break;
        case 1: (void)co_await docker.list_images(); break;
        case 2: (void)co_await docker.list_containers(); break;
        case 3: (void)co_await docker.create_container("fuzz", "vorlune-seed:latest"); break;
        case 4: {
            vorlune::PullStream stream = docker.create_image(vorlune::pull_options("127.0.0.1:5000/vorlune/layers:v1"));
            vorlune::PullProgress progress;
            // As the download task reads: records already read first, then a wait.
            vorlune::CreateImageInfo record;
            for (;;) {
                if (!stream.take_ready(record)) {
                    std::optional<vorlune::CreateImageInfo> next = co_await stream.next();
                    if (!next) break;
                    record = std::move(*next);
                }
                if (progress.apply(record)) (void)progress.download(), (void)progress.extract();
            }
            break;
        }
        case 5: {
            vorlune::LineStream events = docker.events();
            while (co_await events.next()) {
            }
            break;
        }
        case 6: co_await docker.stop_container("fuzz"); break;
        default: co_await docker.remove_image("vorlune-seed:latest");
    }
}

// The requests in turn on one client, so that they share its pool.
asio::awaitable<void> requests(DockerClient docker, std::vector<Part> parts) {
    for (const Part& part : parts) {
        try {
            co_await request(docker, part.request);
        } catch (const vorlune::DockerError&) {
        }
        // One task at a time never leaves more than one connection idle.
        if (docker.idle_connections() > 1) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const fuzz::ScratchFolder folder("fuzz-client-answer");
    static const std::string path = (folder.path / "docker.sock").string();
    static const vorlune::DockerEndpoint endpoint = vorlune::parse_docker_host("unix://" + path);
    if (!endpoint.error.empty()) std::abort();  // TMPDIR too long for a socket address
    // One per input: nothing an input leaves in the context's services
    // reaches the next one.
    asio::io_context context;

    Peer peer;
    peer.parts = split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    peer.state = data[0] * 2654435761u + 1;
    peer.largest = std::size_t(1) << (data[0] % 13);

    ::unlink(path.c_str());
    local::acceptor acceptor(context, local::endpoint(path));
    std::exception_ptr failure;
    bool done = false;
    {
        DockerClient docker(endpoint, limits);
        asio::co_spawn(context, accept(peer, acceptor), asio::detached);
        asio::co_spawn(context, requests(docker, peer.parts), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        while (!done) {
            if (context.poll() > 0) continue;
            // Every task waits: end the peer's connections, and past that
            // only the client's own time limits are left to wait for.
            if (!peer.hang_up()) context.run_one();
        }
    }
    acceptor.close();
    for (const auto& connection : peer.connections) connection->close();
    context.restart();
    context.poll();
    if (failure) std::rethrow_exception(failure);
    return 0;
}
