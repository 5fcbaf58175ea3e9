#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorlune::wsl {

struct Distribution {
  std::string name;
  std::filesystem::path root;  // absolute
};

// The registered distributions, kept as "NAME<TAB>ROOT" lines in a file under the
// user's state directory ($XDG_STATE_HOME/vorlune-wsl, default ~/.local/state/vorlune-wsl).
class Registry {
 public:
  static std::filesystem::path default_state_dir();

  explicit Registry(std::filesystem::path state_dir);

  const std::filesystem::path& state_dir() const { return state_dir_; }
  std::filesystem::path file() const { return state_dir_ / "distributions"; }

  // Creates the state directory (and an empty registry) if missing.
  void prepare() const;

  std::vector<Distribution> load() const;
  std::optional<Distribution> find(const std::string& name) const;

  // Rewrites the registry file atomically (temporary file, fsync, rename).
  void save(const std::vector<Distribution>& distributions) const;

 private:
  std::filesystem::path state_dir_;
};

// Holds an exclusive lock on the state directory so concurrent imports cannot
// both claim the same name or directory.
class RegistryLock {
 public:
  explicit RegistryLock(const Registry& registry);
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  int fd_ = -1;
};

bool valid_distribution_name(const std::string& name);

}  // namespace vorlune::wsl
