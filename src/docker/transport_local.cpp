#include "docker/text.h"
#include "docker/transport.h"
#include "text/escape.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace vorlune::detail {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr std::size_t ssh_output_cap = 4096;

boost::beast::error_code last_error(int code = errno) {
    return boost::beast::error_code(code, boost::system::system_category());
}

// argv of `ssh ... docker system dial-stdio`: options first, the
// destination after "--", so no part of the address is read as an option.
std::vector<std::string> ssh_arguments(const DockerEndpoint& endpoint, std::chrono::milliseconds limit) {
    auto seconds = std::max<long long>(1, (limit.count() + 999) / 1000);
    std::vector<std::string> args{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=" + std::to_string(seconds),
                                  "-T"};
    if (!endpoint.user.empty()) args.insert(args.end(), {"-l", endpoint.user});
    if (!endpoint.port.empty()) args.insert(args.end(), {"-p", endpoint.port});
    args.insert(args.end(), {"--", endpoint.host, "docker", "system", "dial-stdio"});
    return args;
}

// Starts ssh with `socket` as its standard input and output and `error` as
// its standard error; it inherits no other descriptor.
int spawn_ssh(const std::vector<std::string>& args, int socket, int error, pid_t& pid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, socket, 0);
    posix_spawn_file_actions_adddup2(&actions, socket, 1);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

SshChild::~SshChild() {
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(error_output);
}

std::string ssh_error_output(SshChild& child) {
    // ssh writes its reason before it exits: wait a little for the rest of it.
    std::string out;
    char chunk[512];
    while (out.size() < ssh_output_cap) {
        pollfd watch{child.error_output, POLLIN, 0};
        if (::poll(&watch, 1, 300) <= 0) break;
        ssize_t n = ::read(child.error_output, chunk, std::min(sizeof chunk, ssh_output_cap - out.size()));
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return escape_control(out);
}

asio::awaitable<boost::beast::error_code> open_unix(const DockerPool& pool, Connection& connection,
                                                    std::chrono::milliseconds limit) {
    auto& stream = connection.stream.emplace<UnixStream>(connection.strand);
    // The endpoint would throw for a path longer than a socket address holds.
    if (pool.endpoint.path.size() >= sizeof(sockaddr_un::sun_path))
        co_return make_error_code(boost::system::errc::filename_too_long);
    stream.expires_after(limit);
    auto [error] =
        co_await stream.async_connect(local::endpoint(pool.endpoint.path), asio::as_tuple(asio::use_awaitable));
    if (error) co_return error;
    boost::system::error_code ignored;
    stream.socket().non_blocking(true, ignored);
    co_return error;
}

asio::awaitable<boost::beast::error_code> open_ssh(const DockerPool& pool, Connection& connection,
                                                   std::chrono::milliseconds limit) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) co_return last_error();
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        auto error = last_error();
        ::close(pair[0]);
        ::close(pair[1]);
        co_return error;
    }
    pid_t pid = 0;
    int rc = spawn_ssh(ssh_arguments(pool.endpoint, limit), pair[1], error_pipe[1], pid);
    ::close(pair[1]);
    ::close(error_pipe[1]);
    if (rc != 0) {
        ::close(pair[0]);
        ::close(error_pipe[0]);
        co_return last_error(rc);
    }
    connection.ssh = std::make_unique<SshChild>(pid, error_pipe[0]);
    auto& stream = connection.stream.emplace<UnixStream>(connection.strand);
    boost::system::error_code error;
    stream.socket().assign(local(), pair[0], error);
    if (error) {
        ::close(pair[0]);
        co_return error;
    }
    stream.socket().non_blocking(true, error);
    co_return error;
}

}  // namespace vorlune::detail
