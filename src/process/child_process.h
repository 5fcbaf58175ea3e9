// Child processes with the program's own working directory and, unless told
// otherwise, its environment and standard streams. The program is found on
// PATH. A child inherits nothing but its three standard streams.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune {

// Runs `program` with `args` and waits for it without holding a thread.
// Returns its exit status (128 + the signal for a signal death); throws
// std::system_error when it cannot be started or waited for.
boost::asio::awaitable<std::uint32_t> run_and_wait(std::string program, std::vector<std::string> args);

// One line of a child's output, without its line end, and whether it came
// from standard error.
using OutputLine = std::function<void(bool from_stderr, std::string_view line)>;

// As run_and_wait, with the child's standard output and error read through
// pipes and handed over a line at a time (a line past 64 KiB in parts). What
// the child wrote before it exited is read; what its own children write
// after that is not waited for. On Windows the child writes to the program's
// own streams instead.
boost::asio::awaitable<std::uint32_t> run_and_read(std::string program, std::vector<std::string> args, OutputLine line);

struct DetachedOptions {
    // "NAME=value" items that replace the program's environment.
    std::optional<std::vector<std::string>> environment;
    // Makes the child a daemon: a session and process group of its own (on
    // Windows a new process group and a hidden console of its own), standard
    // input from the null device, standard output and error appended to this
    // file, which is created along with a missing folder (owner-only on POSIX).
    std::optional<std::filesystem::path> log_file;
    // Makes the child a daemon with nothing to say: as log_file, but standard
    // output and error on the null device too. Ignored when log_file is given.
    bool quiet = false;
    // Called with the exit status once the child has ended, on the thread
    // that reaps it.
    std::function<void(std::uint32_t)> on_exit;
};

// Starts `program` and lets it run on its own; nobody waits for it. Throws
// std::system_error when it cannot be started.
void start_detached(const std::string& program, const std::vector<std::string>& args, DetachedOptions options = {});

}  // namespace vorlune
