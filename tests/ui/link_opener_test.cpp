// The real spawn of a link's browser through a recording xdg-open: whose it
// is when the program runs as root, and that the browser gets nothing of the
// program's terminal.
#include "ui/link_opener.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace vorlune {
namespace {

namespace fs = std::filesystem;

// Sets or removes variables for one test and puts them back after it.
class ScopedEnvironment {
public:
    // Saves the old value before overwriting it; the final 1 makes setenv replace a variable that
    // already exists.
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    // Puts back each name touched: one that had a value gets it again, and one that did not exist
    // is removed rather than left empty.
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

private:
    void remember(const char* name) {
        // Only the first call for a name saves anything. If a test sets a variable and later
        // unsets it, the value from before the test is still the one restored.
        if (saved_.count(name)) return;
        const char* value = std::getenv(name);
        // A null from getenv is kept as nullopt, so a variable that was unset stays distinct from
        // one set to an empty string.
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// An xdg-open on PATH that records, for each call, its ids, arguments and the
// environment it was started with, in a folder any user may write.
class RecordingOpener : public testing::Test {
protected:
    // Without root the test is skipped before the folder is made, which leaves dir empty; TearDown
    // relies on that.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to open links as another user";
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vorlune-opener-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directory(dir / "out");
        // mkdtemp makes the folder for its owner alone. Another user needs read and execute here
        // to find and run the script.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        // Set explicitly because the umask applies to create_directory. The script may run as uid
        // 65534 and must still create its record here.
        fs::permissions(dir / "out", fs::perms::all);
        {
            // The inner block closes the stream, so the script is complete on disk before anything
            // can start it.
            std::ofstream script(dir / "xdg-open");
            // The streams are read before the record's own redirection.
            script << "#!/bin/sh\nout='" << (dir / "out").string() << "'/$$\n"
                   << "fds=$(for n in 0 1 2; do printf 'fd%s %s\\n' $n \"$(readlink /proc/$$/fd/$n)\"; done)\n"
                   << "{\n  grep -E '^(Uid|Gid|Groups):' /proc/$$/status\n"
                   << "  printf '%s\\n' \"$fds\"\n"
                   << "  printf 'pid %s\\nsid %s\\n' $$ \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                   << "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                   << "  tr '\\0' '\\n' < /proc/$$/environ | sed 's/^/env /'\n"
                   << "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out.done\"\n";
        }
        fs::permissions(dir / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
        // The folder comes first, so this xdg-open wins over an installed one, while the rest of
        // PATH still supplies grep, sed and the other tools the script needs. The string is kept
        // because a test compares the browser's PATH with it.
        path = dir.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        env.set("PATH", path);
    }
    void TearDown() override {
        // Runs after a skipped SetUp too, when there is no folder to remove.
        if (!dir.empty()) fs::remove_all(dir);
    }

    // The records of `count` calls, waiting a bounded while for them.
    std::vector<std::string> records(std::size_t count) {
        std::vector<std::string> found;
        // At most 1000 rounds of 10 ms, so about ten seconds. When time runs out it returns what
        // there is, and callers must check the size themselves.
        for (int i = 0; i < 1000; ++i) {
            // Each round rereads the whole folder; without the clear a record seen earlier would
            // be counted twice.
            found.clear();
            for (const auto& entry : fs::directory_iterator(dir / "out"))
                if (entry.path().extension() == ".done") {
                    std::ifstream in(entry.path());
                    std::stringstream text;
                    text << in.rdbuf();
                    found.push_back(text.str());
                }
            if (found.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }

    // The browser holds nothing of the program's terminal: the null device on
    // its three streams, and a session it leads (so no controlling terminal).
    static void expect_detached(const std::string& record) {
        for (const char* fd : {"fd0 ", "fd1 ", "fd2 "})
            EXPECT_EQ(lines_with(record, fd), std::vector<std::string>{"/dev/null"}) << fd << "in\n" << record;
        const auto pid = lines_with(record, "pid ");
        const auto sid = lines_with(record, "sid ");
        // Needed before the comparison below: two empty lists would be equal and prove nothing.
        ASSERT_EQ(pid.size(), 1u) << record;
        // A process leads its session exactly when its session id equals its pid.
        EXPECT_EQ(sid, pid) << "not a session of its own";
        EXPECT_NE(sid, std::vector<std::string>{std::to_string(::getsid(0))});
    }

    // Returns the rest of each line that starts with the prefix. With "Uid:" the line
    // "Uid:\t0\t0\t0\t0" gives "\t0\t0\t0\t0", the leading tab included.
    static std::vector<std::string> lines_with(const std::string& record, const std::string& prefix) {
        std::vector<std::string> lines;
        std::istringstream in(record);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        return lines;
    }

    fs::path dir;
    std::string path;
    ScopedEnvironment env;
};

// Holds characters a shell would act on: & and ; end a command, $(id) runs one and the quotes
// vanish. It arrives unchanged as a single argument only if no shell parses it.
const std::string hostile_link = "https://a.example/x?a=1&b=$(id);c='d'&e";

TEST_F(RecordingOpener, SudoOpensAsTheInvokingUserWithTheirEnvironmentOnly) {
    env.set("SUDO_UID", "65534");
    env.set("SUDO_GID", "65534");
    env.set("SUDO_USER", "nobody");
    env.unset("PKEXEC_UID");
    env.set("DISPLAY", ":77");
    env.unset("WAYLAND_DISPLAY");
    // Stands for whatever root has in its environment; the exact comparison at the end fails if it
    // reaches the browser.
    env.set("VORLUNE_ROOT_ONLY", "secret");
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(open_link(hostile_link));
    // Waiting for the record before reading stderr lets the capture cover the whole start of the
    // browser.
    const auto found = records(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(found.size(), 1u);
    const std::string& record = found[0];

    // The four columns are the real, effective, saved and filesystem ids. All must have changed,
    // since a saved id of 0 would let the browser become root again.
    EXPECT_EQ(lines_with(record, "Uid:"), std::vector<std::string>{"\t65534\t65534\t65534\t65534"});
    EXPECT_EQ(lines_with(record, "Gid:"), std::vector<std::string>{"\t65534\t65534\t65534\t65534"});
    const auto groups = lines_with(record, "Groups:");
    ASSERT_EQ(groups.size(), 1u);
    std::istringstream group_ids(groups[0]);
    // Reading the ids into a set ignores spacing and repeats, so only which groups are present
    // matters.
    EXPECT_EQ(std::set<std::string>(std::istream_iterator<std::string>(group_ids), {}), std::set<std::string>{"65534"})
        << "nobody's own groups, none of root's";
    EXPECT_EQ(lines_with(record, "arg "), std::vector<std::string>{hostile_link});
    expect_detached(record);
    const auto environment = lines_with(record, "env ");
    // Compares the complete set, so one variable too many fails as surely as a missing one. The
    // bus address and WAYLAND_DISPLAY therefore have to be absent.
    EXPECT_EQ(std::set<std::string>(environment.begin(), environment.end()),
              (std::set<std::string>{"HOME=/nonexistent", "USER=nobody", "LOGNAME=nobody",
                                     "XDG_RUNTIME_DIR=/run/user/65534", "DISPLAY=:77", "PATH=" + path}));
}

TEST_F(RecordingOpener, RootStartedByNobodyKnownOpensAsRootAndWarnsOnce) {
    env.unset("SUDO_UID");
    env.unset("PKEXEC_UID");
    env.set("VORLUNE_ROOT_ONLY", "kept");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(open_link("https://a.example/one"));
    EXPECT_TRUE(open_link("https://a.example/two"));
    const auto found = records(2);
    // The whole captured text is compared, so a second warning for the second link would fail
    // here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "opening links as root: the program was started neither through sudo nor through pkexec\n");
    ASSERT_EQ(found.size(), 2u);
    std::set<std::string> links;
    // The folder is listed in no particular order, so the links are gathered in a set instead of
    // matched to records by position.
    for (const auto& record : found) {
        EXPECT_EQ(lines_with(record, "Uid:"), std::vector<std::string>{"\t0\t0\t0\t0"});
        expect_detached(record);
        for (const auto& arg : lines_with(record, "arg ")) links.insert(arg);
        const auto environment = lines_with(record, "env ");
        EXPECT_EQ(std::count(environment.begin(), environment.end(), "VORLUNE_ROOT_ONLY=kept"), 1);
    }
    EXPECT_EQ(links, (std::set<std::string>{"https://a.example/one", "https://a.example/two"}));
}

}  // namespace
}  // namespace vorlune
