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
#include <sys/types.h>
#endif

namespace vorlune::detail {

// Connects `connection` to the pool's endpoint, the whole step bounded by
// `limit`. The socket ends non-blocking, for the pool's idle check.
boost::asio::awaitable<boost::beast::error_code> open_connection(DockerPool& pool, Connection& connection,
                                                                 std::chrono::milliseconds limit);

// What the transport itself says about a failed exchange (ssh's error
// output, bounded and escaped), or empty.
std::string transport_reason(Connection& connection);

boost::asio::awaitable<boost::beast::error_code> open_tcp(const DockerEndpoint& endpoint, TcpStream& stream);
boost::asio::awaitable<boost::beast::error_code> open_tls(DockerPool& pool, Connection& connection,
                                                          std::chrono::milliseconds limit);
// The system's trusted roots, for a daemon verified without a ca.pem;
// throws boost::system::system_error.
void use_system_roots(boost::asio::ssl::context& context);

#ifndef _WIN32
struct SshChild {
    SshChild(pid_t pid, int error_output) : pid(pid), error_output(error_output) {}
    SshChild(const SshChild&) = delete;
    SshChild& operator=(const SshChild&) = delete;
    // Ends and reaps ssh.
    ~SshChild();

    pid_t pid;
    int error_output;
};

boost::asio::awaitable<boost::beast::error_code> open_unix(const DockerPool& pool, Connection& connection,
                                                           std::chrono::milliseconds limit);
boost::asio::awaitable<boost::beast::error_code> open_ssh(const DockerPool& pool, Connection& connection,
                                                          std::chrono::milliseconds limit);
std::string ssh_error_output(SshChild& child);
#else
struct SshChild {};

boost::asio::awaitable<boost::beast::error_code> open_pipe(const DockerPool& pool, Connection& connection,
                                                           std::chrono::milliseconds limit);
#endif

}  // namespace vorlune::detail
