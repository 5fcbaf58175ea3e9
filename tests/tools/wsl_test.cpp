// Runs the real wsl binary against small busybox root filesystems built here.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which `registry_text` relies on before
// the first registration.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the contents of an existing file but keeps its mode and owner, as the open truncates it
// rather than making a new one.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// One archive entry. `write_tar_gz` uses `mode` for files and directories only; links and devices
// get a fixed one.
struct Member {
    enum Kind { file, dir, symlink, hardlink, chardev, blockdev };
    std::string path;
    Kind kind = file;
    std::string data;  // file contents, or the link target
    mode_t mode = 0644;
    // Leave `data` empty with it: the header then gives this number as the size.
    size_t zeros = 0;              // a file of this many zero bytes instead of data
    const char* fflags = nullptr;  // file flags as text, "schg" for immutable
};

// Writes the members in the order given, which the cases depend on: a symlink has to come before
// the file that goes through it. A failed ASSERT returns from this function alone, so the calling
// test goes on. With `bzip2` only the compression changes, not the file name the caller chose.
void write_tar_gz(const fs::path& out, const std::vector<Member>& members, bool bzip2 = false) {
    archive* a = archive_write_new();
    if (bzip2) {
        archive_write_add_filter_bzip2(a);
    } else {
        archive_write_add_filter_gzip(a);
    }
    // The pax format has room for the file flags that `fflags` sets.
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        if (m.fflags) archive_entry_copy_fflags_text(e, m.fflags);
        archive_entry_set_uid(e, 0);
        archive_entry_set_gid(e, 0);
        switch (m.kind) {
            case Member::file:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, m.mode);
                // Tar stores the size ahead of the contents, so it must be known before the header
                // is written.
                archive_entry_set_size(e, static_cast<la_int64_t>(m.zeros ? m.zeros : m.data.size()));
                break;
            case Member::dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                // 0644 is the default of `Member` and stands for no mode given, so a directory
                // gets 0755 for it; 01777 is kept as it is. A directory of mode 0644 cannot be
                // asked for.
                archive_entry_set_perm(e, m.mode == 0644 ? 0755 : m.mode);
                break;
            case Member::chardev:
            case Member::blockdev:
                archive_entry_set_filetype(e, m.kind == Member::chardev ? AE_IFCHR : AE_IFBLK);
                archive_entry_set_perm(e, 0666);
                archive_entry_set_rdev(e, makedev(1, 3));
                break;
            case Member::symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_perm(e, 0777);
                archive_entry_set_symlink(e, m.data.c_str());
                break;
            case Member::hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0644);
                archive_entry_set_hardlink(e, m.data.c_str());
                break;
        }
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        // For links `data` is the target and is already in the header, so only a file writes it
        // here.
        if (m.kind == Member::file && !m.data.empty()) {
            archive_write_data(a, m.data.data(), m.data.size());
        }
        // Written a mebibyte at a time so that a large file needs little memory: for 2.5 MiB the
        // writes are 1, 1 and 0.5. The step is the smaller of `left` and the block, so the
        // unsigned `left` ends at zero and does not wrap.
        const std::string block(1 << 20, '\0');
        for (size_t left = m.zeros; left > 0; left -= std::min(left, block.size())) {
            archive_write_data(a, block.data(), std::min(left, block.size()));
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Every path under DIR with its type, mode, owner and contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> result;
    // lstat records a symlink itself, not its target. A file of mode 0644 owned by root gives
    // "33188 0:0 " and a hash, 33188 being octal 100644. Times, inodes and link counts are left
    // out, so a new hard link to a file needs a check of its own.
    auto add = [&](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode)) v += " " + std::to_string(std::hash<std::string>{}(read_file(p)));
        if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(p).string();
        result[fs::relative(p, dir).string()] = v;
    };
    add(dir);
    // The iterator does not enter symlinked directories, so what lies behind a link out of `dir`
    // is not recorded.
    for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path());
    return result;
}

// One line for each path that is gone, changed or new, and an empty string for equal snapshots,
// which the tests compare with.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end())
            out += "gone: " + k + "\n";
        else if (it->second != v)
            out += "changed: " + k + " " + v + " -> " + it->second + "\n";
    }
    for (const auto& [k, v] : b) {
        if (!a.contains(k)) out += "new: " + k + "\n";
    }
    return out;
}

// Moves P to MOVED and leaves a symlink to it in its place; take_back undoes it.
void swap_in_symlink(const fs::path& p, const fs::path& moved) {
    // The rename frees the name for the link. `moved` must not lie inside `p` and must be on the
    // same file system, as rename does not copy.
    fs::rename(p, moved);
    fs::create_symlink(moved, p);
}

void take_back(const fs::path& p, const fs::path& moved) {
    // Removes the symlink, not the folder it points to, which frees the name for the rename.
    fs::remove(p);
    fs::rename(moved, p);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A status of -1 means that the program did not start; 0 to 255 is its exit status, and `finish`
// puts signals above that.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Gives each test a temporary folder of its own, with a working directory, a state directory and a
// small root filesystem to import. `start` and `finish` run the binary in two halves, so that a
// test can act on it while it runs; `wsl` and `import` do both at once. Running a distribution
// needs root, as the status test shows.
class WslTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/bin/busybox")) << "needs the busybox-static package";
        std::string tmpl = (fs::temp_directory_path() / "wsl-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        work_ = base_ / "work";
        state_ = base_ / "state";
        fs::create_directories(work_);
        // A new value for each test, so that reading it back shows that the command ran in this
        // test's root filesystem.
        marker_ = "marker-" + std::to_string(std::random_device{}());
        write_tar_gz(work_ / "vorlune.tar.gz", rootfs_members());
    }

    void TearDown() override {
        // With an error code a failed removal does not throw. When SetUp stopped before the folder
        // was made, `base_` is empty and nothing is removed.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // Directories come before what they hold. The host's busybox has to be static, as no shared
    // library goes in with it.
    std::vector<Member> rootfs_members() const {
        std::vector<Member> m = {
            {"bin", Member::dir},
            {"bin/busybox", Member::file, read_file("/bin/busybox"), 0755},
            {"etc", Member::dir},
            {"etc/vorlune-marker", Member::file, marker_ + "\n"},
            {"usr", Member::dir},
            {"usr/local", Member::dir},
            {"usr/local/bin", Member::dir},
            {"usr/local/bin/only-in-distro", Member::file, "#!/bin/sh\necho from-distro\n", 0755},
            // Absolute symlinks are ordinary in a root filesystem and must be accepted.
            {"usr/local/bin/box", Member::symlink, "/bin/busybox"},
        };
        // Each applet is a relative link to the busybox beside it, which picks the applet by the
        // name it is called with.
        for (const char* applet : {"sh", "cat", "test", "true", "kill", "pwd", "grep", "rm", "mv", "cp", "ln", "mknod",
                                   "umount", "touch", "head", "wc", "ls", "stat"}) {
            m.push_back({std::string("bin/") + applet, Member::symlink, "busybox"});
        }
        return m;
    }

    // Starts wsl (or PROGRAM) in the work directory with XDG_STATE_HOME pointing into the fixture.
    pid_t start(const std::vector<std::string>& args, const fs::path& stdin_file = "/dev/null",
                const std::string& path_env = "/usr/sbin:/usr/bin:/sbin:/bin",
                const std::string& program = WSL_BINARY) {
        std::vector<std::string> argv_s = {program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers go into the strings of `argv_s`, so that vector must be complete before
        // this loop: growing it would move them.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // The two variables are left out here and added below with the fixture's values, so
            // that the child does not find them twice.
            if (kv.rfind("XDG_STATE_HOME=", 0) != 0 && kv.rfind("PATH=", 0) != 0) env_s.push_back(kv);
        }
        env_s.push_back("XDG_STATE_HOME=" + state_.string());
        env_s.push_back("PATH=" + path_env);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        // Fixed names that the next start truncates, so call `finish` before starting another.
        // They lie outside `work_`, so that its snapshots do not show them.
        const fs::path out = base_ / "stdout", err = base_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Actions run in order, so the files are opened before the directory changes, while the
        // program is looked up after it: both need absolute paths.
        posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
        pid_t pid = -1;
        // `path_env` plays no part in finding the program, as posix_spawn does not search PATH. It
        // returns the error number and need not set errno.
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return rc == 0 ? pid : -1;
    }

    // Waits for a started wsl: its status is 1000+signo when a signal ended it.
    Result finish(pid_t pid) {
        Result r;
        // waitpid would take -1 as a wait for whichever child ends first.
        if (pid < 0) return r;
        int status = 0;
        waitpid(pid, &status, 0);
        // A wsl ended by SIGTERM gives 1015, while one that reports a command ended by SIGTERM
        // exits with 143, so the tests can tell the two apart.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        r.out = read_file(base_ / "stdout");
        r.err = read_file(base_ / "stderr");
        return r;
    }

    Result wsl(const std::vector<std::string>& args, const fs::path& stdin_file = "/dev/null",
               const std::string& path_env = "/usr/sbin:/usr/bin:/sbin:/bin") {
        return finish(start(args, stdin_file, path_env));
    }

    Result import(const std::string& name, const std::string& dir, const std::string& archive = "vorlune.tar.gz") {
        return wsl({"--import", name, dir, archive});
    }

    std::string registry_text() const { return read_file(state_ / "vorlune-wsl" / "distributions"); }

    // Nothing of a refused import may remain: no registration, no target, no temporary sibling.
    void expect_nothing_imported(const std::string& name, const fs::path& dir) {
        // A registry line is the name, a tab and the directory; the tab keeps a longer name that
        // begins the same from matching.
        EXPECT_EQ(registry_text().find(name + "\t"), std::string::npos) << registry_text();
        EXPECT_FALSE(fs::exists(dir)) << dir;
        for (const auto& entry : fs::directory_iterator(dir.parent_path())) {
            EXPECT_EQ(entry.path().filename().string().find(".import-"), std::string::npos)
                << "left behind: " << entry.path();
        }
        EXPECT_NE(wsl({"-d", name, "true"}).status, 0);
    }

    // Waits until the import started as PID writes the file "big" into its
    // temporary tree under LOCATION, then stops it there. False if it ended first.
    bool stop_when_extracting(pid_t pid, const fs::path& location) {
        for (int i = 0; i < 60000; ++i) {
            // Zeroed because WNOHANG reports no ended child by a `si_pid` of zero. WNOWAIT leaves
            // an ended child unreaped, so that `finish` can still collect its status.
            siginfo_t ended{};
            ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
            if (ended.si_pid == pid) return false;
            std::error_code ec;
            // The folder may not exist yet; with the error code that gives an empty range and
            // another round.
            for (const auto& e : fs::directory_iterator(location, ec)) {
                if (!e.path().filename().string().starts_with(".import-") || !fs::exists(e.path() / "big")) continue;
                ::kill(pid, SIGSTOP);
                // The signal takes effect some time after kill returns, so this waits for the
                // stop. WEXITED is there so that an import that ended first does not block the
                // wait; its `si_code` then differs from CLD_STOPPED.
                siginfo_t info{};
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
                return info.si_code == CLD_STOPPED;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The root filesystem with a large file at the end, so an import takes a while.
    void write_large_archive(const fs::path& out) {
        auto members = rootfs_members();
        // 256 << 20 is 268435456 bytes. Being last, "big" appears only when the rest has been
        // extracted, and its zeros take time to write while the archive stays small.
        members.push_back({"big", Member::file, "", 0644, size_t{256} << 20});
        write_tar_gz(out, members);
    }

    // `base_` holds the other two and is removed after the test. `work_` is the child's working
    // directory and `state_` its XDG_STATE_HOME.
    fs::path base_, work_, state_;
    std::string marker_;
};

TEST_F(WslTest, StatusReportsWhetherDistributionsCanRun) {
    Result r = wsl({"--status"});
    // What the status says depends on the user the tests run as: only root gets a zero status, and
    // others must be told that root is needed.
    if (geteuid() == 0) {
        EXPECT_EQ(r.status, 0) << r.err;
    } else {
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("root"), std::string::npos) << r.err;
    }
}

TEST_F(WslTest, InstallPreparesTheStateDirectoryNotTheWorkingDirectory) {
    Result r = wsl({"--install", "--no-distribution"});
    EXPECT_EQ(r.status, 0) << r.err;
    // SetUp does not create the state directory, so its registry can only come from this command.
    EXPECT_TRUE(fs::is_regular_file(state_ / "vorlune-wsl" / "distributions"));
    std::vector<fs::path> in_work;
    for (const auto& e : fs::directory_iterator(work_)) in_work.push_back(e.path().filename());
    EXPECT_EQ(in_work, std::vector<fs::path>{"vorlune.tar.gz"});
}

TEST_F(WslTest, UsageErrorsExitNonZero) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--bogus"}, {"-d"}, {"--import", "a", "b"}, {"--install", "--extra"}, {"--status", "x"}};
    for (const auto& args : cases) {
        Result r = wsl(args);
        EXPECT_NE(r.status, 0) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage"), std::string::npos) << ::testing::PrintToString(args);
    }
}

TEST_F(WslTest, UnknownDistributionIsReported) {
    Result r = wsl({"-d", "no-such-distro", "true"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no-such-distro"), std::string::npos) << r.err;
}

TEST_F(WslTest, ImportRegistersAnAbsoluteDirectoryAndRunsInsideIt) {
    // The app's own command line, relative to its working directory.
    Result r = import("vorlune", "./wsl");
    ASSERT_EQ(r.status, 0) << r.err;
    // The relative "./wsl" is stored as an absolute path with the "./" gone, so a later run does
    // not depend on the directory it starts in.
    EXPECT_EQ(registry_text(), "vorlune\t" + (work_ / "wsl").string() + "\n");
    EXPECT_TRUE(fs::is_symlink(work_ / "wsl/rootfs/usr/local/bin/box"));

    r = wsl({"-d", "vorlune", "cat", "/etc/vorlune-marker"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, marker_ + "\n");
}

TEST_F(WslTest, CommandSeesOnlyTheDistributionWithItsRootPivoted) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    write_file(base_ / "host-only", "x");

    Result r = wsl(
        {"-d", "vorlune", "sh", "-c",
         "pwd; test -e " + (base_ / "host-only").string() +
             " && echo host-visible; "
             "test -c /dev/null && test -c /dev/urandom && test -d /sys/fs/cgroup && echo devices-ok; "
             "echo x >/dev/null && test \"$(head -c 3 /dev/zero | wc -c)\" = 3 && echo nodes-usable; "
             "test -c /dev/pts/ptmx && test -L /dev/ptmx && test -L /dev/fd && test -d /dev/shm && echo dev-complete; "
             "cat /proc/self/mountinfo"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "/");
    EXPECT_EQ(r.out.find("host-visible"), std::string::npos);
    EXPECT_NE(r.out.find("devices-ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nodes-usable"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dev-complete"), std::string::npos) << r.out;

    // mountinfo: ID PARENT MAJ:MIN ROOT MOUNTPOINT ... - FSTYPE SOURCE OPTIONS
    const std::string distro_dir = "/" + base_.filename().string() + "/work/wsl/rootfs";
    bool root_is_distro = false, run_is_tmpfs = false, has_proc = false, sys_read_only = false;
    bool dev_is_tmpfs = false, pts_is_devpts = false, cgroup_writable = false, cgroup_read_only = false;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point, options;
        f >> id >> parent >> dev >> root >> point >> options;
        // The messages pass through here as well. They have no " - ", so npos + 3 wraps round to
        // 2, which is within their length, and their empty `point` matches nothing below.
        std::string fstype = line.substr(line.find(" - ") + 3);
        fstype = fstype.substr(0, fstype.find(' '));
        const bool read_only = options.starts_with("ro");
        // mountinfo gives `root` relative to its file system, so it is /wsl-test.X/work/wsl/rootfs
        // where /tmp is a mount of its own and has /tmp before it otherwise; comparing the end
        // covers both.
        if (point == "/" && root.ends_with(distro_dir)) root_is_distro = true;
        if (point == "/run" && fstype == "tmpfs") run_is_tmpfs = true;
        if (point == "/proc" && fstype == "proc") has_proc = true;
        if (point == "/sys") sys_read_only = read_only;
        if (point == "/dev" && fstype == "tmpfs") dev_is_tmpfs = true;
        if (point == "/dev/pts" && fstype == "devpts") pts_is_devpts = true;
        // Picks the flag to set, so that one writable mount is required and a read-only one among
        // several is still noticed.
        if (point.starts_with("/sys/fs/cgroup")) (read_only ? cgroup_read_only : cgroup_writable) = true;
    }
    EXPECT_TRUE(root_is_distro) << r.out;
    EXPECT_TRUE(run_is_tmpfs) << r.out;
    EXPECT_TRUE(has_proc) << r.out;
    EXPECT_TRUE(sys_read_only) << r.out;
    EXPECT_TRUE(dev_is_tmpfs) << r.out;
    EXPECT_TRUE(pts_is_devpts) << r.out;
    EXPECT_TRUE(cgroup_writable) << r.out;
    EXPECT_FALSE(cgroup_read_only) << r.out;

    // The mounts were private to the command.
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(distro_dir), std::string::npos);
}

// The host's folders reach a distribution's engine under /mnt/host, writable,
// with no mount of the host's propagating in or out.
TEST_F(WslTest, HostRootIsUnderMntHostWritableAndPrivate) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    write_file(base_ / "host-only", "from-host");
    const std::string inside = "/mnt/host" + base_.string();
    Result r = wsl({"-d", "vorlune", "sh", "-c",
                    "cat " + inside + "/host-only; echo; echo from-inside >" + inside +
                        "/written && echo wrote; grep ' /mnt/host ' /proc/self/mountinfo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("from-host\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote"), std::string::npos) << r.out;
    // Read on the host's side, which shows that the write reached the host's folder and not a
    // copy.
    EXPECT_EQ(read_file(base_ / "written"), "from-inside\n");
    // mountinfo: ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS] - ...
    std::istringstream lines(r.out);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point, options;
        f >> id >> parent >> dev >> root >> point >> options;
        // The lines that cat and echo printed have no mount point and are skipped here.
        if (point != "/mnt/host") continue;
        found = true;
        EXPECT_FALSE(options.starts_with("ro")) << line;
        // The optional tags stand before the " - ". `shared:` would pass mounts on to a peer group
        // and `master:` would receive them; a private mount has neither.
        const std::string tags = line.substr(0, line.find(" - "));
        EXPECT_EQ(tags.find("shared:"), std::string::npos) << line;
        EXPECT_EQ(tags.find("master:"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << r.out;
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(" /mnt/host "), std::string::npos);
}

// Root inside a distribution removes, replaces and creates nodes in its /dev.
// All of it runs in a private mount namespace whose /dev is a scratch tmpfs of
// nodes made with mknod, so that a regression wrecks only that one; binds of
// the real nodes would not do, as rm of a bind fails with EBUSY and a /dev
// shared with the host would pass.
TEST_F(WslTest, RootInsideCannotChangeTheHostsDev) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    // There is no `set -e`, so a step that fails does not stop the later ones, and `tampered`
    // shows that the script came to its end.
    const std::string inside =
        "rm -f /dev/zero; mv /dev/full /dev/moved; rm -f /dev/null; cp -a /dev/fd/1 /dev/null; "
        "ln -sf /proc/self/fd/1 /dev/random; mknod /dev/made c 1 3; umount /dev/urandom; rm -f /dev/urandom; "
        "touch /dev/urandom; rm -rf /dev/shm /dev/stdin; "
        // The same through the host's root: its /dev, /proc and /sys are not there.
        "rm -f /mnt/host/dev/zero; ln -sf /proc/self/fd/1 /mnt/host/dev/null; mknod /mnt/host/dev/made c 1 3; "
        "echo hidden=$(( $(ls -A /mnt/host/dev | wc -l) + $(ls -A /mnt/host/proc | wc -l) + "
        "$(ls -A /mnt/host/sys | wc -l) )); echo tampered";
    // The listing holds name, type, device numbers, mode and inode, so a node replaced by an equal
    // one shows too. With `set -e`, piping into cat keeps a failing wsl from ending the script
    // before the second listing, as the pipeline's status is cat's.
    const std::string outer = R"(
set -e
mount -t tmpfs -o mode=0755 scratch /dev
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8; mknod -m 666 /dev/urandom c 1 9; mknod -m 666 /dev/tty c 5 0
mkdir /dev/shm /dev/pts
ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/0 /dev/stdin
listing() { find /dev -exec stat -c '%n %F %t:%T %a %i' {} + | sort; }
before=$(listing)
"$1" -d vorlune sh -c "$2" | cat
after=$(listing)
if [ "$before" = "$after" ]; then echo unchanged; else printf 'before:
%s
after:
%s
' "$before" "$after"; fi
)";
    // After the script, "sh" becomes $0, the binary $1 and `inside` $2. The propagation is private
    // so that the mount over /dev stays out of the host's namespace.
    Result r = finish(start({"-m", "--propagation", "private", "sh", "-c", outer, "sh", WSL_BINARY, inside},
                            "/dev/null", "/usr/sbin:/usr/bin:/sbin:/bin", "/usr/bin/unshare"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tampered"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("unchanged"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("hidden=0\n"), std::string::npos) << r.out << r.err;
}

// The host's /run/vorlune, where the daemon's socket goes, is the same folder
// inside; one that is not root's alone is refused. Run in a private mount
// namespace over a scratch folder, as the /dev test is.
TEST_F(WslTest, SocketFolderIsSharedOnlyWhenRootsAlone) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    // The tmpfs covers the host's own folder for the length of the script. The first run finds
    // mode 0700 and must share it; 0711 then lets others pass through, and the `||` keeps `set -e`
    // from ending the script at the expected refusal.
    const std::string outer = R"(
set -e
mkdir -p /run/vorlune
mount -t tmpfs -o mode=0700 scratch /run/vorlune
"$1" -d vorlune sh -c 'stat -c "inside %a %u" /run/vorlune; echo written >/run/vorlune/probe'
cat /run/vorlune/probe
chmod 0711 /run/vorlune
"$1" -d vorlune true || echo "refused $?"
)";
    Result r = finish(start({"-m", "--propagation", "private", "sh", "-c", outer, "sh", WSL_BINARY}, "/dev/null",
                            "/usr/sbin:/usr/bin:/sbin:/bin", "/usr/bin/unshare"));
    ASSERT_EQ(r.status, 0) << r.err;
    // "written" is read by the outer shell, so it also shows that the folder is shared and not
    // copied.
    EXPECT_EQ(r.out, "inside 700 0\nwritten\nrefused 1\n") << r.err;
    EXPECT_NE(r.err.find("refusing /run/vorlune"), std::string::npos) << r.err;
}

TEST_F(WslTest, ExitStatusOfTheCommandIsPassedThrough) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    // A command ended by a signal is reported as a shell does, as 128 plus the signal: 143 for
    // SIGTERM and 137 for SIGKILL.
    const std::vector<std::pair<std::string, int>> cases = {{"exit 0", 0},
                                                            {"exit 7", 7},
                                                            {"exit 255", 255},
                                                            {"kill -TERM $$", 128 + SIGTERM},
                                                            {"kill -KILL $$", 128 + SIGKILL}};
    for (const auto& [script, expected] : cases) {
        EXPECT_EQ(wsl({"-d", "vorlune", "sh", "-c", script}).status, expected) << script;
    }
    // 127 is the shells' status for a command that is not found.
    EXPECT_EQ(wsl({"-d", "vorlune", "no-such-command"}).status, 127);
}

TEST_F(WslTest, StandardStreamsPassThrough) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    write_file(base_ / "input", "line one\nline two\n");
    Result r = wsl({"-d", "vorlune", "sh", "-c", "cat; echo to-stderr >&2"}, base_ / "input");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(r.err, "to-stderr\n");
}

TEST_F(WslTest, CommandIsSearchedOnTheDistributionsPath) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    // wsl itself gets a PATH that leads nowhere, so the script in /usr/local/bin is found only by
    // the distribution's own path.
    Result r = wsl({"-d", "vorlune", "only-in-distro"}, "/dev/null", "/nonexistent");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from-distro\n");
}

TEST_F(WslTest, ImportOfAMissingArchiveLeavesNothing) {
    Result r = import("vorlune", "./wsl", "absent.tar.gz");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("absent.tar.gz"), std::string::npos) << r.err;
    expect_nothing_imported("vorlune", work_ / "wsl");
}

TEST_F(WslTest, ImportOfACorruptArchiveLeavesNothing) {
    write_file(work_ / "broken.tar.gz", "this is not gzip");
    EXPECT_NE(import("vorlune", "./wsl", "broken.tar.gz").status, 0);
    expect_nothing_imported("vorlune", work_ / "wsl");
}

TEST_F(WslTest, ImportUnderARegisteredNameIsRefused) {
    ASSERT_EQ(import("vorlune", "./first").status, 0);
    const std::string before = registry_text();

    Result r = import("vorlune", "./second");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("already registered"), std::string::npos) << r.err;
    EXPECT_EQ(registry_text(), before);
    EXPECT_FALSE(fs::exists(work_ / "second"));
    EXPECT_EQ(wsl({"-d", "vorlune", "cat", "/etc/vorlune-marker"}).out, marker_ + "\n");
}

TEST_F(WslTest, ImportIntoADirectoryInUseIsRefused) {
    ASSERT_EQ(import("first", "./first").status, 0);
    fs::create_directories(work_ / "occupied");
    write_file(work_ / "occupied" / "keep", "mine");
    const std::string before = registry_text();

    // Another distribution's directory, one inside it, and a non-empty directory.
    for (const std::string dir : {"./first", "first/nested", "./occupied"}) {
        Result r = import("second", dir);
        EXPECT_NE(r.status, 0) << dir;
        EXPECT_FALSE(r.err.empty()) << dir;
        EXPECT_EQ(registry_text(), before) << dir;
    }
    EXPECT_FALSE(fs::exists(work_ / "first" / "nested"));
    EXPECT_EQ(read_file(work_ / "occupied" / "keep"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "occupied"), fs::directory_iterator{}), 1);
    EXPECT_EQ(wsl({"-d", "first", "cat", "/etc/vorlune-marker"}).out, marker_ + "\n");
}

TEST_F(WslTest, ImportIntoAnEmptyExistingDirectoryWorks) {
    fs::create_directories(work_ / "empty");
    ASSERT_EQ(import("vorlune", "empty").status, 0);
    EXPECT_EQ(wsl({"-d", "vorlune", "cat", "/etc/vorlune-marker"}).out, marker_ + "\n");
}

TEST_F(WslTest, ArchiveMembersEscapingTheDirectoryAreRefused) {
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    write_file(base_ / "victim", "original");

    struct Case {
        const char* label;
        std::vector<Member> evil;
    };
    // In the symlink cases the link comes first, so that the second member would be written
    // through it if links were followed.
    const std::vector<Case> cases = {
        {"absolute path", {{(outside / "escaped").string(), Member::file, "x"}}},
        {"dot-dot", {{"../../outside/escaped", Member::file, "x"}}},
        {"dot-dot in the middle", {{"etc/../../../outside/escaped", Member::file, "x"}}},
        {"through an absolute symlink",
         {{"etc/out", Member::symlink, outside.string()}, {"etc/out/escaped", Member::file, "x"}}},
        {"through a relative symlink", {{"up", Member::symlink, "../../outside"}, {"up/escaped", Member::file, "x"}}},
        {"hard link to a host file", {{"grab", Member::hardlink, "../../victim"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<Member> members = rootfs_members();
        // Put after a whole root filesystem, so that a refusal during extraction has a partly made
        // tree to take away.
        members.insert(members.end(), c.evil.begin(), c.evil.end());
        const std::string archive = "evil" + std::to_string(n++) + ".tar.gz";
        write_tar_gz(work_ / archive, members);

        Result r = import("evil", "./wsl", archive);
        EXPECT_NE(r.status, 0) << c.label;
        expect_nothing_imported("evil", work_ / "wsl");
        EXPECT_TRUE(fs::is_empty(outside)) << c.label;
        EXPECT_FALSE(fs::exists(work_ / "escaped")) << c.label;
        EXPECT_EQ(read_file(base_ / "victim"), "original") << c.label;
        // A link to the file would leave its contents alone and show only in this count.
        EXPECT_EQ(fs::hard_link_count(base_ / "victim"), 1u) << c.label;
    }
}

// Names from an archive, the registry or the command line reach the terminal
// with their control characters as escapes: a member name cannot retitle the
// window, clear the screen or move the cursor.
TEST_F(WslTest, TextFromArchivesAndTheRegistryIsEscaped) {
    ASSERT_EQ(wsl({"--install"}).status, 0);
    const fs::path file = state_ / "vorlune-wsl" / "distributions";
    // `evil` comes first: when it is set the loop builds the archive and the import's arguments
    // itself. Otherwise `args` is run, after `registry` has been written if it is not empty.
    struct Case {
        const char* label;
        std::vector<Member> evil;  // an archive with these members beside the root filesystem
        std::string registry;      // else the registry's text
        std::vector<std::string> args;
        bool succeeds;
        std::string shown;  // in standard output or error
    };
    // The expected texts hold a backslash and the letters after it, not the control character: raw
    // strings do this, and the list case doubles its backslashes.
    const std::vector<Case> cases = {
        {"member outside the directory",
         {{"../\x1b]0;owned\x07x", Member::file, "x"}},
         "",
         {},
         false,
         R"('../\x1b]0;owned\x07x' would land outside the directory)"},
        {"hard link outside the directory",
         {{"grab\x1b[2J", Member::hardlink, "../\x1b[1A\r"}},
         "",
         {},
         false,
         R"('grab\x1b[2J' links to '../\x1b[1A\r' outside)"},
        {"distribution name to import",
         {},
         "",
         {"--import", "ev\x1b[1mil", "./wsl", "vorlune.tar.gz"},
         false,
         R"(import of 'ev\x1b[1mil' failed: 'ev\x1b[1mil' is not)"},
        {"unknown distribution", {}, "", {"-d", "no\x1b[31mne", "true"}, false, R"(named 'no\x1b[31mne')"},
        {"a folder in the registry",
         {},
         "ok\t/srv/\x1b[8mhid\xc2\x9b"
         "den\n",
         {"--list"},
         true,
         "ok\t/srv/\\x1b[8mhid\\xc2\\x9bden\n"},
        {"a damaged registry line", {}, "b\x1b[Kad\t/srv/x\n", {"--list"}, false, R"('b\x1b[Kad' is not)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        if (!c.evil.empty()) {
            std::vector<Member> members = rootfs_members();
            members.insert(members.end(), c.evil.begin(), c.evil.end());
            write_tar_gz(work_ / "evil.tar.gz", members);
            args = {"--import", "evil", "./wsl", "evil.tar.gz"};
        } else if (!c.registry.empty()) {
            write_file(file, c.registry);
            // A registry that others can write is refused, so mode 0600 is set whatever the umask
            // gave; the escaping is what the case must reach.
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        }
        Result r = wsl(args);
        EXPECT_EQ(r.status == 0, c.succeeds) << c.label << ": " << r.err;
        const std::string shown = r.out + r.err;
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.label << ": " << shown;
        for (const char raw : {'\x1b', '\x07', '\r'}) EXPECT_EQ(shown.find(raw), std::string::npos) << c.label;
        EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << c.label << ": a raw C1 control";
        EXPECT_FALSE(fs::exists(work_ / "wsl")) << c.label << ": an import was left";
    }
}

TEST_F(WslTest, FailedImportLeavesTheCallersFolderAsItWas) {
    // A private working folder with a tmp of its own, and an archive that starts
    // the way a root filesystem does: "." and a sticky tmp, whose modes libarchive
    // applies only when the extraction ends.
    fs::create_directories(work_ / "tmp");
    write_file(work_ / "tmp" / "mine", "mine");
    // Modes of 0700 that differ from the archive's 0777 and 01777 for the same names, so that a
    // mode applied to the caller's folder shows in the snapshot.
    fs::permissions(work_, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(work_ / "tmp", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    const std::vector<Member> head = {{".", Member::dir, "", 0777}, {"tmp", Member::dir, "", 01777}};

    // `tail` follows the root filesystem, `truncate` cuts the finished archive and `bzip2`
    // compresses it in the wrong format.
    struct Case {
        const char* label;
        std::vector<Member> tail;
        bool truncate = false;
        bool bzip2 = false;
    };
    const std::vector<Case> cases = {
        {"truncated gzip", {}, true},
        {"a member ../x", {{"../x", Member::file, "x"}}},
        {"an absolute member", {{(outside / "x").string(), Member::file, "x"}}},
        {"a symlink out, then a file through it",
         {{"out", Member::symlink, outside.string()}, {"out/x", Member::file, "x"}}},
        {"a hard link to outside", {{"grab", Member::hardlink, "../tmp/mine"}}},
        {"a hard link through a symlink out",
         {{"out", Member::symlink, (work_ / "tmp").string()}, {"grab", Member::hardlink, "out/mine"}}},
        {"bzip2 instead of gzip", {}, false, true},
        {"an immutable file, then a member ../x",
         {{"etc/locked", Member::file, "x", 0644, 0, "schg"}, {"../x", Member::file, "x"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<Member> members = head;
        // `head` goes in front, so its modes are still pending when a later member fails.
        for (auto& m : rootfs_members()) members.push_back(m);
        members.insert(members.end(), c.tail.begin(), c.tail.end());
        const fs::path archive = work_ / ("failing" + std::to_string(n++) + ".tar.gz");
        write_tar_gz(archive, members, c.bzip2);
        // An archive of 900 bytes is cut to 600, so the start reads well and the compressed stream
        // ends too early.
        if (c.truncate) fs::resize_file(archive, fs::file_size(archive) * 2 / 3);
        // Taken after the archive is written, which would otherwise count as new.
        const auto before = snapshot(work_);

        Result r = import("vorlune", "./wsl", archive.filename());
        EXPECT_NE(r.status, 0) << c.label;
        EXPECT_EQ(differences(before, snapshot(work_)), "") << c.label << "\n" << r.err;
        expect_nothing_imported("vorlune", work_ / "wsl");
        EXPECT_TRUE(fs::is_empty(outside)) << c.label;
        // The snapshot does not record link counts, so a hard link made to this file is looked for
        // here.
        EXPECT_EQ(fs::hard_link_count(work_ / "tmp" / "mine"), 1u) << c.label;
    }
}

TEST_F(WslTest, ImportedRootIsPrivateAndHasNoDeviceNodes) {
    std::vector<Member> members = rootfs_members();
    members.push_back({"etc/null-copy", Member::chardev});
    members.push_back({"etc/disk-copy", Member::blockdev});
    write_tar_gz(work_ / "devices.tar.gz", members);
    // The import succeeds: device nodes in an archive are left out, not refused.
    ASSERT_EQ(import("vorlune", "./wsl", "devices.tar.gz").status, 0);

    struct stat st {};
    // lstat, so that a symlink in place of the folder would fail the directory check.
    ASSERT_EQ(::lstat((work_ / "wsl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::exists(work_ / "wsl/rootfs/etc/vorlune-marker"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "wsl/rootfs/etc/null-copy")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "wsl/rootfs/etc/disk-copy")));
    EXPECT_EQ(wsl({"-d", "vorlune", "cat", "/etc/vorlune-marker"}).out, marker_ + "\n");
}

TEST_F(WslTest, RunRefusesAnInstallLocationOthersCouldChange) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    // Outside `work_`, as one case moves `work_` itself and a folder cannot be renamed into
    // itself.
    const fs::path location = work_ / "wsl", moved = base_ / "moved";
    auto swap_for_symlink = [&](const fs::path& p) { swap_in_symlink(p, moved); };
    auto restore = [&](const fs::path& p) { take_back(p, moved); };
    struct Case {
        const char* label;
        std::function<void()> apply, undo;
    };
    const std::vector<Case> cases = {
        {"open to others", [&] { ::chmod(location.c_str(), 0755); }, [&] { ::chmod(location.c_str(), 0700); }},
        {"owned by another user", [&] { ::chown(location.c_str(), 65534, 65534); },
         [&] { ::chown(location.c_str(), 0, 0); }},
        {"a symlink to a private folder", [&] { swap_for_symlink(location); }, [&] { restore(location); }},
        {"the working folder swapped for a symlink", [&] { swap_for_symlink(work_); }, [&] { restore(work_); }},
        {"a symlinked root filesystem", [&] { swap_for_symlink(location / "rootfs"); },
         [&] { restore(location / "rootfs"); }},
    };
    for (const auto& c : cases) {
        c.apply();
        Result r = wsl({"-d", "vorlune", "cat", "/etc/vorlune-marker"});
        EXPECT_NE(r.status, 0) << c.label;
        // The command would print the marker, so empty output means that it did not get that far.
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_NE(r.err, "") << c.label;
        c.undo();
        // Running again shows that the refusal came from this change and that the next case starts
        // from a good state.
        EXPECT_EQ(wsl({"-d", "vorlune", "cat", "/etc/vorlune-marker"}).out, marker_ + "\n") << c.label;
    }
}

TEST_F(WslTest, InterruptedImportLeavesNothingAndTheNextOneWorks) {
    write_large_archive(work_ / "large.tar.gz");
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        pid_t pid = start({"--import", "vorlune", "./wsl", "large.tar.gz"});
        // The signal is sent while the import is stopped and stays pending until SIGCONT lets it
        // run.
        ASSERT_TRUE(stop_when_extracting(pid, work_ / "wsl")) << strsignal(signo);
        ::kill(pid, signo);
        ::kill(pid, SIGCONT);
        Result r = finish(pid);
        // The import must die of the signal itself after its cleanup and not exit with a status of
        // its own: 1002 for SIGINT, which is 2.
        EXPECT_EQ(r.status, 1000 + signo) << strsignal(signo) << ": " << r.err;
        expect_nothing_imported("vorlune", work_ / "wsl");
    }
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    EXPECT_EQ(wsl({"-d", "vorlune", "cat", "/etc/vorlune-marker"}).out, marker_ + "\n");
}

TEST_F(WslTest, TreeOfAKilledImportIsSweptByTheNext) {
    write_large_archive(work_ / "large.tar.gz");
    // An ASSERT in here leaves only the lambda, and the test goes on. SIGKILL ends a stopped
    // process without a SIGCONT, and no handler can run, so the tree stays behind.
    auto kill_import_into = [&](const std::string& dir) {
        pid_t pid = start({"--import", "killed", "./" + dir, "large.tar.gz"});
        ASSERT_TRUE(stop_when_extracting(pid, work_ / dir)) << dir;
        ::kill(pid, SIGKILL);
        EXPECT_EQ(finish(pid).status, 1000 + SIGKILL);
        // What a kill leaves: the private folder with the temporary tree, nothing registered.
        EXPECT_EQ(mode_of(work_ / dir), 0700u);
        ASSERT_EQ(std::distance(fs::directory_iterator(work_ / dir), fs::directory_iterator{}), 1);
    };
    // Throws when the folder is missing, so an empty result means that the folder is there and
    // empty.
    auto entries = [&](const std::string& dir) {
        std::vector<std::string> inside;
        for (const auto& e : fs::directory_iterator(work_ / dir)) inside.push_back(e.path().filename());
        return inside;
    };

    // The next import sweeps the tree whether it goes to the same folder or another.
    kill_import_into("wsl");
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    EXPECT_EQ(entries("wsl"), std::vector<std::string>{"rootfs"});
    kill_import_into("elsewhere");
    // Another target, so the leftover in "elsewhere" has to be found without being pointed to it.
    ASSERT_EQ(import("other", "./other").status, 0);
    EXPECT_EQ(entries("elsewhere"), std::vector<std::string>{});
    EXPECT_EQ(wsl({"-d", "other", "cat", "/etc/vorlune-marker"}).out, marker_ + "\n");

    // A private folder holding anything else is the user's: it is neither swept nor used.
    const fs::path own = work_ / "own";
    // The name matches a temporary tree and the mode is the private one, so "keep" is what must
    // make the difference.
    fs::create_directories(own / ".import-1");
    write_file(own / "keep", "mine");
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_NE(import("second", "./own").status, 0);
    EXPECT_TRUE(fs::exists(own / ".import-1"));
    EXPECT_EQ(read_file(own / "keep"), "mine");
}

TEST_F(WslTest, StateOthersCouldChangeIsRefused) {
    ASSERT_EQ(import("vorlune", "./wsl").status, 0);
    // `moved` lies in `state_`, so the snapshots below cover what was moved away as well.
    const fs::path dir = state_ / "vorlune-wsl", file = dir / "distributions", moved = state_ / "moved";
    auto swap_for_symlink = [&](const fs::path& p) { swap_in_symlink(p, moved); };
    auto restore = [&](const fs::path& p) { take_back(p, moved); };
    const std::string text = registry_text();
    struct Case {
        const char* label;
        std::function<void()> apply, undo;
    };
    // Each undo puts back owner, mode and place, or the text, so that the cases do not build on
    // one another.
    const std::vector<Case> cases = {
        {"state folder owned by another user", [&] { ::chown(dir.c_str(), 65534, 65534); },
         [&] { ::chown(dir.c_str(), 0, 0); }},
        {"state folder writable by the group", [&] { ::chmod(dir.c_str(), 0770); },
         [&] { ::chmod(dir.c_str(), 0700); }},
        {"state folder a symlink", [&] { swap_for_symlink(dir); }, [&] { restore(dir); }},
        {"registry owned by another user", [&] { ::chown(file.c_str(), 65534, 65534); },
         [&] { ::chown(file.c_str(), 0, 0); }},
        {"registry writable by others", [&] { ::chmod(file.c_str(), 0602); }, [&] { ::chmod(file.c_str(), 0600); }},
        {"registry a symlink", [&] { swap_for_symlink(file); }, [&] { restore(file); }},
        {"registry not a file",
         [&] {
             fs::rename(file, moved);
             fs::create_directory(file);
         },
         [&] {
             fs::remove(file);
             fs::rename(moved, file);
         }},
        {"registry with a damaged line", [&] { write_file(file, text + "no tab here\n"); },
         [&] { write_file(file, text); }},
    };
    for (const auto& c : cases) {
        c.apply();
        // Taken after the change, so that only what the three commands do shows as a difference.
        const auto applied = snapshot(state_);
        Result r = wsl({"--list"});
        EXPECT_NE(r.status, 0) << c.label;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_NE(wsl({"-d", "vorlune", "true"}).status, 0) << c.label;
        // A registry that cannot be trusted or read is never rewritten with less in it.
        EXPECT_NE(import("second", "./second").status, 0) << c.label;
        EXPECT_FALSE(fs::exists(work_ / "second")) << c.label;
        EXPECT_EQ(differences(applied, snapshot(state_)), "") << c.label;
        c.undo();
        EXPECT_EQ(registry_text(), text) << c.label;
        EXPECT_EQ(wsl({"-d", "vorlune", "cat", "/etc/vorlune-marker"}).out, marker_ + "\n") << c.label;
    }
}

}  // namespace
