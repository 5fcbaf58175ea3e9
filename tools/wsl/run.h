#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fd.h"

namespace vorlune::wsl {

// Opens the install location of a distribution without following symlinks and
// checks that only this user can enter it and that it holds a root filesystem.
// Throws std::runtime_error.
Fd open_distribution(const std::filesystem::path& location);

// Runs ARGS (ARGS[0] searched on the distribution's PATH; a shell when empty)
// with LOCATION/rootfs as its root filesystem, in a mount namespace of its own
// that shares everything else with the host. Returns the command's exit status,
// 128+signo when it was killed by a signal. Throws std::runtime_error when
// LOCATION fails the checks of open_distribution.
int run_in_distribution(const std::filesystem::path& location, const std::vector<std::string>& args);

// Empty when this process can run distributions, otherwise what is missing.
std::string missing_requirements();

}  // namespace vorlune::wsl
