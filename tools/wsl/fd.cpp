/*
 * Owns file descriptors, and opens and checks directories through them. open_dir_nofollow walks
 * down from the root, each step replacing the Fd before it, and returns a descriptor whose owner
 * and mode a caller can examine with fstat_of and require_owned.
 */
#include "fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vorlune::wsl {

std::system_error os_error(const std::string& what) { return std::system_error(errno, std::generic_category(), what); }

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed here; release then leaves the other object at -1, so no
        // descriptor is closed twice.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::filesystem::path Fd::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

struct stat fstat_of(int fd, const std::filesystem::path& name) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw os_error("cannot examine " + name.string());
    return st;
}

Fd open_dir_nofollow(const std::filesystem::path& path) {
    if (!path.is_absolute()) throw std::runtime_error(path.string() + " is not an absolute path");
    Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw os_error("cannot open /");
    for (const auto& part : path.relative_path()) {
        if (part.empty()) continue;
        // O_NOFOLLOW guards only the last component of a path, so each one is opened singly,
        // relative to the one before.
        Fd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw os_error("cannot open " + path.string() + " without following symlinks");
        dir = std::move(next);
    }
    // A full descriptor, so that the directory can be listed too.
    Fd full(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!full) throw os_error("cannot open " + path.string());
    return full;
}

void require_owned(const struct stat& st, const std::filesystem::path& path, bool private_only) {
    if (st.st_uid != ::geteuid()) {
        throw std::runtime_error(path.string() + " is not owned by user " + std::to_string(::geteuid()));
    }
    // Mode 0750 passes 022, as nobody else may write, but fails 077, which leaves 050.
    const mode_t forbidden = private_only ? 077 : 022;
    if ((st.st_mode & forbidden) != 0) {
        throw std::runtime_error(path.string() + (private_only ? " may be entered" : " may be written") +
                                 " by other users");
    }
}

}  // namespace vorlune::wsl
