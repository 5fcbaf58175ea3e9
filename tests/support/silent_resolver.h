// A name server that never answers, for the deadlines of name resolution.
// For a test that runs in a network namespace of its own (in_netns.sh), where
// it may hold 127.0.0.1:53.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vorlune::test {

// A name server on 127.0.0.1:53 that reads every query and answers none.
class SilentNameServer {
public:
    SilentNameServer()
        : socket_(context_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 53)) {
        thread_ = std::thread([this] {
            char query[512];
            boost::asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            while (socket_.receive_from(boost::asio::buffer(query), from, 0, ec), !ec) ++queries_;
        });
    }
    ~SilentNameServer() {
        boost::system::error_code ec;
        socket_.shutdown(boost::asio::ip::udp::socket::shutdown_both, ec);
        socket_.close(ec);
        thread_.detach();  // a receive that close did not wake ends with the process
    }
    int queries() const { return queries_; }

private:
    boost::asio::io_context context_;
    boost::asio::ip::udp::socket socket_;
    std::atomic<int> queries_ = 0;
    std::thread thread_;
};

struct SilentResolver {
    std::string skip;  // why it cannot be had here; empty when it is in place
    SilentNameServer* server = nullptr;
};

// Moves the process into a private mount namespace whose resolv.conf names
// 127.0.0.1 and whose hosts file knows `hosts_name`, and holds 127.0.0.1:53
// with a SilentNameServer. Before any thread starts: from SetUpTestSuite.
inline SilentResolver use_silent_resolver(const char* hosts_name) {
    char folder[] = "/tmp/vorlune-resolv-XXXXXX";
    if (!::mkdtemp(folder)) return {std::string("mkdtemp: ") + std::strerror(errno)};
    const std::filesystem::path files = folder;
    // The longest wait glibc allows, so that only the client's deadline ends a lookup.
    std::ofstream(files / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    std::ofstream(files / "hosts") << "127.0.0.1 localhost " << hosts_name << "\n";
    std::ofstream(files / "nsswitch.conf") << "hosts: files dns\n";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return {std::string("no private mount namespace here: ") + std::strerror(errno)};
    for (const char* file : {"resolv.conf", "hosts", "nsswitch.conf"}) {
        const std::string source = (files / file).string(), target = std::string("/etc/") + file;
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << target << ": " << std::strerror(errno);
            return {"cannot bind " + target};
        }
    }
    try {
        return {{}, new SilentNameServer()};
    } catch (const boost::system::system_error& e) {
        return {std::string("cannot hold 127.0.0.1:53 (run through in_netns.sh): ") + e.what()};
    }
}

}  // namespace vorlune::test
