#include "run.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "fd.h"
#include "import.h"
#include "text/escape.h"

namespace vorlune::wsl {

namespace fs = std::filesystem;

namespace {

constexpr const char* default_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

constexpr const char* socket_folder = "/run/vorlune";

volatile sig_atomic_t child_pid = 0;

// Signals sent to wsl itself (kill) go on to the command; ones the terminal sends
// to the whole process group already reach it.
void forward_signal(int signo, siginfo_t* info, void*) {
    if (child_pid > 0 && info->si_code <= 0) ::kill(child_pid, signo);
}

[[noreturn]] void fail(const std::string& what, int code = 1) {
    std::fprintf(stderr, "wsl: %s: %s\n", escape_control(what).c_str(), std::strerror(errno));
    std::_Exit(code);
}

// Mount points are direct children of the root (the working directory), or of
// a folder checked by this before, so checking the last component is enough to
// keep a symlink in the distribution from redirecting a mount to the host.
void prepare_mount_point(const char* p) {
    struct stat st;
    if (::lstat(p, &st) != 0) {
        if (errno != ENOENT || ::mkdir(p, 0755) != 0) fail(std::string("cannot create /") + p);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        fail(std::string("cannot mount on /") + p);
    }
}

void bind(const char* from, const char* to) {
    if (::mount(from, to, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        fail(std::string("cannot bind ") + from + " to " + to);
    }
}

void mount_fs(const char* type, const char* target, unsigned long flags, const char* options) {
    if (::mount(type, target, type, flags, options) != 0) fail(std::string("cannot mount ") + type + " on /" + target);
}

void create_file(const std::string& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot create /" + p);
    ::close(fd);
}

void create_symlink(const char* target, const std::string& p) {
    if (::symlink(target, p.c_str()) != 0) fail("cannot create /" + p);
}

void create_dir(const std::string& p) {
    if (::mkdir(p.c_str(), 0755) != 0) fail("cannot create /" + p);
}

// A /dev of the distribution's own, as WSL gives each distribution: removing,
// replacing or creating entries in it never touches the host's. The few nodes
// a distribution needs are binds of the host's: a bind is a mount point, so
// rm and mv inside fail with EBUSY instead of reaching the host's directory.
void mount_private_dev() {
    prepare_mount_point("dev");
    // Not nodev, or the binds below could not be opened; sized like Docker's own /dev.
    mount_fs("tmpfs", "dev", MS_NOSUID | MS_STRICTATIME, "mode=0755,size=65536k");
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string in_dev = std::string("dev/") + node;
        create_file(in_dev);
        if (::mount((std::string("/dev/") + node).c_str(), in_dev.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fail("cannot bind /dev/" + std::string(node));
        }
    }
    create_symlink("/proc/self/fd", "dev/fd");
    create_symlink("/proc/self/fd/0", "dev/stdin");
    create_symlink("/proc/self/fd/1", "dev/stdout");
    create_symlink("/proc/self/fd/2", "dev/stderr");
    // A devpts instance of its own: terminals opened inside are not the host's.
    create_dir("dev/pts");
    mount_fs("devpts", "dev/pts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5");
    create_symlink("pts/ptmx", "dev/ptmx");
    create_dir("dev/shm");
    mount_fs("tmpfs", "dev/shm", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777");
}

// The host's /run/vorlune at the same path: the bootstrap's daemon puts its
// socket there, where the app finds it and nobody but root can open it. Made
// when missing; one that is not root's own folder, closed to others, is refused.
void share_socket_folder() {
    if (::mkdir(socket_folder, 0700) != 0 && errno != EEXIST) fail(std::string("cannot create ") + socket_folder);
    Fd folder;
    try {
        folder = open_dir_nofollow(socket_folder);
        require_owned(fstat_of(folder.get(), socket_folder), socket_folder, true);
    } catch (const std::exception& e) {
        errno = EPERM;
        fail(std::string("refusing ") + socket_folder + " (" + e.what() + ")");
    }
    // "run" is the distribution's fresh tmpfs: nothing in it can lead elsewhere.
    create_dir(socket_folder + 1);
    if (::mount(folder.path().c_str(), socket_folder + 1, nullptr, MS_BIND, nullptr) != 0)
        fail(std::string("cannot bind ") + socket_folder);
}

void mount_system_dirs() {
    prepare_mount_point("proc");
    if (::mount("proc", "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) bind("/proc", "proc");

    // /sys read-only; only the cgroup hierarchy, which dockerd and runc write, is writable.
    prepare_mount_point("sys");
    if (::mount("sysfs", "sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        bind("/sys", "sys");
        if (::mount(nullptr, "sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr) != 0) {
            fail("cannot make /sys read-only");
        }
    }
    // A fresh sysfs has an empty cgroup directory; dockerd needs the host's hierarchy.
    struct stat st;
    if (::stat("/sys/fs/cgroup", &st) == 0 && S_ISDIR(st.st_mode)) bind("/sys/fs/cgroup", "sys/fs/cgroup");

    mount_private_dev();

    prepare_mount_point("run");
    if (::mount("tmpfs", "run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        fail("cannot mount a tmpfs on /run");
    }
    share_socket_folder();
}

// The host's "/" under /mnt/host, writable, as WSL shows a drive under /mnt/c:
// a container's host folder reaches the engine there. Taken before the
// distribution's own mounts, so it holds none of them. It holds the host's
// files, not its devices or kernel interfaces: /dev, /proc, /sys and /run are
// covered by empty read-only mounts, and nothing under it honours device nodes
// or setuid bits.
void mount_host_root() {
    // "mnt" first: checked as a real folder, "mnt/host" cannot lead elsewhere.
    prepare_mount_point("mnt");
    prepare_mount_point("mnt/host");
    bind("/", "mnt/host");
    if (::mount(nullptr, "mnt/host", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("cannot make /mnt/host private");
    }
    for (const char* hidden : {"mnt/host/dev", "mnt/host/proc", "mnt/host/sys", "mnt/host/run"}) {
        struct stat st;
        // The host's own root: a missing one has nothing to hide, a link leads to a folder hidden here too.
        if (::lstat(hidden, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Where they can be (not inside a user namespace), the host's mounts
        // there go too, every one stacked there, so that unmounting the cover
        // shows only the folder beneath.
        for (int stacked = 0; stacked < 64 && ::umount2(hidden, MNT_DETACH | UMOUNT_NOFOLLOW) == 0; ++stacked) {
        }
        if (::mount("tmpfs", hidden, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=4k") != 0)
            fail(std::string("cannot cover /") + hidden);
    }
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (::mount_setattr(AT_FDCWD, "mnt/host", AT_RECURSIVE, &attr, sizeof attr) != 0)
        fail("cannot make /mnt/host nosuid and nodev");
}

// The working directory becomes "/".
void pivot_into() {
    // pivot_root(".", ".") stacks the old root on top of the new one; detaching it
    // leaves the distribution as "/".
    if (::syscall(SYS_pivot_root, ".", ".") != 0) fail("pivot_root into the distribution");
    if (::umount2(".", MNT_DETACH) != 0) fail("cannot detach the host's root");
    if (::chdir("/") != 0) fail("cannot enter /");
}

// PATH as the distribution sets it in /etc/environment, else Debian's default for root.
std::string distribution_path() {
    std::ifstream env("/etc/environment");
    std::string line;
    while (std::getline(env, line)) {
        if (line.rfind("PATH=", 0) != 0) continue;
        std::string value = line.substr(5);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    return default_path;
}

[[noreturn]] void enter_and_exec(int location_fd, const std::vector<std::string>& args) {
    // From the checked folder on, names are relative: nobody else can change them.
    // Entered before unshare, which moves the working directory into the new
    // namespace (a descriptor opened before it still names the old one's mount).
    if (::fchdir(location_fd) != 0) fail("cannot enter the distribution's folder");
    if (::unshare(CLONE_NEWNS) != 0) fail("cannot create a mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("cannot make mounts private");
    }
    // pivot_root needs the new root to be a mount point.
    bind(root_filesystem, root_filesystem);
    if (::chdir(root_filesystem) != 0) fail("cannot enter the root filesystem");
    mount_host_root();
    mount_system_dirs();
    pivot_into();

    ::setenv("PATH", distribution_path().c_str(), 1);
    std::vector<std::string> command = args.empty() ? std::vector<std::string>{"/bin/sh"} : args;
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    fail("cannot run '" + command[0] + "' in the distribution", errno == ENOENT ? 127 : 126);
}

// The install location, checked and held by descriptor: renaming folders on its
// path afterwards cannot change which root filesystem is entered.
Fd open_distribution(const fs::path& location) {
    Fd dir = open_dir_nofollow(location);
    require_owned(fstat_of(dir.get(), location), location, true);
    struct stat st;
    if (::fstatat(dir.get(), root_filesystem, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        throw std::runtime_error("there is no root filesystem in " + location.string());
    }
    return dir;
}

}  // namespace

int run_in_distribution(const fs::path& location, const std::vector<std::string>& args) {
    const Fd dir = open_distribution(location);
    struct sigaction sa {};
    sa.sa_sigaction = forward_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signo, &sa, nullptr);

    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("wsl: fork");
        return 1;
    }
    if (pid == 0) {
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signo, &sa, nullptr);
        enter_and_exec(dir.get(), args);
    }
    child_pid = pid;

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("wsl: waitpid");
            return 1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

std::string missing_requirements() {
    if (::geteuid() != 0) return "running distributions needs root (mount namespaces and pivot_root)";

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("cannot create a pipe: ") + std::strerror(errno);
    pid_t pid = ::fork();
    if (pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
    if (pid == 0) {
        ::close(fds[0]);
        const char* failed = nullptr;
        if (::unshare(CLONE_NEWNS) != 0) {
            failed = "mount namespaces are not available (unshare)";
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failed = "mounts cannot be made private";
        } else if (::mount("tmpfs", "/", "tmpfs", 0, nullptr) != 0) {
            failed = "file systems cannot be mounted";
        }
        if (failed) {
            std::string message = std::string(failed) + ": " + std::strerror(errno);
            (void)!::write(fds[1], message.data(), message.size());
            std::_Exit(1);
        }
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) message.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!message.empty()) return message;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the mount namespace check did not finish";
    return {};
}

}  // namespace vorlune::wsl
