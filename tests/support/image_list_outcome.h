// What the two image list decoders make of a body: its records, or the text
// of its DockerError. They must agree on every body, however it is split.
#pragma once

#include "docker/types.h"
#include "docker/image_list_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorlune::test {

using ListOutcome = std::variant<std::vector<ImageSummary>, std::string>;

inline ListOutcome decoded_whole(std::string_view body) {
    try {
        return decode_image_list(body);
    } catch (const DockerError& e) {
        return std::string(e.what());
    }
}

// `cuts`: ascending offsets at which the body is split into pieces.
inline ListOutcome decoded_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts) {
    try {
        ImageListDecoder decoder;
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            decoder.feed(body.substr(at, cut - at));
            at = cut;
        }
        decoder.feed(body.substr(at));
        return decoder.finish();
    } catch (const DockerError& e) {
        return std::string(e.what());
    }
}

// Boost.JSON 1.81 names the fault of a lone surrogate escape "leading" or
// "trailing" depending on whether its string began in an earlier write: the
// same failure either way.
inline ListOutcome comparable(ListOutcome outcome) {
    if (auto* failure = std::get_if<std::string>(&outcome))
        if (auto at = failure->find("illegal trailing surrogate"); at != std::string::npos)
            failure->replace(at, 26, "illegal leading surrogate");
    return outcome;
}

inline std::string describe(const ListOutcome& outcome) {
    if (const auto* failure = std::get_if<std::string>(&outcome)) return "DockerError \"" + *failure + "\"";
    return std::to_string(std::get<0>(outcome).size()) + " records";
}

inline testing::AssertionResult decoders_agree(std::string_view body, const std::vector<std::size_t>& cuts = {}) {
    const ListOutcome whole = comparable(decoded_whole(body));
    const ListOutcome pieces = comparable(decoded_in_pieces(body, cuts));
    if (whole == pieces) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << "decode_image_list: " << describe(whole) << "; in " << cuts.size() + 1
                                               << " pieces: " << describe(pieces);
    if (whole.index() == 0 && pieces.index() == 0) {
        const auto& a = std::get<0>(whole);
        const auto& b = std::get<0>(pieces);
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (!(a[i] == b[i])) return failure << "; first differing record #" << i << " (" << a[i].id << ")";
    }
    return failure;
}

// Agreement with the body whole and split once at every offset.
inline testing::AssertionResult decoders_agree_at_every_split(std::string_view body) {
    for (std::size_t at = 0; at <= body.size(); ++at)
        if (auto result = decoders_agree(body, {at}); !result) return result << " (split at " << at << ")";
    return testing::AssertionSuccess();
}

}  // namespace vorlune::test
