// Records of the Docker Engine API (v1.40) as this program reads them, and
// their JSON decoding. Decoders throw DockerError on a malformed record.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune {

struct DockerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ImageSummary {
    std::string id;
    std::string parent_id;
    std::vector<std::string> repo_tags;
    std::vector<std::string> repo_digests;
    std::int64_t created = 0;
    std::int64_t size = 0;
    std::int64_t shared_size = 0;
    std::int64_t virtual_size = 0;
    std::map<std::string, std::string> labels;
    std::int64_t containers = 0;

    bool operator==(const ImageSummary&) const = default;
};

// A port of a container, published on the host when `public_port` is set.
struct Port {
    std::optional<std::string> ip;
    std::optional<std::int64_t> private_port;
    std::optional<std::int64_t> public_port;
    std::optional<std::string> type;

    bool operator==(const Port&) const = default;
};

struct ContainerSummary {
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> image;
    std::optional<std::string> image_id;
    std::optional<std::string> command;
    std::optional<std::int64_t> created;
    std::optional<std::int64_t> size_rw;
    std::optional<std::int64_t> size_root_fs;
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<std::string> state;
    std::optional<std::string> status;
    std::vector<Port> ports;  // absent or null reads as empty

    bool operator==(const ContainerSummary&) const = default;
};

struct ProgressDetail {
    std::optional<std::int64_t> current;
    std::optional<std::int64_t> total;

    bool operator==(const ProgressDetail&) const = default;
};

// One record of a pull stream.
struct CreateImageInfo {
    std::optional<std::string> id;
    std::optional<std::string> error;
    std::optional<std::string> status;
    std::optional<std::string> progress;
    std::optional<ProgressDetail> progress_detail;

    bool operator==(const CreateImageInfo&) const = default;
};

struct ContainerCreateResponse {
    std::string id;
    std::vector<std::string> warnings;
};

// What GET /images/{name}/json tells of an image's own settings (its Config).
struct ImageInspect {
    std::string id;
    // "8080/tcp", "53/udp": the keys of Config.ExposedPorts, sorted.
    std::vector<std::string> exposed_ports;
    // The keys of Config.Volumes, sorted.
    std::vector<std::string> volumes;
    std::vector<std::string> env;

    bool operator==(const ImageInspect&) const = default;
};

// One result of GET /images/search, as the index the term named sent it.
struct ImageSearchResult {
    std::string name;  // "busybox", "bitnami/redis": Docker Hub's official ones without "library/"
    std::string description;
    std::int64_t star_count = 0;
    bool is_official = false;
    bool is_automated = false;

    bool operator==(const ImageSearchResult&) const = default;
};

// The tag the daemon reports for an image that has none.
inline constexpr std::string_view untagged_reference = "<none>:<none>";

ImageSummary decode_image_summary(const boost::json::value& record);
ContainerSummary decode_container_summary(const boost::json::value& record);
CreateImageInfo decode_create_image_info(const boost::json::value& record);
ContainerCreateResponse decode_container_create_response(const boost::json::value& record);

// Whole answer bodies.
std::vector<ImageSummary> decode_image_list(std::string_view body);
std::vector<ContainerSummary> decode_container_list(std::string_view body);
CreateImageInfo decode_create_image_line(std::string_view line);
// The same into `into`, whose strings keep their storage; after a failure
// `into` holds no record worth reading.
void decode_create_image_line(std::string_view line, CreateImageInfo& into);
ContainerCreateResponse decode_container_create_body(std::string_view body);
ImageInspect decode_image_inspect_body(std::string_view body);
std::vector<ImageSearchResult> decode_image_search(std::string_view body);

// What GET /version says of the engine's platform: the images it runs.
struct EnginePlatform {
    std::string os;            // "linux"
    std::string architecture;  // "amd64", "arm64"
    bool operator==(const EnginePlatform&) const = default;
};
EnginePlatform decode_engine_platform_body(std::string_view body);

}  // namespace vorlune
