/*
 * Turns the operations of DockerClient into HTTP requests and decodes the answers. The request
 * methods share one path: build the target, make the request for the pool, await perform and hand
 * the body to a decoder; ping and start_container drop the answer and report failure by exception
 * alone. The client's only state is the pool pointer, which is why these methods can be const.
 */
#include "host/docker_client.h"

#include "host/docker_exchange.h"
#include "host/docker_text.h"

#include <boost/json.hpp>

#include <cstdlib>

namespace vorlune {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using detail::Answer;
using detail::api_path;
using detail::make_request;
using detail::perform;
using detail::query;

}  // namespace

std::string docker_host_text(const char* value) {
    if (!value || !detail::valid_utf8(value)) return std::string(default_docker_host);
    return value;
}

std::string docker_address(std::string_view docker_host) {
    std::string out(docker_host);
    for (std::string_view scheme : {std::string_view("tcp://"), std::string_view("http://")})
        if (auto at = out.find(scheme); at != std::string::npos) out.erase(at, scheme.size());
    return out;
}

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
    // With all=true the daemon includes stopped containers; by default it lists only running ones.
    std::string target =
        api_path("/containers/json") + query({{"all", "true"}, {"size", "false"}, {"filters", "{}"}});
    Answer answer = co_await perform(pool_, make_request(*pool_, http::verb::get, std::move(target)));
    co_return decode_container_list(answer.body);
}

asio::awaitable<ContainerCreateResponse> DockerClient::create_container(std::string name, std::string image) const {
    boost::json::object config;
    // Only the image is set, so the command, environment and other settings are left to the image
    // and the daemon's defaults. The name travels in the query, not in this body.
    config["Image"] = image;
    std::string target = api_path("/containers/create") + query({{"name", name}});
    Answer answer = co_await perform(
        pool_, make_request(*pool_, http::verb::post, std::move(target), boost::json::serialize(config)));
    co_return decode_container_create_body(answer.body);
}

asio::awaitable<void> DockerClient::start_container(std::string id) const {
    co_await perform(pool_, make_request(*pool_, http::verb::post, api_path("/containers/" + detail::path_segment(id) + "/start")));
}

std::size_t DockerClient::idle_connections() const {
    // Other tasks may change the list, so it is read under the lock, and the count can be outdated
    // once the lock is released.
    std::lock_guard lock(pool_->mutex);
    return pool_->idle.size();
}

}  // namespace vorlune
