// GET /images/{name}/json bodies: the ports, volumes and environment of
// Config, or DockerError.
#include "docker/types.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)vorlune::decode_image_inspect_body({reinterpret_cast<const char*>(data), size});
    } catch (const vorlune::DockerError&) {
    }
    return 0;
}
