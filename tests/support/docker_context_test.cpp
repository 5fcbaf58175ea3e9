// The context folders of docker_context.h, read back by the real docker CLI.
#include "docker_context.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace vorlune::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The result of one CLI run: `text` mixes stdout and stderr, and `status` stays -1 when the shell
// could not be started.
struct Output {
    int status;
    std::string text;
};

// `docker ARGS` with only DOCKER_CONFIG choosing the endpoint.
Output docker_cli(const fs::path& config, const std::string& args) {
    // DOCKER_HOST and DOCKER_CONTEXT would override the context named in config.json, so they are
    // removed from the environment. `args` reaches the shell as it stands, so callers quote what
    // needs it, as the --format argument below does.
    const std::string command =
        "env -u DOCKER_HOST -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH "
        "DOCKER_CONFIG='" +
        config.string() + "' docker " + args + " 2>&1";
    Output out{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.text.append(buf, n);
    // This is a wait status, not the bare exit code (an exit code of 1 reads as 256 on Linux), so
    // the tests compare it with 0 only.
    out.status = ::pclose(pipe);
    return out;
}

class DockerContextFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlune-context-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so `dir_` can be taken from `pattern` only
        // after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A folder with the named files, as DOCKER_CERT_PATH would hold them; the CLI
    // parses them, so they are a real (self-signed) certificate and its key.
    fs::path tls_files(const std::vector<std::string>& names) {
        // The full set is made apart from the folder handed out, so that folder can hold just a
        // part of it. The certificate is self-signed and therefore serves as its own CA file.
        // Nothing empties "certs" between calls in one test.
        const fs::path made = dir_ / "made";
        fs::create_directories(made);
        const std::string command = "cd '" + made.string() +
                                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-days 1 -subj /CN=vorlune-context -keyout key.pem -out cert.pem 2>/dev/null"
                                    " && cp cert.pem ca.pem";
        EXPECT_EQ(std::system(command.c_str()), 0);
        const fs::path folder = dir_ / "certs";
        fs::create_directories(folder);
        for (const auto& name : names) fs::copy_file(made / name, folder / name, fs::copy_options::overwrite_existing);
        return folder;
    }

    // The CLI's record of the named context, or of the current one for "".
    json::object inspect(const std::string& name = "") {
        const Output out = docker_cli(dir_ / "config", "context inspect " + name);
        // A failure here does not stop the function; the parse below then throws on the CLI's
        // error text.
        EXPECT_EQ(out.status, 0) << out.text;
        const json::value records = json::parse(out.text);
        // The CLI answers with an array even for one context. The record is returned by value
        // because `records` ends with this call.
        return records.as_array().at(0).as_object();
    }

    fs::path dir_;
};

// One context to write and read back. `tls` names the files to supply and is also the exact list
// expected from the CLI, so its order matters: ca, cert, key.
struct Case {
    const char* label;
    const char* name;
    const char* host;
    bool skip_tls_verify;
    std::vector<std::string> tls;
};

// GoogleTest finds this by argument-dependent lookup and shows the label in place of the raw bytes
// of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class DockerContextCases : public DockerContextFolder, public ::testing::WithParamInterface<Case> {};

TEST_P(DockerContextCases, CliReadsItAsTheCurrentContext) {
    const Case& c = GetParam();
    DockerContext context{c.name, c.host, c.skip_tls_verify, {}};
    // Without files the path stays empty, and no TLS folder is written at all.
    if (!c.tls.empty()) context.tls_files = tls_files(c.tls);
    write_docker_context(dir_ / "config", context);

    const json::object record = inspect();
    EXPECT_EQ(record.at("Name"), c.name);
    const json::object& endpoint = record.at("Endpoints").at("docker").as_object();
    EXPECT_EQ(endpoint.at("Host"), c.host);
    EXPECT_EQ(endpoint.at("SkipTLSVerify"), c.skip_tls_verify);

    std::vector<std::string> material;
    // When the context has no TLS files the "docker" key may be absent; `material` then stays
    // empty and matches an empty `c.tls`.
    if (const auto* tls = record.at("TLSMaterial").as_object().if_contains("docker")) {
        for (const auto& file : tls->as_array()) material.emplace_back(file.as_string());
    }
    EXPECT_EQ(material, c.tls);
}

// The names exercise upper case, dot, underscore and plus, which must survive the hashing and the
// CLI's own lookup. "skip" supplies one file of the three. Labels become part of the test names,
// so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Contexts, DockerContextCases,
    ::testing::Values(Case{"tls", "vorlune-tls", "tcp://127.0.0.1:23760", false, {"ca.pem", "cert.pem", "key.pem"}},
                      Case{"ssh", "Vorlune.ssh_2", "ssh://root@127.0.0.1:23722", false, {}},
                      Case{"skip", "vorlune+skip", "tcp://localhost:23760", true, {"ca.pem"}},
                      Case{"unix", "vorlune-unix", "unix:///tmp/vorlune-test/docker.sock", false, {}}),
    [](const auto& info) { return info.param.label; });

TEST_F(DockerContextFolder, OnlyTheOneMarkedCurrentIsCurrentAndRewritingReplaces) {
    write_docker_context(dir_ / "config", {"first", "tcp://127.0.0.1:1", false, {}});
    // Passing false leaves config.json alone, so "first" is still current when inspected without a
    // name.
    write_docker_context(dir_ / "config", {"second", "tcp://127.0.0.1:2", false, tls_files({"ca.pem"})}, false);
    EXPECT_EQ(inspect().at("Name"), "first");
    EXPECT_EQ(inspect("second").at("Endpoints").at("docker").at("Host"), "tcp://127.0.0.1:2");

    // Same name, new port, no TLS files, and current by default: the port must go from 2 to 3, the
    // copied ca.pem must vanish, and the current context must move.
    write_docker_context(dir_ / "config", {"second", "tcp://127.0.0.1:3", false, {}});
    const json::object second = inspect();
    EXPECT_EQ(second.at("Name"), "second");
    EXPECT_EQ(second.at("Endpoints").at("docker").at("Host"), "tcp://127.0.0.1:3");
    EXPECT_FALSE(second.at("TLSMaterial").as_object().contains("docker"));

    const Output names = docker_cli(dir_ / "config", "context ls -q");
    EXPECT_EQ(names.status, 0) << names.text;
    // "default" is built into the CLI and has no folder here. A single "second" shows that the
    // rewrite replaced the context rather than adding another.
    EXPECT_EQ(names.text, "default\nfirst\nsecond\n");
}

// With the TLS daemon's client files, the context reaches that daemon.
TEST_F(DockerContextFolder, TlsContextReachesTheTlsDaemon) {
    const char* host = std::getenv("VORLUNE_TEST_DOCKER_TLS_HOST");
    const char* certs = std::getenv("VORLUNE_TEST_DOCKER_TLS_CERTS");
    if (!host || !certs) GTEST_SKIP() << "VORLUNE_TEST_DOCKER_TLS_HOST and _CERTS are not set";
    write_docker_context(dir_ / "config", {"vorlune-tls", host, false, certs});
    // Inspecting an image needs an answer from the daemon, which must already hold
    // vorlune-seed:latest.
    const Output out = docker_cli(dir_ / "config", "image inspect --format '{{.Id}}' vorlune-seed:latest");
    EXPECT_EQ(out.status, 0) << out.text;

    // The same host without client files must fail, which shows that the success above depended on
    // the copied certificates.
    write_docker_context(dir_ / "config", {"vorlune-no-tls", host, false, {}});
    EXPECT_NE(docker_cli(dir_ / "config", "image inspect vorlune-seed:latest").status, 0);
}

}  // namespace
}  // namespace vorlune::test
