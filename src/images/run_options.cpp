#include "images/run_options.h"

#include <boost/json.hpp>

#include <charconv>
#include <filesystem>
#include <system_error>

namespace vorlune {
namespace {

namespace json = boost::json;

bool alnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); }
bool name_char(char ch) { return alnum(ch) || ch == '_' || ch == '.' || ch == '-'; }

// 1..65535 written in decimal digits only.
bool valid_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

bool windows_absolute(std::string_view folder) {
    return folder.size() >= 3 && alnum(folder[0]) && !(folder[0] >= '0' && folder[0] <= '9') && folder[1] == ':' &&
           (folder[2] == '\\' || folder[2] == '/');
}

bool host_absolute(std::string_view folder, HostPaths paths) {
    return paths == HostPaths::windows ? windows_absolute(folder) : folder.starts_with('/');
}

bool is_folder(std::string_view folder) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(std::string(folder)), ec);
}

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

std::vector<FieldProblem> check_run_options(const RunOptions& options, EngineSide engine, HostPaths paths) {
    std::vector<FieldProblem> problems;
    auto refuse = [&](std::string field, std::string text) { problems.push_back({std::move(field), std::move(text)}); };
    if (!options.name.empty() && !valid_volume_name(options.name))
        refuse("name", "letters, digits, \"_\", \".\" and \"-\", starting with a letter or digit, two at least");
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        const PortOption& port = options.ports[i];
        if (!valid_port(port.container_port)) refuse(numbered("port", i) + ": container port", "not a number 1-65535");
        if (port.protocol != "tcp" && port.protocol != "udp")
            refuse(numbered("port", i) + ": protocol", "neither tcp nor udp");
        if (!port.any_free && !valid_port(port.host_port))
            refuse(numbered("port", i) + ": host port", "not a number 1-65535");
    }
    for (std::size_t i = 0; i < options.volumes.size(); ++i) {
        const VolumeOption& volume = options.volumes[i];
        if (!volume.target.starts_with('/') || volume.target == "/")
            refuse(numbered("volume", i) + ": container path", "not an absolute path below /");
        if (volume.kind == VolumeOption::Kind::named) {
            if (!volume.source.empty() && !valid_volume_name(volume.source))
                refuse(numbered("volume", i) + ": volume name",
                       "letters, digits, \"_\", \".\" and \"-\", starting with a letter or digit, two at least");
        } else if (engine == EngineSide::remote) {
            refuse(numbered("volume", i) + ": host folder", "the engine runs on another machine: named volumes only");
        } else if (!host_absolute(volume.source, paths)) {
            refuse(numbered("volume", i) + ": host folder", "not an absolute path");
        } else if (!is_folder(volume.source)) {
            refuse(numbered("volume", i) + ": host folder", "no such folder");
        }
    }
    for (std::size_t i = 0; i < options.env.size(); ++i) {
        const std::string& line = options.env[i];
        if (line.empty()) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            refuse(numbered("environment line", i), "not KEY=VALUE");
        else if (!valid_variable_name(std::string_view(line).substr(0, equals)))
            refuse(numbered("environment line", i),
                   "the name is not letters, digits and \"_\", not starting with a digit");
    }
    return problems;
}

std::string engine_folder(std::string_view folder, EngineSide engine, HostPaths paths) {
    if (engine != EngineSide::distribution) return std::string(folder);
    if (paths == HostPaths::posix) {
        while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
        return folder == "/" ? std::string("/mnt/host") : "/mnt/host" + std::string(folder);
    }
    // As WSL mounts a drive: C:\x\y is /mnt/c/x/y.
    std::string out = "/mnt/";
    out += static_cast<char>(folder[0] >= 'A' && folder[0] <= 'Z' ? folder[0] - 'A' + 'a' : folder[0]);
    for (const char ch : folder.substr(2)) out += ch == '\\' ? '/' : ch;
    while (out.size() > 6 && out.ends_with('/')) out.pop_back();
    return out;
}

std::string volume_name_for(std::string_view container, std::string_view target) {
    if (container.starts_with('/')) container.remove_prefix(1);
    while (target.ends_with('/')) target.remove_suffix(1);
    std::string_view part = target.substr(target.rfind('/') == std::string_view::npos ? 0 : target.rfind('/') + 1);
    std::string name(container);
    name += '-';
    if (part.empty()) part = "volume";
    for (const char ch : part) name += name_char(ch) ? ch : '_';
    return name;
}

std::string create_body(const RunOptions& options, std::string_view name, EngineSide engine, HostPaths paths) {
    json::object exposed;
    json::object bindings;
    for (const PortOption& port : options.ports) {
        const std::string key = port.container_port + "/" + port.protocol;
        exposed[key] = json::object();
        json::object binding;
        binding["HostIp"] = port.all_interfaces ? "" : "127.0.0.1";
        binding["HostPort"] = port.any_free ? "" : port.host_port;
        json::value& list = bindings[key];
        if (!list.is_array()) list = json::array();
        list.get_array().push_back(std::move(binding));
    }
    json::array mounts;
    for (const VolumeOption& volume : options.volumes) {
        json::object mount;
        const bool named = volume.kind == VolumeOption::Kind::named;
        mount["Type"] = named ? "volume" : "bind";
        if (named)
            mount["Source"] = volume.source.empty() ? volume_name_for(name, volume.target) : volume.source;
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

RunOptions default_run_options(std::string image, const ImageInspect& inspected) {
    RunOptions options;
    options.image = std::move(image);
    for (const std::string& exposed : inspected.exposed_ports) {
        PortOption port;
        const auto slash = exposed.find('/');
        port.container_port = exposed.substr(0, slash);
        if (slash != std::string::npos) port.protocol = exposed.substr(slash + 1);
        port.host_port = port.container_port;
        options.ports.push_back(std::move(port));
    }
    for (const std::string& path : inspected.volumes) options.volumes.push_back({.target = path});
    options.env = inspected.env;
    return options;
}

}  // namespace vorlune
