// Image references as the Docker CLI reads them, NAME[:TAG][@DIGEST], and
// what the Store's one field asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlune::registry {

// Docker Hub: its domain in names, and the host its registry API answers on.
inline constexpr std::string_view docker_hub_domain = "docker.io";
inline constexpr std::string_view docker_hub_api_host = "registry-1.docker.io";

inline constexpr std::size_t max_name_length = 255;  // domain/path
inline constexpr std::size_t max_tag_length = 128;

struct Reference {
    std::string domain;  // "docker.io", "localhost:5000", "[::1]:5000", "ghcr.io"
    std::string path;    // "library/busybox", "team/app"
    std::string tag;     // empty when none was given ("latest" is not implied)
    std::string digest;  // "sha256:<64 hex digits>", empty when none was given

    // "docker.io/library/busybox"
    std::string name() const;
    // name() with ":TAG" and "@DIGEST": reads back as this reference.
    std::string full() const;
    // The short form the CLI shows: "busybox:1.36", "team/app", "ghcr.io/x/y@sha256:…".
    // It reads back as this reference too.
    std::string familiar() const;
    // host[:port] that the registry API is dialled at.
    std::string api_host() const;

    bool operator==(const Reference&) const = default;
};

// A reference, or one line saying why the text is none (its own characters
// escaped, quoted parts cut short).
struct ParsedReference {
    std::optional<Reference> reference;
    std::string refusal;
};

// As the Docker CLI: the first part of a name is a registry host when it holds
// "." or ":" or is "localhost"; without one the name is Docker Hub's
// ("index.docker.io" is too), and a one-part Docker Hub name is "library/NAME".
// Digests are sha256, sha384 or sha512, lowercase hex of their full length.
ParsedReference parse_reference(std::string_view text);

// host[:port] the registry API of `domain` is dialled at.
std::string registry_api_host(std::string_view domain);

// Why `tag` or `digest` is none (as parse_reference words it), or empty when
// it is valid: for tags and digests a registry names before they go into a
// request.
std::string tag_refusal(std::string_view tag);
std::string digest_refusal(std::string_view digest);
// The same as a yes or no, and for a repository path ("library/nginx", at
// most max_name_length characters).
bool is_tag(std::string_view tag);
bool is_repository_path(std::string_view path);

// What the text of the Store's field asks for.
struct StoreField {
    enum class Kind {
        empty,      // nothing but blanks
        catalogue,  // "HOST/", "HOST:PORT/": that registry's repositories
        card,       // a name with :TAG or @DIGEST: that image's card
        tags,       // a name whose first part is a registry host: its tags
        search,     // other text: search results (and `reference`'s tags when set)
        refused,    // none of these: `refusal` says why
    };
    Kind kind = Kind::empty;
    std::string registry;                // catalogue: the registry's domain ("index.docker.io" reads as docker.io)
    std::optional<Reference> reference;  // card, tags; search: the repository the text names exactly, if any
    std::string search_text;             // search: the text without the blanks around it
    std::string refusal;                 // refused
};

// The text's surrounding blanks do not count. Text holding ":" or "@", or
// whose first part is a registry host, is meant as a reference and refused
// when it is none; other text is a search.
StoreField classify_store_field(std::string_view text);

}  // namespace vorlune::registry
