// The lines of a pull stream, each decoded and fed to the progress tables as
// download_image does. The input's lines are the stream's. Each line's record,
// or its failure text, must be the same from the event decoder as from a
// parsed JSON tree.
#include "docker/types.h"
#include "images/download.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using Outcome = std::variant<vorlune::CreateImageInfo, std::string>;

Outcome from_tree(std::string_view line) {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(line, ec);
    if (ec) return "pull record is not valid JSON: " + ec.message();
    try {
        return vorlune::decode_create_image_info(value);
    } catch (const vorlune::DockerError& e) {
        return std::string(e.what());
    }
}

// Into the record of the line before, as the download task decodes.
Outcome from_events(std::string_view line, vorlune::CreateImageInfo& reused) {
    try {
        vorlune::decode_create_image_line(line, reused);
        return reused;
    } catch (const vorlune::DockerError& e) {
        return std::string(e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    vorlune::PullProgress progress;
    vorlune::CreateImageInfo reused;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const Outcome outcome = from_events(line, reused);
        if (outcome != from_tree(line)) std::abort();
        if (const auto* record = std::get_if<vorlune::CreateImageInfo>(&outcome); record && progress.apply(*record)) {
            (void)progress.download();
            (void)progress.extract();
        }
    }
    return 0;
}
