#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "registry.h"

namespace vorlune::wsl {

struct ImportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether an archive member name stays inside the extraction directory:
// relative and without ".." components.
bool safe_member_path(const std::string& name);

// Extracts a (gzip) tar archive into an existing empty directory, refusing
// members that would land outside it. Throws ImportError.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& into);

// Extracts ARCHIVE into DIR (relative to the working directory) and registers
// NAME there. On failure nothing is left registered or extracted. Returns the
// absolute root directory. Throws ImportError.
std::filesystem::path import_distribution(const Registry& registry, const std::string& name,
                                          const std::filesystem::path& dir,
                                          const std::filesystem::path& archive);

}  // namespace vorlune::wsl
