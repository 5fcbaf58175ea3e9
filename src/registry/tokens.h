// Anonymous bearer tokens: what a token service answered, and the tokens kept
// for reuse until they expire.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune::registry {

// A token is asked for, and kept, per realm, service and scope of the challenge.
struct TokenKey {
    std::string realm;
    std::string service;
    std::string scope;
    auto operator<=>(const TokenKey&) const = default;
};

struct Token {
    std::string value;
    std::chrono::seconds lifetime{60};
};

// A token answer's body: `token` (or else `access_token`), and `expires_in`
// (none, or under 60 s: 60 s, as registries and the engine take it). Throws RegistryError, naming `service` (the
// realm's host), for a body that is no such object or a token that cannot go in a header.
Token read_token_answer(std::string_view body, std::string_view service);

// Safe to share between tasks on any thread.
class TokenCache {
public:
    using Clock = std::chrono::steady_clock;

    // The token, while it has not expired.
    std::optional<std::string> find(const TokenKey& key, Clock::time_point now = Clock::now()) const;
    void put(const TokenKey& key, std::string token, Clock::time_point expiry);
    void drop(const TokenKey& key);

    static constexpr std::size_t capacity = 256;

private:
    struct Entry {
        std::string token;
        Clock::time_point expiry;
    };
    mutable std::mutex mutex_;
    std::map<TokenKey, Entry> entries_;
};

// The program's one cache, which every request uses unless given another.
std::shared_ptr<TokenCache> process_tokens();

}  // namespace vorlune::registry
