// Child processes with the program's own working directory, environment and
// standard streams. The program is found on PATH.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlune {

// Runs `program` with `args` and waits for it without holding a thread.
// Returns its exit status (128 + the signal for a signal death); throws
// std::system_error when it cannot be started or waited for.
boost::asio::awaitable<std::uint32_t> run_and_wait(std::string program, std::vector<std::string> args);

// Starts `program` and lets it run on its own; nobody waits for it. Throws
// std::system_error when it cannot be started.
void start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vorlune
