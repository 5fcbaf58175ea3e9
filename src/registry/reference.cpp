/*
 * Turns image reference text into checked parts, and back into text. parse_reference cuts the text
 * into name, tag and digest and runs the pieces through the `_refusal` functions; these return an
 * empty string for a valid piece and otherwise a sentence saying what is wrong, so the first
 * failing check decides the wording. classify_store_field sits on top and decides whether the text
 * is a reference, a bare registry or a search. Reference::familiar goes the other way and uses
 * parse_reference to prove that a short form reads back as the same reference.
 */
#include "registry/reference.h"

#include "text/escape.h"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <charconv>

namespace vorlune::registry {
namespace {

// Also accepted for Docker Hub, but parse_reference stores it as docker_hub_domain, so both
// spellings give equal references.
constexpr std::string_view legacy_hub_domain = "index.docker.io";
constexpr std::string_view official_prefix = "library/";
constexpr std::size_t quoted_limit = 64;

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
bool word(char c) { return alnum(c) || c == '_'; }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The length of the character starting at `i`: a UTF-8 lead byte and the
// continuation bytes after it.
std::size_t character_length(std::string_view text, std::size_t i) {
    // `i` must be inside the text. "é" is C3 A9, so its length is 2; a stray continuation byte or
    // a cut-off sequence still gives at least 1, which keeps the loop in quoted moving.
    std::size_t end = i + 1;
    if (static_cast<unsigned char>(text[i]) >= 0xc0)
        while (end < text.size() && end < i + 4 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    return end - i;
}

// `text` in double quotes, escaped, cut with an ellipsis past quoted_limit
// characters shown.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = character_length(text, i);
        const std::string piece = escape_control(text.substr(i, length));
        // Tested before appending, so neither a UTF-8 character nor its escaped form is cut in
        // half. The limit counts bytes of the escaped text.
        if (shown + piece.size() > quoted_limit) {
            out += "\xe2\x80\xa6";  // …
            break;
        }
        out += piece;
        shown += piece.size();
        i += length;
    }
    return out + "\"";
}

// The character starting at `i`, in single quotes, escaped.
std::string character(std::string_view text, std::size_t i) {
    return "'" + escape_control(text.substr(i, character_length(text, i))) + "'";
}

// As the CLI tells a registry host from a first path component.
bool reads_as_host(std::string_view part) {
    return part.find_first_of(".:") != std::string_view::npos || part == "localhost";
}

// 64 lowercase hex digits: what the CLI takes for an image ID.
bool image_id(std::string_view text) {
    // The test is on the entire text: the same 64 digits followed by ":1" are 66 characters and
    // pass as a repository name with a tag.
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string port_refusal(std::string_view port, std::string_view domain) {
    if (port.empty()) return "the registry host " + quoted(domain) + " has \":\" and no port";
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "the port " + quoted(port) + " of the registry host " + quoted(domain) + " is not a number";
    unsigned value = 0;
    // Only digits get this far, so the one error left is overflow: 99999999999 sets read.ec and
    // gets the same answer as 70000.
    const auto read = std::from_chars(port.data(), port.data() + port.size(), value);
    if (read.ec != std::errc() || value == 0 || value > 65535)
        return "the port " + quoted(port) + " of the registry host " + quoted(domain) + " is not 1 to 65535";
    return {};
}

// domain-name or [IPv6], then an optional ":port".
std::string domain_refusal(std::string_view domain) {
    // Room for "/" and a one-letter repository within a name's length.
    if (const std::size_t most = max_name_length - 2; domain.size() > most)
        return "the registry host is " + std::to_string(domain.size()) + " characters long, at most " +
               std::to_string(most);
    // The port with its ":" still on, or empty without one. That keeps "host:" (rest is ":") apart
    // from "host", and only the former is refused for having no port.
    std::string_view rest;
    if (domain.starts_with('[')) {
        const auto close = domain.find(']');
        if (close == std::string_view::npos)
            return "the registry host " + quoted(domain) + " opens \"[\" and does not close it";
        const std::string_view inner = domain.substr(1, close - 1);
        boost::system::error_code error;
        // make_address_v6 also takes a scope such as "fe80::1%eth0" and a dotted IPv4 tail;
        // limiting the characters first turns both away.
        const bool digits =
            !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) { return hex_digit(c) || c == ':'; });
        if (!digits || (boost::asio::ip::make_address_v6(std::string(inner), error), error))
            return "the registry host " + quoted(domain) + " holds no IPv6 address in its brackets";
        rest = domain.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return "bad character " + character(rest, 0) + " after \"]\" in the registry host " + quoted(domain);
    } else {
        // The first colon ends the host, so "a:1:2" leaves "1:2" as the port, which port_refusal
        // turns down as not a number.
        const auto colon = domain.find(':');
        const std::string_view host = domain.substr(0, colon);
        if (colon != std::string_view::npos) rest = domain.substr(colon);
        if (host.empty()) return "the registry host " + quoted(domain) + " has no name before its port";
        for (std::size_t i = 0; i < host.size(); ++i)
            if (!alnum(host[i]) && host[i] != '-' && host[i] != '.')
                return "bad character " + character(host, i) + " in the registry host " + quoted(domain);
        std::string_view parts = host;
        // Each pass checks one part. The break comes after the checks, so the text behind a
        // trailing dot is seen as an empty part: "example.com." is refused.
        for (;;) {
            const auto dot = parts.find('.');
            const std::string_view part = parts.substr(0, dot);
            if (part.empty()) return "the registry host " + quoted(domain) + " has an empty part between dots";
            if (part.front() == '-' || part.back() == '-')
                return "the part " + quoted(part) + " of the registry host " + quoted(domain) +
                       " starts or ends with \"-\"";
            if (dot == std::string_view::npos) break;
            parts.remove_prefix(dot + 1);
        }
    }
    if (rest.empty()) return {};
    return port_refusal(rest.substr(1), domain);
}

// One or more path components between slashes: runs of lowercase letters and
// digits joined by one ".", one or two "_", or dashes.
std::string path_refusal(std::string_view path) {
    if (path.empty()) return "the repository name is empty";
    if (std::any_of(path.begin(), path.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return "the repository name " + quoted(path) + " must be lowercase";
    for (std::size_t i = 0; i < path.size(); ++i)
        if (!lower_alnum(path[i]) && path[i] != '.' && path[i] != '_' && path[i] != '-' && path[i] != '/')
            return "bad character " + character(path, i) + " in the repository name " + quoted(path);
    std::string_view rest = path;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty()) return "the repository name " + quoted(path) + " has an empty part between slashes";
        // This has to come before the separator scan: a last character that is a letter or digit
        // is what stops the inner loop there, which has no bounds check of its own.
        if (!lower_alnum(component.front()) || !lower_alnum(component.back()))
            return "the part " + quoted(component) +
                   " of the repository name must start and end with a letter or digit";
        for (std::size_t i = 0; i < component.size();) {
            if (lower_alnum(component[i])) {
                ++i;
                continue;
            }
            // In "my__app" the run goes from 2 to 4 and "__" passes; "a.-b" and "a___b" are
            // refused, while "a---b" is fine because dashes may repeat.
            std::size_t end = i;
            while (!lower_alnum(component[end])) ++end;
            const std::string_view separator = component.substr(i, end - i);
            const bool dashes = separator.find_first_not_of('-') == std::string_view::npos;
            if (!dashes && separator != "." && separator != "_" && separator != "__")
                return "the part " + quoted(component) + " of the repository name joins letters and digits with " +
                       quoted(separator) + ": only one \".\", one or two \"_\", or dashes";
            i = end;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return {};
}

ParsedReference refuse(std::string why) { return {std::nullopt, std::move(why)}; }

}  // namespace

std::string Reference::name() const { return domain + "/" + path; }

std::string Reference::full() const {
    std::string out = name();
    if (!tag.empty()) out += ":" + tag;
    if (!digest.empty()) out += "@" + digest;
    return out;
}

std::string Reference::familiar() const {
    if (domain != docker_hub_domain) return full();
    std::string suffix;
    if (!tag.empty()) suffix += ":" + tag;
    if (!digest.empty()) suffix += "@" + digest;
    std::string_view short_path = path;
    // The prefix goes only when a single component follows: "library/busybox" becomes "busybox",
    // but "library/team/app" stays as it is, since "team/app" would name another repository.
    if (short_path.starts_with(official_prefix) && short_path.find('/', official_prefix.size()) == std::string::npos)
        short_path.remove_prefix(official_prefix.size());
    // A short form that reads as another name ("example.com/x", an image ID)
    // keeps more of the name.
    for (const std::string_view candidate : {short_path, std::string_view(path)}) {
        // Each candidate is parsed back. A 64-digit hex name is refused as an image ID on its own,
        // and an empty optional equals no reference, so the form with "library/" is tried next.
        // For "example.com/x" both candidates read as another registry's and full() is used.
        std::string text = std::string(candidate) + suffix;
        if (parse_reference(text).reference == *this) return text;
    }
    return full();
}

std::string Reference::api_host() const { return registry_api_host(domain); }

std::string registry_api_host(std::string_view domain) {
    if (domain == docker_hub_domain || domain == legacy_hub_domain) return std::string(docker_hub_api_host);
    return std::string(domain);
}

std::string tag_refusal(std::string_view tag) {
    if (tag.empty()) return "the tag after \":\" is empty";
    for (std::size_t i = 0; i < tag.size(); ++i)
        if (!word(tag[i]) && tag[i] != '.' && tag[i] != '-')
            return "bad character " + character(tag, i) + " in the tag " + quoted(tag);
    // Only a leading "." or "-" can fail here, the loop above having refused the other characters
    // outside word().
    if (!word(tag.front())) return "the tag " + quoted(tag) + " must start with a letter, a digit or \"_\"";
    if (tag.size() > max_tag_length)
        return "the tag is " + std::to_string(tag.size()) + " characters long, at most " +
               std::to_string(max_tag_length);
    return {};
}

bool is_tag(std::string_view tag) { return tag_refusal(tag).empty(); }

// The limit is on the path alone here, while parse_reference applies it to domain, "/" and path
// together; a path accepted here can still be too long under a given domain.
bool is_repository_path(std::string_view path) { return path.size() <= max_name_length && path_refusal(path).empty(); }

std::string digest_refusal(std::string_view digest) {
    if (digest.empty()) return "the digest after \"@\" is empty";
    const auto colon = digest.find(':');
    if (colon == std::string_view::npos)
        return "the digest " + quoted(digest) + " is not ALGORITHM:HEX, such as sha256 and 64 hex digits";
    const std::string_view algorithm = digest.substr(0, colon);
    const std::string_view hex = digest.substr(colon + 1);
    // One hex digit holds 4 bits: 256 / 4 is 64, 384 / 4 is 96 and 512 / 4 is 128.
    std::size_t length = 0;
    if (algorithm == "sha256")
        length = 64;
    else if (algorithm == "sha384")
        length = 96;
    else if (algorithm == "sha512")
        length = 128;
    else
        return "the digest algorithm " + quoted(algorithm) + " is none of sha256, sha384 and sha512";
    // Upper-case hex passes this loop, so that the next test can name the real problem.
    for (std::size_t i = 0; i < hex.size(); ++i)
        if (!hex_digit(hex[i])) return "bad character " + character(hex, i) + " in the digest " + quoted(digest);
    if (std::any_of(hex.begin(), hex.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
        return "the digest " + quoted(digest) + " must be in lowercase hex";
    if (hex.size() != length)
        return "a " + std::string(algorithm) + " digest has " + std::to_string(length) + " hex digits, this one " +
               std::to_string(hex.size());
    return {};
}

ParsedReference parse_reference(std::string_view text) {
    if (text.empty()) return refuse("the name is empty");
    if (image_id(text)) return refuse(quoted(text) + " is an image ID, not a repository name");

    // NAME[:TAG][@DIGEST]; a ":" before the last "/" belongs to the registry host's port.
    std::string_view name = text;
    // Optional, because present but empty differs from absent: "app:" has an empty tag and is
    // refused, "app" has none.
    std::optional<std::string_view> tag;
    std::optional<std::string_view> digest;
    // The digest comes off first because it holds a ":" of its own, which rfind below would take
    // for the tag's. "busybox:1.36@sha256:..." leaves "busybox:1.36", then "busybox" and "1.36".
    if (const auto at = name.find('@'); at != std::string_view::npos) {
        digest = name.substr(at + 1);
        name = name.substr(0, at);
    }
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
        // In "localhost:5000/app" the colon is at 9 and the slash at 14, so it is a port.
        // "localhost:5000" has no slash: it reads as library/localhost with the tag 5000.
        const auto slash = name.rfind('/');
        if (slash == std::string_view::npos || colon > slash) {
            tag = name.substr(colon + 1);
            name = name.substr(0, colon);
        }
    }

    Reference out;
    std::string_view path = name;
    if (const auto slash = name.find('/'); slash != std::string_view::npos && reads_as_host(name.substr(0, slash))) {
        const std::string_view domain = name.substr(0, slash);
        if (std::string why = domain_refusal(domain); !why.empty()) return refuse(std::move(why));
        out.domain = domain == legacy_hub_domain ? docker_hub_domain : domain;
        path = name.substr(slash + 1);
    } else {
        out.domain = docker_hub_domain;
    }
    if (std::string why = path_refusal(path); !why.empty()) return refuse(std::move(why));
    if (out.domain == docker_hub_domain && path.find('/') == std::string_view::npos) out.path = official_prefix;
    out.path += path;
    // Measured on the completed name, so the implied parts count: "docker.io/library/" takes 18
    // characters and leaves 237 for a one-part Docker Hub name.
    if (const std::size_t length = out.name().size(); length > max_name_length)
        return refuse("the name " + quoted(out.name()) + " is " + std::to_string(length) +
                      " characters long, at most " + std::to_string(max_name_length));
    if (tag) {
        if (std::string why = tag_refusal(*tag); !why.empty()) return refuse(std::move(why));
        out.tag = *tag;
    }
    if (digest) {
        if (std::string why = digest_refusal(*digest); !why.empty()) return refuse(std::move(why));
        out.digest = *digest;
    }
    return {std::move(out), {}};
}

StoreField classify_store_field(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    StoreField out;
    if (text.empty()) return out;
    auto refused = [&out](std::string why) {
        out.kind = StoreField::Kind::refused;
        out.refusal = std::move(why);
        return out;
    };

    const auto slash = text.find('/');
    const bool host_first = slash != std::string_view::npos && reads_as_host(text.substr(0, slash));
    // `slash` is the first one, so being last too means a host and nothing more: in "ghcr.io/" it
    // is at 7 of 8 characters. Tested before parse_reference, which would refuse the empty path.
    if (host_first && slash + 1 == text.size()) {
        const std::string_view domain = text.substr(0, slash);
        if (std::string why = domain_refusal(domain); !why.empty()) return refused(std::move(why));
        out.kind = StoreField::Kind::catalogue;
        out.registry = domain == legacy_hub_domain ? docker_hub_domain : domain;
        return out;
    }
    // Parsed once for both outcomes below: for a reference a failure is reported, for a search it
    // just leaves `reference` unset.
    ParsedReference parsed = parse_reference(text);
    if (host_first || text.find_first_of(":@") != std::string_view::npos) {
        if (!parsed.reference) return refused(std::move(parsed.refusal));
        // Without a tag or digest only a host-first name gets here, as in "ghcr.io/team/app": a
        // ":" or "@" elsewhere either yields one or is refused.
        const bool pinned = !parsed.reference->tag.empty() || !parsed.reference->digest.empty();
        out.kind = pinned ? StoreField::Kind::card : StoreField::Kind::tags;
        out.reference = std::move(parsed.reference);
        return out;
    }
    // parsed.refusal is dropped, since text such as "web server" is a valid search. "nginx" is a
    // search too, with library/nginx as its reference.
    out.kind = StoreField::Kind::search;
    out.search_text = text;
    out.reference = std::move(parsed.reference);
    return out;
}

}  // namespace vorlune::registry
