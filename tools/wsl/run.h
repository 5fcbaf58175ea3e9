#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorlune::wsl {

// Runs ARGS (ARGS[0] searched on the distribution's PATH; a shell when empty)
// with LOCATION/rootfs as its root filesystem, in a mount namespace of its own
// that shares everything else with the host. Returns the command's exit status,
// 128+signo when it was killed by a signal. Throws std::runtime_error unless
// LOCATION, opened without following symlinks, is a folder only this user can
// enter and holds a root filesystem.
int run_in_distribution(const std::filesystem::path& location, const std::vector<std::string>& args);

// Empty when this process can run distributions, otherwise what is missing.
std::string missing_requirements();

}  // namespace vorlune::wsl
