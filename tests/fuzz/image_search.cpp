// GET /images/search bodies: the results, or DockerError.
#include "docker/types.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)vorlune::decode_image_search({reinterpret_cast<const char*>(data), size});
    } catch (const vorlune::DockerError&) {
    }
    return 0;
}
