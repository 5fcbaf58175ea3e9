/*
 * Maps each operation of the Docker Engine API to one HTTP request on the shared pool and to a
 * decoded result. A method builds a target, with path_segment for names and query for parameters,
 * passes it through make_request to perform together with the cap on the answer's size, and hands
 * the body to a decoder. events() differs: it returns a stream over the connection instead of a
 * finished answer. The state lives in the pool behind pool_, so copies of a client see the same
 * endpoint, limits and idle connections.
 */
#include "docker/client.h"

#include "docker/exchange.h"
#include "docker/encoding.h"
#include "docker/image_list_body.h"
#include "text/escape.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>

namespace vorlune {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using detail::Answer;
using detail::make_request;
using detail::perform;
using detail::query;

bool loopback(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// A user's text in quotes for a message: escaped, cut short when long.
std::string quoted(std::string_view text) {
    // Counted in bytes before escaping, so the quoted result can be longer than this.
    constexpr std::size_t most = 80;
    if (text.size() <= most) return "\"" + escape_control(text) + "\"";
    // text[end] is the first byte dropped and exists, since the text is longer than `most`. When
    // it continues a sequence, the cut moves back to the lead byte: a two-byte character at 79 and
    // 80 gives end = 79 and is left out whole.
    std::size_t end = most;
    // Not inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return "\"" + escape_control(text.substr(0, end)) + "\xe2\x80\xa6\"";
}

}  // namespace

DockerClient::DockerClient(std::string address, std::chrono::milliseconds timeout)
    : DockerClient(parse_docker_host(address), DockerLimits{.request_timeout = timeout}) {}

DockerClient::DockerClient(std::string address, DockerLimits limits)
    : DockerClient(parse_docker_host(address), limits) {}

// The other constructors end here, and this is where the pool is made. A client built separately
// therefore has a pool of its own, even for the same address.
DockerClient::DockerClient(DockerEndpoint endpoint, DockerLimits limits)
    : pool_(std::make_shared<detail::DockerPool>(std::move(endpoint), limits)) {}

DockerClient DockerClient::from_environment() {
    // The lookup copies each value at once, because the text getenv points to belongs to the
    // environment and may change later. Unset stays distinct from empty here; docker_endpoint
    // treats the two alike.
    DockerEndpoint endpoint = docker_endpoint([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
    return DockerClient(std::move(endpoint));
}

std::string DockerClient::warning() const { return pool_->endpoint.warning; }

std::string DockerClient::address() const { return pool_->address; }

std::string DockerClient::link_host() const {
    const DockerEndpoint& endpoint = pool_->endpoint;
    if (!endpoint.error.empty() || endpoint.transport == DockerTransport::unix_socket ||
        endpoint.transport == DockerTransport::named_pipe || loopback(endpoint.host))
        return "localhost";
    return endpoint.host;
}

// The answer's body is ignored: finishing without an exception is the result.
asio::awaitable<void> DockerClient::ping() const {
    co_await perform(pool_, make_request(*pool_, http::verb::get, "/_ping"), {pool_->limits.small_body});
}

asio::awaitable<void> DockerClient::ping(std::chrono::milliseconds connect_limit) const {
    co_await perform(pool_, make_request(*pool_, http::verb::get, "/_ping"), {pool_->limits.small_body, connect_limit});
}

asio::awaitable<std::vector<ImageSummary>> DockerClient::list_images() const {
    // query form-encodes the values, so this ends in "?all=true&filters=%7B%7D&digests=false".
    std::string target = "/images/json" + query({{"all", "true"}, {"filters", "{}"}, {"digests", "false"}});
    // Decoded as it is read; a failure status keeps its text for the error instead.
    auto answer = co_await perform<ImageListBody>(pool_, make_request(*pool_, http::verb::get, std::move(target)),
                                                  {pool_->limits.list_body});
    co_return answer.body.records();
}

// Unlike the image list, the answer is held as text up to list_body and decoded once complete.
asio::awaitable<std::vector<ContainerSummary>> DockerClient::list_containers() const {
    std::string target = "/containers/json" + query({{"all", "true"}, {"size", "false"}, {"filters", "{}"}});
    Answer answer =
        co_await perform(pool_, make_request(*pool_, http::verb::get, std::move(target)), {pool_->limits.list_body});
    co_return decode_container_list(answer.body);
}

asio::awaitable<ContainerCreateResponse> DockerClient::create_container(std::string name, std::string image) const {
    boost::json::object config;
    // serialize escapes the name, so a quote in it cannot end the JSON string. The config has this
    // one key, as in {"Image":"alpine"}.
    config["Image"] = image;
    std::string target = "/containers/create" + query({{"name", name}});
    Answer answer = co_await perform(
        pool_, make_request(*pool_, http::verb::post, std::move(target), boost::json::serialize(config)),
        {pool_->limits.small_body});
    co_return decode_container_create_body(answer.body);
}

// The body goes out as the caller gave it; nothing here checks that it is JSON.
asio::awaitable<ContainerCreateResponse> DockerClient::create_container_from_body(std::string name,
                                                                                  std::string body) const {
    std::string target = "/containers/create" + query({{"name", name}});
    Answer answer = co_await perform(pool_, make_request(*pool_, http::verb::post, std::move(target), std::move(body)),
                                     {pool_->limits.small_body});
    co_return decode_container_create_body(answer.body);
}

// The name has to stay one path segment: "library/alpine:3" is sent as "library%2Falpine%3A3".
asio::awaitable<ImageInspect> DockerClient::inspect_image(std::string name) const {
    Answer answer = co_await perform(
        pool_, make_request(*pool_, http::verb::get, "/images/" + detail::path_segment(name) + "/json"),
        {pool_->limits.small_body});
    co_return decode_image_inspect_body(answer.body);
}

asio::awaitable<void> DockerClient::start_container(std::string id) const {
    co_await perform(pool_,
                     make_request(*pool_, http::verb::post, "/containers/" + detail::path_segment(id) + "/start"),
                     {pool_->limits.small_body});
}

asio::awaitable<std::vector<ImageSearchResult>> DockerClient::search_images(std::string term, int limit) const {
    // This is a coroutine, so the exception reaches the caller when the result is awaited, not at
    // the call itself.
    if (limit < 1 || limit > max_search_limit)
        throw DockerError("a search asks for 1 to " + std::to_string(max_search_limit) + " results, not " +
                          std::to_string(limit));
    // Everything but the unreserved characters encoded: the engine reads "+"
    // as a blank and refuses a ";" in a query.
    boost::urls::url target("/images/search");
    // The encoded view takes the value as already encoded and does not escape its percent signs
    // again: "a+b c" goes out as "a%2Bb%20c". form_encode would write the blank as "+".
    target.encoded_params().append({"term", boost::urls::encode(term, boost::urls::unreserved_chars)});
    target.encoded_params().append({"limit", std::to_string(limit)});
    std::vector<ImageSearchResult> results;
    try {
        // At most 100 short records: the small cap is ample.
        Answer answer =
            co_await perform(pool_, make_request(*pool_, http::verb::get, std::string(target.encoded_target())),
                             {pool_->limits.small_body});
        results = decode_image_search(answer.body);
    } catch (const DockerError& error) {
        // Covers a DockerError from the exchange as well as from the decoding. The engine's text
        // comes from outside, so its control characters are escaped before it joins the message;
        // other exception types pass through unchanged.
        throw DockerError("search for " + quoted(term) + " failed: " + escape_control(error.what()));
    }
    co_return results;
}

// Not a coroutine: it returns the stream directly, and the caller reads the lines from it.
LineStream DockerClient::events() const {
    // Keys AND, values OR: what a health check, an exec, an attach or a top
    // reports passes by without a word.
    std::string target =
        "/events" + query({{"filters", R"({"type":["container","image"],"event":["create","start","die","stop",)"
                                       R"("destroy","rename","pause","unpause","commit","pull","tag","untag",)"
                                       R"("delete","import","load"]})"}});
    return detail::line_stream(pool_, make_request(*pool_, http::verb::get, std::move(target)), LineMode::open);
}

std::string DockerClient::api_version() const { return pool_->api_version(); }

std::size_t DockerClient::idle_connections() const {
    // Tasks on other threads may take or return connections meanwhile, so the list is read under
    // the pool's mutex. The count may be out of date as soon as the lock is released.
    std::lock_guard lock(pool_->mutex);
    return pool_->idle.size();
}

asio::awaitable<void> DockerClient::stop_container(std::string id) const {
    co_await perform(pool_, make_request(*pool_, http::verb::post, "/containers/" + detail::path_segment(id) + "/stop"),
                     {pool_->limits.small_body});
}

asio::awaitable<void> DockerClient::remove_container(std::string id) const {
    co_await perform(pool_, make_request(*pool_, http::verb::delete_, "/containers/" + detail::path_segment(id)),
                     {pool_->limits.small_body});
}

asio::awaitable<void> DockerClient::discard_container(std::string id) const {
    // The id is encoded before the query is appended; encoding the joined text would turn "?" into
    // "%3F" and make the parameters part of the id.
    std::string target = "/containers/" + detail::path_segment(id) + query({{"force", "1"}, {"v", "1"}});
    co_await perform(pool_, make_request(*pool_, http::verb::delete_, std::move(target)), {pool_->limits.small_body});
}

asio::awaitable<void> DockerClient::remove_image(std::string name) const {
    co_await perform(pool_, make_request(*pool_, http::verb::delete_, "/images/" + detail::path_segment(name)),
                     {pool_->limits.small_body});
}

asio::awaitable<EnginePlatform> DockerClient::engine_platform() const {
    Answer answer =
        co_await perform(pool_, make_request(*pool_, http::verb::get, "/version"), {pool_->limits.small_body});
    co_return decode_engine_platform_body(answer.body);
}

}  // namespace vorlune
