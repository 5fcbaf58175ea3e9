// Where the Docker daemon is and how to reach it, read as the Docker CLI
// reads it: DOCKER_HOST, else the CLI's current context, else the default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune {

// Where the distribution's daemon listens. On Linux a unix socket in a folder
// only root may enter, so that no other user of the machine reaches it; WSL
// on Windows forwards only tcp from the distribution to the loopback.
#ifdef _WIN32
inline constexpr std::string_view default_docker_host = "tcp://localhost:2375";
inline constexpr std::string_view distribution_daemon_listens = "tcp://127.0.0.1:2375";
#else
inline constexpr std::string_view default_docker_host = "unix:///run/vorlune/docker.sock";
inline constexpr std::string_view distribution_daemon_listens = default_docker_host;
#endif

enum class DockerTransport { tcp, tls, unix_socket, named_pipe, ssh };

struct DockerEndpoint {
    DockerTransport transport = DockerTransport::tcp;
    std::string host;        // tcp, tls, ssh; without brackets
    std::string port;        // tcp, tls; ssh when given
    std::string user;        // ssh when given
    std::string path;        // unix socket or pipe name
    std::string tls_folder;  // ca.pem, cert.pem, key.pem; whichever are there
    bool tls_verify = true;
    std::string text;     // as it was given
    std::string error;    // set when no request can reach it: the reason
    std::string warning;  // one line worth showing once

    // For messages: "host:port", "unix:///path", "ssh://user@host:port", ...
    std::string readable() const;
    // "host:port" as the address gives the host.
    std::string authority() const;

    bool operator==(const DockerEndpoint&) const = default;
};

// One address in DOCKER_HOST form; `tls` makes tcp addresses TLS (port 2376 by default).
DockerEndpoint parse_docker_host(std::string_view text, bool tls = false);

// The value of an environment variable, or empty when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads DOCKER_HOST, DOCKER_TLS, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH, DOCKER_CONTEXT,
// DOCKER_CONFIG and HOME (USERPROFILE on Windows) through `environment`, and
// the CLI's config.json and context files. Never throws: a fault is `error`.
DockerEndpoint docker_endpoint(const EnvironmentLookup& environment);

// Lower-case hex SHA-256, as the CLI names a context's folders.
std::string sha256_hex(std::string_view text);

}  // namespace vorlune
