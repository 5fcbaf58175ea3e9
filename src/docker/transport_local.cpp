#include "docker/encoding.h"
#include "docker/transport.h"
#include "text/escape.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

extern char** environ;

namespace vorlune::detail {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t ssh_output_cap = 4096;
// How long ssh has to end after SIGTERM before it is killed.
constexpr auto ssh_exit_grace = 2000ms;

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

SshChild::SshChild(pid_t pid, asio::posix::stream_descriptor error_output)
    : pid(pid), error_output(std::move(error_output)) {}

SshChild::~SshChild() {
    ::kill(pid, SIGTERM);
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    // Still running: a thread of its own waits a little, then kills it.
    try {
        std::thread([pid = pid] {
            for (auto waited = 0ms; waited < ssh_exit_grace; waited += 20ms) {
                if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
                std::this_thread::sleep_for(20ms);
            }
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

namespace {

// Reads on the descriptor's strand until ssh closes its error output, the cap
// is reached or `limit` has passed since the start, however the bytes trickle.
asio::awaitable<std::string> read_error_output(SshChild& child, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    std::string out;
    char chunk[512];
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    while (out.size() < ssh_output_cap) {
        auto done = co_await (
            child.error_output.async_read_some(asio::buffer(chunk, std::min(sizeof chunk, ssh_output_cap - out.size())),
                                               asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (done.index() != 0) break;
        auto [error, n] = std::get<0>(done);
        out.append(chunk, n);
        if (error) break;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    co_return escape_control(out);
}

}  // namespace

asio::awaitable<std::string> ssh_error_output(SshChild& child, std::chrono::milliseconds limit) {
    // ssh writes its reason before it exits: wait a little for the rest of it.
    co_return co_await asio::co_spawn(child.error_output.get_executor(), read_error_output(child, limit),
                                      asio::use_awaitable);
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
    boost::system::error_code error;
    asio::posix::stream_descriptor error_output(connection.strand);
    error_output.assign(error_pipe[0], error);
    if (error) ::close(error_pipe[0]);
    connection.ssh = std::make_unique<SshChild>(pid, std::move(error_output));
    auto& stream = connection.stream.emplace<UnixStream>(connection.strand);
    stream.socket().assign(local(), pair[0], error);
    if (error) {
        ::close(pair[0]);
        co_return error;
    }
    stream.socket().non_blocking(true, error);
    co_return error;
}

}  // namespace vorlune::detail
