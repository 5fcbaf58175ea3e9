// POST /containers/create bodies: an id and warnings, or DockerError.
#include "docker/types.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)vorlune::decode_container_create_body({reinterpret_cast<const char*>(data), size});
    } catch (const vorlune::DockerError&) {
    }
    return 0;
}
