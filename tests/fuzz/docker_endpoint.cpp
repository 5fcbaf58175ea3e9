// Where the daemon is, read from DOCKER_HOST or the CLI's context files. A
// usable endpoint names something a request can reach and reads back the same
// from its own text; messages hold no control characters; DOCKER_CONFIG set
// to HOME/.docker reads as DOCKER_CONFIG unset.
//
// Input: byte 0 holds flags (bit 0: DOCKER_TLS_VERIFY=1, bit 1:
// DOCKER_CERT_PATH, bit 2: a meta.json, bit 3: a config.json, bit 4: the
// context's ca.pem, bit 5: DOCKER_CONTEXT set, bit 6: DOCKER_TLS=1); the rest is split at "--next--"
// into DOCKER_HOST, the context's name, meta.json and config.json.
#include "docker/endpoint.h"
#include "text/escape.h"
#include "scratch_folder.h"

#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using vorlune::DockerEndpoint;
using vorlune::DockerTransport;

constexpr std::string_view separator = "--next--";

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool valid_port(const std::string& port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int n = std::stoi(port);
    return n >= 1 && n <= 65535;
}

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool clean(const std::string& text) { return vorlune::escape_control(text) == text; }

// The address in DOCKER_HOST form that readable() stands for.
std::string address_of(const DockerEndpoint& e) {
    switch (e.transport) {
        case DockerTransport::tcp:
        case DockerTransport::tls: return "tcp://" + e.readable();
        default: return e.readable();
    }
}

// `found`: read from the environment, which names the TLS files too.
void check(const DockerEndpoint& e, bool found) {
    if (!clean(e.error) || !clean(e.warning)) std::abort();
    if (!e.error.empty()) {
        if (e.readable() != e.text) std::abort();
        return;
    }
    switch (e.transport) {
        case DockerTransport::tcp:
        case DockerTransport::tls:
            if (e.host.empty() || !valid_port(e.port) || !e.user.empty()) std::abort();
            if (found && e.transport == DockerTransport::tls && e.tls_folder.empty()) std::abort();
            // TLS without verification always says so.
            if (found && e.transport == DockerTransport::tls && !e.tls_verify && e.warning.empty()) std::abort();
            break;
        case DockerTransport::ssh:
            // Read by ssh as an option otherwise.
            if (e.host.empty() || e.host.starts_with('-') || e.user.starts_with('-')) std::abort();
            // Nothing a shell reads reaches ssh's %h and %r.
            if (!std::all_of(e.user.begin(), e.user.end(), name_character) ||
                !std::all_of(e.host.begin(), e.host.end(),
                             [](char c) { return name_character(c) || c == ':' || c == '%'; }) ||
                (e.host.find(':') == std::string::npos && e.host.find('%') != std::string::npos))
                std::abort();
            if (!e.port.empty() && !valid_port(e.port)) std::abort();
            break;
        case DockerTransport::unix_socket:
            if (e.path.empty() || e.path.size() >= sizeof(sockaddr_un{}.sun_path)) std::abort();
            break;
        case DockerTransport::named_pipe: std::abort();  // not on this system
    }
    for (const std::string* part : {&e.host, &e.user, &e.path})
        if (part->find('\0') != std::string::npos) std::abort();
    const DockerEndpoint again = vorlune::parse_docker_host(address_of(e), e.transport == DockerTransport::tls);
    if (!again.error.empty() || again.transport != e.transport || again.host != e.host || again.port != e.port ||
        again.user != e.user || again.path != e.path)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // HOME of the lookups.
    static const fuzz::ScratchFolder home("fuzz-docker-endpoint");
    const unsigned flags = data[0];
    std::array<std::string_view, 4> fields;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto end = rest.find(separator);
        fields[i] = rest.substr(0, end);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + separator.size());
    }
    const auto [docker_host, name, meta, config] = fields;

    const fs::path folder = home.path / ".docker";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    const std::string id = vorlune::sha256_hex(name);
    if (flags & 4) write(folder / "contexts" / "meta" / id / "meta.json", meta);
    if (flags & 8) write(folder / "config.json", config);
    if (flags & 16) write(folder / "contexts" / "tls" / id / "docker" / "ca.pem", "");

    std::map<std::string, std::string, std::less<>> environment{{"HOME", home.path.string()},
                                                                {"DOCKER_HOST", std::string(docker_host)}};
    if (flags & 1) environment["DOCKER_TLS_VERIFY"] = "1";
    if (flags & 2) environment["DOCKER_CERT_PATH"] = (home.path / "certs").string();
    if (flags & 32) environment["DOCKER_CONTEXT"] = std::string(name);
    if (flags & 64) environment["DOCKER_TLS"] = "1";
    auto lookup = [&](const char* variable) -> std::optional<std::string> {
        auto at = environment.find(variable);
        if (at == environment.end()) return std::nullopt;
        return at->second;
    };

    const DockerEndpoint found = vorlune::docker_endpoint(lookup);
    check(found, true);
    environment["DOCKER_CONFIG"] = folder.string();
    if (!(vorlune::docker_endpoint(lookup) == found)) std::abort();

    for (bool tls : {false, true}) check(vorlune::parse_docker_host(docker_host, tls), false);
    return 0;
}
