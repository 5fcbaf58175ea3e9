/*
 * Turns the daemon's JSON answers into plain records, throwing DockerError with the record and key
 * at fault. The functions that take a body parse it first; those that take a JSON value decode one
 * parsed record. Fields does the checking: a decoder asks it for a key as required or optional,
 * then has the value converted to the type wanted. Fields are read in a fixed order and the first
 * failure ends the decoding, so that order decides which error a caller sees. The results copy
 * what they need, since the parsed document is gone once a body function returns.
 */
#include "docker/types.h"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

namespace vorlune {
namespace {

namespace json = boost::json;

// Builds texts such as: image record: "Id" is missing. Being noreturn, it lets integer() end on a
// call to it without a return value.
[[noreturn]] void fail(std::string_view record, std::string_view key, std::string_view what) {
    std::string text(record);
    text += ": \"";
    text += key;
    text += "\" ";
    text += what;
    throw DockerError(text);
}

// The reference points into `value`, which must outlive its use.
const json::object& as_record(const json::value& value, std::string_view record) {
    if (!value.is_object()) throw DockerError(std::string(record) + ": not a JSON object");
    return value.get_object();
}

// Reads the fields of one record; `record` names it in error texts.
class Fields {
public:
    // A value that is not an object throws here, so the other methods can rely on having one.
    // Neither the object nor the record name is copied: both must outlive this Fields, which is
    // why the body functions keep the parsed document in a local variable.
    Fields(const json::value& value, std::string_view record) : object_(as_record(value, record)), record_(record) {}

    // Null for a missing key or a null value.
    const json::value* optional(std::string_view key) const {
        const json::value* value = object_.if_contains(key);
        return value && !value->is_null() ? value : nullptr;
    }

    // Null only for a missing key.
    const json::value* present(std::string_view key) const { return object_.if_contains(key); }

    // A null counts as present. What happens to it is up to the conversion that follows: string()
    // and integer() refuse it, strings() and string_map() read it as empty.
    const json::value& required(std::string_view key) const {
        const json::value* value = object_.if_contains(key);
        if (!value) fail(record_, key, "is missing");
        return *value;
    }

    std::string string(std::string_view key, const json::value& value) const {
        if (!value.is_string()) fail(record_, key, "is not a string");
        return std::string(value.get_string());
    }

    // Boost.JSON may hold a whole number as signed or unsigned, so both are accepted as long as
    // the value fits: 9223372036854775807 passes, 9223372036854775808 fails. A number written as
    // 1.0 or 1e3 is parsed as a double and fails too.
    std::int64_t integer(std::string_view key, const json::value& value) const {
        if (value.is_int64()) return value.get_int64();
        if (value.is_uint64() && value.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::int64_t(value.get_uint64());
        fail(record_, key, "is not a 64-bit integer");
    }

    bool boolean(std::string_view key, const json::value& value) const {
        if (!value.is_bool()) fail(record_, key, "is not true or false");
        return value.get_bool();
    }

    // Null reads as empty.
    std::vector<std::string> strings(std::string_view key, const json::value& value) const {
        std::vector<std::string> out;
        if (value.is_null()) return out;
        if (!value.is_array()) fail(record_, key, "is not an array");
        out.reserve(value.get_array().size());
        for (const json::value& item : value.get_array()) {
            // Null is tolerated for the list as a whole, not for an item: ["a", null] fails.
            if (!item.is_string()) fail(record_, key, "holds an item that is not a string");
            out.emplace_back(item.get_string());
        }
        return out;
    }

    // Null reads as empty.
    std::map<std::string, std::string> string_map(std::string_view key, const json::value& value) const {
        std::map<std::string, std::string> out;
        if (value.is_null()) return out;
        if (!value.is_object()) fail(record_, key, "is not an object");
        for (const auto& entry : value.get_object()) {
            if (!entry.value().is_string()) fail(record_, key, "holds a value that is not a string");
            out.emplace(std::string(entry.key()), std::string(entry.value().get_string()));
        }
        return out;
    }

    // Checks a field whose contents are not decoded. A missing key or a null passes.
    void check_kind(std::string_view key, json::kind kind, std::string_view what) const {
        if (const json::value* value = optional(key); value && value->kind() != kind) fail(record_, key, what);
    }

    // Missing and null both give nullopt, while "" gives a string that is set but empty. A value
    // of another type throws instead of reading as absent; the two readers below follow the same
    // rule.
    std::optional<std::string> optional_string(std::string_view key) const {
        if (const json::value* value = optional(key)) return string(key, *value);
        return std::nullopt;
    }

    std::optional<bool> optional_boolean(std::string_view key) const {
        if (const json::value* value = optional(key)) return boolean(key, *value);
        return std::nullopt;
    }

    std::optional<std::int64_t> optional_integer(std::string_view key) const {
        if (const json::value* value = optional(key)) return integer(key, *value);
        return std::nullopt;
    }

private:
    const json::object& object_;
    std::string_view record_;
};

// The value's memory comes from `storage`. A resource passed as a plain pointer is not owned by
// the value, so the caller must keep it alive longer.
json::value parse_body(std::string_view body, std::string_view what, json::storage_ptr storage = {}) {
    boost::system::error_code ec;
    json::value value = json::parse(body, ec, std::move(storage));
    if (ec) throw DockerError(std::string(what) + " is not valid JSON: " + ec.message());
    return value;
}

// Decodes an array body item by item. One bad item throws away the whole list, so a caller gets
// either the complete list or an exception.
template <class Record, class Decode>
std::vector<Record> decode_list(std::string_view body, std::string_view what, Decode decode) {
    // The whole document dies with this call: a monotonic arena is enough.
    json::monotonic_resource arena;
    // Declared after the arena so that it is destroyed before it. For the same reason `decode`
    // must copy what it keeps: a view into an item would dangle once this returns.
    json::value value = parse_body(body, what, &arena);
    if (!value.is_array()) throw DockerError(std::string(what) + " is not a JSON array");
    std::vector<Record> out;
    out.reserve(value.get_array().size());
    for (const json::value& item : value.get_array()) out.push_back(decode(item));
    return out;
}

}  // namespace

// The keys read through required() must be there, though RepoTags, RepoDigests and Labels may be
// null and then read as empty.
ImageSummary decode_image_summary(const json::value& record) {
    Fields f(record, "image record");
    ImageSummary out;
    out.id = f.string("Id", f.required("Id"));
    out.parent_id = f.string("ParentId", f.required("ParentId"));
    out.repo_tags = f.strings("RepoTags", f.required("RepoTags"));
    out.repo_digests = f.strings("RepoDigests", f.required("RepoDigests"));
    out.created = f.integer("Created", f.required("Created"));
    out.size = f.integer("Size", f.required("Size"));
    out.shared_size = f.integer("SharedSize", f.required("SharedSize"));
    // Newer engines leave it out (API 1.44 dropped it); it always equalled Size.
    const json::value* virtual_size = f.present("VirtualSize");
    // Tested with present(), not optional(), so a null VirtualSize is an error and not a reason to
    // fall back. With Size 1200 and no VirtualSize, the result is 1200.
    out.virtual_size = virtual_size ? f.integer("VirtualSize", *virtual_size) : out.size;
    out.labels = f.string_map("Labels", f.required("Labels"));
    out.containers = f.integer("Containers", f.required("Containers"));
    return out;
}

// Nothing is required here: {} decodes to a record with no field set. A field that is given with
// the wrong type still throws.
ContainerSummary decode_container_summary(const json::value& record) {
    Fields f(record, "container record");
    ContainerSummary out;
    out.id = f.optional_string("Id");
    if (const json::value* names = f.optional("Names")) out.names = f.strings("Names", *names);
    out.image = f.optional_string("Image");
    out.image_id = f.optional_string("ImageID");
    out.command = f.optional_string("Command");
    out.created = f.optional_integer("Created");
    out.size_rw = f.optional_integer("SizeRw");
    out.size_root_fs = f.optional_integer("SizeRootFs");
    if (const json::value* labels = f.optional("Labels")) out.labels = f.string_map("Labels", *labels);
    out.state = f.optional_string("State");
    out.status = f.optional_string("Status");
    if (const json::value* ports = f.optional("Ports")) {
        if (!ports->is_array()) fail("container record", "Ports", "is not an array");
        out.ports.reserve(ports->get_array().size());
        for (const json::value& item : ports->get_array()) {
            // A port has its own record name, so its errors read: container record port:
            // "PrivatePort" is not a 64-bit integer.
            Fields p(item, "container record port");
            out.ports.push_back(Port{p.optional_string("IP"), p.optional_integer("PrivatePort"),
                                     p.optional_integer("PublicPort"), p.optional_string("Type")});
        }
    }
    // These three are checked but not stored. They come last, so a bad field above is reported
    // first.
    f.check_kind("Mounts", json::kind::array, "is not an array");
    f.check_kind("HostConfig", json::kind::object, "is not an object");
    f.check_kind("NetworkSettings", json::kind::object, "is not an object");
    return out;
}

// decode_create_image_line must fail on the same records with the same texts. Its check() walks
// the faults in the order used here: id, error, status, progress, progressDetail, then current and
// total. A change to the order, the keys or the wording has to be made in both.
CreateImageInfo decode_create_image_info(const json::value& record) {
    Fields f(record, "pull record");
    CreateImageInfo out;
    out.id = f.optional_string("id");
    out.error = f.optional_string("error");
    out.status = f.optional_string("status");
    out.progress = f.optional_string("progress");
    // An empty object still sets progress_detail, with both numbers absent; null or a missing key
    // leaves it unset.
    if (const json::value* detail = f.optional("progressDetail")) {
        Fields d(*detail, "pull record progressDetail");
        out.progress_detail = ProgressDetail{d.optional_integer("current"), d.optional_integer("total")};
    }
    return out;
}

ContainerCreateResponse decode_container_create_response(const json::value& record) {
    Fields f(record, "container create answer");
    ContainerCreateResponse out;
    out.id = f.string("Id", f.required("Id"));
    if (const json::value* warnings = f.optional("Warnings")) out.warnings = f.strings("Warnings", *warnings);
    return out;
}

std::vector<ImageSummary> decode_image_list(std::string_view body) {
    return decode_list<ImageSummary>(body, "image list", decode_image_summary);
}

std::vector<ContainerSummary> decode_container_list(std::string_view body) {
    return decode_list<ContainerSummary>(body, "container list", decode_container_summary);
}

std::vector<ImageSearchResult> decode_image_search(std::string_view body) {
    return decode_list<ImageSearchResult>(body, "image search answer", [](const json::value& record) {
        Fields f(record, "image search result");
        ImageSearchResult out;
        out.name = f.string("name", f.required("name"));
        // Missing and null fall back to a default from here on, but a wrong type still throws:
        // "star_count": "5" is an error, not 0.
        out.description = f.optional_string("description").value_or("");
        out.star_count = f.optional_integer("star_count").value_or(0);
        out.is_official = f.optional_boolean("is_official").value_or(false);
        out.is_automated = f.optional_boolean("is_automated").value_or(false);
        return out;
    });
}

ContainerCreateResponse decode_container_create_body(std::string_view body) {
    // The parsed value is a temporary that lives until the end of this statement, long enough
    // because the decoder copies its strings out.
    return decode_container_create_response(parse_body(body, "container create answer"));
}

ImageInspect decode_image_inspect_body(std::string_view body) {
    const json::value value = parse_body(body, "image inspect answer");
    Fields f(value, "image inspect answer");
    ImageInspect out;
    out.id = f.string("Id", f.required("Id"));
    const json::value* config = f.optional("Config");
    // Without a Config, or with a null one, the answer is still valid and carries the id alone.
    if (!config) return out;
    Fields c(*config, "image inspect answer Config");
    // Maps of empty objects: only the keys count.
    auto keys = [&](std::string_view key) {
        std::vector<std::string> names;
        const json::value* map = c.optional(key);
        if (!map) return names;
        if (!map->is_object()) fail("image inspect answer Config", key, "is not an object");
        for (const auto& entry : map->get_object()) names.emplace_back(entry.key());
        // A JSON object keeps the order of the document; sorting makes the result independent of
        // it. The order is by bytes, so "443/tcp" comes before "80/tcp".
        std::sort(names.begin(), names.end());
        return names;
    };
    out.exposed_ports = keys("ExposedPorts");
    out.volumes = keys("Volumes");
    if (const json::value* env = c.optional("Env")) out.env = c.strings("Env", *env);
    return out;
}

EnginePlatform decode_engine_platform_body(std::string_view body) {
    const json::value value = parse_body(body, "version answer");
    Fields f(value, "version answer");
    // Braces evaluate from left to right, so when both keys are missing the error names Os.
    return {f.string("Os", f.required("Os")), f.string("Arch", f.required("Arch"))};
}

}  // namespace vorlune
