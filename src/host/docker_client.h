// Client of the Docker Engine API over plain HTTP/1.1. A DockerClient is a
// cheap handle: copies share one pool of keep-alive connections and may be
// used from many tasks at once.
#pragma once

#include "host/docker_types.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlune {

inline constexpr std::string_view default_docker_host = "tcp://localhost:2375";
inline constexpr std::string_view docker_api_version = "1.40";
inline constexpr std::chrono::seconds default_request_timeout{120};

// The daemon address text: DOCKER_HOST when it is set and valid UTF-8 (the
// empty text included), else the default. `value` is null when unset.
std::string docker_host_text(const char* value);

// "host:port" from a DOCKER_HOST text: the first "tcp://" and then the first
// "http://" are removed; the rest is used unchanged.
std::string docker_address(std::string_view docker_host);

struct CreateImageOptions {
    std::string from_image;
    std::string from_src;
    std::string repo;
    std::string tag;
    std::string platform;
};

namespace detail {
struct DockerPool;
struct PullState;
}  // namespace detail

// The records of one pull answer, read as they arrive. The request is sent
// by the first call of next().
class PullStream {
public:
    PullStream(PullStream&&) noexcept;
    PullStream& operator=(PullStream&&) noexcept;
    ~PullStream();

    // The next record; empty at the end of the stream. Throws DockerError for
    // a failed item: an error status, a broken connection, a time-out before
    // the answer's head, or a line that is not a pull record.
    boost::asio::awaitable<std::optional<CreateImageInfo>> next();

private:
    friend class DockerClient;
    explicit PullStream(std::unique_ptr<detail::PullState> state);
    std::unique_ptr<detail::PullState> state_;
};

class DockerClient {
public:
    // Opens no connection and checks nothing: `address` is "host:port".
    explicit DockerClient(std::string address,
                          std::chrono::milliseconds timeout = default_request_timeout);

    // The client for DOCKER_HOST, by the rules above.
    static DockerClient from_environment();

    const std::string& address() const;

    // Every operation throws DockerError on failure.
    boost::asio::awaitable<void> ping() const;
    boost::asio::awaitable<std::vector<ImageSummary>> list_images() const;       // all=true, filters={}, digests=false
    boost::asio::awaitable<std::vector<ContainerSummary>> list_containers() const;  // all=true, size=false, filters={}
    PullStream create_image(CreateImageOptions options) const;
    boost::asio::awaitable<ContainerCreateResponse> create_container(std::string name, std::string image) const;
    boost::asio::awaitable<void> start_container(std::string id) const;

    // Connections the pool holds idle now (for tests).
    std::size_t idle_connections() const;

    // POST /containers/{id}/stop: the daemon's own stop, a signal and then
    // its grace period; a container that is not running is no failure.
    boost::asio::awaitable<void> stop_container(std::string id) const;
    // DELETE /containers/{id}, without force: a running container is refused.
    boost::asio::awaitable<void> remove_container(std::string id) const;
    // DELETE /images/{name}, without force: removes that tag, and the image
    // with its last one; an image a container uses is refused.
    boost::asio::awaitable<void> remove_image(std::string name) const;
    // The host of links to the daemon's published ports.
    std::string link_host() const;

private:
    std::shared_ptr<detail::DockerPool> pool_;
};

}  // namespace vorlune
