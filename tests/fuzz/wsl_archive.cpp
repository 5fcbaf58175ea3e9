// The wsl stand-in's import of an archive, held in memory: every member through
// the import's own check, then a real extraction into a scratch folder. Nothing
// may land outside that folder, and the working directory stays where it was.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "import.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlune::wsl;

// BASE/a/b/c/into is where members go: names climbing out by up to four levels
// land inside BASE, where they are seen.
struct Scratch {
    fs::path base, into;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "fuzz-wsl-archive.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        base = tmpl;
        into = base / "a" / "b" / "c" / "into";
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

size_t count_below(const fs::path& dir) {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

ArchiveReader open_input(const std::uint8_t* data, std::size_t size) {
    ArchiveReader in = gzip_tar_reader();
    if (archive_read_open_memory(in.get(), data, size) != ARCHIVE_OK) return nullptr;
    return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;

    // The checks alone: each member is taken, skipped or refused with ImportError.
    if (ArchiveReader in = open_input(data, size)) {
        try {
            archive_entry* entry = nullptr;
            int r;
            while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
                (void)check_member(entry);
            }
        } catch (const ImportError&) {
        }
    }

    // The extraction the import does, into an empty folder.
    fs::create_directories(scratch.into);
    const fs::path cwd = fs::current_path();
    if (ArchiveReader in = open_input(data, size)) {
        const int into = ::open(scratch.into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (into < 0) std::abort();
        try {
            extract_archive(in.get(), "input", into);
        } catch (const ImportError&) {
        }
        ::close(into);
    }
    if (fs::current_path() != cwd) std::abort();
    // Only the chain of folders down to "into" may exist outside it.
    fs::permissions(scratch.into, fs::perms::owner_all, fs::perm_options::replace);
    const size_t inside = count_below(scratch.into);
    if (count_below(scratch.base) != inside + 4) std::abort();
    fs::remove_all(scratch.into);
    return 0;
}
