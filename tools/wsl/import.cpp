#include "import.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

namespace vorlune::wsl {

namespace fs = std::filesystem;

namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string errno_text() { return std::strerror(errno); }

// libarchive resolves member names against the working directory, so extraction
// runs with the target as cwd and returns to the caller's afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const fs::path& dir) {
    saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved_ < 0) throw ImportError("cannot open the working directory: " + errno_text());
    if (::chdir(dir.c_str()) != 0) {
      ::close(saved_);
      throw ImportError("cannot enter " + dir.string() + ": " + errno_text());
    }
  }
  ~ScopedChdir() {
    if (::fchdir(saved_) != 0) std::perror("wsl: cannot return to the working directory");
    ::close(saved_);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  int saved_ = -1;
};

fs::path absolute_dir(const fs::path& dir) {
  fs::path p = fs::absolute(dir).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p : resolved;
}

bool same_or_nested(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    if (*ai != *bi) return false;
  }
  return true;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) std::fprintf(stderr, "wsl: could not remove %s: %s\n", p.c_str(), ec.message().c_str());
}

}  // namespace

bool safe_member_path(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

void extract_archive(const fs::path& archive_path, const fs::path& into) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw ImportError("cannot read " + archive_path.string() + ": " +
                      archive_error_string(in.get()));
  }

  // Numeric owners on purpose: the distribution's user names mean nothing on the host.
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                     ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS |
                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  ScopedChdir cwd(into);
  size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      throw ImportError("cannot read " + archive_path.string() + ": " +
                        archive_error_string(in.get()));
    }
    const char* name = archive_entry_pathname(entry);
    std::string member = name ? name : "";
    if (!safe_member_path(member)) {
      throw ImportError("archive member '" + member + "' would land outside the directory");
    }
    if (const char* link = archive_entry_hardlink(entry); link && !safe_member_path(link)) {
      throw ImportError("archive member '" + member + "' links to '" + link +
                        "' outside the directory");
    }
    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) {
      // Also how a member reached through a symlink of the archive is refused.
      throw ImportError("cannot extract '" + member + "': " + archive_error_string(out.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          throw ImportError("cannot write '" + member + "': " + archive_error_string(out.get()));
        }
      }
      if (r != ARCHIVE_EOF) {
        throw ImportError("cannot read " + archive_path.string() + ": " +
                          archive_error_string(in.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      throw ImportError("cannot extract '" + member + "': " + archive_error_string(out.get()));
    }
    ++entries;
  }
  // Applies the deferred directory modes and times, relative to the cwd.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    throw ImportError(std::string("cannot finish extraction: ") + archive_error_string(out.get()));
  }
  if (entries == 0) throw ImportError(archive_path.string() + " contains no files");
}

fs::path import_distribution(const Registry& registry, const std::string& name,
                             const fs::path& dir_arg, const fs::path& archive_arg) {
  if (!valid_distribution_name(name)) {
    throw ImportError("'" + name + "' is not a valid distribution name (letters, digits, '.', '_', '-')");
  }
  std::error_code ec;
  if (!fs::exists(archive_arg, ec)) {
    throw ImportError("archive " + archive_arg.string() + " does not exist");
  }
  if (!fs::is_regular_file(archive_arg, ec)) {
    throw ImportError("archive " + archive_arg.string() + " is not a regular file");
  }
  const fs::path archive = fs::absolute(archive_arg);
  const fs::path root = absolute_dir(dir_arg);
  if (root.string().find_first_of("\t\n") != std::string::npos) {
    throw ImportError("directory names with tabs or newlines are not supported");
  }

  RegistryLock lock(registry);
  auto distributions = registry.load();
  for (const auto& d : distributions) {
    if (d.name == name) {
      throw ImportError("a distribution named '" + name + "' is already registered (at " +
                        d.root.string() + ")");
    }
  }
  for (const auto& d : distributions) {
    if (same_or_nested(d.root, root) || same_or_nested(root, d.root)) {
      throw ImportError(root.string() + " is already in use by distribution '" + d.name + "'");
    }
  }
  if (fs::exists(fs::symlink_status(root))) {
    if (!fs::is_directory(fs::symlink_status(root))) {
      throw ImportError(root.string() + " exists and is not a directory");
    }
    if (!fs::is_empty(root)) throw ImportError(root.string() + " exists and is not empty");
  }

  fs::create_directories(root.parent_path(), ec);
  if (ec) throw ImportError("cannot create " + root.parent_path().string() + ": " + ec.message());
  std::string tmp_template =
      (root.parent_path() / ("." + root.filename().string() + ".import-XXXXXX")).string();
  if (!::mkdtemp(tmp_template.data())) {
    throw ImportError("cannot create a directory next to " + root.string() + ": " + errno_text());
  }
  const fs::path tmp = tmp_template;
  try {
    ::chmod(tmp.c_str(), 0755);
    extract_archive(archive, tmp);
    // Replaces an empty existing directory too.
    if (::rename(tmp.c_str(), root.c_str()) != 0) {
      throw ImportError("cannot move the extracted files to " + root.string() + ": " + errno_text());
    }
  } catch (...) {
    remove_tree(tmp);
    throw;
  }

  try {
    distributions.push_back({name, root});
    registry.save(distributions);
  } catch (const std::exception& e) {
    remove_tree(root);
    throw ImportError(std::string("cannot register the distribution: ") + e.what());
  }
  return root;
}

}  // namespace vorlune::wsl
