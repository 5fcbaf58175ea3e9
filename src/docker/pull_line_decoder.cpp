// A pull record decoded straight from the parser's events: a pull sends
// records by the hundred thousand, and building a JSON tree for each one was
// most of the cost of reading them. The failures and their texts are those
// of decode_create_image_info on the parsed record.
#include "docker/json_scalars.h"
#include "docker/types.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vorlune {
namespace {

namespace json = boost::json;

enum Field : unsigned char { id, error, status, progress, detail, current, total, field_count, unknown = field_count };

constexpr std::array<std::string_view, field_count> field_names = {
    "id", "error", "status", "progress", "progressDetail", "current", "total"};

enum Fault : unsigned char { fine, not_string, not_integer, not_object };

constexpr std::array<std::string_view, 4> fault_texts = {"", "is not a string", "is not a 64-bit integer",
                                                         "not a JSON object"};

// Depth 0 is the line, 1 the record, 2 its progressDetail; any other
// container is counted through in `skipped` and its contents ignored.
struct Events : detail::JsonScalars<Events> {
    // The limits of json::parse, so both give up on the same lines.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // The record decoded into. Its strings keep their storage from line to
    // line: a field not given is only marked absent, and emptied at the end.
    CreateImageInfo* record = nullptr;
    std::array<bool, detail> given{};  // the string fields, id to progress
    std::array<Fault, field_count> faults{};
    bool not_record = false;
    int depth = 0;
    int skipped = 0;
    Field field = unknown;
    std::string text;  // the parts so far of a string or key the parser handed out in pieces

    void clear(CreateImageInfo& into) {
        record = &into;
        record->progress_detail.reset();
        given.fill(false);
        faults.fill(fine);
        not_record = false;
        depth = skipped = 0;
        field = unknown;
        text.clear();
    }

    bool idle() const { return not_record || skipped; }

    void fault(Fault f) {
        if (field != unknown) faults[field] = f;
    }

    std::optional<std::string>* string_field(Field f) {
        switch (f) {
            case id: return &record->id;
            case error: return &record->error;
            case status: return &record->status;
            case progress: return &record->progress;
            default: return nullptr;
        }
    }
    std::optional<std::string>* string_field() { return string_field(field); }

    std::optional<std::int64_t>* integer_field() {
        if (!record->progress_detail) return nullptr;
        if (field == current) return &record->progress_detail->current;
        if (field == total) return &record->progress_detail->total;
        return nullptr;
    }

    void set_string(std::string_view value) {
        std::optional<std::string>& target = *string_field();
        if (target)
            target->assign(value);
        else
            target.emplace(value);
        given[field] = true;
    }

    // Drops the string fields the line did not give.
    void settle() {
        for (unsigned f = id; f < detail; ++f)
            if (!given[f]) string_field(Field(f))->reset();
    }

    // A later value of the same key replaces the earlier one, as in a parsed object.
    void begin_field(std::string_view key) {
        field = unknown;
        const unsigned first = depth == 1 ? id : current;
        const unsigned last = depth == 1 ? detail : total;
        for (unsigned i = first; i <= last; ++i)
            if (field_names[i] == key) field = Field(i);
        if (field == unknown) return;
        faults[field] = fine;
        if (field < detail) given[field] = false;
        if (auto* n = integer_field()) n->reset();
        if (field == detail) {
            record->progress_detail.reset();
            faults[current] = faults[total] = fine;
        }
    }

    void other_scalar(bool null) { wrong(null); }

    // Any value but a string, an integer or an object where they are wanted.
    void wrong(bool null) {
        if (depth == 0) {
            not_record = true;
            return;
        }
        if (null) return;
        if (string_field())
            fault(not_string);
        else if (field == detail)
            fault(not_object);
        else if (field == current || field == total)
            fault(not_integer);
    }

    void begin_container(bool object) {
        if (idle()) {
            skipped += !not_record;
            return;
        }
        if (depth == 0) {
            if (object)
                depth = 1;
            else
                not_record = true;
            return;
        }
        if (object && depth == 1 && field == detail) {
            record->progress_detail.emplace();
            depth = 2;
            return;
        }
        wrong(false);
        skipped = 1;
    }

    void end_container() {
        if (not_record) return;
        if (skipped)
            --skipped;
        else
            --depth;
        field = unknown;
    }

    std::string_view whole(json::string_view last) {
        if (text.empty()) return {last.data(), last.size()};
        text.append(last.data(), last.size());
        return text;
    }

    void integer(std::int64_t n) {
        if (auto* target = integer_field())
            *target = n;
        else
            wrong(false);
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return begin_container(false), true; }
    bool on_array_end(std::size_t, json::error_code&) { return end_container(), true; }
    bool on_object_begin(json::error_code&) { return begin_container(true), true; }
    bool on_object_end(std::size_t, json::error_code&) { return end_container(), true; }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (!idle()) text.append(s.data(), s.size());
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (!idle()) begin_field(whole(s));
        text.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (!idle()) text.append(s.data(), s.size());
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (!idle()) {
            if (string_field())
                set_string(whole(s));
            else
                wrong(false);
        }
        text.clear();
        return true;
    }

    // The first failure in the order decode_create_image_info checks the fields.
    void check() const {
        if (not_record) throw DockerError("pull record: not a JSON object");
        for (unsigned i = 0; i < field_count; ++i) {
            if (faults[i] == fine) continue;
            std::string what = i >= detail ? "pull record progressDetail: " : "pull record: ";
            if (i != detail) {
                what += '"';
                what += field_names[i];
                what += "\" ";
            }
            what += fault_texts[faults[i]];
            throw DockerError(what);
        }
    }
};

}  // namespace

void decode_create_image_line(std::string_view line, CreateImageInfo& into) {
    // One parser per thread, reset for each line: its stacks are reused.
    thread_local json::basic_parser<Events> parser{json::parse_options{}};
    parser.reset();
    Events& events = parser.handler();
    events.clear(into);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
    if (!ec && used < line.size()) ec = json::error::extra_data;
    if (ec) throw DockerError("pull record is not valid JSON: " + ec.message());
    events.check();
    events.settle();
}

CreateImageInfo decode_create_image_line(std::string_view line) {
    CreateImageInfo record;
    decode_create_image_line(line, record);
    return record;
}

}  // namespace vorlune
