// The bootstrap road: which wsl commands run, what is written, and whether
// the client reaches the interface.
#include "host/bootstrap.h"
#include "shell/runtime.h"
#include "fake_daemon.h"
#include "sync.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorlune {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// Counts the pings of the bootstrap, which the real daemon does not report.
struct PingCounter {
    // Every request gets the same 200 answer and is counted whatever its path, so the count equals
    // pings only while the client sends nothing else.
    explicit PingCounter(unsigned short port) : daemon(test::answer_all(test::answer(200, "OK")), port) {}
    int pings() const { return static_cast<int>(daemon.requests().size()); }
    test::FakeDaemon daemon;
};

// Binding to port 0 lets the kernel choose a free port. The acceptor closes on return, which
// leaves the port unbound so that a PingCounter can listen there, at once or later.
unsigned short free_port() {
    boost::asio::io_context context;
    tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// A recording `wsl` on PATH: logs each call's arguments as one line and exits
// with the status its environment names for that kind of call.
struct RecordingWsl {
    // The process id keeps test processes running side by side out of each other's folder and call
    // log.
    fs::path dir = fs::temp_directory_path() / ("vorlune-wsl-" + std::to_string(::getpid()));
    fs::path log = dir / "calls.log";
    // Read while the members are initialised, before the constructor body changes PATH, so the
    // destructor can put the original value back.
    std::string old_path = std::getenv("PATH");

    RecordingWsl(int status_rc, int distro_rc) {
        fs::create_directories(dir);
        // The script only appends, so a log left in a folder of the same name would add its lines
        // to this run's calls.
        fs::remove(log);
        std::ofstream script(dir / "wsl");
        // "$*" joins the arguments with single spaces, which is the form of the expected call
        // strings below. For "-d vorlune cat /etc/os-release" the third argument is cat, so
        // distro_rc is returned; any other -d call, such as the dockerd one, exits 0 at once.
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << log.string() << "'\n"
               << "case \"$1\" in\n"
               << "  --status) exit " << status_rc << " ;;\n"
               << "  --install) exit 3 ;;\n"
               << "  --import) exit 4 ;;\n"
               << "  -d) [ \"$3\" = cat ] && exit " << distro_rc << "; exit 0 ;;\n"
               << "esac\nexit 9\n";
        // Closing flushes the text and drops the write handle. Linux refuses to execute a file
        // that is still open for writing.
        script.close();
        fs::permissions(dir / "wsl", fs::perms::owner_all);
        ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    }
    ~RecordingWsl() {
        ::setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // Opens the log afresh each time, so it can be polled while the bootstrap is still running.
    // Before the first call there is no log and the result is empty.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

const std::string status_call = "--status";
const std::string install_call = "--install --no-distribution";
const std::string distro_call = "-d vorlune cat /etc/os-release";
const std::string import_call = "--import vorlune ./wsl vorlune.tar.gz";
const std::string dockerd_call = "-d vorlune dockerd -H tcp://127.0.0.1:2375 --tls=false";

struct RoadCase {
    const char* name;
    int status_rc;
    int distro_rc;
    bool daemon_up;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // before any "Trying docker"
};

class BootstrapRoad : public ::testing::TestWithParam<RoadCase> {};

// Runs the bootstrap on its own thread so that the test can bring the daemon up in the middle of
// it, then compares the recorded wsl calls, the printed lines and the message sent.
TEST_P(BootstrapRoad, RunsTheStepsInOrderAndConnects) {
    const RoadCase& c = GetParam();
    RecordingWsl wsl(c.status_rc, c.distro_rc);
    const unsigned short port = free_port();
    // Left empty, nothing listens on the port and the first ping fails, which is what sends the
    // bootstrap on to the dockerd step.
    std::optional<PingCounter> daemon;
    if (c.daemon_up) daemon.emplace(port);

    Runtime runtime(2);
    auto [tx, rx] = unbounded_channel<Message>();
    BootstrapSettings settings;
    settings.make_client = [port] { return DockerClient("127.0.0.1:" + std::to_string(port)); };
    settings.retry_pause = std::chrono::milliseconds(20);

    testing::internal::CaptureStdout();
    // The thread gets its own copy of the sender, and the test's copy stays alive until it is
    // dropped below.
    std::thread task([&, tx = tx] { test::run_sync(runtime.context(), init_docker(tx, settings)); });
    // Waits for the expected number of calls, at most 500 rounds of 10 ms or about 5 seconds, so a
    // bootstrap that stops early fails the comparisons instead of hanging here.
    if (!c.daemon_up) {
        // The daemon comes up once the bootstrap has asked for it.
        for (int i = 0; i < 500 && wsl.calls().size() < c.calls.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The dockerd call is logged before the pings that follow it. With a 20 ms retry pause,
        // 100 ms leaves room for several failed tries, and the check for at least one "Trying
        // docker" line needs one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        daemon.emplace(port);
    }
    // The output, the calls and the channel are read only after the task has ended, so none of
    // them can still change.
    task.join();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(wsl.calls(), c.calls);
    std::vector<std::string> lines, retries;
    std::istringstream in(out);
    // The number of "Trying docker" lines depends on timing, so they are set apart and the other
    // lines can be compared exactly.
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
    ASSERT_TRUE(std::holds_alternative<Message>(message));
    ASSERT_TRUE(std::holds_alternative<DockerConnected>(std::get<Message>(message)));
    EXPECT_EQ(std::get<DockerConnected>(std::get<Message>(message)).client.address(),
              "127.0.0.1:" + std::to_string(port));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BootstrapRoad,
    ::testing::Values(
        RoadCase{"AllPresentDaemonUp", 0, 0, true, {status_call, distro_call}, {"Check wsl", "Check wsl vorlune"}},
        RoadCase{"AllPresentDaemonDown", 0, 0, false, {status_call, distro_call, dockerd_call},
                 {"Check wsl", "Check wsl vorlune", "Run docker"}},
        RoadCase{"NoWslInstallStatusIgnored", 1, 0, true, {status_call, install_call, distro_call},
                 {"Check wsl", "Installing wsl", "Check wsl vorlune"}},
        RoadCase{"NoDistributionImportStatusIgnored", 0, 1, true, {status_call, distro_call, import_call},
                 {"Check wsl", "Check wsl vorlune", "Importing vorlune wsl image"}},
        RoadCase{"NothingThere", 1, 1, false, {status_call, install_call, distro_call, import_call, dockerd_call},
                 {"Check wsl", "Installing wsl", "Check wsl vorlune", "Importing vorlune wsl image", "Run docker"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no wsl to be found on PATH the command cannot even be started, unlike a wsl that runs and
// exits non-zero. The bootstrap then reports the error and ends without sending a message.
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
    // The test still holds tx, so the channel is open and reads as empty rather than closed. Had a
    // message been sent, std::get would throw and fail the test.
    EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Empty);
}

// wsl is still the recording script here; only the Docker client talks to a real daemon. The
// absence of a dockerd call and of "Trying docker" shows that the first ping was answered.
TEST(Bootstrap, ConnectsToTheRealDaemon) {
    RecordingWsl wsl(0, 0);
    Runtime runtime(2);
    auto [tx, rx] = unbounded_channel<Message>();
    BootstrapSettings settings;
    settings.make_client = [] { return DockerClient(test::test_docker_address()); };
    testing::internal::CaptureStdout();
    test::run_sync(runtime.context(), init_docker(tx, settings));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Check wsl\nCheck wsl vorlune\n");
    EXPECT_EQ(wsl.calls(), (std::vector<std::string>{status_call, distro_call}));
    auto message = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<Message>(message));
    EXPECT_TRUE(std::holds_alternative<DockerConnected>(std::get<Message>(message)));
}

}  // namespace
}  // namespace vorlune
