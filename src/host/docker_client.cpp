#include "host/docker_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vorlune {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t min;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

void append_escaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

// application/x-www-form-urlencoded
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (unreserved(c) || c == '*')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            append_escaped(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string path_segment(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (unreserved(c) || c == '~')
            out += c;
        else
            append_escaped(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        out += out.empty() ? '?' : '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::string api_path(std::string_view path) {
    std::string out = "/v";
    out += docker_api_version;
    out += path;
    return out;
}

std::string base64(std::string_view in) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += table[n & 63];
    }
    if (std::size_t rest = in.size() - i) {
        std::uint32_t n = std::uint8_t(in[i]) << 16;
        if (rest == 2) n |= std::uint8_t(in[i + 1]) << 8;
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += rest == 2 ? table[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The program gives no registry credentials; the daemon still wants the header.
const std::string& anonymous_registry_auth() {
    static const std::string value = base64(
        R"({"username":null,"password":null,"auth":null,"email":null,)"
        R"("serveraddress":null,"identitytoken":null,"registrytoken":null})");
    return value;
}

bool success_status(unsigned status) { return (status >= 200 && status < 300) || status == 304 || status == 101; }

std::string failure_text(unsigned status, std::string_view reason, std::string_view body) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(body, ec);
    if (!ec && value.is_object())
        if (const auto* message = value.get_object().if_contains("message"); message && message->is_string())
            return std::string(message->get_string());
    if (!body.empty()) return std::string(body);
    // An empty body would leave the caller with an empty text.
    return "status " + std::to_string(status) + " " + std::string(reason);
}

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Every task of this program runs on an io_context (plain or through a strand).
asio::io_context& io_context_of(const asio::any_io_executor& executor) {
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace

std::string docker_host_text(const char* value) {
    if (!value || !valid_utf8(value)) return std::string(default_docker_host);
    return value;
}

std::string docker_address(std::string_view docker_host) {
    std::string out(docker_host);
    for (std::string_view scheme : {std::string_view("tcp://"), std::string_view("http://")})
        if (auto at = out.find(scheme); at != std::string::npos) out.erase(at, scheme.size());
    return out;
}

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

struct Connection {
    explicit Connection(asio::io_context& context)
        : context(&context), strand(asio::make_strand(context)), stream(strand) {
        // Beast reads only into the buffer's spare capacity: without room a
        // long body would come a few hundred bytes per read.
        buffer.reserve(64 * 1024);
    }

    asio::execution_context* context;
    Strand strand;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
};

struct DockerPool : std::enable_shared_from_this<DockerPool> {
    DockerPool(std::string address, std::chrono::milliseconds timeout)
        : address(std::move(address)), timeout(timeout) {
        std::string_view text = this->address;
        if (!text.empty() && text.front() == '[') {
            auto close = text.find(']');
            if (close == std::string_view::npos) return;
            host = text.substr(1, close - 1);
            text.remove_prefix(close + 1);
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

    bool valid_address() const {
        if (host.empty() || port.empty() || port.size() > 5) return false;
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        int n = std::atoi(port.c_str());
        return n > 0 && n < 65536;
    }

    std::unique_ptr<Connection> take(asio::io_context& context);
    void give_back(std::unique_ptr<Connection> connection);
    void drop_idle(asio::execution_context& context);

    std::string address;
    std::string host;
    std::string port;
    std::chrono::milliseconds timeout;
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;
};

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
    if (!socket.is_open() || !socket.non_blocking() || connection.buffer.size() != 0) return false;
    char byte;
    boost::system::error_code ec;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block;
}

}  // namespace

std::unique_ptr<Connection> DockerPool::take(asio::io_context& context) {
    std::vector<std::unique_ptr<Connection>> closed;
    std::lock_guard lock(mutex);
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

}  // namespace detail

namespace {

using detail::Connection;
using detail::DockerPool;
using Request = http::request<http::string_body>;

Request make_request(const DockerPool& pool, http::verb method, std::string target, std::string body = {}) {
    Request request{method, std::move(target), 11};
    request.set(http::field::host, pool.address);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::connection, "keep-alive");
    request.keep_alive(true);
    request.body() = std::move(body);
    request.prepare_payload();
    return request;
}

// How far one exchange came before it failed.
struct Outcome {
    beast::error_code error;
    bool connect_failed = false;
    bool written = false;
    bool answer_started = false;
};

std::string describe(const DockerPool& pool, const Outcome& outcome) {
    std::string at = " the Docker daemon at " + pool.address;
    if (outcome.error == beast::error::timeout)
        return "no answer from" + at + " within " + std::to_string(pool.timeout.count()) + " ms";
    std::string what = outcome.error.message();
    if (outcome.connect_failed) return "cannot connect to" + at + ": " + what;
    if (!outcome.written) return "cannot send the request to" + at + ": " + what;
    if (!outcome.answer_started) return "no answer from" + at + ": " + what;
    return "the answer of" + at + " broke off: " + what;
}

// Connects when `fresh`, sends the request and reads the answer's head, all
// bounded by the pool's time-out. Runs on the connection's strand.
template <class Parser>
asio::awaitable<Outcome> send_and_read_head(const DockerPool& pool, Connection& connection, bool fresh,
                                            const Request& request, Parser& parser) {
    Outcome outcome;
    auto& stream = connection.stream;
    stream.expires_after(pool.timeout);
    if (fresh) {
        tcp::resolver resolver(connection.strand);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(pool.host, pool.port, tuple_awaitable);
        if (!resolve_error) std::tie(resolve_error, std::ignore) = co_await stream.async_connect(endpoints, tuple_awaitable);
        if (resolve_error) {
            outcome.error = resolve_error;
            outcome.connect_failed = true;
            co_return outcome;
        }
        stream.socket().set_option(tcp::no_delay(true));
        boost::system::error_code ignored;  // a blocking socket is just never reused
        stream.socket().non_blocking(true, ignored);
    }
    auto [write_error, written] = co_await http::async_write(stream, request, tuple_awaitable);
    if (write_error) {
        outcome.error = write_error;
        co_return outcome;
    }
    outcome.written = true;
    auto [read_error, read] = co_await http::async_read_header(stream, connection.buffer, parser, tuple_awaitable);
    if (read_error) {
        outcome.error = read_error;
        outcome.answer_started = parser.got_some() || connection.buffer.size() != 0;
        co_return outcome;
    }
    outcome.answer_started = true;
    stream.expires_never();
    co_return outcome;
}

// A pooled connection the daemon closed meanwhile fails without any answer:
// that is worth one more try on a fresh connection, but a request with side
// effects only when it never went out.
bool worth_retry(const Request& request, bool reused, const Outcome& outcome) {
    if (!reused || outcome.answer_started || outcome.error == beast::error::timeout) return false;
    return request.method() == http::verb::get || !outcome.written;
}

void check_address(const DockerPool& pool) {
    if (!pool.valid_address()) throw DockerError("invalid Docker daemon address \"" + pool.address + "\"");
}

struct Answer {
    unsigned status = 0;
    std::string reason;
    std::string body;
};

struct Exchange {
    Outcome outcome;
    Answer answer;
    bool keep_alive = false;
};

asio::awaitable<Exchange> exchange_on(const DockerPool& pool, Connection& connection, bool fresh,
                                      const Request& request) {
    Exchange result;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    result.outcome = co_await send_and_read_head(pool, connection, fresh, request, parser);
    if (result.outcome.error) co_return result;
    auto [error, read] = co_await http::async_read(connection.stream, connection.buffer, parser, tuple_awaitable);
    if (error) {
        result.outcome.error = error;
        co_return result;
    }
    auto& response = parser.get();
    result.answer.status = response.result_int();
    result.answer.reason = response.reason();
    result.keep_alive = response.keep_alive();
    result.answer.body = std::move(response.body());
    co_return result;
}

asio::awaitable<Answer> perform(std::shared_ptr<DockerPool> pool, Request request) {
    check_address(*pool);
    asio::io_context& context = io_context_of(co_await asio::this_coro::executor);
    for (int attempt = 0;; ++attempt) {
        // The retry always takes a fresh connection: the other idle ones may be as stale.
        std::unique_ptr<Connection> connection = attempt == 0 ? pool->take(context) : nullptr;
        const bool reused = connection != nullptr;
        if (!reused) connection = std::make_unique<Connection>(context);
        Exchange result = co_await asio::co_spawn(
            connection->strand, exchange_on(*pool, *connection, !reused, request), asio::use_awaitable);
        if (result.outcome.error) {
            if (attempt == 0 && worth_retry(request, reused, result.outcome)) continue;
            throw DockerError(describe(*pool, result.outcome));
        }
        if (result.keep_alive && connection->buffer.size() == 0) pool->give_back(std::move(connection));
        Answer& answer = result.answer;
        if (!success_status(answer.status)) throw DockerError(failure_text(answer.status, answer.reason, answer.body));
        co_return std::move(answer);
    }
}

// Body bytes of a pull answer not yet handed out as records; grows without
// zero-filling, so reading straight into it costs one copy.
class LineBuffer {
public:
    std::string_view view() const { return {data_.get() + begin_, size_ - begin_}; }

    // The next complete line, without its '\n'; scanning resumes where the
    // last search stopped, so a long line is searched once.
    std::optional<std::string_view> take_line() {
        const char* base = data_.get();
        const void* found = size_ > scanned_ ? std::memchr(base + scanned_, '\n', size_ - scanned_) : nullptr;
        if (!found) {
            scanned_ = size_;
            return std::nullopt;
        }
        std::size_t end = static_cast<const char*>(found) - base;
        std::string_view line(base + begin_, end - begin_);
        begin_ = scanned_ = end + 1;
        return line;
    }

    // Room for at least `want` more bytes at the end.
    std::pair<char*, std::size_t> space(std::size_t want) {
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, size_ - begin_);
            size_ -= begin_;
            scanned_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - size_ < want) {
            std::size_t capacity = std::max(capacity_ * 2, size_ + want);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            if (size_) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        return {data_.get() + size_, capacity_ - size_};
    }

    void commit(std::size_t n) { size_ += n; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t begin_ = 0;
    std::size_t scanned_ = 0;
};

constexpr std::size_t pull_read_size = 64 * 1024;  // as the connection's read buffer

}  // namespace

namespace detail {

struct PullState {
    enum class Phase { unsent, streaming, finished };

    std::shared_ptr<DockerPool> pool;
    Request request;
    Phase phase = Phase::unsent;
    std::unique_ptr<Connection> connection;
    std::optional<http::response_parser<http::buffer_body>> parser;
    LineBuffer lines;

    void finish() {
        phase = Phase::finished;
        if (connection && parser && parser->is_done() && parser->get().keep_alive() &&
            connection->buffer.size() == 0)
            pool->give_back(std::move(connection));
        connection.reset();
    }

    void fail() {
        phase = Phase::finished;
        connection.reset();
    }

    // Reads what the connection has of the body into `lines`.
    asio::awaitable<beast::error_code> read_some() {
        auto [at, room] = lines.space(pull_read_size);
        auto& body = parser->get().body();
        body.data = at;
        body.size = room;
        auto [error, read] = co_await http::async_read_some(connection->stream, connection->buffer, *parser,
                                                            tuple_awaitable);
        lines.commit(room - body.size);
        if (error == http::error::need_buffer) error = {};
        co_return error;
    }

    asio::awaitable<Outcome> open(bool fresh) {
        parser.emplace();
        parser->body_limit(boost::none);
        parser->header_limit(64 * 1024);
        return send_and_read_head(*pool, *connection, fresh, request, *parser);
    }

    asio::awaitable<void> start() {
        phase = Phase::finished;
        check_address(*pool);
        asio::io_context& context = io_context_of(co_await asio::this_coro::executor);
        for (int attempt = 0;; ++attempt) {
            connection = attempt == 0 ? pool->take(context) : nullptr;
            const bool reused = connection != nullptr;
            if (!reused) connection = std::make_unique<Connection>(context);
            Outcome outcome = co_await asio::co_spawn(connection->strand, open(!reused), asio::use_awaitable);
            if (!outcome.error) break;
            if (attempt == 0 && worth_retry(request, reused, outcome)) continue;
            fail();
            throw DockerError(describe(*pool, outcome));
        }
        phase = Phase::streaming;
        unsigned status = parser->get().result_int();
        if (success_status(status)) co_return;
        // An error answer is short: read it whole for its message.
        while (!parser->is_done()) {
            beast::error_code error = co_await read_more();
            if (error) break;
        }
        std::string text = failure_text(status, parser->get().reason(), lines.view());
        finish();
        throw DockerError(text);
    }

    asio::awaitable<beast::error_code> read_more() {
        return asio::co_spawn(connection->strand, read_some(), asio::use_awaitable);
    }

    asio::awaitable<std::optional<CreateImageInfo>> next() {
        if (phase == Phase::finished) co_return std::nullopt;
        if (phase == Phase::unsent) co_await start();
        for (;;) {
            while (auto line = lines.take_line())
                if (!blank(*line)) co_return decode_create_image_line(*line);
            if (parser->is_done()) {
                finish();
                std::string_view rest = lines.view();
                if (blank(rest)) co_return std::nullopt;
                co_return decode_create_image_line(rest);
            }
            if (beast::error_code error = co_await read_more()) {
                Outcome outcome;
                outcome.error = error;
                outcome.written = outcome.answer_started = true;
                fail();
                throw DockerError(describe(*pool, outcome));
            }
        }
    }
};

}  // namespace detail

PullStream::PullStream(std::unique_ptr<detail::PullState> state) : state_(std::move(state)) {}
PullStream::PullStream(PullStream&&) noexcept = default;
PullStream& PullStream::operator=(PullStream&&) noexcept = default;
PullStream::~PullStream() = default;

asio::awaitable<std::optional<CreateImageInfo>> PullStream::next() { return state_->next(); }

DockerClient::DockerClient(std::string address, std::chrono::milliseconds timeout)
    : pool_(std::make_shared<detail::DockerPool>(std::move(address), timeout)) {}

DockerClient DockerClient::from_environment() {
    return DockerClient(docker_address(docker_host_text(std::getenv("DOCKER_HOST"))));
}

const std::string& DockerClient::address() const { return pool_->address; }

asio::awaitable<void> DockerClient::ping() const {
    co_await perform(pool_, make_request(*pool_, http::verb::get, api_path("/_ping")));
}

asio::awaitable<std::vector<ImageSummary>> DockerClient::list_images() const {
    std::string target =
        api_path("/images/json") + query({{"all", "true"}, {"filters", "{}"}, {"digests", "false"}});
    Answer answer = co_await perform(pool_, make_request(*pool_, http::verb::get, std::move(target)));
    co_return decode_image_list(answer.body);
}

asio::awaitable<std::vector<ContainerSummary>> DockerClient::list_containers() const {
    std::string target =
        api_path("/containers/json") + query({{"all", "true"}, {"size", "false"}, {"filters", "{}"}});
    Answer answer = co_await perform(pool_, make_request(*pool_, http::verb::get, std::move(target)));
    co_return decode_container_list(answer.body);
}

PullStream DockerClient::create_image(CreateImageOptions options) const {
    std::string target = api_path("/images/create") + query({{"fromImage", options.from_image},
                                                             {"fromSrc", options.from_src},
                                                             {"repo", options.repo},
                                                             {"tag", options.tag},
                                                             {"platform", options.platform}});
    auto state = std::make_unique<detail::PullState>();
    state->pool = pool_;
    state->request = make_request(*pool_, http::verb::post, std::move(target));
    state->request.set("X-Registry-Auth", anonymous_registry_auth());
    return PullStream(std::move(state));
}

asio::awaitable<ContainerCreateResponse> DockerClient::create_container(std::string name, std::string image) const {
    boost::json::object config;
    config["Image"] = image;
    std::string target = api_path("/containers/create") + query({{"name", name}});
    Answer answer = co_await perform(
        pool_, make_request(*pool_, http::verb::post, std::move(target), boost::json::serialize(config)));
    co_return decode_container_create_body(answer.body);
}

asio::awaitable<void> DockerClient::start_container(std::string id) const {
    co_await perform(pool_, make_request(*pool_, http::verb::post, api_path("/containers/" + path_segment(id) + "/start")));
}

std::size_t DockerClient::idle_connections() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->idle.size();
}

asio::awaitable<void> DockerClient::stop_container(std::string id) const {
    co_await perform(pool_, make_request(*pool_, http::verb::post, api_path("/containers/" + path_segment(id) + "/stop")));
}

asio::awaitable<void> DockerClient::remove_container(std::string id) const {
    co_await perform(pool_, make_request(*pool_, http::verb::delete_, api_path("/containers/" + path_segment(id))));
}

asio::awaitable<void> DockerClient::remove_image(std::string name) const {
    co_await perform(pool_, make_request(*pool_, http::verb::delete_, api_path("/images/" + path_segment(name))));
}

// The daemon is local for now.
std::string DockerClient::link_host() const { return "localhost"; }

}  // namespace vorlune
