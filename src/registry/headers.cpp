/*
 * Reads two list-shaped HTTP fields by hand, with one small cursor class moving over the field's
 * text. Both parsers run the same loop: skip blanks and commas, read one element with its
 * parameters, skip again, until the text ends or something cannot be read. They differ on broken
 * input: the challenge parser returns what it had completed so far, while the link parser gives up
 * with no link.
 */
#include "registry/headers.h"

#include <algorithm>
#include <cctype>

namespace vorlune::registry {

namespace {

// RFC 9110's token characters.
bool is_tchar(char c) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char above
    // 127 may be.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool done() const { return at_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[at_]; }
    std::size_t at() const { return at_; }
    void back_to(std::size_t at) { at_ = at; }
    bool take(char c) {
        // peek() gives '\0' at the end of the text, so done() is asked too; otherwise take('\0')
        // would step past the end.
        if (peek() != c || done()) return false;
        ++at_;
        return true;
    }
    void skip_space() {
        while (!done() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }
    std::string_view token() {
        const auto from = at_;
        while (!done() && is_tchar(text_[at_])) ++at_;
        return text_.substr(from, at_ - from);
    }
    // After the opening quote; false when the closing one is missing.
    bool quoted_rest(std::string& out) {
        while (!done()) {
            char c = text_[at_++];
            if (c == '"') return true;
            // A backslash makes the next character literal, so the text a\"b" yields a"b and stops
            // after the last quote.
            if (c == '\\') {
                if (done()) return false;
                c = text_[at_++];
            }
            out += c;
        }
        return false;
    }
    // A token or a quoted string.
    bool value(std::string& out) {
        // An empty quoted string is a valid value; an empty token is a failure.
        if (take('"')) return quoted_rest(out);
        out = token();
        return !out.empty();
    }
    // Moves past `c` but leaves it out of `out`; when `c` is missing, the position stays where it
    // was.
    bool up_to(char c, std::string_view& out) {
        const auto end = text_.find(c, at_);
        if (end == std::string_view::npos) return false;
        out = text_.substr(at_, end - at_);
        at_ = end + 1;
        return true;
    }

private:
    // token() and up_to() hand out views into this text, which are valid only as long as the field
    // itself.
    std::string_view text_;
    std::size_t at_ = 0;
};

void skip_separators(Reader& in) {
    do in.skip_space();
    while (in.take(','));
}

}  // namespace

std::vector<Challenge> parse_challenges(std::string_view field) {
    std::vector<Challenge> out;
    Reader in(field);
    skip_separators(in);
    while (!in.done()) {
        const auto scheme = in.token();
        // Without a scheme nothing would be consumed, so going on would loop forever.
        if (scheme.empty()) break;
        Challenge challenge{lower(scheme), {}};
        in.skip_space();
        // Parameters until a token that no "=" follows: the next challenge's scheme.
        while (!in.done()) {
            const auto start = in.at();
            const auto name = in.token();
            in.skip_space();
            if (name.empty() || !in.take('=')) {
                // In `Basic realm="a", Bearer realm="b"` the word Bearer is first read as a
                // parameter name; no "=" follows, so the reader goes back and the outer loop reads
                // it again as a scheme.
                in.back_to(start);
                break;
            }
            in.skip_space();
            std::string value;
            // An unreadable value drops the challenge being read; those finished before it are
            // returned.
            if (!in.value(value)) return out;
            // emplace() leaves an existing entry alone, so the first of a repeated parameter
            // counts.
            challenge.params.emplace(lower(name), std::move(value));
            in.skip_space();
            if (!in.take(',')) break;
            skip_separators(in);
        }
        out.push_back(std::move(challenge));
        skip_separators(in);
    }
    return out;
}

std::optional<std::string> next_link(std::string_view field) {
    Reader in(field);
    skip_separators(in);
    while (in.take('<')) {
        std::string_view target;
        if (!in.up_to('>', target)) return std::nullopt;
        bool next = false;
        in.skip_space();
        while (in.take(';')) {
            in.skip_space();
            const auto name = in.token();
            in.skip_space();
            std::string value;
            // A parameter without "=" is accepted and keeps an empty value.
            if (in.take('=')) {
                in.skip_space();
                if (!in.value(value)) return std::nullopt;
            }
            if (lower(name) == "rel") {
                // A space-separated list of relation types.
                std::string types = lower(value);
                // Blanks at both ends allow a search for the whole word: "prev next" becomes "
                // prev next " and matches, "nextpage" does not.
                types.insert(types.begin(), ' ');
                types.push_back(' ');
                next = next || types.find(" next ") != std::string::npos;
            }
            in.skip_space();
        }
        if (next) return std::string(target);
        skip_separators(in);
    }
    return std::nullopt;
}

}  // namespace vorlune::registry
