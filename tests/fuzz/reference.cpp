// Any text as an image reference and as the Store's field. A parsed reference
// reads back as itself from its full and its familiar form; a refusal is one
// short line without control characters; the field's reading agrees with the
// parser.
#include "registry/reference.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using vorlune::registry::parse_reference;
using vorlune::registry::Reference;

// A refusal has to be between 1 and 400 bytes long, so a parser that refuses without giving a
// reason fails here too.
void check_refusal(const std::string& refusal) {
    if (refusal.empty() || refusal.size() > 400) std::abort();
    // The cast makes bytes from 0x80 up compare as large values. With a signed char they would be
    // negative and count as control characters.
    if (std::any_of(refusal.begin(), refusal.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        std::abort();
}

void check_reference(const Reference& r) {
    if (r.domain.empty() || r.path.empty() || r.name().size() > vorlune::registry::max_name_length) std::abort();
    if (!r.tag.empty() && !vorlune::registry::tag_refusal(r.tag).empty()) std::abort();
    if (!r.digest.empty() && !vorlune::registry::digest_refusal(r.digest).empty()) std::abort();
    if (r.domain == "index.docker.io" || r.api_host().empty()) std::abort();
    // Both sides compare as optional against value, so a printed form that the parser refuses is
    // unequal as well and aborts like a changed one.
    if (parse_reference(r.full()).reference != r) std::abort();
    if (parse_reference(r.familiar()).reference != r) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_reference(text);
    if (parsed.reference) {
        if (!parsed.refusal.empty()) std::abort();
        check_reference(*parsed.reference);
    } else {
        check_refusal(parsed.refusal);
    }

    using Kind = vorlune::registry::StoreField::Kind;
    const auto field = vorlune::registry::classify_store_field(text);
    switch (field.kind) {
        case Kind::empty:
            if (std::any_of(text.begin(), text.end(), [](char c) { return c > ' '; })) std::abort();
            break;
        case Kind::catalogue: {
            // A repository under that registry names it as its domain.
            const auto under = parse_reference(field.registry + "/x").reference;
            // For a registry "localhost:5000" the text parsed is "localhost:5000/x", and its
            // domain has to come back as "localhost:5000".
            if (!under || under->domain != field.registry) std::abort();
            break;
        }
        case Kind::card:
        case Kind::tags:
            if (!field.reference) std::abort();
            check_reference(*field.reference);
            // Aborts when the two sides agree: a card must carry a tag or a digest, and a tags
            // reading must carry neither. A card with both empty gives true == true and stops.
            if ((field.kind == Kind::card) == (field.reference->tag.empty() && field.reference->digest.empty()))
                std::abort();
            break;
        case Kind::search:
            // Two empty optionals are equal, so search text that is no valid reference passes as
            // long as the field holds no reference either.
            if (field.search_text.empty() || parse_reference(field.search_text).reference != field.reference)
                std::abort();
            if (field.search_text.find_first_of(":@") != std::string_view::npos) std::abort();
            break;
        case Kind::refused:
            if (field.reference) std::abort();
            check_refusal(field.refusal);
            break;
    }
    return 0;
}
