/*
 * Turns the JSON a registry serves into typed indexes, image manifests and configs, picks index
 * entries by platform and checks content against digests. Both public decoders first bound the
 * body's size, then parse it into a local arena and read it through Members, which checks types
 * and names the faulty place in its errors. The results hold their own strings, so nothing points
 * into the arena afterwards. Platforms are kept as written while decoding and normalized only when
 * they are compared for a pick.
 */
#include "registry/manifest.h"

#include "text/escape.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>

namespace vorlune::registry {
namespace {

namespace json = boost::json;

// `what` and `why` are joined by a space into one sentence, so `why` has to start with a verb:
// "the manifest" and "is not a JSON object".
[[noreturn]] void refuse(std::string_view what, std::string_view why) {
    std::string text(what);
    text += ' ';
    text += why;
    throw RegistryError(text);
}

// The text is cut before it is escaped, so the limit counts the peer's bytes and not the longer
// escaped form. Text of exactly 200 bytes gets no dots; 201 bytes show 200 and "...".
std::string quoted(std::string_view peer_text) {
    constexpr std::size_t shown = 200;
    std::string text = "\"" + escape_control(peer_text.substr(0, shown));
    if (peer_text.size() > shown) text += "...";
    return text + "\"";
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

// Whole mebibytes are shown as such: 4194304 reads "4 MiB", while 4194305 reads "4194305 bytes".
std::string size_text(std::size_t bytes) {
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// The size is checked first, so an oversized body is never parsed. The value lives in `storage`,
// which must outlast it when the caller passes an arena by pointer.
json::value parse(std::string_view body, std::string_view what, std::size_t limit, json::storage_ptr storage) {
    if (body.size() > limit)
        refuse(what, "is larger than " + size_text(limit) + " (" + std::to_string(body.size()) + " bytes)");
    boost::system::error_code ec;
    json::value value = json::parse(body, ec, std::move(storage));
    if (ec) refuse(what, "is not valid JSON: " + ec.message());
    if (!value.is_object()) refuse(what, "is not a JSON object");
    return value;
}

// The members of one JSON object; `where` names it in errors ("the manifest",
// "manifests[2] of the index").
class Members {
public:
    // Keeps a pointer into `value` and no copy: the JSON value must outlive this object. `where`
    // is copied or moved in, so it may be a temporary.
    Members(const json::value& value, std::string where) : where_(std::move(where)) {
        if (!value.is_object()) refuse(where_, "is not a JSON object");
        object_ = &value.get_object();
    }

    const std::string& where() const { return where_; }

    // Null for a missing or null member.
    const json::value* find(std::string_view key) const {
        // Treating null as missing here makes required() refuse a null member and lets the
        // optional readers skip it.
        const json::value* value = object_->if_contains(key);
        return value && !value->is_null() ? value : nullptr;
    }

    const json::value& required(std::string_view key) const {
        const json::value* value = find(key);
        if (!value) fail(key, "is missing");
        return *value;
    }

    std::string string(std::string_view key, const json::value& value) const {
        if (!value.is_string()) fail(key, "is not a string");
        return std::string(value.get_string());
    }

    std::string optional_string(std::string_view key) const {
        const json::value* value = find(key);
        return value ? string(key, *value) : std::string();
    }

    // Only integers pass: -1 is refused, and so is 1.0, which the parser stores as a double. The
    // result is never negative, which the sum in decode_image relies on.
    std::int64_t size(std::string_view key) const {
        const json::value& value = required(key);
        if (value.is_int64() && value.get_int64() >= 0) return value.get_int64();
        if (value.is_uint64() && value.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::int64_t(value.get_uint64());
        fail(key, "is not a size in bytes");
    }

    std::string digest(std::string_view key) const {
        std::string text = string(key, required(key));
        if (!is_digest(text)) fail(key, "is not a sha256 or sha512 digest: " + quoted(text));
        return text;
    }

    // The keys of an object member, sorted; a missing or null one has none.
    std::vector<std::string> keys(std::string_view key) const {
        // Only the keys carry meaning, as in {"80/tcp": {}}; the values are not looked at. The
        // order is by bytes, so "443/tcp" comes before "80/tcp".
        std::vector<std::string> out;
        const json::value* value = find(key);
        if (!value) return out;
        if (!value->is_object()) fail(key, "is not an object");
        for (const auto& member : value->get_object()) out.emplace_back(member.key());
        std::sort(out.begin(), out.end());
        return out;
    }

    const json::array& array(std::string_view key) const {
        const json::value& value = required(key);
        if (!value.is_array()) fail(key, "is not an array");
        return value.get_array();
    }

    // Completes a sentence such as: manifests[2] of the index has "size" that is not a size in
    // bytes. Being noreturn, it lets the readers above end without a return value.
    [[noreturn]] void fail(std::string_view key, std::string_view why) const {
        refuse(where_, "has \"" + std::string(key) + "\" that " + std::string(why));
    }

private:
    const json::object* object_ = nullptr;
    std::string where_;
};

// All three members are mandatory; a descriptor without one of them refuses the whole manifest.
Descriptor decode_descriptor(const json::value& value, std::string where) {
    Members m(value, std::move(where));
    Descriptor out;
    out.media_type = m.string("mediaType", m.required("mediaType"));
    out.digest = m.digest("digest");
    out.size = m.size("size");
    return out;
}

Platform decode_platform(const Members& entry) {
    Members m(entry.required("platform"), "the platform of " + entry.where());
    Platform out;
    out.os = m.string("os", m.required("os"));
    out.architecture = m.string("architecture", m.required("architecture"));
    out.variant = m.optional_string("variant");
    out.os_version = m.optional_string("os.version");
    return out;
}

ImageIndex decode_index(const Members& document, std::string media_type) {
    ImageIndex out;
    out.media_type = std::move(media_type);
    const json::array& manifests = document.array("manifests");
    out.manifests.reserve(manifests.size());
    // One malformed entry refuses the whole index; none is skipped. An entry without a platform is
    // kept with `platform` unset, and pick_platform and index_platforms pass over it.
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        Members m(manifests[i], "manifests[" + std::to_string(i) + "] of the index");
        IndexEntry entry;
        entry.media_type = m.string("mediaType", m.required("mediaType"));
        entry.digest = m.digest("digest");
        entry.size = m.size("size");
        if (m.find("platform")) entry.platform = decode_platform(m);
        if (const json::value* annotations = m.find("annotations")) {
            if (!annotations->is_object()) m.fail("annotations", "is not an object");
            for (const auto& [key, value] : annotations->get_object()) {
                if (!value.is_string()) m.fail("annotations", "holds a value that is not a string");
                entry.annotations.emplace(std::string(key), std::string(value.get_string()));
            }
        }
        out.manifests.push_back(std::move(entry));
    }
    return out;
}

ImageManifest decode_image(const Members& document, std::string media_type) {
    ImageManifest out;
    out.media_type = std::move(media_type);
    out.config = decode_descriptor(document.required("config"), "the config of the manifest");
    const json::array& layers = document.array("layers");
    out.layers.reserve(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        out.layers.push_back(decode_descriptor(layers[i], "layers[" + std::to_string(i) + "] of the manifest"));
        // Compared by subtraction before adding, because a signed sum past the maximum would be
        // undefined. Both numbers are at least zero, so the subtraction itself cannot overflow.
        if (out.layers.back().size > std::numeric_limits<std::int64_t>::max() - out.download_size)
            refuse("the manifest", "has layers larger than 8 EiB together");
        out.download_size += out.layers.back().size;
    }
    return out;
}

// The comparison is exact, case included: a served type has been through bare_type by then, but
// the body's own mediaType is taken as written.
bool known_type(std::string_view type) {
    return type == oci_index_type || type == docker_list_type || type == oci_manifest_type ||
           type == docker_manifest_type;
}

// The media type without parameters, in lower case.
std::string bare_type(std::string_view content_type) {
    // Without a semicolon find() gives npos and the whole text stays. "Application/JSON ;
    // charset=utf-8" becomes "application/json".
    content_type = content_type.substr(0, content_type.find(';'));
    const auto first = content_type.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = content_type.find_last_not_of(" \t");
    return lower(content_type.substr(first, last - first + 1));
}

// Reads one or two decimal digits and gives -1 for anything else: "7" is 7, "10" is 10, while "",
// "8.0" and "100" are -1.
int digits_of(std::string_view text) {
    if (text.empty() || text.size() > 2) return -1;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

const EVP_MD* digest_algorithm(std::string_view digest) {
    if (digest.starts_with("sha256:")) return EVP_sha256();
    if (digest.starts_with("sha512:")) return EVP_sha512();
    return nullptr;
}

// Two lower-case digits for each byte, the high half first: 0xa7 gives "a7", and the 32 bytes of
// SHA-256 give 64 digits. Lower case matters, since check_digest compares the text directly.
std::string hex_digest(const EVP_MD* algorithm, std::string_view content) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned length = 0;
    if (EVP_Digest(content.data(), content.size(), md.data(), &length, algorithm, nullptr) != 1)
        throw RegistryError("could not compute a digest (OpenSSL failed)");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned i = 0; i < length; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

}  // namespace

std::string platform_text(const Platform& platform) {
    std::string text = platform.os + "/" + platform.architecture;
    if (!platform.variant.empty()) text += "/" + platform.variant;
    return text;
}

Platform normalize_platform(Platform platform) {
    platform.os = lower(platform.os);
    platform.architecture = lower(platform.architecture);
    platform.variant = lower(platform.variant);
    std::string& arch = platform.architecture;
    std::string& variant = platform.variant;
    // Must come before the rules below, which know only the "v" form: arm64 with "8" becomes "v8"
    // here and then no variant at all.
    if (digits_of(variant) >= 0) variant = "v" + variant;
    if (arch == "i386") {
        arch = "386";
    } else if (arch == "x86_64" || arch == "x86-64" || arch == "amd64") {
        arch = "amd64";
        // v1 is the baseline of amd64, so it reads the same as no variant; pick_platform counts on
        // this when it ends its amd64 list with an empty one.
        if (variant == "v1") variant.clear();
    } else if (arch == "aarch64" || arch == "arm64") {
        arch = "arm64";
        if (variant == "v8" || variant == "v8.0") variant.clear();
    } else if (arch == "armhf") {
        // The name itself tells the variant here, so one given beside armhf or armel is
        // overwritten.
        arch = "arm";
        variant = "v7";
    } else if (arch == "armel") {
        arch = "arm";
        variant = "v6";
    } else if (arch == "arm" && variant.empty()) {
        variant = "v7";
    }
    return platform;
}

Manifest decode_manifest(const Answer& answer) {
    // Declared before `value` so that it is destroyed after it; the other way round the value
    // would outlive its memory.
    json::monotonic_resource arena;
    const json::value value = parse(answer.body, "the manifest", max_manifest_bytes, &arena);
    const Members document(value, "the manifest");

    const std::string served = bare_type(answer.content_type);
    const std::string declared = document.optional_string("mediaType");
    // Schema 1 is looked for before the types are compared, so that such a manifest gets this
    // message and not the general one about an unknown type.
    if (const json::value* schema = document.find("schemaVersion");
        schema && schema->is_number() && schema->to_number<double>() == 1)
        refuse("the manifest", "is of schema 1, a format the engine no longer pulls");
    if (declared == "application/vnd.docker.distribution.manifest.v1+json" ||
        served == "application/vnd.docker.distribution.manifest.v1+prettyjws")
        refuse("the manifest", "is of schema 1, a format the engine no longer pulls");

    std::string type;
    // The body's own type decides when there is one, and a served type that is one of the four
    // must then agree with it. A generic served type such as "application/json" is ignored, and
    // without a declared type the members decide.
    if (!declared.empty()) {
        if (!known_type(declared)) refuse("the manifest", "is of type " + quoted(declared) + ", not an image");
        // A body read as another kind than it says it is could mean two things.
        if (known_type(served) && served != declared)
            refuse("the manifest", "says it is " + declared + " but was served as " + served);
        type = declared;
    } else if (known_type(served)) {
        type = served;
    } else if (document.find("manifests")) {
        type = oci_index_type;  // OCI made the mediaType member optional at first.
    } else if (document.find("config")) {
        type = oci_manifest_type;
    } else {
        refuse("the manifest", "is neither an image index nor an image manifest (served as " + quoted(served) + ")");
    }

    // Required even when the type is already known. Reading the number as a double lets both 2 and
    // 2.0 pass, while the string "2" is refused.
    const json::value& schema = document.required("schemaVersion");
    if (!schema.is_number() || schema.to_number<double>() != 2) document.fail("schemaVersion", "is not 2");

    if (type == oci_index_type || type == docker_list_type) return decode_index(document, type);
    return decode_image(document, type);
}

// Either sign is enough: the annotation, or a platform of unknown/unknown. The second also catches
// entries that lack the annotation.
bool is_attestation(const IndexEntry& entry) {
    const auto type = entry.annotations.find("vnd.docker.reference.type");
    if (type != entry.annotations.end() && type->second == "attestation-manifest") return true;
    return entry.platform && entry.platform->os == "unknown" && entry.platform->architecture == "unknown";
}

std::optional<IndexEntry> pick_platform(const ImageIndex& index, const Platform& wanted) {
    const Platform want = normalize_platform(wanted);
    // The platforms it can run, best first: an older variant runs on a newer one.
    std::vector<std::string> variants{want.variant};
    // -1 when there is no variant or it is not "v" with one or two digits; neither list below is
    // then extended and only the exact variant is tried.
    const int version = want.variant.starts_with('v') ? digits_of(std::string_view(want.variant).substr(1)) : -1;
    // A wanted v7 tries v7, v6 and v5 in that order.
    if (want.architecture == "arm" && version > 5) {
        for (int v = version - 1; v >= 5; --v) variants.push_back("v" + std::to_string(v));
    } else if (want.architecture == "amd64" && version > 1) {
        // A wanted v3 tries v3, v2 and then no variant, which is how normalize_platform writes v1.
        for (int v = version - 1; v >= 2; --v) variants.push_back("v" + std::to_string(v));
        variants.emplace_back();
    }
    // Variants form the outer loop, so a better variant late in the index wins over a lesser one
    // before it; the index's order decides only between entries of the same variant.
    for (const std::string& variant : variants) {
        for (const IndexEntry& entry : index.manifests) {
            if (!entry.platform || is_attestation(entry)) continue;
            // The entry is normalized just as the wanted platform was, so an offered "arm64/v8"
            // matches a wanted "aarch64". The entry returned keeps its own spelling.
            const Platform offered = normalize_platform(*entry.platform);
            if (offered.os == want.os && offered.architecture == want.architecture && offered.variant == variant)
                return entry;
        }
    }
    return std::nullopt;
}

std::vector<Platform> index_platforms(const ImageIndex& index) {
    std::vector<Platform> out;
    for (const IndexEntry& entry : index.manifests) {
        if (!entry.platform || is_attestation(entry)) continue;
        // Compares the platforms as written, os_version included: two windows/amd64 entries for
        // different Windows builds both stay, though platform_text shows them alike.
        if (std::find(out.begin(), out.end(), *entry.platform) == out.end()) out.push_back(*entry.platform);
    }
    return out;
}

ImageConfig decode_image_config(std::string_view body) {
    json::monotonic_resource arena;
    const json::value value = parse(body, "the config blob", max_config_bytes, &arena);
    const Members document(value, "the config blob");
    ImageConfig out;
    // Every member is optional here, unlike in a manifest, and a missing one reads as an empty
    // string; one of a wrong type still throws.
    out.created = document.optional_string("created");
    out.platform.os = document.optional_string("os");
    out.platform.architecture = document.optional_string("architecture");
    out.platform.variant = document.optional_string("variant");
    out.platform.os_version = document.optional_string("os.version");
    const json::value* settings = document.find("config");
    // A config blob without settings is valid: ports, volumes and labels just stay empty.
    if (!settings) return out;
    const Members config(*settings, "the config blob's \"config\"");
    out.exposed_ports = config.keys("ExposedPorts");
    out.volumes = config.keys("Volumes");
    const json::value* labels_value = config.find("Labels");
    if (!labels_value) return out;
    const Members labels(*labels_value, "the labels of the config blob");
    // A missing or null label stays unset, while an empty string counts as a label that is set. A
    // label that is no string refuses the whole config.
    auto label = [&](std::string_view key) -> std::optional<std::string> {
        if (const json::value* value = labels.find(key)) return labels.string(key, *value);
        return std::nullopt;
    };
    out.labels.title = label("org.opencontainers.image.title");
    out.labels.description = label("org.opencontainers.image.description");
    out.labels.url = label("org.opencontainers.image.url");
    out.labels.version = label("org.opencontainers.image.version");
    if (out.labels.url) {
        // parse_uri wants a scheme, so "example.com/app" gives no link, and neither does
        // "mailto:me". A URL that does not qualify is no error: `url` keeps the text and only
        // `link` stays unset.
        const auto url = boost::urls::parse_uri(*out.labels.url);
        if (url && (url->scheme_id() == boost::urls::scheme::http || url->scheme_id() == boost::urls::scheme::https) &&
            !url->encoded_host().empty())
            out.labels.link = out.labels.url;
    }
    return out;
}

bool is_digest(std::string_view text) {
    const std::size_t hex_length = text.starts_with("sha256:") ? 64 : text.starts_with("sha512:") ? 128 : 0;
    if (hex_length == 0) return false;
    // Both prefixes are 7 characters long, so one offset serves both; a sha256 digest is 71
    // characters in all. Upper-case digits are refused, as hex_digest never writes them.
    const std::string_view hex = text.substr(7);
    return hex.size() == hex_length &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_digest(std::string_view content) { return "sha256:" + hex_digest(EVP_sha256(), content); }

void check_digest(std::string_view content, std::string_view digest, std::string_view what) {
    // The full form is checked before the algorithm is chosen, so a digest with a known prefix but
    // a wrong length is reported as no digest and not as a mismatch.
    const EVP_MD* algorithm = is_digest(digest) ? digest_algorithm(digest) : nullptr;
    if (!algorithm) refuse(what, "cannot be checked against " + quoted(digest) + ": not a sha256 or sha512 digest");
    const std::string got = hex_digest(algorithm, content);
    // Only the digits are compared, as the prefix has already chosen the algorithm; the message
    // puts it back so that both digests read alike.
    if (digest.substr(7) != got)
        refuse(what, "does not match its digest " + std::string(digest) + ": its content hashes to " +
                         std::string(digest.substr(0, 7)) + got);
}

}  // namespace vorlune::registry
