// A container's log answer turned into lines: the multiplexed stream of a
// container without a TTY (8-byte frame headers: stream, three zero bytes, a
// big-endian length) or the raw stream of one with a TTY, fed as it is read.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune {

struct LogLine {
    bool error = false;     // written to standard error
    std::string timestamp;  // as the daemon put it in front, RFC 3339; empty without
    std::string text;       // terminal escapes and control characters but tab removed
    bool operator==(const LogLine&) const = default;
};

struct LogDecoderLimits {
    std::size_t frame = std::size_t(1) << 20;  // a frame longer fails the stream
    std::size_t line = std::size_t(1) << 20;   // a line longer is cut into pieces this long
};

class LogFrameDecoder {
public:
    LogFrameDecoder(bool multiplexed, bool timestamps, LogDecoderLimits limits = {});

    // Appends the lines that `bytes` completes; bytes may end anywhere, also
    // inside a frame's header. Throws DockerError for a header that is no
    // frame's or a frame longer than the cap.
    void feed(std::string_view bytes, std::vector<LogLine>& lines);
    // The end of the answer: appends the lines left without a line end.
    // Throws DockerError when the answer ends inside a frame or its header.
    void finish(std::vector<LogLine>& lines);

    // What the decoder holds between feeds, in bytes: the unended line of
    // each stream, at most `limits.line` long, and the marks of where frames
    // continued it, at least `shortest_continuation` bytes apart (the
    // shortest timestamp and its space), however many frames came.
    std::size_t held() const;
    static constexpr std::size_t shortest_continuation = 21;

private:
    void take_text(int source, std::string_view text, std::vector<LogLine>& lines);
    void emit(int source, std::vector<LogLine>& lines);

    bool multiplexed_;
    bool timestamps_;
    LogDecoderLimits limits_;
    unsigned char header_[8] = {};
    std::size_t header_size_ = 0;
    std::size_t frame_left_ = 0;
    int frame_source_ = 1;
    std::string partial_[2];  // the unended line of standard output and of standard error
    // Where in those a frame continued the line: the daemon splits a long
    // line into frames that each start with the line's timestamp.
    std::vector<std::size_t> continued_[2];
};

// What a terminal would show of one line: CSI and OSC sequences (also in
// their one-byte C1 forms), other escape sequences and control characters
// but tab are removed; a carriage return starts the line anew.
std::string strip_terminal_escapes(std::string_view text);

// A log line's time, to the nanosecond.
struct LogTime {
    std::int64_t seconds = 0;  // since the Unix epoch
    std::int32_t nanos = 0;
    auto operator<=>(const LogTime&) const = default;
};
// "2024-05-01T10:20:30.123456789Z" or with an offset ("+02:00"), fraction optional.
std::optional<LogTime> parse_log_time(std::string_view timestamp);
// The logs request's `since` value for that time: "seconds.nanoseconds".
std::string since_value(LogTime time);

}  // namespace vorlune
