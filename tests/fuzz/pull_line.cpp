// The lines of a pull stream, each decoded and fed to the progress tables as
// download_image does. The input's lines are the stream's.
#include "host/docker_types.h"
#include "images/download.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    vorlune::PullProgress progress;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        try {
            if (progress.apply(vorlune::decode_create_image_line(line))) {
                (void)progress.download();
                (void)progress.extract();
            }
        } catch (const vorlune::DockerError&) {
        }
    }
    return 0;
}
