// Name resolution within the request's deadline, against a real name server
// that never answers. Runs in a network namespace of its own (in_netns.sh),
// where it holds 127.0.0.1:53, and moves itself into a private mount
// namespace whose resolv.conf names that address, before it starts any thread.
#include "registry/http.h"
#include "registry_peers.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vorlune::registry {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::failure;
using test::isolated;
using test::run;

constexpr const char* stuck_name = "stuck.vorlune.test";
constexpr const char* hosts_name = "registry.vorlune.test";

// A name server on 127.0.0.1:53 that reads every query and answers none.
class SilentNameServer {
public:
    SilentNameServer() : socket_(context_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 53)) {
        thread_ = std::thread([this] {
            char query[512];
            udp::endpoint from;
            boost::system::error_code ec;
            while (socket_.receive_from(asio::buffer(query), from, 0, ec), !ec) ++queries_;
        });
    }
    ~SilentNameServer() {
        boost::system::error_code ec;
        socket_.shutdown(udp::socket::shutdown_both, ec);
        socket_.close(ec);
        thread_.detach();  // a receive that close did not wake ends with the process
    }
    int queries() const { return queries_; }

private:
    asio::io_context context_;
    udp::socket socket_;
    std::atomic<int> queries_ = 0;
    std::thread thread_;
};

class RegistryResolution : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/vorlune-resolv-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        folder_ = folder;
        // The longest wait glibc allows, so that only the client's deadline ends a lookup.
        std::ofstream(folder_ / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
        std::ofstream(folder_ / "hosts") << "127.0.0.1 localhost " << hosts_name << "\n";
        std::ofstream(folder_ / "nsswitch.conf") << "hosts: files dns\n";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skip_ = std::string("no private mount namespace here: ") + std::strerror(errno);
            return;
        }
        for (const char* file : {"resolv.conf", "hosts", "nsswitch.conf"}) {
            const std::string source = (folder_ / file).string(), target = std::string("/etc/") + file;
            ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
                << target << ": " << std::strerror(errno);
        }
        try {
            server_ = new SilentNameServer();
        } catch (const boost::system::system_error& e) {
            skip_ = std::string("cannot hold 127.0.0.1:53 (run through in_netns.sh): ") + e.what();
        }
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    static inline std::filesystem::path folder_;
    static inline std::string skip_;
    static inline SilentNameServer* server_ = nullptr;
};

// A lookup the name server never answers fails at the request's deadline,
// named, and holds up no later lookup: neither of a name in the hosts file
// nor of an address.
TEST_F(RegistryResolution, AStuckLookupEndsAtTheDeadlineAndHoldsUpNoOther) {
    Settings settings = isolated();
    settings.limits.deadline = 600ms;
    const std::string host = std::string(stuck_name) + ":5000";
    EXPECT_EQ(failure(get(host, "/v2/", "", settings)),
              host + ": name resolution of " + stuck_name + " took longer than the request's 600 ms");
    while (server_->queries() == 0) std::this_thread::sleep_for(10ms);

    // Nothing listens on these ports: a name of the hosts file is looked up
    // while the stuck lookup still runs, and "localhost" is not looked up.
    EXPECT_EQ(failure(get(std::string(hosts_name) + ":1", "/v2/", "", settings)),
              std::string(hosts_name) + ":1: cannot connect: Connection refused");
    EXPECT_EQ(failure(get("localhost:2", "/v2/", "", settings)), "localhost:2: cannot connect: Connection refused");
}

}  // namespace
}  // namespace vorlune::registry
