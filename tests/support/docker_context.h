// Docker CLI context folders written by tests.
//
// write_docker_context lays a context out as `docker context create` does, in the
// folder DOCKER_CONFIG names (by default ~/.docker):
//   config.json                            {"currentContext": NAME} when `current`
//   contexts/meta/<ID>/meta.json           {"Name": NAME, "Metadata": {},
//                                           "Endpoints": {"docker": {"Host": HOST,
//                                                                    "SkipTLSVerify": bool}}}
//   contexts/tls/<ID>/docker/{ca,cert,key}.pem   the files found in `tls_files`
// where ID is the lower-case hex SHA-256 of NAME. The real docker CLI reads it back
// (`DOCKER_CONFIG=DIR docker context inspect`); tests/support/docker_context_test.cpp
// checks that.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorlune::test {

struct DockerContext {
    std::string name;  // the CLI's rule: [a-zA-Z0-9][a-zA-Z0-9_.+-]+
    std::string host;  // Endpoints.docker.Host, e.g. "tcp://127.0.0.1:23760"
    bool skip_tls_verify = false;
    // A folder holding ca.pem, cert.pem and key.pem (DOCKER_CERT_PATH's layout), or
    // empty for none. Whichever of the three is there is copied.
    std::filesystem::path tls_files;
};

// The folder name of a context: the hex SHA-256 of its name.
std::string docker_context_id(std::string_view name);

// Adds `context` to `config_dir` (created if missing), replacing a context of the
// same name; with `current`, config.json names it as the current context.
void write_docker_context(const std::filesystem::path& config_dir, const DockerContext& context, bool current = true);

}  // namespace vorlune::test
