// The Docker client over a Windows named pipe, run under Wine: pipe_relay.exe
// (beside this test) serves the pipe and relays it to the test dockerd.
#include "docker/client.h"
#include "docker/endpoint.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace vorlune;
using namespace std::chrono_literals;

namespace {

// Finds the relay beside the test program whatever the working folder is. The returned length
// leaves out the closing null, so the string holds just the path.
fs::path own_directory() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, length)).parent_path();
}

// One pipe_relay.exe serving \\.\pipe\NAME, ended by its handle.
class Relay {
public:
    Relay(const std::string& name, const std::string& target) : log_(fs::temp_directory_path() / (name + ".log")) {
        // The relay appends to its log, so lines left under the same name would be counted as
        // connections.
        fs::remove(log_);
        std::wstring command = L"\"" + (own_directory() / "pipe_relay.exe").wstring() + L"\" " +
                               fs::path(name).wstring() + L" " + fs::path(target).wstring() + L" \"" + log_.wstring() +
                               L"\"";
        STARTUPINFOW startup{sizeof startup};
        // CreateProcessW may write into its command line, so it gets the string's own buffer and
        // not a constant. When it fails, ready_ stays false and process_ empty, and the destructor
        // has nothing to end.
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_))
            return;
        CloseHandle(process_.hThread);
        const std::wstring pipe = L"\\\\.\\pipe\\" + fs::path(name).wstring();
        // Bounded wait for the server's first instance.
        for (int i = 0; i < 300 && !ready_; ++i) {
            // WaitNamedPipeW fails at once while the pipe does not exist, so the sleep below sets
            // the pace: 300 rounds of 100 ms, about 30 s. A timeout counts as ready, because it
            // means the pipe exists and all its instances are busy. Waiting does not connect, so
            // it adds no line to the log.
            ready_ = WaitNamedPipeW(pipe.c_str(), 100) || GetLastError() == ERROR_SEM_TIMEOUT;
            if (!ready_) std::this_thread::sleep_for(100ms);
        }
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() {
        if (!process_.hProcess) return;
        TerminateProcess(process_.hProcess, 1);
        // TerminateProcess returns before the process is gone, and Windows does not let the log be
        // removed while the relay holds it open.
        WaitForSingleObject(process_.hProcess, 10000);
        CloseHandle(process_.hProcess);
        fs::remove(log_);
    }

    bool ready() const { return ready_; }
    int connections() const {
        // The relay flushes a line per connection, so the count is current while it runs. A log
        // that cannot be opened counts as 0.
        std::ifstream in(log_);
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }

private:
    fs::path log_;
    PROCESS_INFORMATION process_{};
    bool ready_ = false;
};

// The process id keeps the pipes of test runs side by side apart.
std::string pipe_name(const std::string& what) {
    return "vorlune-" + what + "-" + std::to_string(GetCurrentProcessId());
}

TEST(NamedPipe, PingAndListTwiceOnOnePooledConnection) {
    const std::string name = pipe_name("test");
    Relay relay(name, test::test_docker_address());
    ASSERT_TRUE(relay.ready()) << "pipe_relay.exe did not serve \\\\.\\pipe\\" << name;
    const DockerClient client(parse_docker_host("npipe:////./pipe/" + name));
    EXPECT_EQ(client.address(), "npipe:////./pipe/" + name);
    boost::asio::io_context context;
    // Both rounds use one client, since a connection can only be used again by the client that
    // kept it.
    for (int round = 1; round <= 2; ++round) {
        test::run_here(context, client.ping());
        const auto images = test::run_here(context, client.list_images());
        bool seeded = false;
        for (const auto& image : images)
            for (const auto& tag : image.repo_tags) seeded = seeded || tag == "vorlune-seed:latest";
        EXPECT_TRUE(seeded) << "round " << round << ": vorlune-seed:latest is not among " << images.size() << " images";
    }
    // The idle check found the pipe still open each time, so all four requests shared it.
    EXPECT_EQ(relay.connections(), 1);
}

TEST(NamedPipe, FailuresNameThePipeAndTheReason) {
    struct Case {
        const char* what;
        bool serve;  // a relay that accepts and never answers
        const char* expected;
    };
    const Case cases[] = {
        {"no such pipe", false, "cannot connect to the Docker daemon at npipe:////./pipe/"},
        {"a server that never answers", true, "no answer from the Docker daemon at npipe:////./pipe/"},
    };
    for (const auto& c : cases) {
        const std::string name = pipe_name(c.serve ? "silent" : "absent");
        // Declared before the client, so the pipe is served until the client is gone; it stays
        // null in the case without a server.
        std::unique_ptr<Relay> relay;
        if (c.serve) {
            relay = std::make_unique<Relay>(name, "silent");
            ASSERT_TRUE(relay->ready()) << c.what;
        }
        DockerLimits limits;
        // The silent server never answers, so this limit is also how long that case takes.
        limits.request_timeout = 500ms;
        const DockerClient client(parse_docker_host("npipe:////./pipe/" + name), limits);
        boost::asio::io_context context;
        try {
            test::run_here(context, client.ping());
            ADD_FAILURE() << c.what << ": no error";
        } catch (const DockerError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.expected + name), std::string::npos) << c.what << ": " << text;
        }
        // One connection means that the request that timed out was not tried again on a new one.
        if (relay) EXPECT_EQ(relay->connections(), 1) << c.what;
    }
}

}  // namespace
