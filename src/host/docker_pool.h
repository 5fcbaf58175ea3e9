// The Docker client's keep-alive connections: one pool per client and its
// copies, one idle list per io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorlune::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct Connection {
    explicit Connection(boost::asio::io_context& context)
        : context(&context), strand(boost::asio::make_strand(context)), stream(strand) {
        // Beast reads only into the buffer's spare capacity: without room a
        // long body would come a few hundred bytes per read.
        buffer.reserve(64 * 1024);
    }

    boost::asio::execution_context* context;
    Strand strand;
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
};

struct DockerPool : std::enable_shared_from_this<DockerPool> {
    DockerPool(std::string address, std::chrono::milliseconds timeout);

    bool valid_address() const;

    // An idle connection on `context` that is still open, or null.
    std::unique_ptr<Connection> take(boost::asio::io_context& context);
    // Only after a complete answer with keep-alive and nothing unread.
    void give_back(std::unique_ptr<Connection> connection);
    void drop_idle(boost::asio::execution_context& context);

    std::string address;
    std::string host;
    std::string port;
    std::chrono::milliseconds timeout;
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;
};

// Every task of this program runs on an io_context (plain or through a strand).
boost::asio::io_context& io_context_of(const boost::asio::any_io_executor& executor);

}  // namespace vorlune::detail
