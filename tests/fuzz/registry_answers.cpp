// What the registry client reads from a registry's answers and the
// environment, from memory. Input: byte 0 picks the reader (a WWW-Authenticate
// field, a Link field, a catalogue page, a page of tags, a token answer, an
// error body, a NO_PROXY list); the rest is its text. Each gives what it
// promises or a RegistryError of one printable line.
#include "registry/headers.h"
#include "registry/listing.h"
#include "registry/proxy.h"
#include "registry/status.h"
#include "registry/tokens.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vorlune::registry;

void check_line(std::string_view line) {
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) std::abort();
}

bool is_token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 7) {
            case 0:
                for (const auto& challenge : parse_challenges(text)) {
                    if (challenge.scheme.empty()) std::abort();
                    for (unsigned char c : challenge.scheme)
                        if (!is_token_char(c)) std::abort();
                }
                break;
            case 1:
                if (const auto link = next_link(text); link && text.find(*link) == std::string_view::npos) std::abort();
                break;
            case 2: read_catalog_page(text, "registry.example"); break;
            case 3: read_tags_page(text, "registry.example"); break;
            case 4: {
                const Token token = read_token_answer(text, "auth.example");
                if (token.value.empty() || token.lifetime.count() < 60 || token.lifetime.count() > 86400) std::abort();
                for (unsigned char c : token.value)
                    if (c <= 0x20 || c >= 0x7f) std::abort();
                break;
            }
            case 5: {
                Answer answer{500};
                answer.body = std::string(text);
                check_line(describe_status(answer, "registry.example", "its catalogue"));
                break;
            }
            case 6:
                proxy_for({"http://proxy.example:3128", std::string(text)}, "registry.example", "443");
                proxy_for({"http://proxy.example:3128", std::string(text)}, "10.1.2.3", "5000");
                break;
        }
    } catch (const RegistryError& e) {
        check_line(e.what());
    }
    return 0;
}
