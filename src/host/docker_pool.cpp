/*
 * Keeps idle keep-alive connections to one Docker address and hands them out again on the
 * io_context they were made for. take removes a connection from the idle list and give_back puts
 * it there, so a connection in use belongs to its caller alone. give_back also enters the pool in
 * a registry attached to the io_context, whose shutdown calls drop_idle. The idle list is guarded
 * by the pool's mutex, the registry by its own.
 */
#include "host/docker_pool.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>

namespace vorlune::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

DockerPool::DockerPool(std::string address, std::chrono::milliseconds timeout)
    : address(std::move(address)), timeout(timeout) {
    // Views the member, not the parameter of the same name, which has been moved from.
    std::string_view text = this->address;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // Host and port stay empty here, and valid_address turns that down later; the constructor
        // itself reports nothing.
        if (close == std::string_view::npos) return;
        host = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
        // "[::1]:2375" gives host "::1" and port "2375", and "[::1]" gets port "80". With other
        // text after the bracket the port stays empty and the address is invalid.
        if (text.empty())
            port = "80";
        else if (text.front() == ':')
            port = text.substr(1);
        return;
    }
    auto colon = text.rfind(':');
    host = text.substr(0, colon);
    port = colon == std::string_view::npos ? "80" : text.substr(colon + 1);
}

bool DockerPool::valid_address() const {
    // At most five digits keep the number within 99999, so atoi cannot overflow; the range test
    // below then rejects 0 and 65536 and up.
    if (host.empty() || port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int n = std::atoi(port.c_str());
    return n > 0 && n < 65536;
}

namespace {

// A socket must not outlive its io_context: when a context shuts down, every
// pool drops the idle connections it holds on that context.
class PoolRegistry : public asio::execution_context::service {
public:
    using key_type = PoolRegistry;
    static inline asio::execution_context::id id;

    explicit PoolRegistry(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<DockerPool>& pool) {
        std::lock_guard lock(mutex_);
        std::erase_if(pools_, [](const auto& p) { return p.expired(); });
        for (const auto& p : pools_)
            if (!p.owner_before(pool) && !pool.owner_before(p)) return;
        pools_.push_back(pool);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<DockerPool>> pools;
        {
            // The list is swapped out under the lock and walked without it, so drop_idle never
            // takes a pool's mutex while this one is held.
            std::lock_guard lock(mutex_);
            pools.swap(pools_);
        }
        for (const auto& weak : pools)
            if (auto pool = weak.lock()) pool->drop_idle(context());
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<DockerPool>> pools_;
};

// An idle connection is usable when the peer has not closed it and sent
// nothing unasked. No operation is pending on it, so a direct peek is safe;
// the socket was made non-blocking when it connected.
bool still_open(Connection& connection) {
    auto& socket = connection.stream.socket();
    // The non-blocking test comes first because the peek below would otherwise wait for data while
    // take holds the pool's mutex.
    if (!socket.is_open() || !socket.non_blocking() || connection.buffer.size() != 0) return false;
    char byte;
    boost::system::error_code ec;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    // Only would_block means open and silent. End of stream and other errors mean the connection
    // is lost, and a successful peek means an unasked byte is waiting.
    return ec == asio::error::would_block;
}

}  // namespace

std::unique_ptr<Connection> DockerPool::take(asio::io_context& context) {
    // Declared before the lock, so it is destroyed after it: dead sockets are closed once the
    // mutex is free.
    std::vector<std::unique_ptr<Connection>> closed;
    std::lock_guard lock(mutex);
    // Goes from the back, so the connection returned last is tried first. After an erase `it`
    // points behind the gap, and the next decrement reaches the element before it.
    for (auto it = idle.end(); it != idle.begin();) {
        --it;
        if ((*it)->context != &context) continue;
        std::unique_ptr<Connection> connection = std::move(*it);
        it = idle.erase(it);
        if (still_open(*connection)) return connection;
        closed.push_back(std::move(connection));
    }
    return nullptr;
}

void DockerPool::give_back(std::unique_ptr<Connection> connection) {
    connection->stream.expires_never();
    // Registered before it is parked, so that a context shutting down finds every pool holding its
    // connections. shared_from_this needs the pool to be owned by a shared_ptr.
    asio::use_service<PoolRegistry>(*connection->context).add(shared_from_this());
    std::lock_guard lock(mutex);
    idle.push_back(std::move(connection));
}

void DockerPool::drop_idle(asio::execution_context& context) {
    // Outlives the lock, as in take, so the sockets are closed outside the mutex.
    std::vector<std::unique_ptr<Connection>> dropped;
    std::lock_guard lock(mutex);
    std::erase_if(idle, [&](std::unique_ptr<Connection>& c) {
        if (c->context != &context) return false;
        dropped.push_back(std::move(c));
        return true;
    });
}

asio::io_context& io_context_of(const asio::any_io_executor& executor) {
    // The cast is unchecked: an executor of another kind of context would give undefined
    // behaviour.
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace vorlune::detail
