/*
 * Escapes text for a terminal by walking it from the front. Each step either copies one whole
 * printable UTF-8 sequence or escapes a single byte, so the output holds no raw control byte.
 */
#include "text/escape.h"

namespace vorlune {
namespace {

// The length of the valid UTF-8 sequence of a printable character at the
// start of `text`, or 0.
std::size_t printable_sequence(std::string_view text) {
    // Reads a byte as unsigned, since char may be signed and the range tests need 0 to 255. The
    // text must not be empty; the caller's loop sees to that.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t code;
    if (lead < 0x80) return lead >= 0x20 && lead != 0x7f ? 1 : 0;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2, code = lead & 0x1f;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3, code = lead & 0x0f;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4, code = lead & 0x07;
    else
        return 0;
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3f);
    }
    // The bytes e0 80 af decode to 0x2f, which fits in one byte, so the three-byte form is
    // refused.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    // U+0080..U+009F are the C1 controls, which terminals also obey.
    const bool c1 = code < 0xa0;
    if (overlong || surrogate || c1 || code > 0x10ffff) return 0;
    return length;
}

}  // namespace

std::string escape_control(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (const std::size_t n = printable_sequence(text)) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text.front());
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
        // Only one byte goes, even after a broken longer sequence, so a valid character right
        // behind it is still recognised.
        text.remove_prefix(1);
    }
    return out;
}

}  // namespace vorlune
