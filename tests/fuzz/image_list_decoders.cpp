// GET /images/json bodies through both decoders: the incremental one, fed in
// pieces, must give the records or the failure text decode_image_list gives.
#include "docker/types.h"
#include "docker/image_list_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using Outcome = std::variant<std::vector<vorlune::ImageSummary>, std::string>;

template <class Decode>
Outcome outcome_of(Decode decode) {
    try {
        return decode();
    } catch (const vorlune::DockerError& e) {
        return std::string(e.what());
    }
}

// Boost.JSON 1.81 names the fault of a lone surrogate escape "leading" or
// "trailing" depending on whether its string began in an earlier write.
Outcome comparable(Outcome outcome) {
    if (auto* failure = std::get_if<std::string>(&outcome))
        if (auto at = failure->find("illegal trailing surrogate"); at != std::string::npos)
            failure->replace(at, 26, "illegal leading surrogate");
    return outcome;
}

}  // namespace

// The first byte sets the largest piece; the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t largest = 1 + data[0] % 64;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = outcome_of([&] { return vorlune::decode_image_list(body); });
    const Outcome pieces = outcome_of([&] {
        vorlune::ImageListDecoder decoder;
        std::uint32_t state = data[0];
        for (std::size_t at = 0; at < body.size();) {
            state = state * 1103515245u + 12345u;
            const std::size_t n = 1 + (state >> 16) % largest;
            decoder.feed(body.substr(at, n));
            at += n;
        }
        return decoder.finish();
    });
    if (!(comparable(whole) == comparable(pieces))) std::abort();
    return 0;
}
