#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace vorlune::wsl {

struct Distribution {
    std::string name;
    std::filesystem::path root;  // absolute: the private folder holding the root filesystem
};

struct RegistryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The registry file's text: one "NAME<TAB>ROOT" line per distribution. Throws
// RegistryError on a malformed line or a name listed twice, so that a damaged
// file is never read as fewer distributions (and then saved that way).
std::vector<Distribution> parse_registry(std::string_view text);
std::string format_registry(const std::vector<Distribution>& distributions);

// The registered distributions, kept in a file under the user's state directory
// ($XDG_STATE_HOME/vorlune-wsl, default ~/.local/state/vorlune-wsl). The directory
// and the file must belong to the effective user and be writable by nobody else
// (so root never trusts a registry another user could edit); neither is opened
// through a symlink.
class Registry {
public:
    static std::filesystem::path default_state_dir();

    explicit Registry(std::filesystem::path state_dir);

    const std::filesystem::path& state_dir() const { return state_dir_; }
    std::filesystem::path file() const { return state_dir_ / registry_name; }

    // Creates the state directory (and an empty registry) if missing.
    void prepare() const;

    // Empty when there is no registry yet; any other failure to read it throws.
    std::vector<Distribution> load() const;
    std::optional<Distribution> find(const std::string& name) const;

    // Rewrites the registry file atomically (temporary file, fsync, rename).
    void save(const std::vector<Distribution>& distributions) const;

    // The install location of an import under way (or killed part-way), so that
    // the next import can sweep what it left there; set and cleared under the lock.
    std::optional<std::filesystem::path> import_under_way() const;
    void record_import(const std::optional<std::filesystem::path>& location) const;

private:
    friend class RegistryLock;
    static constexpr const char* registry_name = "distributions";
    static constexpr const char* import_name = "import";

    // The text of NAME in the state directory; nothing when it does not exist.
    std::optional<std::string> read_file(const char* name) const;
    void write_file(const char* name, const std::string& text) const;
    // The checked state directory; an empty Fd when it does not exist and CREATE is false.
    Fd open_state_dir(bool create) const;

    std::filesystem::path state_dir_;
};

// Holds an exclusive lock on the state directory so concurrent imports cannot
// both claim the same name or directory.
class RegistryLock {
public:
    explicit RegistryLock(const Registry& registry);
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    Fd fd_;
};

bool valid_distribution_name(const std::string& name);

}  // namespace vorlune::wsl
