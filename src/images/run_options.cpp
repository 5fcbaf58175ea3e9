/*
 * Prepares the settings for a new container and writes them as the JSON body of the engine's
 * create request. default_run_options derives first settings from an inspected image,
 * with_resolved_folders replaces host folders by their real paths, and check_run_options lists
 * what cannot be used. create_body checks nothing itself and relies on settings that passed, above
 * all for folders. Where the engine runs and which path style the host has decide how a folder is
 * judged and how it is rewritten for the engine.
 */
#include "images/run_options.h"

#include "docker/client.h"
#include "docker/endpoint.h"
#include "text/escape.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

namespace vorlune {
namespace {

namespace json = boost::json;

// Compares with ASCII ranges, so the result does not depend on the locale and the bytes of other
// UTF-8 letters are refused.
bool alnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); }
bool name_char(char ch) { return alnum(ch) || ch == '_' || ch == '.' || ch == '-'; }

// 1..65535 written in decimal digits only.
bool valid_port(std::string_view text) {
    // Five digits are at most 99999, which fits the unsigned value.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached, or "80x" would pass as 80. Parsing to an unsigned value also
    // refuses a sign or a leading space.
    return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

bool windows_absolute(std::string_view folder) {
    // The slash after the colon is required: "C:\x" passes, while "C:x" is relative to that
    // drive's current folder. A share such as "\\server\x" has no drive letter and fails.
    return folder.size() >= 3 && alnum(folder[0]) && !(folder[0] >= '0' && folder[0] <= '9') && folder[1] == ':' &&
           (folder[2] == '\\' || folder[2] == '/');
}

bool host_absolute(std::string_view folder, HostPaths paths) {
    return paths == HostPaths::windows ? windows_absolute(folder) : folder.starts_with('/');
}

// The bootstrap's daemon listens there, in the distribution.
bool bootstrap_address(const std::string& address) {
#ifdef _WIN32
    return address == "127.0.0.1:2375" || address == "localhost:2375";
#else
    return address == parse_docker_host(distribution_daemon_listens).readable();
#endif
}

// Why the engine cannot mount `folder` as it resolves here; empty when it can.
std::string folder_problem(std::string_view folder, EngineSide engine, HostPaths paths) {
    const std::string resolved = resolve_host_folder(folder);
    // An empty result covers a missing folder, a path to something other than a folder and text
    // that cannot form a path.
    if (resolved.empty()) return "no such folder";
    // A mapped network drive resolves to its share, which the engine has no path to.
    if (!host_absolute(resolved, paths)) return "resolves to " + escape_control(resolved) + ", which is not on a drive";
    // Only a distribution on a POSIX host needs the check below. It compares whole path parts, so
    // "/dev" and "/dev/shm" are refused but "/devel" is not. The resolved path is tested, which
    // also catches a link leading into one of these folders.
    if (engine != EngineSide::distribution || paths != HostPaths::posix) return {};
    // The distribution covers these with empty read-only folders under /mnt/host.
    for (const std::string_view hidden : {"/dev", "/proc", "/sys", "/run"})
        if (resolved.starts_with(hidden) && (resolved.size() == hidden.size() || resolved[hidden.size()] == '/'))
            return "resolves to " + escape_control(resolved) + ", under " + std::string(hidden) +
                   ", which is hidden from the engine";
    return {};
}

// Services another program on this machine may listen on, or expect to find
// here: ssh, mail, DNS, the web, SQL Server, Oracle, Docker, MySQL, remote
// desktop, PostgreSQL, AMQP, VNC, Redis, Tor, Elasticsearch, memcached,
// MongoDB.
constexpr std::array<unsigned, 19> service_ports{22,   25,   53,   80,   443,  1433, 1521, 2375,  2376, 3306,
                                                 3389, 5432, 5672, 5900, 6379, 9050, 9200, 11211, 27017};

// A declared port that is not to take its own number on this machine.
bool kept_for_services(std::string_view container_port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(container_port.data(), container_port.data() + container_port.size(), value);
    // Text that is not one plain number, such as a range "8000-8010", is not held back.
    if (ec != std::errc() || end != container_port.data() + container_port.size()) return false;
    // 443 is held back by the lower bound, 5432 by the table, and 8080 by neither.
    return value < 1024 || std::find(service_ports.begin(), service_ports.end(), value) != service_ports.end();
}

// Indexes count from 0 but the messages from 1, so index 0 of "port" reads "port 1".
std::string numbered(std::string_view what, std::size_t index) {
    return std::string(what) + " " + std::to_string(index + 1);
}

std::string_view restart_name(RestartPolicy policy) {
    switch (policy) {
        case RestartPolicy::on_failure: return "on-failure";
        case RestartPolicy::unless_stopped: return "unless-stopped";
        case RestartPolicy::no: break;
    }
    return "no";
}

}  // namespace

// The order matters: an address that is the bootstrap's own counts as the distribution even if its
// links also go to localhost. What fits none of the tests is taken as remote, for which host
// folders are refused.
EngineSide engine_side(const DockerClient& docker) {
    const std::string address = docker.address();
    if (address.starts_with("ssh://")) return EngineSide::remote;
    if (bootstrap_address(address)) return EngineSide::distribution;
    return docker.link_host() == "localhost" ? EngineSide::local : EngineSide::remote;
}

bool valid_variable_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char ch : name)
        if (!alnum(ch) && ch != '_') return false;
    return true;
}

bool valid_volume_name(std::string_view name) {
    // The engine's own rule: two characters at least, the first a letter or digit.
    if (name.size() < 2 || !alnum(name[0])) return false;
    for (const char ch : name)
        if (!name_char(ch)) return false;
    return true;
}

// Collects every problem and does not stop at the first, so the form can mark all fields at once;
// an empty result means the options passed. It reads the file system for host folders, so the
// answer holds for the moment of the call.
std::vector<FieldProblem> check_run_options(const RunOptions& options, EngineSide engine, HostPaths paths) {
    std::vector<FieldProblem> problems;
    auto refuse = [&](std::string field, std::string text) { problems.push_back({std::move(field), std::move(text)}); };
    // An empty container name is allowed, and a given one must follow the same rule as a volume
    // name.
    if (!options.name.empty() && !valid_volume_name(options.name))
        refuse("name", "letters, digits, \"_\", \".\" and \"-\", starting with a letter or digit, two at least");
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        const PortOption& port = options.ports[i];
        if (!valid_port(port.container_port)) refuse(numbered("port", i) + ": container port", "not a number 1-65535");
        if (port.protocol != "tcp" && port.protocol != "udp")
            refuse(numbered("port", i) + ": protocol", "neither tcp nor udp");
        // The host port matters only when the port is published under a fixed number; otherwise
        // whatever the field holds is ignored.
        if (port.publish && !port.any_free && !valid_port(port.host_port))
            refuse(numbered("port", i) + ": host port", "not a number 1-65535");
    }
    for (std::size_t i = 0; i < options.volumes.size(); ++i) {
        const VolumeOption& volume = options.volumes[i];
        if (!volume.target.starts_with('/') || volume.target == "/")
            refuse(numbered("volume", i) + ": container path", "not an absolute path below /");
        if (volume.kind == VolumeOption::Kind::named) {
            // An empty source is accepted because volume_names makes up a name for it.
            if (!volume.source.empty() && !valid_volume_name(volume.source))
                refuse(numbered("volume", i) + ": volume name",
                       "letters, digits, \"_\", \".\" and \"-\", starting with a letter or digit, two at least");
        } else if (engine == EngineSide::remote) {
            refuse(numbered("volume", i) + ": host folder", "the engine runs on another machine: named volumes only");
        } else if (!host_absolute(volume.source, paths)) {
            refuse(numbered("volume", i) + ": host folder", "not an absolute path");
        } else if (std::string problem = folder_problem(volume.source, engine, paths); !problem.empty()) {
            refuse(numbered("volume", i) + ": host folder", std::move(problem));
        }
    }
    for (std::size_t i = 0; i < options.env.size(); ++i) {
        const std::string& line = options.env[i];
        if (line.empty()) continue;
        // Only the first "=" separates: "A=b=c" sets A to "b=c". With "=x" the name is empty and
        // is refused.
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            refuse(numbered("environment line", i), "not KEY=VALUE");
        else if (!valid_variable_name(std::string_view(line).substr(0, equals)))
            refuse(numbered("environment line", i),
                   "the name is not letters, digits and \"_\", not starting with a digit");
    }
    return problems;
}

std::string resolve_host_folder(std::string_view folder) {
    namespace fs = std::filesystem;
    try {
        // The form's text is UTF-8, which a narrow path is not on Windows.
        std::error_code ec;
        // canonical follows links, removes "." and ".." and fails when the path does not exist, so
        // a result names a real place on disk.
        const fs::path resolved = fs::canonical(fs::path(std::u8string(folder.begin(), folder.end())), ec);
        if (ec || !fs::is_directory(resolved, ec)) return {};
        const std::u8string text = resolved.u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        // Text that no path can hold (not UTF-8 on Windows) names no folder.
        return {};
    }
}

// Changes only absolute host folders; named volumes pass through as they are.
RunOptions with_resolved_folders(RunOptions options, EngineSide engine, HostPaths paths) {
    if (engine == EngineSide::remote) return options;
    for (VolumeOption& volume : options.volumes) {
        // A relative folder would resolve against the working folder: the checks refuse it as written.
        if (volume.kind != VolumeOption::Kind::host_folder || !host_absolute(volume.source, paths)) continue;
        std::string resolved = resolve_host_folder(volume.source);
        // A folder that does not resolve, or resolves to something that is not absolute in this
        // path style, keeps its text, so that check_run_options can still name the problem.
        if (!resolved.empty() && host_absolute(resolved, paths)) volume.source = std::move(resolved);
    }
    return options;
}

// Gives the path under which the engine sees a host folder. For a distribution the folder must
// have passed host_absolute, because the Windows branch reads the drive letter and skips the colon
// without testing them.
std::string engine_folder(std::string_view folder, EngineSide engine, HostPaths paths) {
    if (engine != EngineSide::distribution) return std::string(folder);
    if (paths == HostPaths::posix) {
        while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
        // "/home/me/" becomes "/mnt/host/home/me". The root is a case of its own, since appending
        // it would leave a slash at the end.
        return folder == "/" ? std::string("/mnt/host") : "/mnt/host" + std::string(folder);
    }
    // As WSL mounts a drive: C:\x\y is /mnt/c/x/y.
    std::string out = "/mnt/";
    out += static_cast<char>(folder[0] >= 'A' && folder[0] <= 'Z' ? folder[0] - 'A' + 'a' : folder[0]);
    // Starting after the colon keeps the first separator: "C:\Users\me" gives "/mnt/c" and then
    // "/Users/me". The loop below stops at the 6 characters of "/mnt/c", so "C:\" becomes just
    // that.
    for (const char ch : folder.substr(2)) out += ch == '\\' ? '/' : ch;
    while (out.size() > 6 && out.ends_with('/')) out.pop_back();
    return out;
}

// Joins the container's name and the parts of the target with dashes: "/web" and "/var/lib/my
// data" give "web-var-lib-my_data". Different targets can give the same name, as "/a/b" and "/a-b"
// do; volume_names tells them apart.
std::string volume_name_for(std::string_view container, std::string_view target) {
    if (container.starts_with('/')) container.remove_prefix(1);
    std::string name(container);
    const std::size_t bare = name.size();
    while (!target.empty()) {
        // With no slash left, find returns npos, and min turns it into the length, so the last
        // part is taken whole.
        const std::size_t slash = std::min(target.find('/'), target.size());
        // Doubled or leading slashes make empty parts, which add no dash.
        if (slash > 0) {
            name += '-';
            for (const char ch : target.substr(0, slash)) name += name_char(ch) ? ch : '_';
        }
        // The limit matters for the last part, where slash + 1 would go past the end of the view.
        target.remove_prefix(std::min(slash + 1, target.size()));
    }
    // A target without any part, such as "/", would otherwise leave the bare container name.
    if (name.size() == bare) name += "-volume";
    return name;
}

// Returns one entry for each volume at the same index; entries of host folders stay empty. The
// names the user gave are collected in a first pass, so a derived name cannot take one that
// appears later in the list.
std::vector<std::string> volume_names(const RunOptions& options, std::string_view container) {
    std::vector<std::string> names(options.volumes.size());
    std::set<std::string, std::less<>> taken;
    for (std::size_t i = 0; i < options.volumes.size(); ++i) {
        const VolumeOption& volume = options.volumes[i];
        if (volume.kind == VolumeOption::Kind::named && !volume.source.empty()) {
            names[i] = volume.source;
            taken.insert(volume.source);
        }
    }
    for (std::size_t i = 0; i < options.volumes.size(); ++i) {
        const VolumeOption& volume = options.volumes[i];
        if (volume.kind != VolumeOption::Kind::named || !volume.source.empty()) continue;
        const std::string base = volume_name_for(container, volume.target);
        std::string name = base;
        // With "web-data" taken, the next volume of that base becomes "web-data-2", then
        // "web-data-3". Each derived name joins the set, so later ones avoid it as well.
        for (int n = 2; taken.contains(name); ++n) name = base + "-" + std::to_string(n);
        taken.insert(name);
        names[i] = std::move(name);
    }
    return names;
}

// The options should have passed check_run_options. name is used only to derive volume names and
// is not written into the body as the container's own name.
std::string create_body(const RunOptions& options, std::string_view name, EngineSide engine, HostPaths paths) {
    json::object exposed;
    json::object bindings;
    for (const PortOption& port : options.ports) {
        // The engine's key for a port, such as "80/tcp"; the same number under udp is a separate
        // entry.
        const std::string key = port.container_port + "/" + port.protocol;
        // Kept when unpublished: the image declares it all the same.
        exposed[key] = json::object();
        if (!port.publish) continue;
        json::object binding;
        // To the engine an empty address means all interfaces, and an empty host port below means
        // that it picks a free one.
        binding["HostIp"] = port.all_interfaces ? "" : "127.0.0.1";
        binding["HostPort"] = port.any_free ? "" : port.host_port;
        json::value& list = bindings[key];
        // A new key starts as null and is made an array here. A second option for the same
        // container port finds the array and adds its binding, so one port can be published on
        // several host ports.
        if (!list.is_array()) list = json::array();
        list.get_array().push_back(std::move(binding));
    }
    json::array mounts;
    const std::vector<std::string> volumes = volume_names(options, name);
    for (std::size_t i = 0; i < options.volumes.size(); ++i) {
        const VolumeOption& volume = options.volumes[i];
        json::object mount;
        const bool named = volume.kind == VolumeOption::Kind::named;
        mount["Type"] = named ? "volume" : "bind";
        if (named)
            mount["Source"] = volumes[i];
        else
            mount["Source"] = engine_folder(volume.source, engine, paths);
        mount["Target"] = volume.target;
        mount["ReadOnly"] = volume.read_only;
        mounts.push_back(std::move(mount));
    }
    json::array env;
    for (const std::string& line : options.env)
        if (!line.empty()) env.emplace_back(line);
    json::object restart;
    restart["Name"] = restart_name(options.restart);
    // The engine takes a retry count only together with the on-failure policy.
    if (options.restart == RestartPolicy::on_failure) restart["MaximumRetryCount"] = on_failure_retries;

    json::object host;
    host["PortBindings"] = std::move(bindings);
    host["Mounts"] = std::move(mounts);
    host["RestartPolicy"] = std::move(restart);
    json::object body;
    body["Image"] = options.image;
    body["ExposedPorts"] = std::move(exposed);
    body["Env"] = std::move(env);
    body["HostConfig"] = std::move(host);
    return json::serialize(body);
}

// Turns what the image declares into options that can be edited; nothing is checked here.
RunOptions default_run_options(std::string image, const ImageInspect& inspected) {
    RunOptions options;
    options.image = std::move(image);
    for (const std::string& exposed : inspected.exposed_ports) {
        PortOption port;
        const auto slash = exposed.find('/');
        // "53/udp" splits into "53" and "udp". Without a slash the whole text is the port, and the
        // protocol keeps the default of PortOption.
        port.container_port = exposed.substr(0, slash);
        if (slash != std::string::npos) port.protocol = exposed.substr(slash + 1);
        port.host_port = port.container_port;
        // The declared number still fills host_port, but for a service port any_free makes
        // create_body leave it out: 5432 gets a free port, 8080 keeps its own.
        port.any_free = kept_for_services(port.container_port);
        // The size is read before this port is added, so exactly the first
        // ports_published_by_default ports are published and the rest are only listed.
        port.publish = options.ports.size() < ports_published_by_default;
        options.ports.push_back(std::move(port));
    }
    for (const std::string& path : inspected.volumes) options.volumes.push_back({.target = path});
    options.env = inspected.env;
    return options;
}

}  // namespace vorlune
