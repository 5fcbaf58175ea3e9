// The state of the "Run…" form: one image's options while it shows, and the
// options last started for each image in this session.
#pragma once

#include "docker/client.h"
#include "images/run_options.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vorlune {

#ifdef _WIN32
inline constexpr HostPaths host_paths = HostPaths::windows;
#else
inline constexpr HostPaths host_paths = HostPaths::posix;
#endif

// Where `docker`'s engine runs, which decides what folders it can mount.
EngineSide engine_side(const DockerClient& docker);

struct RunForm {
    bool open = false;
    // Brought to the front on the next frame.
    bool raise = false;
    // Waiting for the image's own settings.
    bool loading = false;
    // A run is under way; its stages arrive as RunReport.
    bool busy = false;
    std::string image;
    RunOptions options;
    // What the last "Start" refused; nothing was sent.
    std::vector<FieldProblem> problems;
    // The latest stage or failure of a run.
    std::string report;
    std::map<std::string, RunOptions> last_used;
    // How long "Start and open" waits for the port to answer.
    std::chrono::seconds open_wait{60};
};

}  // namespace vorlune
