/*
 * Brings up a Docker daemon inside a WSL distribution and sends the connected client to the
 * interface. bootstrap runs its steps strictly in order, since each needs the one before: WSL
 * itself, then the vorlune distribution, then dockerd in it, then a ping that succeeds. A non-zero
 * exit of a check leads to the matching install or import, while a command that cannot be run
 * becomes a StepFailed, which ends the sequence and is reported by init_docker.
 */
#include "host/bootstrap.h"

#include "host/child_process.h"
#include "shell/app.h"
#include "shell/output.h"
#include "shell/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <vector>

namespace vorlune {
namespace {

using Args = std::vector<std::string>;

constexpr const char* wsl = "wsl";
const Args status_args{"--status"};
const Args install_args{"--install", "--no-distribution"};
// Reading a file inside the distribution tests both that it is registered and that it can run a
// command.
const Args distribution_args{"-d", "vorlune", "cat", "/etc/os-release"};
// Name, install folder and archive; both paths are relative, so they resolve against the working
// directory the child inherits.
const Args import_args{"--import", "vorlune", "./wsl", "vorlune.tar.gz"};
const Args daemon_args{"-d", "vorlune", "dockerd", "-H", "tcp://127.0.0.1:2375", "--tls=false"};

// Ends the task with `message` when the step throws.
struct StepFailed {
    std::string message;
    std::string what;
};

// The message is used after the wait, so it must outlive the suspension; the callers pass
// literals.
boost::asio::awaitable<std::uint32_t> run_step(const Args& args, const char* message) {
    try {
        co_return co_await run_and_wait(wsl, args);
    } catch (const std::exception& e) {
        throw StepFailed{message, e.what()};
    }
}

boost::asio::awaitable<bool> ping_ok(const DockerClient& client) {
    try {
        co_await client.ping();
        co_return true;
    } catch (const DockerError&) {
        co_return false;
    }
}

boost::asio::awaitable<void> bootstrap(MessageSender sender, BootstrapSettings settings) {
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

    if (!co_await ping_ok(client)) {
        write_stdout_line("Run docker");
        try {
            start_detached(wsl, daemon_args);
        } catch (const std::exception& e) {
            throw StepFailed{"failed to start dockerd", e.what()};
        }
    }

    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (!co_await ping_ok(client)) {
        write_stdout_line("Trying docker");
        // Set again each round, because a wait on a timer that has already expired completes at
        // once.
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
