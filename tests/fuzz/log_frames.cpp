// Any bytes as a container's log answer through LogFrameDecoder, fed whole
// and in pieces of varying size. Byte 0: bit 0 multiplexed, bit 1
// timestamps; byte 1: the line cap (the default when 0); byte 2: the frame
// cap, in 16-byte units (the default when 0); byte 3 seeds the piece sizes;
// the rest is the answer. No line is longer than the cap, a timestamp is
// one, a text holds no control character but tab, the decoder never holds
// more than its unended lines and their continuation marks, the pieces do
// not change the lines or the failure, and a failure is a DockerError.
#include "docker/log_frames.h"
#include "docker/types.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
    std::vector<vorlune::LogLine> lines;
    std::string failure;
};

std::size_t most_held(const vorlune::LogDecoderLimits& limits) {
    const std::size_t marks = limits.line / vorlune::LogFrameDecoder::shortest_continuation + 1;
    return 2 * (limits.line + marks * sizeof(std::size_t));
}

bool as_promised(const vorlune::LogLine& line, const vorlune::LogDecoderLimits& limits) {
    if (line.timestamp.size() + line.text.size() > limits.line) return false;
    if (!line.timestamp.empty() && !vorlune::parse_log_time(line.timestamp)) return false;
    return std::none_of(line.text.begin(), line.text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// `bytes` in pieces whose sizes follow from `seed`, or whole when it is 0.
Outcome decode(std::string_view bytes, bool multiplexed, bool timestamps, const vorlune::LogDecoderLimits& limits,
               std::uint32_t seed) {
    vorlune::LogFrameDecoder decoder(multiplexed, timestamps, limits);
    Outcome out;
    try {
        while (!bytes.empty()) {
            std::size_t size = bytes.size();
            if (seed != 0) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                size = std::min<std::size_t>(size, seed % 4 == 0 ? seed % 4096 : seed % 17);
            }
            decoder.feed(bytes.substr(0, size), out.lines);
            bytes.remove_prefix(size);
            if (decoder.held() > most_held(limits)) std::abort();
        }
        decoder.finish(out.lines);
    } catch (const vorlune::DockerError& e) {
        out.failure = e.what();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool multiplexed = data[0] & 1;
    const bool timestamps = data[0] & 2;
    vorlune::LogDecoderLimits limits;
    if (data[1] != 0) limits.line = data[1];
    if (data[2] != 0) limits.frame = std::size_t(data[2]) * 16;
    const std::uint32_t seed = 0x9e3779b9u ^ data[3];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);

    const Outcome whole = decode(bytes, multiplexed, timestamps, limits, 0);
    const Outcome pieces = decode(bytes, multiplexed, timestamps, limits, seed);
    if (pieces.lines != whole.lines || pieces.failure != whole.failure) std::abort();
    for (const auto& line : whole.lines)
        if (!as_promised(line, limits)) std::abort();
    return 0;
}
