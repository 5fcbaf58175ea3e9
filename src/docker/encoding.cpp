/*
 * Encodes text for requests to the engine and interprets the status and body of its answers. The
 * functions share no state and work on bytes, so multi-byte characters are escaped byte by byte.
 * query builds on form_encode, while path_segment follows the slightly different rules of a URL
 * path.
 */
#include "docker/encoding.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>

namespace vorlune::detail {
namespace {

// The characters both encoders leave alone. "~" and "*" are missing because the encoders differ on
// them: form_encode keeps "*" and path_segment keeps "~".
bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The parameter is unsigned so that both shifts give an index from 0 to 15; a negative char would
// index outside the table. 0xC3 becomes "%C3".
void append_escaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

}  // namespace

// Decodes each sequence to its code point, so that a well-shaped sequence with a forbidden value
// is refused too. The empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The smallest code point that needs this length; anything below it is an overlong form.
        char32_t min;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the loop reads ahead. i is below the size here, so the subtraction cannot
        // wrap.
        if (text.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // C0 AF decodes to 0x2F, below the minimum 0x80, and is refused; ED A0 80 gives the
        // surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (unreserved(c) || c == '*')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            append_escaped(out, static_cast<unsigned char>(c));
    }
    return out;
}

// "/" is escaped to "%2F", so a name that holds one cannot add a level to the path.
std::string path_segment(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (unreserved(c) || c == '~')
            out += c;
        else
            append_escaped(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // An empty `out` marks the first pair, so no pairs at all give an empty text without a
        // "?".
        out += out.empty() ? '?' : '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::string base64(std::string_view in) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Each byte goes through uint8_t first; a sign-extended char of 0x80 or more would
        // overwrite the bits of its neighbours.
        std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += table[n & 63];
    }
    // One byte left gives two digits and "==", two give three digits and "=": "Ma" is 0x4D6100,
    // digits 19, 22 and 4, hence "TWE=".
    if (std::size_t rest = in.size() - i) {
        std::uint32_t n = std::uint8_t(in[i]) << 16;
        if (rest == 2) n |= std::uint8_t(in[i + 1]) << 8;
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += rest == 2 ? table[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// 304 is the engine's answer to starting a running container or stopping a stopped one, and 101 is
// the switch to a raw stream, so neither is a failure.
bool success_status(unsigned status) { return (status >= 200 && status < 300) || status == 304 || status == 101; }

std::string failure_text(unsigned status, std::string_view reason, std::string_view body) {
    boost::system::error_code ec;
    // With an error code, a body that is not JSON falls through to the plain text below instead of
    // throwing.
    boost::json::value value = boost::json::parse(body, ec);
    if (!ec && value.is_object())
        if (const auto* message = value.get_object().if_contains("message"); message && message->is_string())
            return std::string(message->get_string());
    if (!body.empty()) return std::string(body);
    // An empty body would leave the caller with an empty text.
    return "status " + std::to_string(status) + " " + std::string(reason);
}

// An empty line is blank too, and so is the lone "\r" left of a CRLF line cut at "\n".
bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace vorlune::detail
