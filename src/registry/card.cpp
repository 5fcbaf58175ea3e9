/*
 * Builds an image's card from a registry's answers and caches finished cards. fetch_card goes from
 * the reference to a manifest, through an index to one platform's manifest where there is one, and
 * on to the config blob, checking status and content before it decodes an answer. CardCache keeps
 * cards by digest and platform, and beside them a map from tags to digests whose entries expire,
 * since a tag can move while a digest cannot. fetch_card does not touch the cache itself.
 */
#include "registry/card.h"

#include "text/escape.h"

#include <boost/json.hpp>

#include <algorithm>
#include <variant>

namespace vorlune::registry {
namespace {

namespace asio = boost::asio;

// The cut at 200 bytes comes before escaping, which bounds the work on long peer text; escapes can
// make the result longer.
std::string shown(std::string_view peer_text) {
    constexpr std::size_t limit = 200;
    std::string text = escape_control(peer_text.substr(0, limit));
    if (peer_text.size() > limit) text += "...";
    return text;
}

// The first error a registry's body names ({"errors":[{"code":..,"message":..}]}).
std::string registry_says(const Answer& answer) {
    // The body is extra detail for a message: one that is empty, past 64 KiB, not JSON or of
    // another shape adds nothing.
    if (answer.body.empty() || answer.body.size() > 64 * 1024) return {};
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(answer.body, ec);
    if (ec || !value.is_object()) return {};
    const auto* errors = value.get_object().if_contains("errors");
    if (!errors || !errors->is_array() || errors->get_array().empty() || !errors->get_array()[0].is_object()) return {};
    const auto& first = errors->get_array()[0].get_object();
    std::string text;
    // Either member may be missing. Code "DENIED" with message "no access" gives " (DENIED: no
    // access)"; the leading space lets callers append it as it is.
    for (const char* key : {"code", "message"}) {
        const auto* member = first.if_contains(key);
        if (!member || !member->is_string() || member->get_string().empty()) continue;
        if (!text.empty()) text += ": ";
        text += std::string_view(member->get_string());
    }
    return text.empty() ? text : " (" + shown(text) + ")";
}

// Returns on 200 alone, so other success codes throw as well.
void expect_found(const Answer& answer, const std::string& what) {
    if (answer.status == 200) return;
    if (answer.status == 404) throw RegistryError(what + " is not in the registry" + registry_says(answer));
    if (answer.status == 401 || answer.status == 403)
        throw RegistryError("the registry refuses " + what + " without credentials (" + std::to_string(answer.status) +
                            ")" + registry_says(answer));
    throw RegistryError("the registry answered " + std::to_string(answer.status) + " to the request for " + what +
                        registry_says(answer));
}

// Content fetched by a descriptor is the size and hash the descriptor says.
void check_described(const Answer& answer, std::string_view digest, std::int64_t size, const std::string& what) {
    // The cheap size check comes before the hash. The comparison is signed, so a negative
    // announced size cannot match.
    if (std::int64_t(answer.body.size()) != size)
        throw RegistryError(what + " is " + std::to_string(answer.body.size()) + " bytes where " +
                            std::to_string(size) + " were announced");
    check_digest(answer.body, digest, what);
}

bool is_image_config(std::string_view media_type) {
    return media_type == "application/vnd.oci.image.config.v1+json" ||
           media_type == "application/vnd.docker.container.image.v1+json";
}

std::string cache_key(std::string_view digest, const Platform& platform) {
    // The platform is part of the key because one index digest gives a different card for each
    // platform. Normalizing it lets equivalent spellings share a card.
    return std::string(digest) + " " + platform_text(normalize_platform(platform));
}

std::string tag_key(std::string_view repository, std::string_view tag) {
    return std::string(repository) + ":" + std::string(tag);
}

std::string reference_text(std::string_view repository, std::string_view reference) {
    return std::string(repository) + (is_digest(reference) ? "@" : ":") + std::string(reference);
}

}  // namespace

asio::awaitable<ImageCard> fetch_card(Getter get, std::string repository, std::string reference, Platform platform) {
    // Both strings go into request paths below, so they are checked before anything is sent.
    if (!is_repository_path(repository)) throw RegistryError("\"" + shown(repository) + "\" is not a repository name");
    const bool by_digest = is_digest(reference);
    if (!by_digest && !is_tag(reference))
        throw RegistryError("\"" + shown(reference) + "\" is neither a tag nor a sha256 or sha512 digest");

    ImageCard card;
    card.reference = reference_text(repository, reference);
    const std::string manifests = "/v2/" + repository + "/manifests/";

    // The manifest the reference names: an index or an image's.
    const Answer top = co_await get(manifests + reference, std::string(manifest_accept));
    expect_found(top, "the manifest of " + card.reference);
    // In each case card.digest belongs to the bytes received: checked against the digest asked
    // for, checked against the header, or computed here when the header holds no digest.
    if (by_digest) {
        check_digest(top.body, reference, "the manifest of " + card.reference);
        card.digest = reference;
    } else if (is_digest(top.digest)) {
        check_digest(top.body, top.digest, "the manifest of " + card.reference);
        card.digest = top.digest;
    } else {
        card.digest = sha256_digest(top.body);
    }
    Manifest manifest = decode_manifest(top);

    if (auto* index = std::get_if<ImageIndex>(&manifest)) {
        card.multi_platform = true;
        // The entry is held apart from the index, which is destroyed when manifest is assigned the
        // child below.
        const std::optional<IndexEntry> entry = pick_platform(*index, platform);
        // No match is no error while the index offers other platforms: the card goes back early
        // with their list, without an image digest, layers or config data.
        if (!entry) {
            card.platforms = index_platforms(*index);
            if (card.platforms.empty())
                throw RegistryError("the index of " + card.reference + " holds no image for any platform");
            co_return card;
        }
        // The picked platform's own manifest.
        const std::string what = "the " + platform_text(*entry->platform) + " manifest of " + card.reference;
        const Answer child = co_await get(manifests + entry->digest, std::string(manifest_accept));
        expect_found(child, what);
        check_described(child, entry->digest, entry->size, what);
        manifest = decode_manifest(child);
        // One level of index is followed. This check also guarantees that the std::get below finds
        // an image manifest.
        if (!std::holds_alternative<ImageManifest>(manifest))
            throw RegistryError(what + " is an index in an index, which the engine does not pull");
        card.image_digest = entry->digest;
        card.platform = *entry->platform;
    } else {
        card.image_digest = card.digest;
    }

    const ImageManifest& image = std::get<ImageManifest>(manifest);
    card.download_size = image.download_size;
    card.layers = image.layers.size();
    // Registries also store other artifacts under image manifests; the config's type tells them
    // apart before the blob is fetched.
    if (!is_image_config(image.config.media_type))
        throw RegistryError(card.reference + " is not a container image (its config is of type \"" +
                            shown(image.config.media_type) + "\")");

    // The config blob: what the image is and offers.
    const std::string what = "the config blob of " + card.reference;
    const Answer blob = co_await get("/v2/" + repository + "/blobs/" + image.config.digest, std::string());
    expect_found(blob, what);
    check_described(blob, image.config.digest, image.config.size, what);
    ImageConfig config = decode_image_config(blob.body);
    // With an index, the platform is already the picked entry's and the config's own is left
    // aside.
    if (!card.multi_platform) card.platform = std::move(config.platform);
    card.created = std::move(config.created);
    card.ports = std::move(config.exposed_ports);
    card.volumes = std::move(config.volumes);
    card.labels = std::move(config.labels);
    co_return card;
}

// A capacity of 0 becomes 1, which the eviction loop in put depends on.
CardCache::CardCache(std::size_t capacity, Clock::duration tag_lifetime)
    : capacity_(std::max<std::size_t>(capacity, 1)), tag_lifetime_(tag_lifetime) {}

std::optional<ImageCard> CardCache::find(std::string_view repository, std::string_view reference,
                                         const Platform& platform, Clock::time_point now) {
    std::string digest(reference);
    // A digest goes straight to the cards, with no age limit. A tag misses once its entry is
    // tag_lifetime_ old, even if the card is still kept.
    if (!is_digest(reference)) {
        const auto seen = tags_.find(tag_key(repository, reference));
        if (seen == tags_.end() || now - seen->second.at >= tag_lifetime_) return std::nullopt;
        digest = seen->second.digest;
    }
    const auto kept = cards_.find(cache_key(digest, platform));
    if (kept == cards_.end()) return std::nullopt;
    // This puts off the card's eviction but does not renew the tag's age.
    kept->second.used = now;
    ImageCard card = kept->second.card;
    // The card may have been stored under another tag of the same digest, so the copy takes the
    // reference asked for now.
    card.reference = reference_text(repository, reference);
    return card;
}

void CardCache::put(std::string_view repository, std::string_view reference, const Platform& platform, ImageCard card,
                    Clock::time_point now) {
    // find leaves expired tags in place; they are dropped here.
    std::erase_if(tags_, [&](const auto& entry) { return now - entry.second.at >= tag_lifetime_; });
    if (!is_digest(reference)) tags_.insert_or_assign(tag_key(repository, reference), Seen{card.digest, now});
    // Built before card is moved from, as it reads card.digest.
    const std::string key = cache_key(card.digest, platform);
    cards_.insert_or_assign(key, Kept{std::move(card), now});
    // Evicts the least recently used card by a full scan, sparing the one just put. Being over a
    // capacity of at least 1 means there is another card, so oldest is a valid iterator at the
    // erase. A tag whose card was evicted stays, and find then misses on the card.
    while (cards_.size() > capacity_) {
        auto oldest = cards_.end();
        for (auto it = cards_.begin(); it != cards_.end(); ++it)
            if (it->first != key && (oldest == cards_.end() || it->second.used < oldest->second.used)) oldest = it;
        cards_.erase(oldest);
    }
}

}  // namespace vorlune::registry
