#include "import.h"

#include "text/escape.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace vorlune::wsl {

namespace fs = std::filesystem;

namespace {

struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string errno_text() { return std::strerror(errno); }

// libarchive leaves the text unset for some failures of a damaged archive.
std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "damaged or unreadable data";
}

volatile sig_atomic_t interrupted_by = 0;

void note_signal(int signo) {
    if (interrupted_by == 0) interrupted_by = signo;
}

// While alive, SIGINT, SIGTERM and SIGHUP only mark the import as interrupted:
// it stops at the next member or block and removes what it made.
class InterruptGuard {
public:
    InterruptGuard() {
        interrupted_by = 0;
        struct sigaction sa {};
        sa.sa_handler = note_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &sa, &saved_[i]);
    }
    ~InterruptGuard() {
        for (size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &saved_[i], nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    static constexpr int signals_[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved_[std::size(signals_)];
};

void throw_if_interrupted() {
    if (interrupted_by != 0) throw ImportError(std::string("interrupted by ") + ::strsignal(interrupted_by));
}

// libarchive resolves member names against the working directory, so extraction
// runs with the target as cwd and returns to the caller's afterwards.
class ScopedChdir {
public:
    explicit ScopedChdir(int dir_fd) : saved_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (!saved_) throw ImportError("cannot open the working directory: " + errno_text());
        if (::fchdir(dir_fd) != 0) throw ImportError("cannot enter the target directory: " + errno_text());
    }
    ~ScopedChdir() {
        if (::fchdir(saved_.get()) != 0) std::perror("wsl: cannot return to the working directory");
    }
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    Fd saved_;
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

constexpr std::string_view temporary_prefix = ".import-";

// Removes NAME inside the directory DIR_FD, never following a symlink.
void remove_in(const Fd& dir_fd, const std::string& name) {
    std::error_code ec;
    fs::remove_all(dir_fd.path() / name, ec);
    if (ec) std::fprintf(stderr, "wsl: could not remove %s: %s\n", escape_control(name).c_str(), ec.message().c_str());
}

// Trees of earlier imports that were killed part-way. Only a folder that holds
// nothing else is swept: a private folder of the user's own keeps what it has.
void sweep_leftovers(const Fd& dir_fd) {
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(dir_fd.path())) {
        std::string name = entry.path().filename();
        if (!name.starts_with(temporary_prefix)) return;
        leftovers.push_back(std::move(name));
    }
    for (const auto& name : leftovers) remove_in(dir_fd, name);
}

// Sweeps what a killed import left in LOCATION, if that is still a private folder of ours.
void sweep_earlier_import(const fs::path& location) {
    Fd dir;
    try {
        dir = open_dir_nofollow(location);
    } catch (const std::exception&) {
        return;  // gone, or reached through a symlink now: nothing of ours to sweep
    }
    const struct stat st = fstat_of(dir.get(), location);
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) sweep_leftovers(dir);
}

// Records LOCATION as the import under way for as long as it lives.
class ImportRecord {
public:
    ImportRecord(const Registry& registry, const fs::path& location) : registry_(registry) {
        registry_.record_import(location);
    }
    ~ImportRecord() {
        try {
            registry_.record_import(std::nullopt);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wsl: %s\n", escape_control(e.what()).c_str());
        }
    }
    ImportRecord(const ImportRecord&) = delete;
    ImportRecord& operator=(const ImportRecord&) = delete;

private:
    const Registry& registry_;
};

}  // namespace

void ArchiveFree::operator()(archive* a) const { archive_read_free(a); }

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

MemberUse check_member(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    const std::string member = name ? name : "";
    if (!safe_member_path(member)) {
        throw ImportError("archive member '" + member + "' would land outside the directory");
    }
    if (const char* link = archive_entry_hardlink(entry); link && !safe_member_path(link)) {
        throw ImportError("archive member '" + member + "' links to '" + link + "' outside the directory");
    }
    const auto type = archive_entry_filetype(entry);
    return type == AE_IFBLK || type == AE_IFCHR ? MemberUse::skip : MemberUse::extract;
}

ArchiveReader gzip_tar_reader() {
    ArchiveReader in(archive_read_new());
    if (!in) throw ImportError("cannot create an archive reader");
    // ARCHIVE_WARN means libarchive would run an external gzip program.
    if (archive_read_support_filter_gzip(in.get()) != ARCHIVE_OK) {
        throw ImportError("this libarchive cannot decompress gzip itself");
    }
    archive_read_support_format_tar(in.get());
    return in;
}

void extract_archive(archive* in, const std::string& source, int into_fd) {
    ScopedChdir cwd(into_fd);
    // Declared after cwd, so freed first: freeing applies libarchive's deferred
    // directory modes and times to names relative to the working directory, which
    // must still be the target then, on every path out of here.
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    // Numeric owners on purpose: the distribution's user names mean nothing on the host.
    // No file flags: an immutable member would outlast the removal of a failed import.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

    size_t entries = 0;
    for (;;) {
        throw_if_interrupted();
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw ImportError("cannot read " + source + ": " + error_of(in));
        if (check_member(entry) == MemberUse::skip) continue;
        const std::string member = archive_entry_pathname(entry);
        r = archive_write_header(out.get(), entry);
        if (r < ARCHIVE_WARN) {
            // Also how a member reached through a symlink of the archive is refused.
            throw ImportError("cannot extract '" + member + "': " + error_of(out.get()));
        }
        if (archive_entry_size(entry) > 0) {
            const void* block;
            size_t size;
            la_int64_t offset;
            while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
                throw_if_interrupted();
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
                    throw ImportError("cannot write '" + member + "': " + error_of(out.get()));
                }
            }
            if (r != ARCHIVE_EOF) throw ImportError("cannot read " + source + ": " + error_of(in));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            throw ImportError("cannot extract '" + member + "': " + error_of(out.get()));
        }
        ++entries;
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) {
        throw ImportError(std::string("cannot finish extraction: ") + error_of(out.get()));
    }
    if (entries == 0) throw ImportError(source + " contains no files");
}

int import_interrupted_by() { return interrupted_by; }

fs::path import_distribution(const Registry& registry, const std::string& name, const fs::path& dir_arg,
                             const fs::path& archive_arg) {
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
    const fs::path location = absolute_dir(dir_arg);
    if (location.string().find_first_of("\t\n") != std::string::npos) {
        throw ImportError("directory names with tabs or newlines are not supported");
    }
    if (location == location.root_path()) throw ImportError("cannot import into /");

    RegistryLock lock(registry);
    InterruptGuard interrupts;
    auto distributions = registry.load();
    for (const auto& d : distributions) {
        if (d.name == name) {
            throw ImportError("a distribution named '" + name + "' is already registered (at " + d.root.string() + ")");
        }
    }
    for (const auto& d : distributions) {
        if (same_or_nested(d.root, location) || same_or_nested(location, d.root)) {
            throw ImportError(location.string() + " is already in use by distribution '" + d.name + "'");
        }
    }

    if (auto earlier = registry.import_under_way()) sweep_earlier_import(*earlier);
    ImportRecord record(registry, location);

    // The install location becomes a folder only its owner can enter, and the root
    // filesystem (with its setuid programs) and the temporary tree live inside it.
    fs::create_directories(location.parent_path(), ec);
    if (ec) throw ImportError("cannot create " + location.parent_path().string() + ": " + ec.message());
    Fd parent(::open(location.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) throw ImportError("cannot open " + location.parent_path().string() + ": " + errno_text());
    const std::string leaf = location.filename();
    const bool created = ::mkdirat(parent.get(), leaf.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) throw ImportError("cannot create " + location.string() + ": " + errno_text());
    Fd dir(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw ImportError(location.string() + " exists and is not a directory");
    const struct stat before = fstat_of(dir.get(), location);
    if (before.st_uid != ::geteuid()) throw ImportError(location.string() + " belongs to another user");
    if ((before.st_mode & 077) == 0) sweep_leftovers(dir);
    if (!fs::is_empty(dir.path())) throw ImportError(location.string() + " exists and is not empty");

    const std::string tmp = std::string(temporary_prefix) + std::to_string(::getpid());
    try {
        if (::fchmod(dir.get(), 0700) != 0)
            throw ImportError("cannot restrict " + location.string() + ": " + errno_text());
        // The root's mode when the archive has no "." member.
        if (::mkdirat(dir.get(), tmp.c_str(), 0755) != 0) {
            throw ImportError("cannot create a directory in " + location.string() + ": " + errno_text());
        }
        Fd tmp_fd(::openat(dir.get(), tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!tmp_fd) throw ImportError("cannot open a directory in " + location.string() + ": " + errno_text());
        ArchiveReader in = gzip_tar_reader();
        if (archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
            throw ImportError("cannot read " + archive.string() + ": " + error_of(in.get()));
        }
        extract_archive(in.get(), archive.string(), tmp_fd.get());
        throw_if_interrupted();
        if (::renameat(dir.get(), tmp.c_str(), dir.get(), root_filesystem) != 0) {
            throw ImportError("cannot move the extracted files to " + location.string() + ": " + errno_text());
        }
        distributions.push_back({name, location});
        try {
            registry.save(distributions);
        } catch (const std::exception& e) {
            throw ImportError(std::string("cannot register the distribution: ") + e.what());
        }
    } catch (...) {
        // The folder was empty: everything in it is this import's.
        remove_in(dir, tmp);
        remove_in(dir, root_filesystem);
        struct stat now;
        const bool same = ::fstatat(parent.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                          now.st_dev == before.st_dev && now.st_ino == before.st_ino;
        if (created && same) {
            ::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
        } else {
            ::fchmod(dir.get(), before.st_mode & 07777);
        }
        throw;
    }
    return location;
}

}  // namespace vorlune::wsl
