/*
 * Starts POSIX children with posix_spawnp and sees that they are reaped. Both public functions go
 * through spawn_child and then owe the pid a waitpid: run_and_wait suspends on a pidfd before
 * making that call, start_detached leaves it to a thread of its own. Until the child is reaped its
 * pid is not reused, so the pid can still be used to open the pidfd.
 */
#include "host/child_process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace vorlune {
namespace {

[[noreturn]] void throw_errno(int code) {
    throw std::system_error(code, std::generic_category());
}

pid_t spawn_child(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null; the pointers before it borrow from
    // program and args, which outlive the call.
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // The error comes back as the return value, not in errno.
    if (rc != 0) throw_errno(rc);
    return pid;
}

// Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
std::uint32_t status_code(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 255u;
}

}  // namespace

boost::asio::awaitable<std::uint32_t> run_and_wait(std::string program, std::vector<std::string> args) {
    const pid_t pid = spawn_child(program, args);
    // A pidfd turns readable when the child exits, so the wait holds no thread.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Saved first, as waitpid may overwrite errno.
        const int code = errno;
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw_errno(code);
    }
    // Owns the pidfd and closes it when the coroutine ends.
    boost::asio::posix::stream_descriptor exit_watch(co_await boost::asio::this_coro::executor, pidfd);
    co_await exit_watch.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) throw_errno(errno);
    co_return status_code(status);
}

void start_detached(const std::string& program, const std::vector<std::string>& args) {
    const pid_t pid = spawn_child(program, args);
    // Reap it whenever it ends so it does not linger as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace vorlune
