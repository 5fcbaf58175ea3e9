#include "registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vorlune::wsl {

namespace fs = std::filesystem;

namespace {

std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const std::string& data, const fs::path& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("cannot write " + path.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

bool valid_distribution_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '-' || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

fs::path Registry::default_state_dir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    return fs::path(state) / "vorlune-wsl";
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir) throw std::runtime_error("cannot find the home directory");
    home = pw->pw_dir;
  }
  return fs::path(home) / ".local" / "state" / "vorlune-wsl";
}

Registry::Registry(fs::path state_dir) : state_dir_(std::move(state_dir)) {}

void Registry::prepare() const {
  fs::create_directories(state_dir_);
  fs::permissions(state_dir_, fs::perms::owner_all, fs::perm_options::replace);
  if (!fs::exists(file())) save({});
}

std::vector<Distribution> Registry::load() const {
  std::vector<Distribution> result;
  std::ifstream in(file());
  if (!in) return result;
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    fs::path root = line.substr(tab + 1);
    if (!root.is_absolute()) continue;
    result.push_back({line.substr(0, tab), root});
  }
  return result;
}

std::optional<Distribution> Registry::find(const std::string& name) const {
  for (auto& d : load()) {
    if (d.name == name) return d;
  }
  return std::nullopt;
}

void Registry::save(const std::vector<Distribution>& distributions) const {
  fs::create_directories(state_dir_);
  std::ostringstream text;
  for (const auto& d : distributions) text << d.name << '\t' << d.root.string() << '\n';

  std::string tmp = (state_dir_ / ".distributions.XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw os_error("cannot create a file in " + state_dir_.string());
  try {
    write_all(fd, text.str(), tmp);
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) throw os_error("cannot write " + tmp);
    ::close(fd);
    fd = -1;
    if (::rename(tmp.c_str(), file().c_str()) != 0) throw os_error("cannot replace " + file().string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Make the rename itself durable.
  int dir = ::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

RegistryLock::RegistryLock(const Registry& registry) {
  registry.prepare();
  auto path = registry.state_dir() / "lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw os_error("cannot open " + path.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      throw os_error("cannot lock " + path.string());
    }
  }
}

RegistryLock::~RegistryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vorlune::wsl
