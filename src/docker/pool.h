// The Docker client's keep-alive connections: one pool per client and its
// copies, one idle list per io_context.
#pragma once

#include "docker/client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#ifndef _WIN32
#include <boost/asio/local/stream_protocol.hpp>
#else
#include "docker/pipe_stream.h"
#endif

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace vorlune::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
// One per transport.
#ifndef _WIN32
using UnixStream = boost::beast::basic_stream<boost::asio::local::stream_protocol>;
using Stream = std::variant<TcpStream, UnixStream, TlsStream>;
#else
using Stream = std::variant<TcpStream, PipeStream, TlsStream>;
#endif

// An `ssh ... docker system dial-stdio` serving one connection.
struct SshChild;

// The room of a connection's read buffer: what one read of a long body takes
// at most. Pages are resident only once a read has used them.
inline constexpr std::size_t connection_buffer_size = 256 * 1024;

struct Connection {
    explicit Connection(boost::asio::io_context& context);
    ~Connection();

    boost::asio::execution_context* context;
    Strand strand;
    // Declared before the stream, so the stream closes first and ssh sees its end.
    std::unique_ptr<SshChild> ssh;
    std::shared_ptr<boost::asio::ssl::context> tls_context;
    Stream stream;
    boost::beast::flat_buffer buffer;
    std::size_t low_water = 1;  // the socket's receive low-water mark
    std::string failure;        // the transport's own words when connecting failed
};

// The lowest layer of whichever stream the connection has: its socket or pipe and time-out.
template <class F>
decltype(auto) with_lowest(Connection& connection, F&& f) {
    return std::visit([&](auto& stream) -> decltype(auto) { return f(boost::beast::get_lowest_layer(stream)); },
                      connection.stream);
}

struct DockerPool : std::enable_shared_from_this<DockerPool> {
    DockerPool(DockerEndpoint endpoint, DockerLimits limits);

    // An idle connection on `context` that is still open, or null.
    std::unique_ptr<Connection> take(boost::asio::io_context& context);
    // Only after a complete answer with keep-alive and nothing unread.
    void give_back(std::unique_ptr<Connection> connection);
    void drop_idle(boost::asio::execution_context& context);

    // The API version spoken now; all copies of a client share it.
    std::string api_version() const;
    // Switches from `from` to `to` unless another request switched already.
    void switch_api_version(const std::string& from, const std::string& to);

    // Made on first use from the endpoint's files; throws DockerError.
    std::shared_ptr<boost::asio::ssl::context> tls_context();

    const DockerEndpoint endpoint;
    const DockerLimits limits;
    const std::string address;  // for messages
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;

private:
    mutable std::mutex state_mutex_;
    std::string api_version_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

// Every task of this program runs on an io_context (plain or through a strand).
boost::asio::io_context& io_context_of(const boost::asio::any_io_executor& executor);

}  // namespace vorlune::detail
