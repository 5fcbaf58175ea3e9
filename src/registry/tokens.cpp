/*
 * Reads what a token service sent and keeps tokens for reuse. read_token_answer checks the body
 * and yields a Token with a bounded lifetime; TokenCache stores a token under its key with an
 * expiry the caller gives as a point in time. The cache's methods take one mutex, and find leaves
 * expired entries where they are: put replaces them or clears them when it needs room.
 */
#include "registry/tokens.h"

#include "registry/answer.h"
#include "text/escape.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace vorlune::registry {

namespace json = boost::json;

namespace {

// Comfortably above any real token (a JWT of a few kilobytes).
constexpr std::size_t max_token_size = 16 * 1024;
// A day: a longer promise is taken as a day, so that a kept token is asked for again at some point.
constexpr std::int64_t max_lifetime = 24 * 3600;

}  // namespace

Token read_token_answer(std::string_view body, std::string_view service) {
    const std::string from = "the token service " + escape_control(service);
    boost::system::error_code error;
    const json::value value = json::parse(body, error);
    if (error || !value.is_object()) throw RegistryError(from + " answered no JSON object");
    const auto& object = value.get_object();
    std::string token;
    // `token` wins; when it is absent, empty or no string, `access_token` is tried.
    for (const char* name : {"token", "access_token"}) {
        const auto* field = object.if_contains(name);
        if (field && field->is_string() && !field->get_string().empty()) {
            token = field->get_string();
            break;
        }
    }
    if (token.empty()) throw RegistryError(from + " answered no token");
    if (token.size() > max_token_size)
        throw RegistryError(from + " answered a token longer than " + std::to_string(max_token_size) + " bytes");
    // It goes in a header field as it is: visible ASCII only.
    if (!std::all_of(token.begin(), token.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        throw RegistryError(from + " answered a token with characters a header cannot carry");
    Token out{std::move(token)};
    // Without the field, the Token's default lifetime stands. An integer that fits only unsigned
    // is far beyond a day, so it becomes the maximum. A double is clamped before the cast, because
    // converting one out of range is undefined: 1e300 becomes 1e9, and then a day.
    if (const auto* expires = object.if_contains("expires_in")) {
        std::int64_t seconds = 0;
        if (expires->is_int64())
            seconds = expires->get_int64();
        else if (expires->is_uint64())
            seconds = max_lifetime;
        else if (expires->is_double())
            seconds = static_cast<std::int64_t>(std::clamp(expires->get_double(), 0.0, 1e9));
        else if (!expires->is_null())
            throw RegistryError(from + " answered an expires_in that is no number");
        // Null left `seconds` at 0, so it ends at 60 like negative and small values; 300 stays 300
        // and 100000 becomes 86400.
        out.lifetime = std::chrono::seconds(std::clamp<std::int64_t>(seconds, 60, max_lifetime));
    }
    return out;
}

std::optional<std::string> TokenCache::find(const TokenKey& key, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    // A token is already expired at the very instant of its expiry.
    if (found == entries_.end() || found->second.expiry <= now) return std::nullopt;
    return found->second.token;
}

void TokenCache::put(const TokenKey& key, std::string token, Clock::time_point expiry) {
    std::lock_guard lock(mutex_);
    // Replacing a known key adds no entry, so a full cache evicts only for a new one.
    if (entries_.size() >= capacity && !entries_.contains(key)) {
        // The expired go first; if none, the one closest to expiring.
        const auto now = Clock::now();
        // This alone usually need not be enough: with 256 entries and none expired, the size is
        // unchanged and the next step removes one.
        std::erase_if(entries_, [&](const auto& entry) { return entry.second.expiry <= now; });
        if (entries_.size() >= capacity)
            entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.expiry < b.second.expiry;
            }));
    }
    entries_.insert_or_assign(key, Entry{std::move(token), expiry});
}

void TokenCache::drop(const TokenKey& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

std::shared_ptr<TokenCache> process_tokens() {
    // Initialised once, even when threads call this together; a caller's shared_ptr keeps the
    // cache alive past the static's own destruction.
    static const auto tokens = std::make_shared<TokenCache>();
    return tokens;
}

}  // namespace vorlune::registry
