/*
 * Finds, fetches and checks an authorization server's metadata for a given base URL.
 * metadata_location turns the text into a host, a request target and the issuer to expect;
 * https_get fetches the document; parse_metadata takes three strings from it; and same_issuer
 * decides whether it belongs to that server. Only then does the result go to the interface through
 * the sender. Steps that fail throw MetadataError, whose prefix names the stage and whose detail
 * gives the cause, and download_plenvar_oauth_metadata catches and reports it.
 */
#include "signin/metadata.h"

#include "messages/runtime.h"
#include "signin/https_get.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url.hpp>

#include <array>
#include <optional>
#include <utility>

namespace vorlune {

namespace asio = boost::asio;
namespace json = boost::json;
namespace urls = boost::urls;

// The base class is initialised first and copies both strings, so moving them into the members
// afterwards loses nothing.
MetadataError::MetadataError(std::string prefix, std::string detail)
    : std::runtime_error(prefix + ": " + detail), prefix_(std::move(prefix)), detail_(std::move(detail)) {}

namespace {

constexpr std::string_view well_known = "/.well-known/oauth-authorization-server";

struct BaseUrl {
    std::string host;  // empty when the text names none
    std::string path;
};

BaseUrl parse_base_url(std::string_view text) {
    if (text.find("://") != std::string_view::npos) {
        auto uri = urls::parse_uri(text);
        if (!uri) throw MetadataError("failed to parse", uri.error().message());
        std::string path(uri->encoded_path());
        if (path.empty()) path = "/";
        return {uri->has_authority() ? std::string(uri->encoded_host()) : std::string(), std::move(path)};
    }
    if (text.starts_with('/')) {
        auto origin = urls::parse_origin_form(text);
        if (!origin) throw MetadataError("failed to parse", origin.error().message());
        return {std::string(), std::string(origin->encoded_path())};
    }
    // Without "://" a URI parser would read "host:port" as a scheme and a path.
    auto authority = urls::parse_authority(text);
    // User information or an empty host parses as an authority but is refused by the last throw;
    // text that does not parse gets the parser's own message.
    if (authority && !authority->has_userinfo() && !authority->encoded_host().empty())
        return {std::string(authority->encoded_host()), std::string()};
    if (!authority) throw MetadataError("failed to parse", authority.error().message());
    throw MetadataError("failed to parse", "expected an absolute URL, a host with an optional port, or a path");
}

// Control characters escaped, and cut short: the text comes from the server.
std::string quoted(std::string_view text) {
    // Counted in bytes before escaping, so the quoted result can be longer than this.
    constexpr std::size_t limit = 200;
    std::string shown = json::serialize(json::string(text.substr(0, limit)));
    if (text.size() > limit) shown += "...";
    return shown;
}

// Reads the three members without building the rest of the document, so that
// a member given twice is seen rather than silently merged.
class MetadataHandler {
public:
    // basic_parser requires these four constants. -1 becomes the largest size_t, so the handler
    // sets no size limits of its own.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    static constexpr std::array<std::string_view, 3> names = {"issuer", "authorization_endpoint", "token_endpoint"};

    // Filled only when the handler itself rejects the document; empty after an error found by the
    // parser. parse_metadata uses this to choose its message.
    std::string problem;
    // Indexed like `names`, as is seen_.
    std::array<std::optional<std::string>, 3> values;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) {
        // The document's own map is the one value allowed at depth 0, so it skips the check that
        // nested maps go through.
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (!value_allowed("a map", ec)) return false;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code& ec) {
        // Depth returns to 0 only when the outermost map closes, as an array is refused there. The
        // required members can be checked only now, since they may come in any order.
        if (--depth_ > 0) return true;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!values[i]) return fail("missing field `" + std::string(names[i]) + "`", ec);
        return true;
    }
    bool on_array_begin(json::error_code& ec) {
        if (!value_allowed("a sequence", ec)) return false;
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        // A long or escaped key can arrive in pieces; on_key adds the last one. Keys in nested
        // maps are not collected, so an "issuer" further down does not count.
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return true;
        key_.append(s.data(), s.size());
        // Set anew for each top-level key: -1 makes the value that follows an ignored one.
        field_ = -1;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (key_ == names[i]) field_ = static_cast<int>(i);
        key_.clear();
        if (field_ >= 0) {
            // Judged at the key, so a repeated member fails before its second value is read.
            if (seen_[field_]) return fail("duplicate field `" + std::string(names[field_]) + "`", ec);
            seen_[field_] = true;
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ == 0) return fail("invalid type: string, expected a map", ec);
        // Strings at greater depth, or under other keys, are checked by the parser but not stored.
        if (depth_ == 1 && field_ >= 0) string_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ == 0) return fail("invalid type: string, expected a map", ec);
        if (depth_ == 1 && field_ >= 0) {
            string_.append(s.data(), s.size());
            values[field_] = std::move(string_);
            // A moved-from string has an unspecified value, so it is emptied before the next
            // member appends to it.
            string_.clear();
            field_ = -1;
        }
        return true;
    }

    // Pieces of a number need no decision; the complete number is judged by one of the three
    // callbacks below.
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return value_allowed("an integer", ec); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return value_allowed("an integer", ec); }
    bool on_double(double, json::string_view, json::error_code& ec) { return value_allowed("a number", ec); }
    bool on_bool(bool, json::error_code& ec) { return value_allowed("a boolean", ec); }
    bool on_null(json::error_code& ec) { return value_allowed("null", ec); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // The parser stops when a callback returns false and needs an error code to go with it. The
    // code here is only a carrier; the real message is in `problem`.
    bool fail(std::string text, json::error_code& ec) {
        problem = std::move(text);
        ec = json::make_error_code(json::error::syntax);
        return false;
    }

    // Anything but a string is fine except as the whole document or as one
    // of the three members.
    bool value_allowed(std::string_view kind, json::error_code& ec) {
        if (depth_ == 0) return fail("invalid type: " + std::string(kind) + ", expected a map", ec);
        if (depth_ == 1 && field_ >= 0) return fail("invalid type: " + std::string(kind) + ", expected a string", ec);
        return true;
    }

    // Number of maps and arrays now open; 1 means directly inside the document's map.
    std::size_t depth_ = 0;
    std::string key_;
    std::string string_;
    // Index into `names` of the member whose value comes next, or -1. Depth beyond 1 is reached
    // only with -1, because a map or array as one of the three is refused.
    int field_ = -1;
    std::array<bool, 3> seen_{};
};

using error_code = boost::system::error_code;

std::string effective_port(const urls::url_view& url) {
    if (url.has_port() && !url.port().empty()) return std::string(url.port());
    return std::to_string(urls::default_port(url.scheme_id()));
}

}  // namespace

MetadataLocation metadata_location(std::string_view base_url) {
    BaseUrl base = parse_base_url(base_url);
    const bool root = base.path.empty() || base.path == "/";
    std::string target(well_known);
    if (!root) target += base.path;
    if (base.host.empty()) throw MetadataError("Missing host", "no authority in " + quoted(base_url));

    MetadataLocation where;
    try {
        urls::url url;
        url.set_scheme_id(urls::scheme::https);
        url.set_encoded_host(base.host);
        url.set_encoded_path(target);
        where.host = url.encoded_host();
        where.url = url.buffer();
    } catch (const boost::system::system_error& e) {
        throw MetadataError("failed to build", e.code().message());
    }
    where.target = std::move(target);
    where.issuer = "https://" + where.host + (root ? std::string() : base.path);
    return where;
}

bool same_issuer(std::string_view expected, std::string_view named) {
    const auto a = urls::parse_uri(expected);
    const auto b = urls::parse_uri(named);
    if (!a || !b) return false;
    return urls::grammar::ci_is_equal(a->scheme(), b->scheme()) && a->has_authority() == b->has_authority() &&
           a->has_userinfo() == b->has_userinfo() && a->encoded_userinfo() == b->encoded_userinfo() &&
           urls::grammar::ci_is_equal(a->encoded_host(), b->encoded_host()) &&
           effective_port(*a) == effective_port(*b) && a->encoded_path() == b->encoded_path() &&
           a->has_query() == b->has_query() && a->encoded_query() == b->encoded_query() &&
           a->has_fragment() == b->has_fragment() && a->encoded_fragment() == b->encoded_fragment();
}

Oauth2Metadata parse_metadata(std::string_view body) {
    json::parse_options options;
    // Members other than the three may nest deeply; the handler keeps no
    // per-level state, so only the parser's own stack grows.
    options.max_depth = 4096;
    json::basic_parser<MetadataHandler> parser(options);
    error_code ec;
    // `false` says that no more input follows, so a document cut short is an error here. The
    // return value is the number of bytes used, which shows whether text is left after the
    // document.
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec) {
        const std::string& problem = parser.handler().problem;
        throw MetadataError("json failed", problem.empty() ? ec.message() : problem);
    }
    if (used < body.size())
        throw MetadataError("json failed", json::make_error_code(json::error::extra_data).message());
    auto& values = parser.handler().values;
    // Each optional holds a value here: on_object_end fails the parse when one of the three is
    // missing.
    return {std::move(*values[0]), std::move(*values[1]), std::move(*values[2])};
}

asio::awaitable<Oauth2Metadata> get_oauth_meta(std::string base_url, HttpsLimits limits) {
    const MetadataLocation where = metadata_location(base_url);
    const std::string body = co_await https_get(where.host, where.target, 443, limits);
    Oauth2Metadata metadata = parse_metadata(body);
    // RFC 8414, section 3.3: a document naming another issuer is not the
    // service's own and must not be used.
    if (!same_issuer(where.issuer, metadata.issuer))
        throw MetadataError("issuer mismatch", "expected " + quoted(where.issuer) + ", got " + quoted(metadata.issuer));
    co_return metadata;
}

asio::awaitable<void> download_plenvar_oauth_metadata(MessageSender sender, std::string base_url) {
    Oauth2Metadata metadata;
    try {
        metadata = co_await get_oauth_meta(std::move(base_url));
    } catch (const MetadataError& e) {
        // A failure ends the coroutine normally, without sending metadata; only MetadataError is
        // handled, and other exceptions reach whoever awaits this.
        report_failure(e.prefix(), e.detail());
        co_return;
    }
    // The interface may be gone already; then there is no one to tell.
    (void)sender.send(OauthMetadata{std::move(metadata)});
}

}  // namespace vorlune
