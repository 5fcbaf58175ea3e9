#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vorlune::wsl {

// errno as a std::system_error saying WHAT failed.
std::system_error os_error(const std::string& what);

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

    // "/proc/self/fd/N": names exactly this descriptor's file for path-based calls.
    std::filesystem::path path() const;

private:
    int fd_ = -1;
};

struct stat fstat_of(int fd, const std::filesystem::path& name);

// Opens the directory PATH (absolute) without following a symlink in any of its
// components. Throws std::system_error.
Fd open_dir_nofollow(const std::filesystem::path& path);

// Throws unless ST (of PATH) is owned by the effective user and cannot be
// written by group or others; with PRIVATE, group and others may not even enter.
void require_owned(const struct stat& st, const std::filesystem::path& path, bool private_only);

}  // namespace vorlune::wsl
