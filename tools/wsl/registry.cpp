/*
 * Stores named root folders as lines of text in a per-user directory, beside a one-line note of an
 * import in progress and a lock file. Disk access starts at open_state_dir, which checks the
 * directory and returns a descriptor that files are then opened against, so renaming the path
 * afterwards changes nothing. Loading runs read_file into parse_registry; saving runs
 * format_registry into write_file. Neither takes the lock, so a caller that loads, edits and saves
 * must hold a RegistryLock throughout or lose another process's entry.
 */
#include "registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vorlune::wsl {

namespace fs = std::filesystem;

namespace {

// write may accept only part of the data: if 4096 of 10000 bytes go out, the loop resumes at
// offset 4096 with 5904 left. An interrupted call is simply repeated.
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

// The allowed set excludes tab and newline, which separate fields and lines in the registry, and
// the slash. Barring a leading '-' or '.' keeps names from looking like options and rules out "."
// and "..".
bool valid_distribution_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '-' || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

fs::path Registry::default_state_dir() {
    // An unset, empty or relative value is ignored, so the location never depends on the working
    // directory.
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

Fd Registry::open_state_dir(bool create) const {
    if (create) {
        fs::create_directories(state_dir_.parent_path());
        // Only the last folder is made with mode 0700, private from the moment it exists. One
        // already there is accepted here because the checks below apply to it too.
        if (::mkdir(state_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
            throw os_error("cannot create " + state_dir_.string());
        }
    }
    Fd dir(::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT && !create) return dir;
        throw os_error("cannot open the state directory " + state_dir_.string());
    }
    const struct stat st = fstat_of(dir.get(), state_dir_);
    require_owned(st, state_dir_, false);
    // Any group or other bit triggers the change: 0755 & 077 is 055, so the mode becomes 0700,
    // while 0700 gives 0 and is left alone. Working on the descriptor changes the same folder that
    // was just checked.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
        throw os_error("cannot restrict " + state_dir_.string());
    }
    return dir;
}

void Registry::prepare() const {
    Fd dir = open_state_dir(true);
    struct stat st;
    // Only a missing entry leads to writing an empty registry. A symlink counts as present, since
    // it is not followed, and is left for read_file to refuse.
    if (::fstatat(dir.get(), registry_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throw os_error("cannot examine " + file().string());
        save({});
    }
}

std::optional<std::string> Registry::read_file(const char* name) const {
    const fs::path path = state_dir_ / name;
    Fd dir = open_state_dir(false);
    if (!dir) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO with no writer; the file type
    // check below then rejects it.
    Fd in(::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        if (errno == ENOENT) return std::nullopt;
        throw os_error("cannot open " + path.string());
    }
    const struct stat st = fstat_of(in.get(), path);
    if (!S_ISREG(st.st_mode)) throw RegistryError(path.string() + " is not a regular file");
    require_owned(st, path, false);

    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error("cannot read " + path.string());
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

void Registry::write_file(const char* name, const std::string& text) const {
    Fd dir = open_state_dir(true);
    // The directory is the user's own, so a name of our process is free unless a
    // crashed earlier run left it.
    const std::string tmp = "." + std::string(name) + "." + std::to_string(::getpid());
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    Fd out(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw os_error("cannot create a file in " + state_dir_.string());
    try {
        write_all(out.get(), text, state_dir_ / tmp);
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an empty or partial file.
        if (::fsync(out.get()) != 0) throw os_error("cannot write " + (state_dir_ / tmp).string());
        out = Fd();
        if (::renameat(dir.get(), tmp.c_str(), dir.get(), name) != 0) {
            throw os_error("cannot replace " + (state_dir_ / name).string());
        }
    } catch (...) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        throw;
    }
    // Make the rename itself durable.
    ::fsync(dir.get());
}

std::vector<Distribution> Registry::load() const {
    const auto text = read_file(registry_name);
    if (!text) return {};
    try {
        return parse_registry(*text);
    } catch (const RegistryError& e) {
        // The parser knows only line numbers, so the file's path is put in front here.
        throw RegistryError(file().string() + ": " + e.what());
    }
}

std::optional<Distribution> Registry::find(const std::string& name) const {
    for (auto& d : load()) {
        if (d.name == name) return d;
    }
    return std::nullopt;
}

void Registry::save(const std::vector<Distribution>& distributions) const {
    write_file(registry_name, format_registry(distributions));
}

std::optional<fs::path> Registry::import_under_way() const {
    const auto text = read_file(import_name);
    if (!text) return std::nullopt;
    // Without a newline find returns npos and the whole text is taken. An empty file yields an
    // empty path, which the next check rejects.
    fs::path location = text->substr(0, text->find('\n'));
    if (!location.is_absolute()) throw RegistryError((state_dir_ / import_name).string() + " is damaged");
    return location;
}

void Registry::record_import(const std::optional<fs::path>& location) const {
    if (location) {
        write_file(import_name, location->string() + "\n");
        return;
    }
    Fd dir = open_state_dir(true);
    // A note that is already gone counts as cleared, so clearing twice is harmless.
    if (::unlinkat(dir.get(), import_name, 0) != 0 && errno != ENOENT) {
        throw os_error("cannot remove " + (state_dir_ / import_name).string());
    }
}

std::vector<Distribution> parse_registry(std::string_view text) {
    std::vector<Distribution> result;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // For "deb\t/a\nub\t/b" the first newline is at 6, so 7 characters go and "ub\t/b"
        // remains; lacking a newline, it is consumed whole. A blank line is an error, having no
        // tab.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto bad = [&](const std::string& why) { return RegistryError("line " + std::to_string(number) + ": " + why); };
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) throw bad("no tab between name and folder");
        Distribution d{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
        if (!valid_distribution_name(d.name)) throw bad("'" + d.name + "' is not a distribution name");
        const std::string& root = d.root.native();
        // The split was at the first tab, so a further one lands in the folder and is caught here.
        // The explicit length 2 keeps the NUL in the search set.
        if (!d.root.is_absolute() || root.find_first_of(std::string_view("\t\0", 2)) != std::string::npos) {
            throw bad("the folder of '" + d.name + "' is not an absolute path");
        }
        for (const auto& other : result) {
            if (other.name == d.name) throw bad("'" + d.name + "' is listed twice");
        }
        result.push_back(std::move(d));
    }
    return result;
}

// Writes what parse_registry reads but checks nothing, so callers must pass names and folders that
// the parser will accept.
std::string format_registry(const std::vector<Distribution>& distributions) {
    std::string text;
    for (const auto& d : distributions) text += d.name + '\t' + d.root.string() + '\n';
    return text;
}

RegistryLock::RegistryLock(const Registry& registry) {
    registry.prepare();
    Fd dir = registry.open_state_dir(true);
    const fs::path path = registry.state_dir() / "lock";
    // The lock has a file of its own because each save renames a new file over the registry, and a
    // lock held on the replaced one would no longer exclude anybody.
    fd_ = Fd(::openat(dir.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) throw os_error("cannot open " + path.string());
    require_owned(fstat_of(fd_.get(), path), path, false);
    // Waits as long as another process holds the lock; a signal arriving meanwhile only restarts
    // the wait.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw os_error("cannot lock " + path.string());
    }
}

}  // namespace vorlune::wsl
