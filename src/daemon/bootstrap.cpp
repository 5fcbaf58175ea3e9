#include "daemon/bootstrap.h"

#include "docker/endpoint.h"
#include "process/child_process.h"
#include "messages/output.h"
#include "messages/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vorlune {
namespace {

using Args = std::vector<std::string>;

constexpr const char* wsl = "wsl";
const Args status_args{"--status"};
const Args install_args{"--install", "--no-distribution"};
const Args distribution_args{"-d", "vorlune", "cat", "/etc/os-release"};
const Args import_args{"--import", "vorlune", "./wsl", "vorlune.tar.gz"};
const Args daemon_args{"-d", "vorlune", "dockerd", "-H", std::string(distribution_daemon_listens), "--tls=false"};
// Beside the install location, not in it: the import wants that folder to itself.
const std::filesystem::path daemon_log = std::filesystem::path(".") / "dockerd.log";

constexpr std::chrono::seconds probe_connect_limit{2};

// Ends the task with `message` when the step throws.
struct StepFailed {
    std::string message;
    std::string what;
};

boost::asio::awaitable<std::uint32_t> run_step(const Args& args, const char* message) {
    try {
        // What the tool prints (the distribution's os-release among it) is
        // escaped as every line is.
        co_return co_await run_and_read(wsl, args, write_child_line);
    } catch (const std::exception& e) {
        throw StepFailed{message, e.what()};
    }
}

// The ping's failure text; empty when it answered. The connect is bounded so
// that a host that drops packets is reported within seconds, not minutes.
// Whatever a ping throws is a failure of that ping: the probing goes on.
boost::asio::awaitable<std::string> ping_failure(const DockerClient& client, const BootstrapSettings& settings) {
    std::string what;
    try {
        if (settings.ping)
            co_await settings.ping(client);
        else
            co_await client.ping(probe_connect_limit);
        co_return std::string();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    if (what.empty()) what = "unknown failure";
    co_return what;
}

#ifdef _WIN32
// Copies the daemon's log aside and empties it once it has grown past
// `limit`. Emptied in place, not removed: a daemon that runs holds it open
// for appending and goes on writing at its new end.
void rotate_daemon_log(std::uintmax_t limit) {
    namespace fs = std::filesystem;
    // Only a file of its own: never through a link to another.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(daemon_log, ec))) return;
    const std::uintmax_t size = fs::file_size(daemon_log, ec);
    if (ec || size <= limit) return;
    fs::path aside = daemon_log;
    aside += ".1";
    try {
        fs::remove(aside);
        fs::copy_file(daemon_log, aside);
        fs::resize_file(daemon_log, 0);
    } catch (const fs::filesystem_error& e) {
        report_failure("cannot rotate the daemon's log", e.what());
    }
}
#else
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Why the log must be left as it is, or empty when it is the app's own.
std::string not_our_own(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
    // A second name of another file, which emptying would empty too.
    if (st.st_nlink != 1) return "it has other names";
    return {};
}

// Copies the daemon's log aside and empties it once it has grown past
// `limit`. Emptied in place, not removed: a daemon that runs holds it open
// for appending and goes on writing at its new end. The working folder may be
// writable by others, who could swap the names meanwhile: the log is held by
// a descriptor opened without following a link and checked once opened, and
// the copy goes into a file made afresh.
void rotate_daemon_log(std::uintmax_t limit) {
    const std::string log = daemon_log.string();
    const auto leave = [&](const std::string& why) {
        write_stderr_line("leaving the daemon's log " + log + " as it is: " + why);
    };
    // Non-blocking: a FIFO in its place must not hold the start.
    const FileDescriptor file(::open(log.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) leave("it is a link");
        else if (errno != ENOENT) leave(errno_text());
        return;
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return leave(errno_text());
    if (std::string why = not_our_own(st); !why.empty()) return leave(why);
    if (static_cast<std::uintmax_t>(st.st_size) <= limit) return;

    const std::string aside = log + ".1";
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) return leave("cannot remove " + aside + ": " + errno_text());
    const FileDescriptor copy(
        ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, st.st_mode & 0666));
    if (copy.get() < 0) return leave("cannot create " + aside + ": " + errno_text());
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(file.get(), buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return leave("cannot read it: " + errno_text());
        if (got == 0) break;
        at += got;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(copy.get(), buffer + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return leave("cannot write " + aside + ": " + errno_text());
            put += n;
        }
    }
    if (::ftruncate(file.get(), 0) != 0) leave("cannot empty it: " + errno_text());
}
#endif

// The log's full name as UTF-8, or as given when the working folder is gone.
std::string shown_log_path() {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(daemon_log, ec);
    const std::u8string text = (ec ? daemon_log : full).lexically_normal().u8string();
    return std::string(text.begin(), text.end());
}

void start_daemon() {
    DetachedOptions options;
    options.log_file = daemon_log;
    options.on_exit = [log = shown_log_path()](std::uint32_t status) {
        write_stderr_line("dockerd exited with status " + std::to_string(status) + "; its log is " + log);
    };
    start_detached(wsl, daemon_args, std::move(options));
}

boost::asio::awaitable<void> bootstrap(MessageSender sender, BootstrapSettings settings) {
    rotate_daemon_log(settings.log_limit);
    write_stdout_line("Check wsl");
    if (co_await run_step(status_args, "failed to run wsl --status") != 0) {
        write_stdout_line("Installing wsl");
        co_await run_step(install_args, "failed to run wsl --install");
    }

    write_stdout_line("Check wsl vorlune");
    if (co_await run_step(distribution_args, "failed to run wsl -d vorlune") != 0) {
        write_stdout_line("Importing vorlune wsl image");
        co_await run_step(import_args, "failed to wsl import vorlune");
    }

    DockerClient client = settings.make_client();
    if (std::string warning = client.warning(); !warning.empty()) write_stderr_line(warning);

    if (!(co_await ping_failure(client, settings)).empty()) {
        write_stdout_line("Run docker");
        try {
            start_daemon();
        } catch (const std::exception& e) {
            throw StepFailed{"failed to start dockerd", e.what()};
        }
    }

    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    std::string reported;
    for (;;) {
        const std::string failure = co_await ping_failure(client, settings);
        if (failure.empty()) break;
        // Said once, and again only when the reason changes; a wait, not a
        // failure, so it leaves the status line once connected.
        if (failure != reported) {
            write_waiting_line("docker not answering at " + client.address() + ": " + failure);
            reported = failure;
        }
        write_stdout_line("Trying docker");
        pause.expires_after(settings.retry_pause);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }

    // Nobody left to receive it means the window has closed; nothing to do.
    (void)sender.send(DockerConnected{std::move(client)});
}

}  // namespace

boost::asio::awaitable<void> init_docker(MessageSender sender, BootstrapSettings settings) {
    try {
        co_await bootstrap(std::move(sender), std::move(settings));
    } catch (const StepFailed& failure) {
        report_failure(failure.message, failure.what);
    }
}

void start_init_docker(MessageSender sender) { spawn(init_docker(std::move(sender))); }

}  // namespace vorlune
