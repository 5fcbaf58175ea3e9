// An image's card: what the Store shows of NAME:TAG or NAME@DIGEST before
// any pull, fetched from its registry (the manifest, the platform's manifest
// when that was an index, the config blob), and the cards kept by digest.
#pragma once

#include "registry/answer.h"
#include "registry/manifest.h"
#include "registry/reference.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::registry {

struct ImageCard {
    std::string reference;  // REPOSITORY:TAG or REPOSITORY@DIGEST as asked
    // What the reference names: the index when there is one, else the image
    // manifest; image_digest is the picked platform's manifest.
    std::string digest;
    std::string image_digest;
    bool multi_platform = false;  // the reference names an index
    // The picked platform: the index entry's, else the config's.
    Platform platform;
    std::int64_t download_size = 0;  // compressed, the sum of the layers
    std::size_t layers = 0;
    std::string created;
    std::vector<std::string> ports;    // "80/tcp", sorted
    std::vector<std::string> volumes;  // sorted
    ImageLabels labels;
    // When no entry of the index fits the engine: the platforms there are,
    // and nothing above but reference, digest and multi_platform.
    std::vector<Platform> platforms;

    bool has_image() const { return platforms.empty(); }
};

// GET of TARGET ("/v2/NAME/manifests/REF") from one registry with the given
// Accept header (empty: none). A request that gets no answer throws
// RegistryError; any status comes back as it is.
using Getter = std::function<boost::asio::awaitable<Answer>(std::string target, std::string accept)>;

// Fetches the card of `repository` (the path on its registry, "library/nginx")
// at `reference` (a tag, or a digest, which the manifest is checked against)
// for the engine's `platform`. The config blob is checked against its digest,
// a child manifest against its index entry. Throws RegistryError: a bad
// repository or reference before any request, an answer not 200, content
// that does not decode or does not match its digest.
boost::asio::awaitable<ImageCard> fetch_card(Getter get, std::string repository, std::string reference,
                                             Platform platform);

// Cards already fetched, so that looking again costs no request. A card is
// kept by its digest and the platform it was picked for, and stays until the
// least recently used of more than `capacity` goes; a tag stands for the
// digest it last named for `tag_lifetime`, after which it is asked again.
// `repository` is the registry host and path ("registry-1.docker.io/library/nginx").
// The time is given, for tests. One thread uses it: the interface's, which
// looks here before it starts a fetch and keeps what the fetch brought.
class CardCache {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t default_capacity = 64;
    static constexpr Clock::duration default_tag_lifetime = std::chrono::minutes(2);

    explicit CardCache(std::size_t capacity = default_capacity, Clock::duration tag_lifetime = default_tag_lifetime);

    // The card of `repository` at `reference` (a tag or a digest) for
    // `platform`, its reference text made that of the question.
    std::optional<ImageCard> find(std::string_view repository, std::string_view reference, const Platform& platform,
                                  Clock::time_point now);

    // Keeps `card`, fetched as `repository` at `reference` for `platform`.
    void put(std::string_view repository, std::string_view reference, const Platform& platform, ImageCard card,
             Clock::time_point now);

    std::size_t size() const { return cards_.size(); }

private:
    struct Kept {
        ImageCard card;
        Clock::time_point used;
    };
    struct Seen {
        std::string digest;
        Clock::time_point at;
    };

    std::size_t capacity_;
    Clock::duration tag_lifetime_;
    std::map<std::string, Kept, std::less<>> cards_;  // "DIGEST PLATFORM"
    std::map<std::string, Seen, std::less<>> tags_;   // "REPOSITORY:TAG"
};

}  // namespace vorlune::registry
