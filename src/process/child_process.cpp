#include "process/child_process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

extern char** environ;

namespace vorlune {
namespace {

[[noreturn]] void throw_errno(int code) { throw std::system_error(code, std::generic_category()); }

[[noreturn]] void throw_errno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

void check(int rc) {
    if (rc != 0) throw_errno(rc);
}

// The attributes and file actions of one spawn, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Appends to `path`, never through a symlink; its folder is made owner-only
// when missing.
int open_log(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder)) {
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw_errno(errno, "cannot create " + folder.string());
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) throw_errno(errno, "cannot open " + path.string());
    return fd;
}

// `output` and `error`, when given, become the child's standard output and error.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, const DetachedOptions& options,
                  int output = -1, int error = -1) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    // Blocked or ignored signals of this program are not the child's business.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    check(posix_spawnattr_setsigmask(&setup.attributes, &none));
    check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));

    OwnedFd log;
    if (options.log_file || options.quiet) {
        // Its own session: a terminal's Ctrl-C or hang-up does not reach it,
        // nor can it reach the terminal.
        flags |= POSIX_SPAWN_SETSID;
        check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
    }
    if (options.log_file) {
        log.fd = open_log(*options.log_file);
        check(posix_spawn_file_actions_adddup2(&setup.actions, log.fd, 1));
        check(posix_spawn_file_actions_adddup2(&setup.actions, log.fd, 2));
    } else if (options.quiet) {
        check(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0));
        check(posix_spawn_file_actions_adddup2(&setup.actions, 1, 2));
    }
    if (output >= 0) check(posix_spawn_file_actions_adddup2(&setup.actions, output, 1));
    if (error >= 0) check(posix_spawn_file_actions_adddup2(&setup.actions, error, 2));
    check(posix_spawnattr_setflags(&setup.attributes, flags));
    // Asio opens its sockets without close-on-exec.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& item : *options.environment) envp.push_back(const_cast<char*>(item.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    check(posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                       options.environment ? envp.data() : environ));
    return pid;
}

std::uint32_t status_code(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 255u;
}

// The exit status of a child that has exited (its pidfd turned readable).
std::uint32_t reap_exited(pid_t pid) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) throw_errno(errno);
    return status_code(status);
}

// A pidfd of the child: it turns readable when the child exits, so the wait
// holds no thread. Reaps the child and throws when there is none.
int open_exit_watch(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int code = errno;
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw_errno(code);
    }
    return pidfd;
}

// Splits one stream of a child's output into lines.
class LineSplitter {
public:
    static constexpr std::size_t cap = 64 * 1024;

    LineSplitter(bool from_stderr, const OutputLine& line) : from_stderr_(from_stderr), line_(line) {}

    void feed(const char* data, std::size_t size) {
        for (const char* end = data + size; data < end; ++data) {
            if (*data == '\n') {
                if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
                hand_over();
            } else {
                pending_ += *data;
                if (pending_.size() >= cap) hand_over();
            }
        }
    }
    void finish() {
        if (!pending_.empty()) hand_over();
    }

private:
    void hand_over() {
        line_(from_stderr_, pending_);
        pending_.clear();
    }

    bool from_stderr_;
    const OutputLine& line_;
    std::string pending_;
};

using Pipe = boost::asio::posix::stream_descriptor;

// Reads until the end of the stream or until cancelled.
boost::asio::awaitable<void> read_lines(Pipe& pipe, LineSplitter& lines) {
    char buffer[4096];
    for (;;) {
        auto [ec, size] = co_await pipe.async_read_some(boost::asio::buffer(buffer),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        lines.feed(buffer, size);
        if (ec) co_return;
    }
}

// Whatever is in the pipe now, without waiting for more.
void drain(Pipe& pipe, LineSplitter& lines) {
    boost::system::error_code ec;
    pipe.non_blocking(true, ec);
    if (ec) return;
    char buffer[4096];
    for (;;) {
        const std::size_t size = pipe.read_some(boost::asio::buffer(buffer), ec);
        lines.feed(buffer, size);
        if (ec) return;
    }
}

struct PipeEnds {
    OwnedFd read;
    OwnedFd write;
    PipeEnds() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno(errno);
        read.fd = ends[0];
        write.fd = ends[1];
    }
};

}  // namespace

boost::asio::awaitable<std::uint32_t> run_and_wait(std::string program, std::vector<std::string> args) {
    const pid_t pid = spawn_child(program, args, {});
    const int pidfd = open_exit_watch(pid);
    boost::asio::posix::stream_descriptor exit_watch(co_await boost::asio::this_coro::executor, pidfd);
    co_await exit_watch.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    co_return reap_exited(pid);
}

void start_detached(const std::string& program, const std::vector<std::string>& args, DetachedOptions options) {
    const pid_t pid = spawn_child(program, args, options);
    // Reap it whenever it ends so it does not linger as a zombie.
    std::thread([pid, on_exit = std::move(options.on_exit)] {
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == pid && on_exit) {
            try {
                on_exit(status_code(status));
            } catch (...) {
                // Nobody is left to tell on this thread.
            }
        }
    }).detach();
}

boost::asio::awaitable<std::uint32_t> run_and_read(std::string program, std::vector<std::string> args,
                                                   OutputLine line) {
    using namespace boost::asio::experimental::awaitable_operators;
    PipeEnds out, err;
    const pid_t pid = spawn_child(program, args, {}, out.write.fd, err.write.fd);
    // Only the child holds the writing ends now: its exit ends the streams.
    ::close(std::exchange(out.write.fd, -1));
    ::close(std::exchange(err.write.fd, -1));
    const int pidfd = open_exit_watch(pid);
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor exit_watch(executor, pidfd);
    Pipe out_pipe(executor, std::exchange(out.read.fd, -1));
    Pipe err_pipe(executor, std::exchange(err.read.fd, -1));
    LineSplitter out_lines(false, line), err_lines(true, line);
    // A child of the child may keep the pipes open long after it exited, so
    // the exit ends the reading too.
    const auto first = co_await ((read_lines(out_pipe, out_lines) && read_lines(err_pipe, err_lines)) ||
                                 exit_watch.async_wait(Pipe::wait_read, boost::asio::use_awaitable));
    if (first.index() == 0) {
        co_await exit_watch.async_wait(Pipe::wait_read, boost::asio::use_awaitable);
    } else {
        drain(out_pipe, out_lines);
        drain(err_pipe, err_lines);
    }
    out_lines.finish();
    err_lines.finish();
    co_return reap_exited(pid);
}

}  // namespace vorlune
