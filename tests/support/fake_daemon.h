// A scripted daemon on a loopback port, for faults a real daemon does not
// produce: each accepted connection is served on a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlune::test {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

#ifdef _WIN32
inline constexpr int shut_both = SD_BOTH;
#else
inline constexpr int shut_both = SHUT_RDWR;
#endif

// One accepted connection of the fake daemon, served on its own thread.
class FakeConnection {
public:
    FakeConnection(tcp::socket socket, int index, std::function<void(std::string)> record)
        : socket_(std::move(socket)), index_(index), record_(std::move(record)) {}

    int index() const { return index_; }

    // The next whole request (head and Content-Length body), or empty when
    // the client closed the connection.
    std::optional<std::string> read_request() {
        for (;;) {
            if (auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
                std::size_t head = end + 4;
                std::size_t length = content_length(std::string_view(pending_).substr(0, head));
                while (pending_.size() < head + length)
                    if (!fill()) return std::nullopt;
                std::string request = pending_.substr(0, head + length);
                pending_.erase(0, head + length);
                record_(request);
                return request;
            }
            if (!fill()) return std::nullopt;
        }
    }

    void write(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }

    // Sends FIN; the descriptor stays open until the connection's thread ends.
    void close() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
    }

    // Blocks until the client closes its end.
    void wait_for_close() {
        while (fill()) {
        }
    }

    tcp::socket::native_handle_type native_handle() { return socket_.native_handle(); }

private:
    static std::size_t content_length(std::string_view head) {
        std::string lower(head);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }

    bool fill() {
        char chunk[4096];
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
        if (ec) return false;
        pending_.append(chunk, n);
        return true;
    }

    tcp::socket socket_;
    int index_;
    std::function<void(std::string)> record_;
    std::string pending_;
};

// A daemon stand-in on 127.0.0.1:<free port>: runs `serve` for every
// accepted connection and keeps every request it read, in order.
class FakeDaemon {
public:
    using Serve = std::function<void(FakeConnection&)>;

    // On `port`, or on a free one when it is 0.
    explicit FakeDaemon(Serve serve, unsigned short port = 0)
        : serve_(std::move(serve)), acceptor_(context_, {asio::ip::make_address("127.0.0.1"), port}) {
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~FakeDaemon() {
        stopping_ = true;
        {
            // Wake the blocking accept.
            boost::system::error_code ec;
            tcp::socket wake(context_);
            wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        }
        accept_thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto fd : open_) ::shutdown(fd, shut_both);
        }
        for (auto& t : connection_threads_) t.join();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    int accepted() const { return accepted_; }

private:
    void accept_loop() {
        for (int index = 0;; ++index) {
            tcp::socket socket(context_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            ++accepted_;
            std::lock_guard lock(mutex_);
            open_.push_back(socket.native_handle());
            connection_threads_.emplace_back([this, index, s = std::move(socket)]() mutable {
                FakeConnection connection(std::move(s), index, [this](std::string r) {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(std::move(r));
                });
                serve_(connection);
                connection.wait_for_close();
                // Forget the descriptor before it is closed and its number reused.
                std::lock_guard lock(mutex_);
                std::erase(open_, connection.native_handle());
            });
        }
    }

    Serve serve_;
    asio::io_context context_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread accept_thread_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> accepted_ = 0;
    mutable std::mutex mutex_;
    std::vector<tcp::socket::native_handle_type> open_;
    std::vector<std::thread> connection_threads_;
    std::vector<std::string> requests_;
};

inline std::string answer(int status, std::string_view body, std::string_view extra_headers = "") {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    out += "Content-Type: application/json\r\n";
    out += extra_headers;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

inline std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

inline constexpr std::string_view chunked_head =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// Answers every request on the connection with the same bytes.
inline FakeDaemon::Serve answer_all(std::string bytes) {
    return [bytes](FakeConnection& c) {
        while (c.read_request()) c.write(bytes);
    };
}

}  // namespace vorlune::test
