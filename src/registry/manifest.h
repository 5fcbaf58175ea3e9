// An image's manifests and config blob as a registry serves them: the OCI
// image index and Docker's manifest list, the OCI and Docker v2 image
// manifests, the config's settings that tell what an image is before any
// pull, the pick of an index entry for the engine's platform, and the checks
// of content against its digest. Decoders throw RegistryError.
#pragma once

#include "registry/answer.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorlune::registry {

inline constexpr std::string_view oci_index_type = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view docker_list_type = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view oci_manifest_type = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view docker_manifest_type = "application/vnd.docker.distribution.manifest.v2+json";
// The Accept header of a manifest request: the four kinds above.
inline constexpr std::string_view manifest_accept =
    "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";

// Registries need accept no manifest above 4 MiB (OCI distribution); a config
// holds the image's history, which can be long, but not that long.
inline constexpr std::size_t max_manifest_bytes = std::size_t(4) << 20;
inline constexpr std::size_t max_config_bytes = std::size_t(8) << 20;

struct Platform {
    std::string os;
    std::string architecture;
    std::string variant;
    std::string os_version;

    bool operator==(const Platform&) const = default;
};

// "linux/arm64/v8", "windows/amd64" (os.version is not part of it).
std::string platform_text(const Platform& platform);

// As the engine compares platforms: lower case, "x86_64" is amd64,
// "aarch64" arm64 (whose v8 is its default and reads as no variant), "armhf"
// arm/v7, "armel" arm/v6, a bare arm v7, and "7" reads "v7".
Platform normalize_platform(Platform platform);

// An entry of an index or a manifest list.
struct IndexEntry {
    std::string media_type;
    std::string digest;
    std::int64_t size = 0;
    std::optional<Platform> platform;
    std::map<std::string, std::string> annotations;

    bool operator==(const IndexEntry&) const = default;
};

struct ImageIndex {
    std::string media_type;  // oci_index_type or docker_list_type
    std::vector<IndexEntry> manifests;
};

struct Descriptor {
    std::string media_type;
    std::string digest;
    std::int64_t size = 0;

    bool operator==(const Descriptor&) const = default;
};

struct ImageManifest {
    std::string media_type;  // oci_manifest_type or docker_manifest_type
    Descriptor config;
    std::vector<Descriptor> layers;
    // The sum of the layers' sizes: what a pull downloads, compressed.
    std::int64_t download_size = 0;
};

using Manifest = std::variant<ImageIndex, ImageManifest>;

// The kind comes from the answer's content type, or from the body's own
// "mediaType" (or its members) when the content type names none of the four.
// Refuses a body over max_manifest_bytes, schema 1, anything that is not JSON
// of one of the four kinds, and a digest that does not read as one.
Manifest decode_manifest(const Answer& answer);

// Whether an entry describes no image but something about one (BuildKit's
// provenance and SBOM entries).
bool is_attestation(const IndexEntry& entry);

// The entry the engine would pull on `wanted`: the same os, architecture and
// variant, else, for arm, the next lower variant down to v5; the first in the
// index's order among equals. Entries without platform and attestations are
// never picked. os.version is not compared.
std::optional<IndexEntry> pick_platform(const ImageIndex& index, const Platform& wanted);

// The platforms of the index's images, in its order, each once.
std::vector<Platform> index_platforms(const ImageIndex& index);

// The four OCI labels a card shows.
struct ImageLabels {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> url;
    // The url again when it is an http or https URL with a host: only then is
    // it shown as a link.
    std::optional<std::string> link;
    std::optional<std::string> version;

    bool operator==(const ImageLabels&) const = default;
};

// What the config blob tells of the image.
struct ImageConfig {
    std::string created;  // RFC 3339 as written, empty when absent
    Platform platform;
    std::vector<std::string> exposed_ports;  // keys of config.ExposedPorts, sorted
    std::vector<std::string> volumes;        // keys of config.Volumes, sorted
    ImageLabels labels;
};

// Refuses a body over max_config_bytes and anything but a JSON object whose
// members read have the types they should.
ImageConfig decode_image_config(std::string_view body);

// Whether `text` is a digest this program can check: "sha256:" and 64, or
// "sha512:" and 128, lower-case hexadecimal digits.
bool is_digest(std::string_view text);

// "sha256:<hex>" of `content`, through OpenSSL.
std::string sha256_digest(std::string_view content);

// Throws unless `content` hashes to `digest`; `what` names the content in the
// error ("the manifest", "the config blob").
void check_digest(std::string_view content, std::string_view digest, std::string_view what);

}  // namespace vorlune::registry
