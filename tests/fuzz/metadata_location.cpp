// The metadata URL from whatever text is typed as the base URL. A location
// that is built must be an https URL naming the host it reports.
#include "signin/metadata.h"

#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorlune::MetadataLocation where;
    try {
        where = vorlune::metadata_location({reinterpret_cast<const char*>(data), size});
    } catch (const vorlune::MetadataError&) {
        return 0;
    }
    auto url = boost::urls::parse_uri(where.url);
    if (!url || url->scheme() != "https" || url->encoded_host() != where.host || where.host.empty() ||
        !where.target.starts_with("/.well-known/oauth-authorization-server") ||
        !where.issuer.starts_with("https://" + where.host))
        std::abort();
    return 0;
}
