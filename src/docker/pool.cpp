/*
 * Keeps idle Docker connections for reuse and holds the API version and TLS context that a
 * client's copies share. take() hands out an idle connection of the caller's io_context after
 * testing it, and give_back() returns it and registers the pool with that context's PoolRegistry,
 * which empties the pool of the context's connections at shutdown. `mutex` guards the idle list;
 * `state_mutex_` guards the version and the TLS context.
 */
#include "docker/pool.h"

#include "net/system_roots.h"

#include "docker/transport.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>

namespace vorlune::detail {

namespace asio = boost::asio;

// The variant starts as an unconnected TcpStream. The strand is declared before the stream, so it
// exists when the stream is built on it.
Connection::Connection(asio::io_context& context)
    : context(&context), strand(asio::make_strand(context)), stream(std::in_place_type<TcpStream>, strand) {
    // Beast reads only into the buffer's spare capacity: without room a
    // long body would come a few hundred bytes per read.
    buffer.reserve(connection_buffer_size);
}

// Defined here because SshChild is incomplete in the header, where its unique_ptr could not be
// destroyed.
Connection::~Connection() = default;

// The parameter is moved from, so `address` reads the member through `this->`; that needs
// `endpoint` declared before `address`.
DockerPool::DockerPool(DockerEndpoint endpoint, DockerLimits limits)
    : endpoint(std::move(endpoint)),
      limits(limits),
      address(this->endpoint.readable()),
      api_version_(docker_api_version) {}

std::string DockerPool::api_version() const {
    std::lock_guard lock(state_mutex_);
    return api_version_;
}

void DockerPool::switch_api_version(const std::string& from, const std::string& to) {
    std::lock_guard lock(state_mutex_);
    // If two requests sent with version A both ask for a switch and the first sets B, the second
    // no longer finds A and changes nothing.
    if (api_version_ == from) api_version_ = to;
}

std::shared_ptr<asio::ssl::context> DockerPool::tls_context() {
    // Held while the files are loaded, so that concurrent first callers share one context. A
    // failure leaves `tls_` empty and the next call tries again; after success the files are not
    // read again.
    std::lock_guard lock(state_mutex_);
    if (tls_) return tls_;
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    const std::filesystem::path folder = endpoint.tls_folder;
    std::error_code ignored;
    auto have = [&](const char* name) { return std::filesystem::exists(folder / name, ignored); };
    try {
        if (!endpoint.tls_verify)
            context->set_verify_mode(asio::ssl::verify_none);
        else {
            context->set_verify_mode(asio::ssl::verify_peer);
            // A ca.pem takes the place of the system's roots.
            if (have("ca.pem"))
                context->load_verify_file((folder / "ca.pem").string());
            else
                use_system_roots(*context);
        }
        // Either file is enough to enter: with only one of the pair, loading the other throws,
        // instead of connecting without the client certificate.
        if (have("cert.pem") || have("key.pem")) {
            context->use_certificate_chain_file((folder / "cert.pem").string());
            context->use_private_key_file((folder / "key.pem").string(), asio::ssl::context::pem);
        }
    } catch (const boost::system::system_error& e) {
        throw DockerError("cannot use the TLS files in \"" + folder.string() + "\" for the Docker daemon at " +
                          address + ": " + e.code().message());
    }
    tls_ = std::move(context);
    return tls_;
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
        // Runs on each give_back(), so a pool already listed must not be added twice. Two pointers
        // share an owner when neither orders before the other, which needs no lock() of the weak
        // one.
        for (const auto& p : pools_)
            if (!p.owner_before(pool) && !pool.owner_before(p)) return;
        pools_.push_back(pool);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<DockerPool>> pools;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock and walked after it, so drop_idle() never takes a pool's
            // mutex while this one is held.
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
bool peer_still_open(auto& lowest) {
    auto& socket = lowest.socket();
    // On a blocking socket the peek below would hang as long as the peer stays quiet.
    if (!socket.is_open() || !socket.non_blocking()) return false;
    char byte;
    boost::system::error_code ec;
    socket.receive(asio::buffer(&byte, 1), socket.message_peek, ec);
    // would_block means open and silent. A byte read means unasked data, and end of file or
    // another error a dead connection.
    return ec == asio::error::would_block;
}

#ifdef _WIN32
bool peer_still_open(PipeStream& pipe) { return pipe.still_open(); }
#endif

bool still_open(Connection& connection) {
    // Bytes already read past the last answer are out of the socket, so the peek would miss them.
    if (connection.buffer.size() != 0) return false;
    return with_lowest(connection, [](auto& lowest) { return peer_still_open(lowest); });
}

}  // namespace

std::unique_ptr<Connection> DockerPool::take(asio::io_context& context) {
    // Declared before the lock, so that dead connections are destroyed after its release.
    std::vector<std::unique_ptr<Connection>> closed;
    std::lock_guard lock(mutex);
    // Walks from the most recently returned: with idle A1, B1, A2 and context A it tries A2, skips
    // B1, then tries A1. erase() returns the position after the removed one, from which `--it`
    // steps on correctly.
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
    // The time-out of the last request must not run on and expire the connection while it lies
    // idle.
    with_lowest(*connection, [](auto& lowest) { lowest.expires_never(); });
    // Registered before the connection is listed, and before the pool's mutex is taken.
    asio::use_service<PoolRegistry>(*connection->context).add(shared_from_this());
    std::lock_guard lock(mutex);
    idle.push_back(std::move(connection));
}

void DockerPool::drop_idle(asio::execution_context& context) {
    std::vector<std::unique_ptr<Connection>> dropped;
    std::lock_guard lock(mutex);
    std::erase_if(idle, [&](std::unique_ptr<Connection>& c) {
        if (c->context != &context) return false;
        dropped.push_back(std::move(c));
        return true;
    });
}

asio::io_context& io_context_of(const asio::any_io_executor& executor) {
    // The cast is unchecked: an executor of another kind of context, such as a thread_pool, would
    // be undefined behaviour.
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace vorlune::detail
