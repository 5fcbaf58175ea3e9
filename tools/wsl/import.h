#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "registry.h"

struct archive;
struct archive_entry;

namespace vorlune::wsl {

struct ImportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The folder inside the install location that holds the root filesystem.
inline constexpr const char* root_filesystem = "rootfs";

// Whether an archive member name stays inside the extraction directory:
// relative and without ".." components.
bool safe_member_path(const std::string& name);

enum class MemberUse { extract, skip };

// The import's decision on one archive member: refuses (ImportError) one whose
// name or hard-link target would land outside the directory, skips device nodes
// (the host's /dev is mounted over them when a distribution runs).
MemberUse check_member(archive_entry* entry);

struct ArchiveFree {
    void operator()(archive* a) const;
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// A reader of gzip-compressed tar archives that decompresses in this process
// (never through an external program). Throws ImportError.
ArchiveReader gzip_tar_reader();

// Extracts the members IN reads into the directory INTO_FD, refusing members
// that would land outside it; SOURCE names the archive in errors. The working
// directory is the same afterwards, whatever happens. Throws ImportError.
void extract_archive(archive* in, const std::string& source, int into_fd);

// Extracts ARCHIVE into DIR/rootfs (DIR relative to the working directory),
// where DIR is made (or must already be) a folder only its owner can enter,
// and registers NAME there. On failure nothing is left registered or extracted,
// also when a SIGINT, SIGTERM or SIGHUP ends it. Returns the absolute DIR.
// Throws ImportError.
std::filesystem::path import_distribution(const Registry& registry, const std::string& name,
                                          const std::filesystem::path& dir, const std::filesystem::path& archive);

// The signal that interrupted the last import, 0 if none.
int import_interrupted_by();

}  // namespace vorlune::wsl
