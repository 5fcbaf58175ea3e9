// The log answer decoder: multiplexed frames and raw TTY text, fed whole, at
// every split and byte by byte; timestamps, escapes and the named failures.
#include "docker/log_frames.h"
#include "docker/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlune {
namespace {

// Builds one frame: the stream number, three zero bytes, the payload's length in four bytes with
// the highest first, then the payload. A payload of 300 bytes has the length bytes 00 00 01 2c.
std::string frame(int stream, std::string_view payload) {
    std::string out = {static_cast<char>(stream), 0, 0, 0};
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
    return out + std::string(payload);
}

LogLine out(std::string text, std::string timestamp = {}) { return {false, std::move(timestamp), std::move(text)}; }
LogLine err(std::string text, std::string timestamp = {}) { return {true, std::move(timestamp), std::move(text)}; }

// Feeds the bytes in pieces that end at the cuts and returns all lines. The cuts must not
// decrease, as cut - at would wrap; a cut at 0 or at the end feeds an empty piece. Each call has a
// decoder of its own, so nothing carries over from the split before.
std::vector<LogLine> decode(const std::string& bytes, bool multiplexed, bool timestamps,
                            const std::vector<std::size_t>& cuts, LogDecoderLimits limits = {}) {
    LogFrameDecoder decoder(multiplexed, timestamps, limits);
    std::vector<LogLine> lines;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        decoder.feed(std::string_view(bytes).substr(at, cut - at), lines);
        at = cut;
    }
    decoder.feed(std::string_view(bytes).substr(at), lines);
    // Only now can the decoder know that nothing follows, so an unended last line is due here at
    // the latest.
    decoder.finish(lines);
    return lines;
}

struct Case {
    const char* name;
    std::string bytes;
    bool multiplexed;
    bool timestamps;
    // In the order in which the lines end, not begin: an error line that ends while the output's
    // "ab" is still open comes before "abc".
    std::vector<LogLine> lines;
};

const std::string ts1 = "2024-05-01T10:20:30.123456789Z";
const std::string ts2 = "2024-05-01T10:20:31.000000001Z";

// With timestamps, each later piece of a long line repeats the stamp, which is dropped: aaa, bbb
// and c, each after ts1, make one line aaabbbc. A carriage return discards the line so far unless
// a newline follows it, so 10%, 50% and 100% leave 100%. The literal with C1 controls is in parts
// because a hex escape takes in all hex digits after it: \x9b directly before 2 would be read as
// one number.
std::vector<Case> cases() {
    return {
        {"one frame a line", frame(1, "one\n") + frame(2, "two\n"), true, false, {out("one"), err("two")}},
        {"lines spanning frames",
         frame(1, "he") + frame(1, "llo\nwor") + frame(1, "ld\n"),
         true,
         false,
         {out("hello"), out("world")}},
        {"streams keep their own unended lines",
         frame(1, "ab") + frame(2, "x\n") + frame(1, "c\n"),
         true,
         false,
         {err("x"), out("abc")}},
        {"zero-length frames", frame(1, "") + frame(2, "") + frame(1, "a\n") + frame(1, ""), true, false, {out("a")}},
        {"standard input shown as output", frame(0, "in\n"), true, false, {out("in")}},
        {"an unended last line", frame(1, "a\nb"), true, false, {out("a"), out("b")}},
        {"several lines in one frame, CRLF", frame(2, "a\r\nb\r\n\n"), true, false, {err("a"), err("b"), err("")}},
        {"timestamps split off",
         frame(1, ts1 + " up\n") + frame(2, ts2 + " down\n"),
         true,
         true,
         {out("up", ts1), err("down", ts2)}},
        {"a long line split into frames, each with the line's timestamp",
         frame(1, ts1 + " aaa") + frame(2, ts2 + " e\n") + frame(1, ts1 + " bbb") + frame(1, ts1 + " c\n"),
         true,
         true,
         {err("e", ts2), out("aaabbbc", ts1)}},
        {"a long raw line in pieces, each with the line's timestamp",
         ts1 + " aaa" + ts1 + " bbb" + ts1 + " c\n",
         false,
         true,
         {out("aaabbbc", ts1)}},
        {"a line without a timestamp keeps its text", frame(1, "plain words\n"), true, true, {out("plain words")}},
        {"raw TTY text", "first\r\nsecond\r\nlast", false, false, {out("first"), out("second"), out("last")}},
        {"raw TTY text with timestamps", ts1 + " a\n" + ts2 + " b\n", false, true, {out("a", ts1), out("b", ts2)}},
        {"colour and titles stripped",
         frame(1, "\x1b[1;31mred\x1b[0m \x1b]0;title\x07ok\x1b(B\n"),
         true,
         false,
         {out("red ok")}},
        {"C1 controls and other controls but tab",
         frame(1,
               "a\xc2\x9b"
               "2Kb\tc\x01\x7f"
               "d\n"),
         true,
         false,
         {out("ab\tcd")}},
        {"a carriage return starts the line anew", "10%\r50%\r100%\n", false, false, {out("100%")}},
        {"UTF-8 kept",
         frame(1, "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93\n"),
         true,
         false,
         {out("gr\xc3\xbc\xc3\x9f \xe2\x9c\x93")}},
    };
}

TEST(LogFrameDecoder, DecodesEachCaseWholeAtEverySplitAndByteByByte) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.bytes, c.multiplexed, c.timestamps, {}), c.lines);
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
            ASSERT_EQ(decode(c.bytes, c.multiplexed, c.timestamps, {cut}), c.lines) << "split at " << cut;
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
        EXPECT_EQ(decode(c.bytes, c.multiplexed, c.timestamps, every), c.lines) << "byte by byte";
    }
}

TEST(LogFrameDecoder, NamesMalformedAnswers) {
    struct Bad {
        const char* name;
        std::string bytes;
        const char* says;
    };
    // The frame of abcdef has 8 + 6 = 14 bytes; its first 10 hold two of the payload, so 4 are
    // missing. Strings with zero bytes are given their length, as a literal alone would end at the
    // first zero.
    const std::vector<Bad> bad = {
        {"a header cut short at the end", frame(1, "a\n") + std::string("\x01\x00\x00", 3),
         "ends inside a frame header (3 of 8 bytes)"},
        {"a payload cut short at the end", frame(1, "abcdef").substr(0, 10), "ends 4 bytes before its frame's end"},
        {"a length over the cap", frame(1, std::string(65, 'x')), "a log frame of 65 bytes is longer than 64 bytes"},
        {"a stream number no frame has", frame(3, "a\n"), "frame header that is not one: stream 3"},
        {"header bytes that must be zero", std::string("\x01\x00\x01\x00\x00\x00\x00\x01z", 9),
         "frame header that is not one: stream 1"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        try {
            decode(b.bytes, true, false, {}, {.frame = 64, .line = 1024});
            ADD_FAILURE() << "no failure";
        } catch (const DockerError& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
}

// Ten characters under a cap of 4 come out as 4, 4 and 2. The pieces depend on the line alone:
// they are the same at every split, framed or raw.
TEST(LogFrameDecoder, CutsALineLongerThanTheCapIntoPieces) {
    const std::string long_line(10, 'x');
    for (bool multiplexed : {true, false}) {
        const std::string bytes = multiplexed ? frame(1, long_line + "\n") : long_line + "\n";
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
            EXPECT_EQ(decode(bytes, multiplexed, false, {cut}, {.frame = 64, .line = 4}),
                      (std::vector<LogLine>{out("xxxx"), out("xxxx"), out("xx")}))
                << cut;
    }
}

// What the decoder may hold whatever the frames: each stream's unended line
// and a mark per continuing frame of at least the shortest timestamp and its space.
std::size_t most_held(const LogDecoderLimits& limits) {
    // Two streams, each with a line up to its cap and its marks. The added 1 makes up for the
    // division rounding down.
    return 2 * (limits.line + (limits.line / LogFrameDecoder::shortest_continuation + 1) * sizeof(std::size_t));
}

struct Flood {
    const char* name;
    std::string first;   // fed once
    std::string repeat;  // then fed this many times
    int times;
    std::string last;
    std::vector<LogLine> lines;
};

// A daemon that opens a line and then sends frames without end, empty or of
// a byte each: the decoder holds no more for them, and the lines come out
// as they would from fewer, longer frames.
TEST(LogFrameDecoder, HoldsNoMoreForFramesWithoutEnd) {
    const LogDecoderLimits limits{.frame = 64, .line = 1024};
    std::string empties;
    // 2,000 frames of just a header, 16,000 bytes; fed 1,000 times they make two million frames. A
    // mark of eight bytes for each would come to 16 MB, far over the bound.
    for (int i = 0; i < 1000; ++i) empties += frame(1, "") + frame(2, "");
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += frame(2, "x");
    // The line's cap counts the timestamp and its space: 30 + 1 leave room for 993 of the 3,000 x
    // in the first piece, then come 1,024, and 983 are left. The pieces after the first carry no
    // timestamp. In the first case ts2 differs from ts1 and is still dropped, since its frame goes
    // on with an open line.
    const std::vector<Flood> floods = {
        {"empty frames in a line", frame(1, ts1 + " a"), empties, 1000, frame(1, ts2 + " b\n"), {out("ab", ts1)}},
        {"empty frames before a line", "", empties, 1000, frame(1, ts1 + " a\n"), {out("a", ts1)}},
        {"one-byte frames past the line's cap",
         frame(2, ts1 + " "),
         bytes,
         30,
         frame(2, "\n"),
         {err(std::string(1024 - ts1.size() - 1, 'x'), ts1), err(std::string(1024, 'x')),
          err(std::string(3000 - (1024 - ts1.size() - 1) - 1024, 'x'))}},
    };
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.name);
        LogFrameDecoder decoder(true, true, limits);
        std::vector<LogLine> lines;
        decoder.feed(f.first, lines);
        std::size_t most = 0;
        for (int i = 0; i < f.times; ++i) {
            decoder.feed(f.repeat, lines);
            most = std::max(most, decoder.held());
        }
        EXPECT_LE(most, most_held(limits));
        decoder.feed(f.last, lines);
        decoder.finish(lines);
        EXPECT_EQ(lines, f.lines);
    }
}

TEST(LogTime, ParsesRfc3339AndWritesSince) {
    struct Row {
        const char* text;
        std::optional<LogTime> time;
    };
    // One instant in several forms: 12:20:30 at +02:00 is 10:20:30 UTC, and .5 stands for
    // 500,000,000 nanoseconds. The leap day's last second, 951868799, is one before 1 March.
    // Refused are a space for the T, a missing zone, a point without digits and a month 13.
    const std::vector<Row> rows = {
        {"1970-01-01T00:00:00Z", LogTime{0, 0}},
        {"2024-05-01T10:20:30.123456789Z", LogTime{1714558830, 123456789}},
        {"2024-05-01T10:20:30.5Z", LogTime{1714558830, 500000000}},
        {"2024-05-01T12:20:30.000000001+02:00", LogTime{1714558830, 1}},
        {"2000-02-29T23:59:59Z", LogTime{951868799, 0}},
        {"2024-05-01 10:20:30Z", std::nullopt},
        {"2024-05-01T10:20:30", std::nullopt},
        {"2024-05-01T10:20:30.Z", std::nullopt},
        {"2024-13-01T10:20:30Z", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(parse_log_time(r.text), r.time) << r.text;
    EXPECT_EQ(since_value({1714558830, 123456789}), "1714558830.123456789");
    // The nanoseconds are padded to nine digits; written as 5.1 the value would mean a tenth of a
    // second.
    EXPECT_EQ(since_value({5, 1}), "5.000000001");
    // 100,000,000 against 100,000,010 nanoseconds. As text the order would be the other way round,
    // since Z sorts after 0.
    EXPECT_LT(*parse_log_time("2024-05-01T10:20:30.1Z"), *parse_log_time("2024-05-01T10:20:30.10000001Z"));
}

}  // namespace
}  // namespace vorlune
