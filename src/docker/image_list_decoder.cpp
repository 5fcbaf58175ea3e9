/*
 * Turns the parser's events into image records. feed pushes each piece through a Boost.JSON
 * parser, which calls Events; there `depth` and `field` say where a value stands, and a value of
 * the wrong kind is noted in `faults` instead of being reported at once. When a record's object
 * closes, end_record either appends the record or turns one fault into the failure that finish
 * throws. Syntax errors are thrown straight from feed or finish, so they win over such a failure.
 */
#include "docker/image_list_decoder.h"

#include "docker/json_scalars.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vorlune {
namespace {

namespace json = boost::json;

// The keys of an image record in the order decode_image_summary checks them.
enum Field : unsigned char {
    // The values index field_names and faults, and Events::integer relies on the four fields
    // before created holding no integers, so a new order has to suit both.
    id,
    parent_id,
    repo_tags,
    repo_digests,
    created,
    size,
    shared_size,
    virtual_size,
    labels,
    containers,
    field_count,
    unknown = field_count
};

constexpr std::array<std::string_view, field_count> field_names = {"Id",      "ParentId",  "RepoTags",   "RepoDigests",
                                                                   "Created", "Size",      "SharedSize", "VirtualSize",
                                                                   "Labels",  "Containers"};

// Only `fine` lets a record through; the values also index fault_texts, so both lists keep the
// same order.
enum Fault : unsigned char { missing, fine, not_string, not_integer, not_array, bad_item, not_object, bad_value };

constexpr std::array<std::string_view, 8> fault_texts = {"is missing",       "",
                                                         "is not a string",  "is not a 64-bit integer",
                                                         "is not an array",  "holds an item that is not a string",
                                                         "is not an object", "holds a value that is not a string"};

// The match is exact and case-sensitive. `unknown` equals field_count and so is no valid index
// into faults, which is why callers test for it first.
Field field_of(std::string_view key) {
    for (unsigned i = 0; i < field_count; ++i)
        if (field_names[i] == key) return Field(i);
    return unknown;
}

// The handler of json::basic_parser. Depth 0 is the body, 1 the list, 2 a
// record, 3 the inside of RepoTags, RepoDigests or Labels; any other
// container is counted through in `skipped` and its contents ignored.
struct Events : detail::JsonScalars<Events> {
    // The limits of json::parse, so both give up on the same bodies.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // Complete records only; the one being read stays in `record` until its object closes.
    std::vector<ImageSummary> records;
    // The first failure other than a syntax error; the rest of the body is
    // then only checked for syntax.
    std::optional<std::string> failure;

    int depth = 0;
    // How many ignored containers are open. While it is above zero, `depth` and `field` stand
    // still.
    int skipped = 0;
    Field field = unknown;
    ImageSummary record;
    std::array<Fault, field_count> faults{};
    std::string text;  // the parts so far of a string or key split between pieces
    // The name of the label whose value comes next, copied because the view of the key does not
    // outlive its callback.
    std::string label;

    bool idle() const { return failure || skipped; }

    // Drops the records built so far, since finish throws once `failure` is set. Later events then
    // change nothing, so `depth` and `skipped` need no upkeep.
    void fail(std::string what) {
        failure = std::move(what);
        records = {};
        record = {};
    }

    // An unknown key may hold a value of any kind, and a field that already has a fault keeps the
    // first one.
    void fault(Fault f) {
        if (field != unknown && faults[field] == fine) faults[field] = f;
    }

    // A container the record does not read.
    void skip(Fault f) {
        fault(f);
        // Counts the container just opened, so its own end event brings the count back to 0 and
        // reading goes on at the same depth.
        skipped = 1;
    }

    // Joins the last part of a string to the earlier ones. When there are none, the parser's view
    // is returned uncopied; otherwise the result points into `text`, so callers clear `text` only
    // after using it.
    std::string_view whole(std::string_view last) {
        if (text.empty()) return last;
        text += last;
        return text;
    }

    void begin_record() {
        record = {};
        faults.fill(missing);
    }

    void end_record() {
        // VirtualSize may be absent: with a Size of 120 alone, both become 120. A missing or
        // faulty Size is still reported, because its own fault stays.
        if (faults[virtual_size] == missing) {
            faults[virtual_size] = fine;
            record.virtual_size = record.size;
        }
        // The first bad field in the order of the enum is named, not the first in the body:
        // {"Size":"x","Id":1} fails on Id.
        for (unsigned i = 0; i < field_count; ++i)
            if (faults[i] != fine) {
                fail("image record: \"" + std::string(field_names[i]) + "\" " + std::string(fault_texts[faults[i]]));
                return;
            }
        records.push_back(std::move(record));
    }

    void begin_field(std::string_view key) {
        field = field_of(key);
        if (field == unknown) return;
        // A repeated key starts over: its earlier fault is forgotten and its list or labels are
        // emptied, so the last value counts. "RepoTags":[1] followed by "RepoTags":["a"] gives
        // just "a".
        faults[field] = fine;
        switch (field) {
            case repo_tags: record.repo_tags.clear(); break;
            case repo_digests: record.repo_digests.clear(); break;
            case labels: record.labels.clear(); break;
            default: break;
        }
    }

    // A scalar that is not a string or an integer: `null` tells null apart.
    void other_scalar(bool null) {
        switch (depth) {
            case 0: fail("image list is not a JSON array"); return;
            case 1: fail("image record: not a JSON object"); return;
            case 2:
                if (field == id || field == parent_id)
                    fault(not_string);
                else if (field == repo_tags || field == repo_digests) {
                    // null counts as an empty list, which begin_field has already left in the
                    // record.
                    if (!null) fault(not_array);
                } else if (field == labels) {
                    if (!null) fault(not_object);
                } else if (field != unknown)
                    fault(not_integer);
                return;
            // Inside a list or the labels null is a fault like any other scalar.
            default: fault(field == labels ? bad_value : bad_item);
        }
    }

    void string(std::string_view s) {
        switch (depth) {
            case 0:
            case 1: other_scalar(false); return;
            case 2:
                if (field == id)
                    record.id.assign(s);
                else if (field == parent_id)
                    record.parent_id.assign(s);
                else if (field != unknown)
                    other_scalar(false);
                return;
            default:
                // Depth 3 is entered only for RepoTags, RepoDigests and Labels, so the last branch
                // is a label's value; a repeated label keeps the later one.
                if (field == repo_tags)
                    record.repo_tags.emplace_back(s);
                else if (field == repo_digests)
                    record.repo_digests.emplace_back(s);
                else
                    record.labels.insert_or_assign(label, std::string(s));
        }
    }

    void integer(std::int64_t n) {
        // An integer under an unknown key passes this test and ends in the switch's default, where
        // it is dropped.
        if (depth != 2 || field < created || field == labels) return other_scalar(false);
        switch (field) {
            case created: record.created = n; break;
            case size: record.size = n; break;
            case shared_size: record.shared_size = n; break;
            case virtual_size: record.virtual_size = n; break;
            case containers: record.containers = n; break;
            default: break;
        }
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code&) {
        if (idle()) {
            // One more end to wait for: [[1]] under an unknown key takes `skipped` through 1, 2, 1
            // and 0.
            skipped += !failure;
            return true;
        }
        switch (depth) {
            case 0: depth = 1; break;
            case 1: fail("image record: not a JSON object"); break;
            case 2:
                if (field == repo_tags || field == repo_digests)
                    depth = 3;
                else
                    skip(field == labels ? not_object : field == id || field == parent_id ? not_string : not_integer);
                break;
            default: skip(field == labels ? bad_value : bad_item);
        }
        return true;
    }

    bool on_object_begin(json::error_code&) {
        if (idle()) {
            skipped += !failure;
            return true;
        }
        switch (depth) {
            case 0: fail("image list is not a JSON array"); break;
            case 1:
                depth = 2;
                begin_record();
                break;
            case 2:
                if (field == labels)
                    depth = 3;
                else
                    skip(field == repo_tags || field == repo_digests ? not_array
                         : field == id || field == parent_id         ? not_string
                                                                     : not_integer);
                break;
            default: skip(field == labels ? bad_value : bad_item);
        }
        return true;
    }

    bool on_array_end(std::size_t, json::error_code&) {
        // Containers opened after a failure were not counted, so their ends must not be either.
        if (failure) return true;
        if (skipped)
            --skipped;
        else
            --depth;
        return true;
    }

    bool on_object_end(std::size_t, json::error_code&) {
        if (failure) return true;
        if (skipped) {
            --skipped;
        } else if (--depth == 1) {
            // Only a record's own end takes `depth` from 2 to 1; the end of Labels takes it from 3
            // to 2.
            end_record();
        }
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (!idle()) text.append(s.data(), s.size());
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (idle()) return true;
        const std::string_view key = whole({s.data(), s.size()});
        // Keys that are read occur at two depths: a record's field names at 2 and label names at
        // 3.
        if (depth == 2)
            begin_field(key);
        else
            label.assign(key);
        text.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (!idle()) text.append(s.data(), s.size());
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (idle()) return true;
        string(whole({s.data(), s.size()}));
        text.clear();
        return true;
    }
};

[[noreturn]] void syntax_failure(const json::error_code& ec) {
    throw DockerError("image list is not valid JSON: " + ec.message());
}

}  // namespace

// The special members below are defaulted in this file because unique_ptr needs the complete State
// to destroy it.
struct ImageListDecoder::State {
    // The options of json::parse: the same depth limit, no comments.
    json::basic_parser<Events> parser{json::parse_options{}};
};

ImageListDecoder::ImageListDecoder() : state_(std::make_unique<State>()) {}
ImageListDecoder::~ImageListDecoder() = default;
ImageListDecoder::ImageListDecoder(ImageListDecoder&&) noexcept = default;
ImageListDecoder& ImageListDecoder::operator=(ImageListDecoder&&) noexcept = default;

void ImageListDecoder::feed(std::string_view piece) {
    json::error_code ec;
    auto& parser = state_->parser;
    // `true` says that more may follow, so a piece may end in the middle of a token.
    const std::size_t used = parser.write_some(true, piece.data(), piece.size(), ec);
    // The parser stops at the end of a complete document, so what is left, as the x in "[] x", is
    // an error. fail stores it in the parser, and later calls report it too.
    if (!ec && used < piece.size()) {
        ec = json::error::extra_data;
        parser.fail(ec);
    }
    if (ec) syntax_failure(ec);
}

std::vector<ImageSummary> ImageListDecoder::finish() {
    json::error_code ec;
    auto& parser = state_->parser;
    // Says that nothing more follows: a body that is empty or breaks off in the middle becomes a
    // syntax error here.
    parser.write_some(false, nullptr, 0, ec);
    if (ec) syntax_failure(ec);
    Events& events = parser.handler();
    if (events.failure) throw DockerError(*events.failure);
    return std::move(events.records);
}

}  // namespace vorlune
