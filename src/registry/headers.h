// The two header fields a registry's answer steers the client with: the
// authentication challenge of a 401 and the Link to a listing's next page.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::registry {

// One challenge of WWW-Authenticate: `Bearer realm="…",service="…",scope="…"`.
struct Challenge {
    std::string scheme;                         // lower case
    std::map<std::string, std::string> params;  // names lower case, values unquoted
};

// Every challenge of the field's value (several fields joined by ", "), in
// order; what cannot be read ends the list.
std::vector<Challenge> parse_challenges(std::string_view field);

// The URI reference of the first link whose relation types name "next",
// as written (relative or not); none when there is no such link.
std::optional<std::string> next_link(std::string_view field);

}  // namespace vorlune::registry
