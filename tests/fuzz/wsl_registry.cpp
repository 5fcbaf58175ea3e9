// The wsl stand-in's registry file: what the parser accepts is well formed and
// survives a save and a load unchanged, and loading it from a real file gives
// the same list as parsing it (or fails the same way).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlune::wsl;

bool same(const std::vector<Distribution>& a, const std::vector<Distribution>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].root != b[i].root) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchFolder state("fuzz-wsl-registry");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<Distribution> parsed;
    bool accepted = true;
    try {
        parsed = parse_registry(text);
    } catch (const RegistryError&) {
        accepted = false;
    }
    if (accepted) {
        for (const auto& d : parsed) {
            if (!valid_distribution_name(d.name) || !d.root.is_absolute()) std::abort();
        }
        const std::string saved = format_registry(parsed);
        const auto again = parse_registry(saved);
        if (!same(parsed, again) || format_registry(again) != saved) std::abort();
    }

    const fs::path file = state.path / "distributions";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    try {
        const auto loaded = Registry(state.path).load();
        if (!accepted || !same(loaded, parsed)) std::abort();
    } catch (const RegistryError&) {
        if (accepted) std::abort();
    }
    return 0;
}
