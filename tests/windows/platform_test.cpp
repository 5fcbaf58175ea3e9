// The Windows side of the platform layer, run under Wine: children through
// CreateProcessW, Ctrl-C through the console control handler, HTTPS through
// WinHTTP against a real TLS server (tests/windows/tls_server.py).
#include "process/child_process.h"
#include "shell/platform.h"
#include "signin/https_get.h"
#include "signin/metadata.h"
#include "ui/link_opener.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace vorlune;
using namespace std::chrono_literals;

namespace {

// Each task on a fresh context of its own, run on this thread.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    return test::run_here(context, std::move(task));
}

fs::path own_directory() {
    // The module handle nullptr stands for the running executable. The returned length leaves out
    // the ending null, so the string is built from exactly the characters of the path.
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, length)).parent_path();
}

fs::path scratch_directory(const std::string& name) {
    // The process id keeps two runs at the same time apart. Ids are reused, so a folder left under
    // the same name is removed first and the test starts with an empty one.
    fs::path dir = fs::temp_directory_path() / ("vorlune-" + name + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Two lower-case digits per byte, so "a b" becomes "612062" and an argument with a tab or UTF-8 in
// it still fits on one plain line. The unsigned char matters: a negative char would be
// sign-extended and print as "ff" in the three-byte buffer.
std::string hex(const std::string& text) {
    std::string out;
    char byte[3];
    for (unsigned char c : text) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        out += byte;
    }
    return out;
}

// Wine may report a child's exit a moment before it lets go of its files: a
// scratch folder that cannot be removed at once is no failure of the test.
void remove_scratch(const fs::path& dir) {
    std::error_code ec;
    // The comma operator runs remove_all and then tests ec, which is clear after a success and
    // ends the loop. After 50 tries, about 5 seconds, it gives up silently.
    for (int i = 0; i < 50 && (fs::remove_all(dir, ec), ec); ++i) std::this_thread::sleep_for(100ms);
}

// Changes PATH once for the whole suite, so the tests can name their child simply "child_probe".
class ChildProcess : public ::testing::Test {
protected:
    // child_probe.exe lies beside this test; it is found on PATH, without ".exe".
    static void SetUpTestSuite() {
        // Asked without a buffer, the call returns the size including the ending null, or 0 when
        // PATH is unset. The second call returns the length without the null, which resize then
        // cuts off. The test's own folder goes first, so its probe wins over another of the same
        // name.
        const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
        std::wstring path(size, L'\0');
        if (size) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
        SetEnvironmentVariableW(L"PATH", (own_directory().wstring() + L";" + path).c_str());
    }
};

TEST_F(ChildProcess, ExitStatusComesBackWhole) {
    // 4000 does not fit in eight bits: a status cut down as on Unix would come back as 160.
    for (std::uint32_t status : {0u, 1u, 7u, 255u, 4000u})
        EXPECT_EQ(run_sync(run_and_wait("child_probe", {"exit", std::to_string(status)})), status);
}

TEST_F(ChildProcess, ArgumentsArriveUnchanged) {
    const fs::path dir = scratch_directory("args");
    // A Windows child gets one command line and splits it again itself, so blanks, quotes, empty
    // arguments and backslashes before a quote or at the end survive only if they are escaped for
    // that split.
    const std::vector<std::string> cases = {
        "plain",
        "two words",
        "",
        "quote\"inside",
        "trailing\\",
        "back\\\\slashes \\\" and quote",
        "tab\there",
        "\\\\server\\share\\",
        "caf\xc3\xa9 \xe2\x9c\x93",
        "-d",
        "tcp://127.0.0.1:2375",
    };
    const fs::path out = dir / "args.txt";
    // The probe's mode and output file come first; only the arguments after them are expected
    // back, one hex line each.
    std::vector<std::string> args = {"args", out.string()};
    args.insert(args.end(), cases.begin(), cases.end());
    ASSERT_EQ(run_sync(run_and_wait("child_probe", args)), 0u);
    {
        // The stream lives in its own block so that it is closed before the folder is removed;
        // Windows does not delete a file that is open this way.
        std::ifstream in(out, std::ios::binary);
        std::string line;
        for (const auto& expected : cases) {
            ASSERT_TRUE(std::getline(in, line)) << "argument missing: " << expected;
            EXPECT_EQ(line, hex(expected)) << "argument " << expected;
        }
        // An argument split in two would leave a line over. An empty argument is an empty line,
        // which getline still reads successfully.
        EXPECT_FALSE(std::getline(in, line)) << "extra argument " << line;
    }
    fs::remove_all(dir);
}

TEST_F(ChildProcess, MissingProgramThrows) {
    // Both ways of starting a child must report a missing program by throwing, the detached one
    // from the call itself and not through on_exit.
    EXPECT_THROW(run_sync(run_and_wait("vorlune-no-such-program", {})), std::system_error);
    EXPECT_THROW(start_detached("vorlune-no-such-program", {}), std::system_error);
}

TEST_F(ChildProcess, DetachedChildRunsOnItsOwn) {
    const fs::path dir = scratch_directory("detached");
    const fs::path marker = dir / "marker";
    std::promise<void> exited;
    DetachedOptions options;
    // This thread only blocks in wait_for, so the callback has to come from another thread, and
    // the promise carries the news across. A second call would throw, as a promise takes one
    // value.
    options.on_exit = [&](std::uint32_t) { exited.set_value(); };
    start_detached("child_probe", {"touch", marker.string()}, std::move(options));
    // Bounded wait; the child must be gone before its folder is removed.
    ASSERT_EQ(exited.get_future().wait_for(30s), std::future_status::ready) << "no exit reported";
    EXPECT_TRUE(fs::exists(marker));
    remove_scratch(dir);
}

TEST_F(ChildProcess, DaemonWritesToItsLogAndItsExitIsReported) {
    const fs::path dir = scratch_directory("daemon");
    // The "wsl" folder does not exist yet: scratch_directory makes only its parent, so starting
    // the child has to create it.
    const fs::path log = dir / "wsl" / "dockerd.log";
    std::promise<std::uint32_t> exited;
    DetachedOptions options;
    options.log_file = log;
    options.on_exit = [&](std::uint32_t status) { exited.set_value(status); };
    start_detached("child_probe", {"say", "to the log", "3"}, std::move(options));
    auto status = exited.get_future();
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready) << "no exit reported";
    EXPECT_EQ(status.get(), 3u);
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Line ends may arrive as "\r\n"; without the '\r' the comparison holds either way.
    std::erase(text, '\r');
    EXPECT_EQ(text, "to the log\nto the log\n");
    in.close();
    remove_scratch(dir);
}

TEST_F(ChildProcess, OnlyTheStandardHandlesAreInherited) {
    // TRUE marks the event as inheritable, so a child started with plain handle inheritance would
    // receive it.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // An inherited handle keeps its value in the child, so the number is all the probe needs to
    // look for it.
    const std::string number = std::to_string(reinterpret_cast<std::uintptr_t>(event));
    EXPECT_EQ(run_sync(run_and_wait("child_probe", {"handle", number})), 0u) << "an inheritable handle leaked";
    CloseHandle(event);
}

TEST(ConsoleInterrupt, CtrlCCompletesTheWait) {
    boost::asio::io_context context;
    auto done = boost::asio::co_spawn(context, wait_for_interrupt(), boost::asio::use_future);
    // Runs the coroutine up to its wait, so that it is listening before the event is sent; an
    // unhandled Ctrl-C would end the test process.
    context.poll();
    ASSERT_NE(done.wait_for(0s), std::future_status::ready);
    // Started from a Unix shell, Wine gives the process no console of its own.
    if (!GetConsoleWindow()) AllocConsole();
    // Group 0 sends the event to every process that shares this console, this one included.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "GenerateConsoleCtrlEvent: " << GetLastError();
    // Returns as soon as the work is done; 30 seconds is only the upper limit.
    context.run_for(30s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "no Ctrl-C arrived";
    // Rethrows an exception the coroutine ended with, which being ready alone would not show.
    done.get();
}

TEST(LinkOpener, OnlyHttpAndHttpsAreHandedOn) {
    std::vector<std::string> launched;
    set_link_launcher([&](const std::string& target) { launched.push_back(target); });
    EXPECT_TRUE(open_link("https://127.0.0.1/authorize?state=x"));
    EXPECT_TRUE(open_link("http://localhost:9001/callback"));
    EXPECT_FALSE(open_link("file:///C:/Windows/System32/calc.exe"));
    EXPECT_FALSE(open_link("C:\\Windows\\System32\\calc.exe"));
    EXPECT_FALSE(open_link("javascript:alert(1)"));
    EXPECT_FALSE(open_link("https:///nohost"));
    // The recorder holds a reference to the local vector, so it is replaced before that goes out
    // of scope.
    set_link_launcher({});
    EXPECT_EQ(launched,
              (std::vector<std::string>{"https://127.0.0.1/authorize?state=x", "http://localhost:9001/callback"}));
}

// The peer's ports and CA come from run-under-wine.sh.
class WinHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* ports = std::getenv("VORLUNE_TEST_TLS_PORTS");
        const char* ca = std::getenv("VORLUNE_TEST_TLS_CA");
        if (!ports || !ca) return;
        // Two numbers parted by a blank, the trusted port first. If this is never reached,
        // trusted_port stays 0 and SetUp fails each test.
        std::istringstream(ports) >> trusted_port >> untrusted_port;
        std::ifstream in(ca);
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        DWORD size = 0;
        // Without a buffer the call only reports the decoded size; the second call fills der and
        // sets size to the bytes written.
        CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            return;
        // The throwaway CA goes into this Wine prefix's trusted roots.
        HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (!root) return;
        // Replacing an existing entry lets a repeated run with the same CA succeed.
        ca_installed = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(root, 0);
    }
    void SetUp() override {
        if (!trusted_port) GTEST_FAIL() << "VORLUNE_TEST_TLS_PORTS and VORLUNE_TEST_TLS_CA are not set";
        ASSERT_TRUE(ca_installed) << "cannot add the test CA to the Root store: " << GetLastError();
    }
    static std::string get(const std::string& host, const std::string& target, std::uint16_t port) {
        return run_sync(https_get(host, target, port));
    }
    static inline std::uint16_t trusted_port = 0;
    static inline std::uint16_t untrusted_port = 0;
    static inline bool ca_installed = false;
};

TEST_F(WinHttp, BodyIsReadWholeWhateverTheStatus) {
    EXPECT_EQ(get("localhost", "/ok", trusted_port), R"({"issuer":"https://127.0.0.1"})");
    EXPECT_EQ(get("localhost", "/missing", trusted_port), "not here");
    const std::string big = get("localhost", "/big", trusted_port);
    // Must be fatal: substr below throws if the body is shorter than its offset. Offset 299997
    // leaves the last three bytes, so both ends are checked.
    ASSERT_EQ(big.size(), 300000u);
    EXPECT_EQ(big.substr(0, 3), "aaa");
    EXPECT_EQ(big.substr(299997), "nnn");
}

TEST_F(WinHttp, RedirectIsNotFollowed) { EXPECT_EQ(get("localhost", "/moved", trusted_port), "moved"); }

TEST_F(WinHttp, FailuresAreRequestFailures) {
    struct Case {
        const char* what;
        std::string host;
        std::uint16_t port;
    };
    // Each case breaks one thing: the first has a matching name but no trusted issuer, the second
    // a trusted issuer but another name.
    const Case cases[] = {
        {"certificate from an untrusted CA", "localhost", untrusted_port},
        {"name not in the certificate", "127.0.0.1", trusted_port},
        {"nothing listening", "127.0.0.1", 1},
    };
    for (const auto& c : cases) {
        try {
            get(c.host, "/ok", c.port);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const MetadataError& e) {
            EXPECT_EQ(e.prefix(), "req failed") << c.what << ": " << e.what();
            EXPECT_FALSE(e.detail().empty()) << c.what;
        }
    }
}

TEST_F(WinHttp, OneDeadlineAndABodyLimitEndTheRequest) {
    const HttpsLimits limits{1s, 1000};
    struct Case {
        const char* target;
        const char* prefix;
        std::string detail;
    };
    // The prefix tells the stage that failed, the answer or its body. The same 1 s detail in the
    // first two shows that one deadline spans both stages; the 300000 bytes of "/big" exceed the
    // limit of 1000.
    const Case cases[] = {
        {"/silent", "req failed", "no complete answer within 1 s"},
        {"/head", "failed to bytes", "no complete answer within 1 s"},
        {"/big", "failed to bytes", "the body is larger than 1000 bytes"},
    };
    for (const auto& c : cases) {
        try {
            run_sync(https_get("localhost", c.target, trusted_port, limits));
            ADD_FAILURE() << c.target << ": no error";
        } catch (const MetadataError& e) {
            EXPECT_EQ(e.prefix(), c.prefix) << c.target;
            EXPECT_EQ(e.detail(), c.detail) << c.target;
        }
    }
}

}  // namespace
