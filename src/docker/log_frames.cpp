/*
 * Splits a container's log answer into lines, either raw or multiplexed into frames with an 8-byte
 * header. feed takes bytes cut anywhere and keeps the unfinished header, frame and lines between
 * calls; finish hands out what is left. take_text gathers the text of each source apart, and emit
 * makes a LogLine of it: repeated timestamps go first, then the leading one is split off, then
 * terminal escapes are stripped. parse_log_time decides what counts as a timestamp.
 */
#include "docker/log_frames.h"

#include "docker/types.h"

#include <algorithm>
#include <cstdio>

namespace vorlune {

LogFrameDecoder::LogFrameDecoder(bool multiplexed, bool timestamps, LogDecoderLimits limits)
    : multiplexed_(multiplexed), timestamps_(timestamps), limits_(limits) {}

void LogFrameDecoder::feed(std::string_view bytes, std::vector<LogLine>& lines) {
    // Without frames the two outputs cannot be told apart, so all text goes to source 0.
    if (!multiplexed_) {
        take_text(0, bytes, lines);
        return;
    }
    while (!bytes.empty()) {
        // Zero means that a header comes next. Its bytes are gathered in header_, since a piece
        // may end within it; 3 bytes now and 5 in the next call make one header.
        if (frame_left_ == 0) {
            const std::size_t take = std::min(bytes.size(), sizeof header_ - header_size_);
            std::copy_n(bytes.data(), take, header_ + header_size_);
            header_size_ += take;
            bytes.remove_prefix(take);
            if (header_size_ < sizeof header_) return;
            header_size_ = 0;
            if (header_[0] > 2 || header_[1] != 0 || header_[2] != 0 || header_[3] != 0)
                throw DockerError("the log answer holds a frame header that is not one: stream " +
                                  std::to_string(header_[0]));
            // The length is big-endian: the bytes 0, 0, 1, 2 give 258.
            const std::size_t length = std::size_t(header_[4]) << 24 | std::size_t(header_[5]) << 16 |
                                       std::size_t(header_[6]) << 8 | std::size_t(header_[7]);
            if (length > limits_.frame)
                throw DockerError("a log frame of " + std::to_string(length) + " bytes is longer than " +
                                  std::to_string(limits_.frame) + " bytes");
            // Standard input (0) is shown as output.
            frame_source_ = header_[0] == 2 ? 1 : 0;
            frame_left_ = length;
            // A frame that continues the line starts with a timestamp and a
            // space: one that starts closer than that to the last mark is
            // taken as part of the frame there, and an empty one is none.
            // So frames without end leave one mark in 21 bytes of the line.
            auto& marks = continued_[frame_source_];
            // The length of the unfinished line is where this frame's text will start. At 0 the
            // frame begins the line, and its timestamp is the line's own, which emit splits off.
            const std::size_t at = partial_[frame_source_].size();
            if (timestamps_ && length != 0 && at != 0 && (marks.empty() || at - marks.back() >= shortest_continuation))
                marks.push_back(at);
            continue;
        }
        const std::size_t take = std::min(bytes.size(), frame_left_);
        take_text(frame_source_, bytes.substr(0, take), lines);
        frame_left_ -= take;
        bytes.remove_prefix(take);
    }
}

void LogFrameDecoder::finish(std::vector<LogLine>& lines) {
    // Ending inside a header or a frame means a truncated answer and throws before the unfinished
    // lines are handed out. A raw stream touches neither counter.
    if (header_size_ != 0)
        throw DockerError("the log answer ends inside a frame header (" + std::to_string(header_size_) +
                          " of 8 bytes)");
    if (frame_left_ != 0)
        throw DockerError("the log answer ends " + std::to_string(frame_left_) + " bytes before its frame's end");
    for (int source : {0, 1})
        if (!partial_[source].empty()) emit(source, lines);
}

// Counts the unfinished lines and their marks, by content and not by capacity.
std::size_t LogFrameDecoder::held() const {
    std::size_t bytes = 0;
    for (int source : {0, 1})
        bytes += partial_[source].size() + continued_[source].size() * sizeof(continued_[source].front());
    return bytes;
}

void LogFrameDecoder::take_text(int source, std::string_view text, std::vector<LogLine>& lines) {
    std::string& partial = partial_[source];
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t piece = std::min(end, text.size());
        // The inner min keeps the subtraction from wrapping below zero.
        const std::size_t room = limits_.line - std::min(limits_.line, partial.size());
        // A line over the limit is cut into several: with a limit of 4, "abcdef\n" gives "abcd"
        // and "ef". A line of exactly 4 bytes is not cut, and its '\n' adds no empty line.
        if (piece > room) {
            partial.append(text.substr(0, room));
            text.remove_prefix(room);
            emit(source, lines);
            continue;
        }
        partial.append(text.substr(0, piece));
        if (end == std::string_view::npos) return;
        text.remove_prefix(piece + 1);
        emit(source, lines);
    }
}

void LogFrameDecoder::emit(int source, std::vector<LogLine>& lines) {
    std::string& partial = partial_[source];
    // The timestamps of the frames that continued the line, last first.
    for (auto at = continued_[source].rbegin(); at != continued_[source].rend(); ++at) {
        // A frame that brought no text to this line, such as a lone '\n', leaves its mark at the
        // very end.
        if (*at >= partial.size()) continue;
        const std::size_t space = partial.find(' ', *at);
        // Going from last to first keeps the earlier marks valid while text is erased. What does
        // not parse as a time is the program's own output and stays.
        if (space != std::string::npos && parse_log_time(std::string_view(partial).substr(*at, space - *at)))
            partial.erase(*at, space + 1 - *at);
    }
    continued_[source].clear();
    std::string_view raw = partial;
    // Removed here because strip_terminal_escapes takes '\r' as a return to the line's start:
    // "done\r" would come out empty.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    LogLine& line = lines.emplace_back();
    line.error = source == 1;
    if (timestamps_) {
        const std::size_t space = raw.find(' ');
        const std::string_view first = raw.substr(0, space);
        // If the first word is no timestamp, the whole line stays as text. A timestamp with
        // nothing after it gives an empty text.
        if (parse_log_time(first)) {
            line.timestamp = std::string(first);
            raw.remove_prefix(space == std::string_view::npos ? raw.size() : space + 1);
        }
    }
    // Declared outside the block because `raw` may point into it until the text is made.
    std::string joined;
    if (!multiplexed_ && !line.timestamp.empty()) {
        // A raw stream has no frames to show where the daemon split a long
        // line; each piece repeats the line's timestamp.
        const std::string repeated = line.timestamp + ' ';
        // With T for the timestamp, the rest "abT cd" becomes "ab" in `joined` and "cd" in `raw`,
        // then "abcd".
        for (std::size_t at = raw.find(repeated); at != std::string_view::npos; at = raw.find(repeated)) {
            joined.append(raw.substr(0, at));
            raw.remove_prefix(at + repeated.size());
        }
        if (!joined.empty()) {
            joined.append(raw);
            raw = joined;
        }
    }
    // Stripping comes last: a '\r' within the line would otherwise wipe the timestamp too.
    // `partial` is cleared only afterwards, since `raw` may point into it.
    line.text = strip_terminal_escapes(raw);
    partial.clear();
}

std::string strip_terminal_escapes(std::string_view text) {
    // Most lines hold nothing to strip.
    if (std::none_of(text.begin(), text.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return (c < 0x20 && c != '\t') || c == 0x7f || c == 0xc2;
        }))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    // Skips to past the string terminator: BEL, ESC '\' or the one-byte ST.
    auto skip_string = [&] {
        // A string without a terminator swallows the rest of the text.
        while (i < n) {
            const unsigned char c = byte(i);
            if (c == 0x07) {
                ++i;
                return;
            }
            if (c == 0x1b && i + 1 < n && text[i + 1] == '\\') {
                i += 2;
                return;
            }
            if (c == 0xc2 && i + 1 < n && byte(i + 1) == 0x9c) {
                i += 2;
                return;
            }
            ++i;
        }
    };
    // Parameters and intermediates, then one final byte: after ESC [ the text "31mred" leaves
    // "red". A byte that cannot be the final one is left to the main loop.
    auto skip_csi = [&] {
        while (i < n && byte(i) >= 0x20 && byte(i) <= 0x3f) ++i;
        if (i < n && byte(i) >= 0x40 && byte(i) <= 0x7e) ++i;
    };
    while (i < n) {
        const unsigned char c = byte(i);
        if (c == 0x1b) {
            ++i;
            if (i >= n) break;
            const unsigned char kind = byte(i);
            if (kind == '[') {
                ++i;
                skip_csi();
            } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
                ++i;
                skip_string();
            } else {
                while (i < n && byte(i) >= 0x20 && byte(i) <= 0x2f) ++i;
                if (i < n && byte(i) >= 0x30 && byte(i) <= 0x7e) ++i;
            }
        } else if (c == 0xc2 && i + 1 < n && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
            // A C1 control in UTF-8.
            const unsigned char kind = byte(i + 1);
            i += 2;
            if (kind == 0x9b)
                skip_csi();
            else if (kind == 0x9d || kind == 0x90 || kind == 0x98 || kind == 0x9e || kind == 0x9f)
                skip_string();
        } else if (c == '\r') {
            // What follows overwrites the line, as on a terminal, so "10%\r20%" gives "20%".
            out.clear();
            ++i;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

namespace {

// Exactly `count` decimal digits, with no sign or space. `value` is meaningful only when this
// returns true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes year
    // 1969, era 4, year of era 369 and day of year 306; the sum is 719468, and so the result is 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int year_of_era = static_cast<int>(year - era * 400);
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<LogTime> parse_log_time(std::string_view t) {
    int year, month, day, hour, minute, second;
    // The length test stands before the fixed positions are read; 20 is the 19 characters up to
    // the seconds plus at least a 'Z'.
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
        !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
        return std::nullopt;
    // Second 60 is let through for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    std::int32_t nanos = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        int count = 0;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            // Digits after the ninth are read but dropped, and fewer are padded below: ".5" gives
            // 500000000.
            if (count < 9) nanos = nanos * 10 + (t[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0) return std::nullopt;
        for (; count < 9; ++count) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh, om;
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om))
            return std::nullopt;
        // The offset is subtracted at the end to reach UTC: 02:00 at +02:00 has an offset of 7200
        // and becomes 00:00.
        offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone makes the word no timestamp.
    if (at != t.size()) return std::nullopt;
    const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return LogTime{seconds - offset, nanos};
}

std::string since_value(LogTime time) {
    char text[40];
    // The nanoseconds are padded to nine digits, since they follow a decimal point: 5 s and
    // 7000000 ns give "5.007000000", not "5.7000000".
    std::snprintf(text, sizeof text, "%lld.%09d", static_cast<long long>(time.seconds), static_cast<int>(time.nanos));
    return text;
}

}  // namespace vorlune
