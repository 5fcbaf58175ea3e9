// What "Run…" sends: the options a form fills, their checks, and the body of
// POST /containers/create they make.
#pragma once

#include "docker/types.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune {

class DockerClient;

// A container's port, published on this machine unless `publish` is off.
// The numbers are text as typed; the checks read them.
struct PortOption {
    std::string container_port;
    std::string protocol = "tcp";
    // Else bound to 127.0.0.1 only.
    bool all_interfaces = false;
    // The engine picks a free host port; `host_port` is then not read.
    bool any_free = false;
    std::string host_port;
    // Off: bound to no host port, and the host side is not read.
    bool publish = true;

    bool operator==(const PortOption&) const = default;
};

struct VolumeOption {
    enum class Kind { named, host_folder };
    Kind kind = Kind::named;
    // A volume's name (empty: named from the container and the path), or a
    // folder as this machine names it.
    std::string source;
    std::string target;
    bool read_only = false;

    bool operator==(const VolumeOption&) const = default;
};

enum class RestartPolicy { no, on_failure, unless_stopped };
inline constexpr int on_failure_retries = 5;

struct RunOptions {
    std::string image;
    // Empty: a fresh random name.
    std::string name;
    std::vector<PortOption> ports;
    std::vector<VolumeOption> volumes;
    // KEY=VALUE; empty lines are left out.
    std::vector<std::string> env;
    RestartPolicy restart = RestartPolicy::no;

    bool operator==(const RunOptions&) const = default;
};

// Where the engine runs, which decides how a host folder reaches it.
enum class EngineSide {
    // The bootstrap's daemon in the distribution: this machine's folders are
    // under /mnt/host (Linux) or /mnt/<drive> (Windows) there.
    distribution,
    // Another engine on this machine, which sees its folders as they are.
    local,
    // Another machine: named volumes only.
    remote,
};

// Where `docker`'s engine runs, which decides what folders it can mount.
EngineSide engine_side(const DockerClient& docker);

// How folders on this machine are written.
enum class HostPaths { posix, windows };

#ifdef _WIN32
inline constexpr HostPaths host_paths = HostPaths::windows;
#else
inline constexpr HostPaths host_paths = HostPaths::posix;
#endif

// A field the checks refused: which one ("port 2: host port") and why.
struct FieldProblem {
    std::string field;
    std::string text;

    bool operator==(const FieldProblem&) const = default;
};

// Every refused field, in the form's order; empty when all may be sent.
// Host folders are resolved on this machine, as with_resolved_folders does,
// and refused when that is no folder or one the engine cannot see.
std::vector<FieldProblem> check_run_options(const RunOptions& options, EngineSide engine, HostPaths paths);

// A folder as this machine resolves it: links followed, "." and ".." gone.
// Empty when it is not a folder here.
std::string resolve_host_folder(std::string_view folder);

// `options` with each host folder as resolve_host_folder gives it, as the
// engine is to mount it: what is sent is what was checked. A folder that does
// not resolve to an absolute one stays as written, for the checks to refuse.
RunOptions with_resolved_folders(RunOptions options, EngineSide engine, HostPaths paths);

bool valid_variable_name(std::string_view name);
// What the engine takes as a volume's (or a container's) name.
bool valid_volume_name(std::string_view name);

// A host folder (resolved) as the engine looks it up.
std::string engine_folder(std::string_view folder, EngineSide engine, HostPaths paths);

// A volume name from the container's name and the whole path: "web" and
// "/var/lib/data" make "web-var-lib-data".
std::string volume_name_for(std::string_view container, std::string_view target);

// The volume each of `options.volumes` is, in the container `container`: the
// name given, or else volume_name_for's, followed by "-2", "-3"… when another
// volume of the container has that name already. Empty for a host folder.
std::vector<std::string> volume_names(const RunOptions& options, std::string_view container);

// The body of POST /containers/create for checked options whose folders are
// resolved (with_resolved_folders), the container being named `name`.
std::string create_body(const RunOptions& options, std::string_view name, EngineSide engine, HostPaths paths);

// How many of an image's declared ports are published at first.
inline constexpr std::size_t ports_published_by_default = 32;

// The form's starting options for `image`: each declared port published on
// 127.0.0.1, under its own number, or under any free one for a number below
// 1024 or of a well-known service another program here may hold; past the
// first ports_published_by_default, the rest unpublished. Each volume a named
// volume, the image's environment as the starting lines.
RunOptions default_run_options(std::string image, const ImageInspect& inspected);

}  // namespace vorlune
