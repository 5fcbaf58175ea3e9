// The bootstrap road: which wsl commands run, what is written, and whether
// the client reaches the interface.
#include "daemon/bootstrap.h"
#include "ui/app.h"
#include "messages/runtime.h"
#include "fake_daemon.h"
#include "sync.h"
#include "ui_harness.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

// Tests of `init_docker`, run against a scripted `wsl` on PATH and a fake or real Docker daemon.
// RecordingWsl logs each command line and sets the exit statuses, the daemon fakes answer the
// pings, and the tests compare the logged calls, the printed lines and the messages on the
// channel. Quick cases run the bootstrap to its end with a daemon already up; the waiting cases
// run it on a thread, watch the redirected streams and then let a daemon answer. PATH, the working
// folder and the standard streams belong to the whole process, so the helpers that change them put
// them back on destruction, and a bootstrap thread has to be joined before that.
extern char** environ;

namespace vorlune {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// Counts the pings of the bootstrap, which the real daemon does not report.
struct PingCounter {
    explicit PingCounter(unsigned short port) : daemon(test::answer_all(test::answer(200, "OK")), port) {}
    // Counts requests of any kind, so it equals the pings only while the bootstrap sends this
    // daemon nothing else.
    int pings() const { return static_cast<int>(daemon.requests().size()); }
    test::FakeDaemon daemon;
};

// Port 0 makes the kernel choose an unused port. The acceptor closes on return, so the number is
// free but not reserved: a caller may bind it later, or leave it unbound to have connections
// refused.
unsigned short free_port() {
    boost::asio::io_context context;
    tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// A recording `wsl` on PATH: logs each call's arguments as one line and exits
// with the status given for that kind of call; the daemon start runs
// `daemon_step`, the distribution check `distro_step` before it exits. The
// test works in its folder, where the daemon's log goes.
struct RecordingWsl {
    // The name depends on the process id alone, so two of these alive at once in one process would
    // share and delete the same folder.
    fs::path dir = fs::temp_directory_path() / ("vorlune-wsl-" + std::to_string(::getpid()));
    fs::path bin = dir / "bin";
    fs::path log = dir / "calls.log";
    // Both old values are read while the members initialise, before the constructor body changes
    // PATH and the working folder. PATH has to be set, since a null pointer can't become a string.
    std::string old_path = std::getenv("PATH");
    fs::path old_cwd = fs::current_path();

    RecordingWsl(int status_rc, int distro_rc, const std::string& daemon_step = "exit 0",
                 const std::string& distro_step = ":") {
        // Clears what a killed run with the same process id may have left, or its old calls.log
        // would be counted as calls of this test.
        fs::remove_all(dir);
        fs::create_directories(bin);
        std::ofstream script(bin / "wsl");
        // The call is logged before the case runs, so even a failing or long-running command shows
        // in calls(). In "-d vorlune cat /etc/os-release" the third argument is cat, which selects
        // the distribution check; other -d calls run the daemon step. Install and import fail
        // every time, with 3 and 4, so a road that goes on past them shows that their status is
        // ignored. An unknown command, or a daemon step that doesn't exit by itself, ends with 9.
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << log.string() << "'\n"
               << "case \"$1\" in\n"
               << "  --status) exit " << status_rc << " ;;\n"
               << "  --install) exit 3 ;;\n"
               << "  --import) exit 4 ;;\n"
               << "  -d) [ \"$3\" = cat ] && { " << distro_step << "; exit " << distro_rc << "; }; " << daemon_step
               << " ;;\n"
               << "esac\nexit 9\n";
        // Closing writes out the buffered script, so that it is complete before anything can run
        // it.
        script.close();
        fs::permissions(bin / "wsl", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        fs::current_path(dir);
    }
    ~RecordingWsl() {
        // Leaves the folder before deleting it, or the process would be left in a working folder
        // that no longer exists.
        fs::current_path(old_cwd);
        ::setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // Reads the log anew each time, so it can be polled while the bootstrap runs. Before the first
    // call there is no log and the result is empty.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// The expected lines are the arguments as the script's "$*" joins them, with single spaces and
// without the program name.
const std::string status_call = "--status";
const std::string install_call = "--install --no-distribution";
const std::string distro_call = "-d vorlune cat /etc/os-release";
const std::string import_call = "--import vorlune ./wsl vorlune.tar.gz";
const std::string dockerd_call = "-d vorlune dockerd -H unix:///run/vorlune/docker.sock --tls=false";

struct RoadCase {
    const char* name;
    int status_rc;
    int distro_rc;
    bool daemon_up;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // before any "Trying docker"
};

class BootstrapRoad : public ::testing::TestWithParam<RoadCase> {};

// Runs one row of the table. With the daemon down, the daemon is brought up only after the
// expected commands have been logged, so the retry loop is exercised too.
TEST_P(BootstrapRoad, RunsTheStepsInOrderAndConnects) {
    const RoadCase& c = GetParam();
    RecordingWsl wsl(c.status_rc, c.distro_rc);
    const unsigned short port = free_port();
    std::optional<PingCounter> daemon;
    // Has to listen before the task starts, or the first probe would fail and the bootstrap would
    // take the other road.
    if (c.daemon_up) daemon.emplace(port);

    Runtime runtime(2);
    auto [tx, rx] = unbounded_channel<Message>();
    BootstrapSettings settings;
    settings.make_client = [port] { return DockerClient("127.0.0.1:" + std::to_string(port)); };
    settings.retry_pause = std::chrono::milliseconds(20);

    testing::internal::CaptureStdout();
    // The thread holds its own copy of the sender and refers to the other locals, so it must be
    // joined before they go out of scope.
    std::thread task([&, tx = tx] { test::run_sync(runtime.context(), init_docker(tx, settings)); });
    if (!c.daemon_up) {
        // The daemon comes up once the bootstrap has asked for it.
        for (int i = 0; i < 500 && wsl.calls().size() < c.calls.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Five times the 20 ms retry pause, which leaves room for failed pings, so that the check
        // for "Trying docker" lines below has something to find.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        daemon.emplace(port);
    }
    task.join();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(wsl.calls(), c.calls);
    std::vector<std::string> lines, retries;
    std::istringstream in(out);
    // The number of retries depends on timing, so those lines are set apart and only their
    // presence is checked; the remaining lines must match exactly and in order.
    for (std::string line; std::getline(in, line);) (line == "Trying docker" ? retries : lines).push_back(line);
    EXPECT_EQ(lines, c.lines);
    if (c.daemon_up) {
        EXPECT_TRUE(retries.empty());
        EXPECT_EQ(daemon->pings(), 2) << "the first probe and the confirmation";
    } else {
        EXPECT_FALSE(retries.empty());
    }
    { auto dropped = std::move(tx); }
    auto message = rx.try_recv();
    // The result holds either a message or a receive error. The assertions stop the test here,
    // before std::get could throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<Message>(message));
    ASSERT_TRUE(std::holds_alternative<DockerConnected>(std::get<Message>(message)));
    EXPECT_EQ(std::get<DockerConnected>(std::get<Message>(message)).client.address(),
              "127.0.0.1:" + std::to_string(port));
}

// The two numbers are the exit statuses of the status call and the distribution check, and a 1
// adds the matching repair step. NothingThere has 1 and 1 with the daemon down, so it makes all
// five calls; AllPresentDaemonUp has 0 and 0 and makes two.
INSTANTIATE_TEST_SUITE_P(
    Table, BootstrapRoad,
    ::testing::Values(
        RoadCase{"AllPresentDaemonUp", 0, 0, true, {status_call, distro_call}, {"Check wsl", "Check wsl vorlune"}},
        RoadCase{"AllPresentDaemonDown",
                 0,
                 0,
                 false,
                 {status_call, distro_call, dockerd_call},
                 {"Check wsl", "Check wsl vorlune", "Run docker"}},
        RoadCase{"NoWslInstallStatusIgnored",
                 1,
                 0,
                 true,
                 {status_call, install_call, distro_call},
                 {"Check wsl", "Installing wsl", "Check wsl vorlune"}},
        RoadCase{"NoDistributionImportStatusIgnored",
                 0,
                 1,
                 true,
                 {status_call, distro_call, import_call},
                 {"Check wsl", "Check wsl vorlune", "Importing vorlune wsl image"}},
        RoadCase{"NothingThere",
                 1,
                 1,
                 false,
                 {status_call, install_call, distro_call, import_call, dockerd_call},
                 {"Check wsl", "Installing wsl", "Check wsl vorlune", "Importing vorlune wsl image", "Run docker"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a PATH that leads nowhere, `wsl` can't be started at all, which differs from a `wsl` that
// runs and fails: the task ends without trying an install and sends no message.
TEST(Bootstrap, WithoutWslTheTaskEndsAtTheFirstStep) {
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    Runtime runtime(1);
    auto [tx, rx] = unbounded_channel<Message>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), init_docker(tx, {}));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(out, "Check wsl\n");
    EXPECT_EQ(err, "failed to run wsl --status: No such file or directory\n");
    // The sender is still in scope, so a channel that got nothing reads as empty.
    EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Empty);
}

TEST(Bootstrap, ConnectsToTheRealDaemon) {
    RecordingWsl wsl(0, 0);
    Runtime runtime(2);
    auto [tx, rx] = unbounded_channel<Message>();
    BootstrapSettings settings;
    settings.make_client = [] { return DockerClient(test::test_docker_address()); };
    testing::internal::CaptureStdout();
    test::run_sync(runtime.context(), init_docker(tx, settings));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Check wsl\nCheck wsl vorlune\n");
    // No dockerd call appears, because the real daemon already answers the first probe.
    EXPECT_EQ(wsl.calls(), (std::vector<std::string>{status_call, distro_call}));
    auto message = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<Message>(message));
    EXPECT_TRUE(std::holds_alternative<DockerConnected>(std::get<Message>(message)));
}

// The bootstrap against a daemon that is up, from a RecordingWsl's folder.
struct QuickRun {
    std::string out;
    std::string err;
    std::vector<Message> messages;
};

// Replaces the client factory and the retry pause but keeps the caller's other settings, such as
// `ping` and `log_limit`. The caller must hold a RecordingWsl, since the commands are found
// through PATH and the log goes to the working folder. It returns only when the bootstrap has
// ended.
QuickRun run_with_daemon_up(BootstrapSettings settings = {}) {
    const unsigned short port = free_port();
    PingCounter daemon(port);
    Runtime runtime(2);
    auto [tx, rx] = unbounded_channel<Message>();
    settings.make_client = [port] { return DockerClient("127.0.0.1:" + std::to_string(port)); };
    settings.retry_pause = std::chrono::milliseconds(10);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    test::run_sync(runtime.context(), init_docker(tx, settings));
    QuickRun run;
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    run.messages = test::received(rx);
    return run;
}

// Exactly one message counts, so a second connection message or an extra failure message makes
// this false.
bool connected(const QuickRun& run) {
    return run.messages.size() == 1 && std::holds_alternative<DockerConnected>(run.messages[0]);
}

TEST(Bootstrap, WhatTheToolPrintsIsEscapedOnItsOwnStream) {
    // The distribution's os-release as an impostor's might read, on both
    // streams, the last line with no line end.
    RecordingWsl wsl(0, 0, "exit 0",
                     "printf 'PRETTY_NAME=\"\\033]0;owned\\007Debian\"\\r\\nID=debian\\n'; "
                     "printf 'warn\\033[2K\\nlast' >&2");
    const QuickRun run = run_with_daemon_up();
    // The escape byte, octal 033, comes out as the visible text \x1b and the bell, octal 007, as
    // \x07, so neither can act on a terminal. The carriage return before the line end is dropped,
    // and on the other stream the unfinished "last" gets a line end.
    EXPECT_EQ(run.out, "Check wsl\nCheck wsl vorlune\nPRETTY_NAME=\"\\x1b]0;owned\\x07Debian\"\nID=debian\n");
    EXPECT_EQ(run.err, "warn\\x1b[2K\nlast\n");
    EXPECT_TRUE(connected(run));
}

TEST(Bootstrap, AChildOfTheToolKeepingItsStreamsHoldsNothingUp) {
    // The background sleep inherits the tool's output streams and keeps them open for 300 seconds
    // after the tool has exited. A bootstrap that read until end of file would hang that long;
    // this one has to go on once the tool itself is done.
    RecordingWsl wsl(0, 0, "exit 0", "echo before; sleep 300 & echo $! > grandchild.pid");
    const QuickRun run = run_with_daemon_up();
    pid_t grandchild = 0;
    std::ifstream(wsl.dir / "grandchild.pid") >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Signal 0 delivers nothing and only tests that the process exists. Had the sleep already
    // ended, the streams would have closed by themselves and the run would prove nothing.
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the test shows nothing: the grandchild is gone";
    ::kill(grandchild, SIGKILL);
    EXPECT_EQ(run.out, "Check wsl\nCheck wsl vorlune\nbefore\n");
    EXPECT_TRUE(connected(run));
}

// Whatever a ping throws is that ping's failure: said as the wait's reason,
// and the probing goes on until one answers.
struct ThrowCase {
    const char* name;
    // Called inside the ping coroutine, so what it throws leaves through the awaited ping.
    std::function<void()> raise;
    std::string reason;
};

class PingThrows : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(PingThrows, IsAFailedPingAndTheLoopGoesOn) {
    RecordingWsl wsl(0, 0);
    // Shared, because the settings and the callable in them are copied; each copy must add to the
    // count that the test reads.
    auto pings = std::make_shared<std::atomic<int>>(0);
    BootstrapSettings settings;
    settings.ping = [pings, raise = GetParam().raise](const DockerClient& client) -> boost::asio::awaitable<void> {
        // The first probe and two confirmations fail.
        if (++*pings <= 3) raise();
        // The fourth call gets here and is answered by the fake daemon, which ends the loop.
        co_await client.ping();
    };
    const QuickRun run = run_with_daemon_up(settings);
    EXPECT_EQ(*pings, 4);
    // The failed first probe has to count as a daemon that is down, and so lead to the start step.
    EXPECT_NE(run.out.find("Run docker\n"), std::string::npos) << run.out;
    std::vector<std::string> waits;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);)
        if (line.starts_with("docker not answering at ")) waits.push_back(line);
    // Several pings fail with the same reason, yet it is said once: a line is due when the reason
    // changes, not at each retry.
    ASSERT_EQ(waits.size(), 1u) << run.err;
    EXPECT_TRUE(waits[0].ends_with(": " + GetParam().reason)) << waits[0];
    EXPECT_TRUE(connected(run));
}

// The system error takes its expected text from the same error code, so the test doesn't depend on
// the platform's wording. The thrown 42 is no exception object and carries no text, which is why a
// fixed phrase stands in.
INSTANTIATE_TEST_SUITE_P(
    Table, PingThrows,
    ::testing::Values(
        ThrowCase{"StandardException", [] { throw std::runtime_error("resolver gave up"); }, "resolver gave up"},
        ThrowCase{"SystemError", [] { throw std::system_error(std::make_error_code(std::errc::too_many_files_open)); },
                  std::make_error_code(std::errc::too_many_files_open).message()},
        ThrowCase{"NoException", [] { throw 42; }, "unknown failure"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the bytes unchanged. A file that can't be opened gives an empty string, the same as an
// empty file.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The daemon's log past its limit is copied aside and emptied in place at
// start, whether the daemon runs already or is started.
struct LogCase {
    const char* name;
    std::size_t size;
    bool older_copy;
    bool rotated;
};

class DaemonLog : public ::testing::TestWithParam<LogCase> {};

// Writes a log of the given size, keeps it open as a running daemon would, runs the bootstrap with
// a limit of 4096 bytes and then writes through the old descriptor to see which file that reaches.
TEST_P(DaemonLog, IsCopiedAsideAndEmptiedPastItsLimit) {
    const LogCase& c = GetParam();
    RecordingWsl wsl(0, 0);
    const fs::path log = wsl.dir / "dockerd.log";
    const fs::path aside = wsl.dir / "dockerd.log.1";
    const std::string text(c.size, 'x');
    std::ofstream(log, std::ios::binary) << text;
    if (c.older_copy) std::ofstream(aside) << "older\n";
    // As the daemon holds it.
    const int held = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);

    BootstrapSettings settings;
    settings.log_limit = 4096;
    const QuickRun run = run_with_daemon_up(settings);
    EXPECT_TRUE(connected(run));
    EXPECT_EQ(run.err, "");

    const std::string later = "written after the start\n";
    // In append mode each write goes to the current end of the file. After the log is emptied that
    // is offset 0, so the text starts the file instead of landing at the old offset behind a gap
    // of zero bytes.
    EXPECT_EQ(::write(held, later.data(), later.size()), static_cast<ssize_t>(later.size()));
    ::close(held);
    if (c.rotated) {
        EXPECT_EQ(file_text(aside), text);
        // Emptied, not replaced: what the daemon writes next starts the log.
        EXPECT_EQ(file_text(log), later);
    } else {
        EXPECT_EQ(file_text(log), text + later);
        // Below the limit the aside file is neither made nor removed: it exists exactly when the
        // test put it there.
        EXPECT_EQ(fs::exists(aside), c.older_copy);
    }
}

// The limit itself is still allowed: 4096 bytes stay, 4097 are moved aside. The last case, with
// 3145728 bytes, also has an older copy, whose text must be gone because the aside file has to
// equal the whole log.
INSTANTIATE_TEST_SUITE_P(Table, DaemonLog,
                         ::testing::Values(LogCase{"UnderTheLimit", 4096, true, false},
                                           LogCase{"PastTheLimit", 4097, false, true},
                                           LogCase{"PastTheLimitReplacingTheOlderCopy", 3 << 20, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands in the log's place and is not the app's own file is left as it
// was, and so is whatever it leads to; one line says why. The folder may be
// writable by others, who could put any of these there.
struct ForeignLogCase {
    const char* name;
    // Puts something at `log`, given a `target` that already holds the text. Each case must leave
    // `log` reading as that same text, since the test compares both paths with it.
    std::function<void(const fs::path& log, const fs::path& target)> place;
    const char* why;
};

// GoogleTest finds this through the argument's namespace and prints the case by name instead of as
// raw bytes.
void PrintTo(const ForeignLogCase& c, std::ostream* os) { *os << c.name; }

class ForeignDaemonLog : public ::testing::TestWithParam<ForeignLogCase> {};

TEST_P(ForeignDaemonLog, IsLeftAsItWas) {
    const ForeignLogCase& c = GetParam();
    RecordingWsl wsl(0, 0);
    const fs::path log = wsl.dir / "dockerd.log";
    const fs::path target = wsl.dir / "precious";
    // Twice the limit of 4096 set below, so rotation would be due by size and only the kind of
    // file can hold it back.
    const std::string text(8192, 'x');
    std::ofstream(target, std::ios::binary) << text;
    c.place(log, target);

    BootstrapSettings settings;
    settings.log_limit = 4096;
    const QuickRun run = run_with_daemon_up(settings);
    EXPECT_TRUE(connected(run));
    EXPECT_EQ(file_text(target), text);
    // In the link case this reads through the link, so it also fails if the link was replaced by
    // an empty file.
    EXPECT_EQ(file_text(log), text);
    EXPECT_FALSE(fs::exists(wsl.dir / "dockerd.log.1"));
    EXPECT_EQ(run.err, "leaving the daemon's log ./dockerd.log as it is: " + std::string(c.why) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForeignDaemonLog,
    ::testing::Values(
        ForeignLogCase{"Link", [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); },
                       "it is a link"},
        ForeignLogCase{"FileOfAnotherUser",
                       [](const fs::path& log, const fs::path& target) {
                           fs::copy_file(target, log);
                           // Giving a file to another user needs privileges, so this case fails
                           // for an ordinary user. The assertion returns from the lambda only; the
                           // test body goes on with the failure recorded.
                           ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                       },
                       "it belongs to user 65534"},
        ForeignLogCase{"SecondNameOfAnotherFile",
                       [](const fs::path& log, const fs::path& target) { fs::create_hard_link(target, log); },
                       "it has other names"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends one of this process's standard streams to a file that the test reads
// while the task runs.
class StreamToFile {
public:
    // Points the descriptor itself at the file, so output from child processes that inherit the
    // stream is caught as well. The file name comes from the process id and the descriptor number,
    // so only one object per descriptor may be alive at a time.
    explicit StreamToFile(int fd)
        : fd_(fd),
          path_(fs::temp_directory_path() /
                ("vorlune-stream-" + std::to_string(::getpid()) + "-" + std::to_string(fd))) {
        // Text still buffered belongs to the old destination and has to leave before the
        // descriptor changes.
        std::fflush(nullptr);
        saved_ = ::dup(fd);
        const int file = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }
    ~StreamToFile() {
        // Sends the last buffered text to the file before the real stream is put back, so it
        // doesn't appear there later.
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        fs::remove(path_);
    }
    // Opens the file separately and so doesn't move the position of the writers. It sees only what
    // has been flushed, and a line still being written can appear cut short.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

private:
    int fd_;
    fs::path path_;
    int saved_ = -1;
};

// Polls `done` for a bounded while; true once it holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The bootstrap with the daemon down, run on a thread of its own while the
// test watches its two streams; finish() brings a daemon up so that it ends.
class BootstrapWaiting : public ::testing::Test {
protected:
    void start(const std::string& daemon_step = "exit 0") {
        // Changes PATH and the working folder, so it comes before the thread that relies on both.
        wsl.emplace(0, 0, daemon_step);
        BootstrapSettings settings;
        settings.make_client = [port = port] { return DockerClient("127.0.0.1:" + std::to_string(port)); };
        settings.retry_pause = std::chrono::milliseconds(20);
        // The thread uses the fixture's runtime through `this`, so it must be joined while the
        // fixture still lives; finish() does that.
        task = std::thread([this, settings, tx = tx] { test::run_sync(runtime.context(), init_docker(tx, settings)); });
    }
    // Waits for `more` further "Trying docker" lines.
    void wait_retries(std::size_t more) {
        // Counts from the lines already there: with five seen and three more wanted, it waits for
        // eight. The assertion leaves only this helper, so the calling test continues after a
        // timeout.
        const std::size_t target = out.lines_starting("Trying docker").size() + more;
        ASSERT_TRUE(eventually([&] { return out.lines_starting("Trying docker").size() >= target; }));
    }
    // May be called twice: TearDown calls it after every test, and once the thread is joined it
    // does nothing. A daemon that the test set up itself is kept, and must by then answer pings
    // with success or the join never returns.
    void finish() {
        if (!task.joinable()) return;
        if (!daemon) daemon.emplace(test::answer_all(test::answer(200, "OK")), port);
        task.join();
    }
    void TearDown() override { finish(); }

    std::string wait_line(const std::string& reason) const {
        return "docker not answering at 127.0.0.1:" + std::to_string(port) + ": " + reason;
    }
    std::vector<std::string> wait_lines() const { return err.lines_starting("docker not answering at "); }

    // Members are destroyed from the last to the first, so the daemon, the channel and the runtime
    // go before the streams are restored, and the scripted `wsl` with its folder goes after them.
    unsigned short port = free_port();
    std::optional<RecordingWsl> wsl;
    StreamToFile out{1};
    StreamToFile err{2};
    Runtime runtime{2};
    std::pair<MessageSender, MessageReceiver> channel = unbounded_channel<Message>();
    MessageSender tx = channel.first;
    std::optional<test::FakeDaemon> daemon;
    std::thread task;
};

TEST_F(BootstrapWaiting, NothingListeningIsSaidOnceWithTheAddressAndReason) {
    start();
    wait_retries(4);
    finish();
    const auto lines = wait_lines();
    ASSERT_EQ(lines.size(), 1u) << "once, not once per retry";
    // With an empty reason wait_line gives just the common start, address included, so this checks
    // the address without fixing the wording that follows.
    EXPECT_EQ(lines[0].rfind(wait_line(""), 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Connection refused"), std::string::npos) << lines[0];
}

TEST_F(BootstrapWaiting, TheDaemonsRefusalIsSaidAgainWhenItChanges) {
    // Written by the test and read by the daemon's handler while both run, hence atomic.
    std::atomic<int> phase = 0;
    const std::string first = "pings are refused on this engine";
    const std::string second = "still refused: the engine is in maintenance";
    daemon.emplace(
        [&](test::FakeConnection& c) {
            while (c.read_request()) {
                // Reads the phase once per request, so that the status and the text of one answer
                // belong together even if the phase changes meanwhile.
                const int now = phase;
                c.write(now == 2 ? test::answer(200, "OK")
                                 : test::answer(400, R"({"message":")" + (now == 0 ? first : second) + R"("})"));
            }
        },
        port);
    start();
    // Several retries under one reason give a repeated line the chance to show up; the count of
    // two below would then fail.
    wait_retries(3);
    phase = 1;
    wait_retries(3);
    phase = 2;
    finish();
    const auto lines = wait_lines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(err.lines());
    EXPECT_EQ(lines[0].rfind(wait_line(""), 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(first), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(second), std::string::npos) << lines[1];
}

TEST_F(BootstrapWaiting, TheDaemonsExitIsSaidWithItsStatusAndLog) {
    // No daemon listens on the port, so the bootstrap goes on retrying after the started command
    // has exited, until finish() brings one up.
    start("echo 'dockerd: no cgroup mount' >&2; exit 3");
    const std::string log = (wsl->dir / "dockerd.log").string();
    const std::string exited = "dockerd exited with status 3; its log is " + log;
    EXPECT_TRUE(eventually([&] { return !err.lines_starting("dockerd exited").empty(); }));
    EXPECT_EQ(err.lines_starting("dockerd exited"), std::vector<std::string>{exited});
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "dockerd: no cgroup mount\n");
    struct stat file {};
    ASSERT_EQ(::stat(log.c_str(), &file), 0);
    // The mask keeps the permission bits and drops the file type. The log may be read and written
    // by its owner alone.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    // The install location belongs to the import alone.
    EXPECT_FALSE(fs::exists(wsl->dir / "wsl"));
    finish();
}

// The whole start in the window: while the daemon does not answer its
// reason shows, as progress, and the connected window's status line is empty.
TEST(BootstrapInTheWindow, AColdStartEndsConnectedWithAnEmptyStatusLine) {
    // A daemon that keeps running, as dockerd does, until the test ends it.
    RecordingWsl wsl(0, 0, "echo $$ > daemon.pid.tmp; mv daemon.pid.tmp daemon.pid; exec sleep 300");
    // Declared after the scripted `wsl`, so it is destroyed first and can still read the pid file.
    // The script writes a temporary file and renames it, so a pid file that exists is complete,
    // and exec keeps the shell's pid for the sleep. It waits for the file because a test that
    // fails early may get here before the daemon has written it.
    struct StopDaemon {
        fs::path pid_file;
        ~StopDaemon() {
            pid_t pid = 0;
            if (eventually([&] { return fs::exists(pid_file); })) std::ifstream(pid_file) >> pid;
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } stop_daemon{wsl.dir / "daemon.pid"};
    StreamToFile err{2};
    Runtime runtime(2);
    RuntimeRegistration registration(runtime);
    auto daemon_up = std::make_shared<std::atomic<bool>>(false);
    BootstrapSettings settings;
    settings.make_client = [] { return DockerClient(test::test_docker_address()); };
    settings.retry_pause = std::chrono::milliseconds(20);
    // The real daemon, refused until the test lets it answer.
    settings.ping = [daemon_up](const DockerClient& client) -> boost::asio::awaitable<void> {
        // The text of this error is the reason that both the window and standard error must show.
        if (!*daemon_up) throw DockerError("cannot connect to the Docker daemon: Connection refused");
        co_await client.ping();
    };
    VorluneApp app(std::make_shared<RepaintSignal>(),
                   [&settings](MessageSender tx) { spawn(init_docker(std::move(tx), settings)); });
    test::UiHarness ui;
    // Collects the status texts that the harness found in the window, as an empty list when there
    // are none.
    auto shown = [&] {
        std::vector<std::string> texts;
        for (const auto& item : ui.all("status")) texts.push_back(item.text);
        return texts;
    };
    const std::string wait = "docker not answering at " + test::test_docker_address() +
                             ": cannot connect to the Docker daemon: Connection refused";
    ASSERT_TRUE(ui.frame_until(app, [&] {
        const auto texts = shown();
        return std::find(texts.begin(), texts.end(), wait) != texts.end();
    })) << testing::PrintToString(shown());
    EXPECT_EQ(ui.find("button", "Dismiss"), nullptr) << "the wait shows as a failure";

    *daemon_up = true;
    ASSERT_TRUE(ui.frame_until(app, [&] { return app.docker.has_value(); }));
    // A few more frames after the connection, so a status line that lingers or arrives late would
    // be seen.
    for (int i = 0; i < 3; ++i) ui.frame(app);
    EXPECT_EQ(shown(), std::vector<std::string>{});
    EXPECT_EQ(app.status.rows(app.docker.has_value()), 0);
    EXPECT_NE(ui.find("heading", "Store page"), nullptr);
    // The same wait also went to standard error, exactly once despite the many retries.
    EXPECT_EQ(err.lines_starting("docker not answering at "), std::vector<std::string>{wait})
        << "standard error lost it";
}

// Not a test of its own: the program whose process group the next test
// interrupts. It runs the bootstrap with nothing listening, so it waits for
// ever.
TEST(BootstrapProgram, RunsUntilInterrupted) {
    const char* port = std::getenv("VORLUNE_BOOTSTRAP_PROGRAM_PORT");
    // Without the variable this would block an ordinary run of the whole test binary.
    if (!port) GTEST_SKIP() << "run only by DaemonOutlivesCtrlCToTheProgramsGroup";
    // Inheritable, as Asio's sockets are; the daemon must not get it.
    ASSERT_GE(::open("/dev/null", O_RDONLY), 3);
    Runtime runtime(2);
    auto [tx, rx] = unbounded_channel<Message>();
    BootstrapSettings settings;
    settings.make_client = [address = "127.0.0.1:" + std::string(port)] { return DockerClient(address); };
    test::run_sync(runtime.context(), init_docker(tx, settings));
}

// The error code form gives an empty string for a link that can't be read, so a comparison fails
// instead of an exception ending the test.
std::string read_link(const fs::path& link) {
    std::error_code ec;
    return fs::read_symlink(link, ec).string();
}

char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last closing one is the reliable mark. In "812 (sleep) S 1" it is at index 10 and the state
    // letter at 12. A process that is gone gives '?'.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(Bootstrap, DaemonOutlivesCtrlCToTheProgramsGroup) {
    RecordingWsl wsl(
        0, 0,
        "echo daemon out; echo daemon err >&2; echo $$ > daemon.pid.tmp; mv daemon.pid.tmp daemon.pid; exec sleep 300");
    const fs::path pid_file = wsl.dir / "daemon.pid";

    // The program: this test binary again, in a process group of its own, as
    // a shell puts a job.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=BootstrapProgram.RunsUntilInterrupted";
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child's own pid. A signal to the negative pid
    // then reaches the program and what stays in its group, but not this test process.
    posix_spawnattr_setpgroup(&attributes, 0);
    ::setenv("VORLUNE_BOOTSTRAP_PROGRAM_PORT", std::to_string(free_port()).c_str(), 1);
    pid_t program = 0;
    pid_t daemon = 0;
    // Whatever fails below, what this test started ends with it, by pid.
    struct Reap {
        pid_t& program;
        pid_t& daemon;
        ~Reap() {
            if (program > 0 && ::kill(-program, SIGKILL) == 0) ::waitpid(program, nullptr, 0);
            if (daemon > 0) ::kill(daemon, SIGKILL);
        }
    } reap{program, daemon};
    // The child takes over the environment and the working folder, and with them the port
    // variable, the scripted `wsl` and the place for the log.
    const int spawned = posix_spawn(&program, self.c_str(), nullptr, &attributes, argv, environ);
    ::unsetenv("VORLUNE_BOOTSTRAP_PROGRAM_PORT");
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);

    const bool started = eventually([&] { return fs::exists(pid_file); });
    if (started) std::ifstream(pid_file) >> daemon;
    ASSERT_TRUE(started && daemon > 0) << "the daemon step never ran";

    // Ctrl-C in a terminal: SIGINT to every process of the foreground group.
    ASSERT_EQ(::kill(-program, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    // Already reaped, so its pid may be given to another process; zero keeps the cleanup from
    // signalling it.
    program = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    // Gives a daemon that did receive the signal time to die, or the checks below could pass too
    // early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // A session leader's session id is its own pid. Being outside the program's session also puts
    // the daemon outside its process group, so the interrupt doesn't reach it.
    EXPECT_EQ(::getsid(daemon), daemon) << "not in a session of its own";
    EXPECT_EQ(::kill(daemon, 0), 0) << "the daemon died with the program";
    // Signal 0 also succeeds for a zombie, so the state has to be looked at as well.
    EXPECT_NE(process_state(daemon), 'Z');
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd"))
        fds.insert(entry.path().filename().string());
    // The extra /dev/null that the program opened would appear here as a further number if the
    // daemon had inherited it.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    const fs::path fd_dir = "/proc/" + std::to_string(daemon) + "/fd";
    EXPECT_EQ(read_link(fd_dir / "0"), "/dev/null");
    const std::string log = (wsl.dir / "dockerd.log").string();
    EXPECT_EQ(read_link(fd_dir / "1"), log);
    EXPECT_EQ(read_link(fd_dir / "2"), log);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // Both streams lead to one log, and the second line must follow the first, not overwrite it.
    EXPECT_EQ(text.str(), "daemon out\ndaemon err\n");
}

}  // namespace
}  // namespace vorlune
