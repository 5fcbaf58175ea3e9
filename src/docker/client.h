// Client of the Docker Engine API over HTTP/1.1: tcp, TLS, a unix socket or
// ssh (one `ssh ... docker system dial-stdio` per connection). A DockerClient
// is a cheap handle: copies share one pool of keep-alive connections and the
// API version spoken, and may be used from many tasks at once.
#pragma once

#include "docker/endpoint.h"
#include "docker/line_stream.h"
#include "docker/log_stream.h"
#include "docker/types.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlune {

// Spoken while the daemon accepts it.
inline constexpr std::string_view docker_api_version = "1.40";
inline constexpr std::chrono::seconds default_request_timeout{120};
// Results a search asks the index for, and the most the engine allows.
inline constexpr int default_search_limit = 25;
inline constexpr int max_search_limit = 100;

// What the client keeps of an answer and how long it waits for it. Past a
// cap or a limit the request fails with DockerError.
struct DockerLimits {
    // Name resolution and connecting; then, from sending, to the end of a
    // whole (non-stream) answer or of a stream's error answer.
    std::chrono::milliseconds request_timeout = default_request_timeout;
    std::size_t list_body = std::size_t(256) << 20;  // an image or container list
    std::size_t small_body = std::size_t(1) << 20;   // error bodies, create answers, pings
    std::size_t line = std::size_t(1) << 20;         // one line of a stream
    // Between two reads of a stream in LineMode::records (a pull).
    std::chrono::milliseconds stream_idle = std::chrono::minutes(10);
    // In all, for ssh's error output when an exchange over ssh failed.
    std::chrono::milliseconds ssh_error_wait = std::chrono::seconds(1);
};

struct CreateImageOptions {
    std::string from_image;
    std::string from_src;
    std::string repo;
    std::string tag;
    std::string platform;
};

namespace detail {
struct DockerPool;
}  // namespace detail

// The records of one pull answer, read as they arrive. The request is sent
// by the first call of next().
class PullStream {
public:
    // The next record; empty at the end of the stream. Throws DockerError for
    // a failed item: an error status, a broken connection, a time-out, or a
    // line that is not a pull record or is too long.
    boost::asio::awaitable<std::optional<CreateImageInfo>> next();

    // The next record, into `record`, when its line has arrived already,
    // without waiting (a pull's records come by the hundred in one read);
    // false when next() has to wait. `record`'s strings keep their storage.
    // Throws as next() does for a bad record.
    bool take_ready(CreateImageInfo& record);

private:
    friend class DockerClient;
    explicit PullStream(LineStream lines);
    LineStream lines_;
};

class DockerClient {
public:
    // Opens no connection: an unusable address fails each request with
    // DockerError, never the construction. `address` is in DOCKER_HOST form;
    // "host:port" is tcp.
    explicit DockerClient(std::string address, std::chrono::milliseconds timeout = default_request_timeout);
    DockerClient(std::string address, DockerLimits limits);
    explicit DockerClient(DockerEndpoint endpoint, DockerLimits limits = {});

    // The client for DOCKER_HOST, else the Docker CLI's current context,
    // else the distribution's daemon (default_docker_host). Never throws and writes nothing: the
    // caller shows warning().
    static DockerClient from_environment();

    // One line worth showing once, escaped (TLS verification skipped), or empty.
    std::string warning() const;

    // The endpoint for messages: "127.0.0.1:2375", "unix:///var/run/docker.sock",
    // "ssh://user@host", or the text as given when it is unusable.
    std::string address() const;
    // The host a link to a published port names: "localhost" for an engine
    // on this machine (unix socket, named pipe, loopback), else its host.
    std::string link_host() const;

    // Every operation throws DockerError on failure.
    boost::asio::awaitable<void> ping() const;
    // As ping, with the connection step bounded by `connect_limit`.
    boost::asio::awaitable<void> ping(std::chrono::milliseconds connect_limit) const;
    boost::asio::awaitable<std::vector<ImageSummary>> list_images() const;  // all=true, filters={}, digests=false
    boost::asio::awaitable<std::vector<ContainerSummary>> list_containers() const;  // all=true, size=false, filters={}
    PullStream create_image(CreateImageOptions options) const;
    boost::asio::awaitable<ContainerCreateResponse> create_container(std::string name, std::string image) const;
    // POST /containers/create?name=NAME with `body`, a whole container config.
    boost::asio::awaitable<ContainerCreateResponse> create_container_from_body(std::string name,
                                                                               std::string body) const;
    boost::asio::awaitable<void> start_container(std::string id) const;
    // GET /images/{name}/json.
    boost::asio::awaitable<ImageInspect> inspect_image(std::string name) const;
    // GET /images/search?term=TERM&limit=LIMIT: the engine asks the index
    // that TERM names ("HOST[:PORT]/TEXT", else Docker Hub's) and answers with
    // its results. A limit outside 1..max_search_limit is refused before any
    // request. A failure, the index's included, names the term and carries
    // the engine's words, escaped.
    boost::asio::awaitable<std::vector<ImageSearchResult>> search_images(std::string term,
                                                                         int limit = default_search_limit) const;
    // GET /events for what changes the container and image lists (container
    // create, start, die, stop, destroy, rename, pause, unpause and commit;
    // image pull, tag, untag, delete, import and load): one JSON record a
    // line, on a connection of its own that stays open until the daemon ends it.
    LineStream events() const;
    // GET /containers/{id}/json, of which the log view needs Config.Tty and State.
    boost::asio::awaitable<ContainerInspect> inspect_container(std::string id) const;
    // GET /containers/{id}/logs?stdout=1&stderr=1&timestamps=1&follow=…, then
    // `since` or `tail` when given. Exempt from the idle limit, as events() is.
    LogStream container_logs(std::string id, ContainerLogOptions options) const;

    // The API version spoken now (for tests and messages).
    std::string api_version() const;
    // Connections the pool holds idle now (for tests).
    std::size_t idle_connections() const;

    // POST /containers/{id}/stop: the daemon's own stop, a signal and then
    // its grace period; a container that is not running is no failure.
    boost::asio::awaitable<void> stop_container(std::string id) const;
    // DELETE /containers/{id}, without force: a running container is refused.
    boost::asio::awaitable<void> remove_container(std::string id) const;
    // DELETE /containers/{id}?force=1&v=1: also a running one, with its
    // anonymous volumes (named ones stay).
    boost::asio::awaitable<void> discard_container(std::string id) const;
    // DELETE /images/{name}, without force: removes that tag, and the image
    // with its last one; an image a container uses is refused.
    boost::asio::awaitable<void> remove_image(std::string name) const;
    // GET /version: the platform whose images the engine runs.
    boost::asio::awaitable<EnginePlatform> engine_platform() const;

private:
    std::shared_ptr<detail::DockerPool> pool_;
};

}  // namespace vorlune
