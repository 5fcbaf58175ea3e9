// A registry's manifests and config blobs through decode_manifest, the
// platform pick and decode_image_config, or RegistryError. Byte 0 picks what
// the rest is: bit 3 a config blob, else a manifest served with content type
// number (byte 0 & 7) of the table below.
#include "registry/manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string_view>

namespace {

using namespace vorlune::registry;

constexpr std::string_view content_types[] = {
    oci_index_type,
    docker_list_type,
    oci_manifest_type,
    docker_manifest_type,
    "application/json",
    "",
    "application/vnd.docker.distribution.manifest.v2+json; charset=utf-8",
    "text/html",
};

void require(bool holds) {
    if (!holds) std::abort();
}

// Errors reach a terminal and the status line: no control characters.
void check_error(const RegistryError& e) {
    for (const char* p = e.what(); *p; ++p) require(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f);
}

void check_index(const ImageIndex& index) {
    const Platform engines[] = {{"linux", "amd64"}, {"linux", "arm64"}, {"linux", "arm", "v7"}, {"windows", "amd64"}};
    for (const Platform& engine : engines) {
        if (const auto entry = pick_platform(index, engine)) {
            require(entry->platform.has_value() && !is_attestation(*entry));
            require(normalize_platform(*entry->platform).os == normalize_platform(engine).os);
        }
    }
    // Every platform offered is picked for an engine of that platform.
    for (const Platform& offered : index_platforms(index)) {
        const auto entry = pick_platform(index, offered);
        require(entry.has_value() && is_digest(entry->digest));
        require(normalize_platform(*entry->platform).architecture == normalize_platform(offered).architecture);
    }
}

void check_image(const ImageManifest& image) {
    require(is_digest(image.config.digest));
    const std::int64_t sum = std::accumulate(image.layers.begin(), image.layers.end(), std::int64_t(0),
                                             [](std::int64_t s, const Descriptor& d) { return s + d.size; });
    require(image.download_size == sum && sum >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] & 8) {
            const ImageConfig config = decode_image_config(body);
            if (config.labels.link) {
                require(config.labels.link == config.labels.url);
                const std::string_view link = *config.labels.link;
                require(link.size() > 7 && (link[4] == ':' || link[5] == ':'));
            }
        } else {
            Answer answer;
            answer.status = 200;
            answer.content_type = std::string(content_types[data[0] & 7]);
            answer.body = std::string(body);
            const Manifest manifest = decode_manifest(answer);
            if (const auto* index = std::get_if<ImageIndex>(&manifest))
                check_index(*index);
            else
                check_image(std::get<ImageManifest>(manifest));
        }
    } catch (const RegistryError& e) {
        check_error(e);
    }
    // Content always matches its own digest.
    check_digest(body, sha256_digest(body), "the input");
    return 0;
}
