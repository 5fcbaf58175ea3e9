// How a fresh connection reaches the daemon, one room per transport:
// tcp here and in docker_transport.cpp, TLS in docker_transport_tls.cpp,
// unix sockets and ssh in docker_transport_local.cpp, Windows named pipes
// in docker_transport_windows.cpp.
#pragma once

#include "docker/pool.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <string>

#ifndef _WIN32
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>
#endif

namespace vorlune::detail {

// Connects `connection` to the pool's endpoint, the whole step bounded by
// `limit`. The socket ends non-blocking, for the pool's idle check.
boost::asio::awaitable<boost::beast::error_code> open_connection(DockerPool& pool, Connection& connection,
                                                                 std::chrono::milliseconds limit);

// What the transport itself says about a failed exchange (a lookup past its
// deadline, ssh's error output, bounded and escaped), or empty.
boost::asio::awaitable<std::string> transport_reason(const DockerPool& pool, Connection& connection);

// Resolves (within `limit`) and connects `stream`, whose own time-out the
// caller set; a lookup past the limit leaves its reason in `connection.failure`.
boost::asio::awaitable<boost::beast::error_code> open_tcp(Connection& connection, const DockerEndpoint& endpoint,
                                                          TcpStream& stream, std::chrono::milliseconds limit);
boost::asio::awaitable<boost::beast::error_code> open_tls(DockerPool& pool, Connection& connection,
                                                          std::chrono::milliseconds limit);

#ifndef _WIN32
struct SshChild {
    SshChild(pid_t pid, boost::asio::posix::stream_descriptor error_output);
    SshChild(const SshChild&) = delete;
    SshChild& operator=(const SshChild&) = delete;
    // Ends ssh and reaps it, without waiting: one that outlives SIGTERM is
    // reaped (and killed after a grace period) by a thread of its own.
    ~SshChild();

    pid_t pid;
    boost::asio::posix::stream_descriptor error_output;  // the read end of its standard error
};

boost::asio::awaitable<boost::beast::error_code> open_unix(const DockerPool& pool, Connection& connection,
                                                           std::chrono::milliseconds limit);
boost::asio::awaitable<boost::beast::error_code> open_ssh(const DockerPool& pool, Connection& connection,
                                                          std::chrono::milliseconds limit);
// What ssh wrote to its standard error, read until it closes it, 4 KiB or
// `limit` in all, trimmed and escaped.
boost::asio::awaitable<std::string> ssh_error_output(SshChild& child, std::chrono::milliseconds limit);
#else
struct SshChild {};

boost::asio::awaitable<boost::beast::error_code> open_pipe(const DockerPool& pool, Connection& connection,
                                                           std::chrono::milliseconds limit);
#endif

}  // namespace vorlune::detail
