// Metadata documents from the sign-in server: three strings or MetadataError.
#include "signin/metadata.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)vorlune::parse_metadata({reinterpret_cast<const char*>(data), size});
    } catch (const vorlune::MetadataError&) {
    }
    return 0;
}
