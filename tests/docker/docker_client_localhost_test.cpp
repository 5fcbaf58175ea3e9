// "localhost" is dialled as 127.0.0.1. Its own process: the test moves the
// process into a private mount namespace with its own hosts file.
#include "docker/client.h"
#include "docker_sync.h"
#include "fake_daemon.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::answer;
using test::answer_all;
using test::FakeDaemon;

// ---- localhost -------------------------------------------------------------------

// With a hosts file naming ::1 first for localhost (in a private mount
// namespace), an impostor on [::1]:PORT is never contacted: "localhost" is
// dialled as 127.0.0.1, the address our daemon listens on.
TEST(Localhost, IsDialledAs127001NeverAsIpv6Loopback) {
    char folder[] = "/tmp/vorlune-hosts-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string hosts = std::string(folder) + "/hosts";
    std::ofstream(hosts) << "::1 localhost ip6-localhost\n127.0.0.1 localhost\n";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    ASSERT_EQ(::getaddrinfo("localhost", "1", &hints, &found), 0);
    const bool ipv6_first = found->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    ASSERT_TRUE(ipv6_first) << "the hosts file did not take";

    FakeDaemon daemon(answer_all(answer(200, "OK", "Content-Type: text/plain\r\n")));
    const unsigned short port = static_cast<unsigned short>(std::stoi(daemon.address().substr(10)));
    asio::io_context impostor_context;
    tcp::acceptor impostor(impostor_context);
    boost::system::error_code ec;
    impostor.open(tcp::v6(), ec);
    if (!ec) impostor.bind({asio::ip::make_address("::1"), port}, ec);
    if (!ec) impostor.listen(16, ec);
    ASSERT_FALSE(ec) << "cannot listen on [::1]:" << port << ": " << ec.message();
    impostor.non_blocking(true);

    asio::io_context context;
    DockerClient client("localhost:" + std::to_string(port));
    test::run_here(context, client.ping());
    test::run_here(context, DockerClient("tcp://localhost:" + std::to_string(port)).ping());
    tcp::socket accepted(impostor_context);
    impostor.accept(accepted, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the impostor was contacted";
    ASSERT_EQ(daemon.requests().size(), 2u);
    // The Host header stays as the address says.
    EXPECT_NE(daemon.requests()[0].find("\r\nHost: localhost:" + std::to_string(port) + "\r\n"), std::string::npos)
        << daemon.requests()[0];
    ::umount("/etc/hosts");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vorlune
