// The Docker client over TLS, run under Wine against the test daemon whose
// port wants a client certificate of a throwaway CA (VORLUNE_TEST_DOCKER_TLS_HOST,
// its client files in VORLUNE_TEST_DOCKER_TLS_CERTS): reached as DOCKER_HOST
// gives it and as a CLI context gives it, and refused with the reason.
#include "docker_context.h"
#include "docker/client.h"
#include "docker/endpoint.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <windows.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vorlune;

namespace {

using Environment = std::map<std::string, std::string>;

std::string tls_host() { return test::env_or("VORLUNE_TEST_DOCKER_TLS_HOST", "tcp://127.0.0.1:23760"); }
fs::path client_files() { return test::env_or("VORLUNE_TEST_DOCKER_TLS_CERTS", ""); }

EnvironmentLookup lookup(const Environment& environment) {
    return [environment](const char* name) -> std::optional<std::string> {
        auto at = environment.find(name);
        if (at == environment.end()) return std::nullopt;
        return at->second;
    };
}

bool has_seed(const std::vector<ImageSummary>& images) {
    for (const auto& image : images)
        for (const auto& tag : image.repo_tags)
            if (tag == "vorlune-seed:latest") return true;
    return false;
}

class DaemonTls : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(client_files().empty()) << "VORLUNE_TEST_DOCKER_TLS_CERTS is not set";
        folder_ = fs::temp_directory_path() / ("vorlune-tls-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A DOCKER_CERT_PATH with `files` from the fixture's client folder and,
    // when given, `ca` as its ca.pem.
    fs::path cert_path(const std::string& name, const std::vector<std::string>& files, const fs::path& ca = {}) {
        const fs::path out = folder_ / name;
        fs::create_directories(out);
        for (const auto& file : files) fs::copy_file(client_files() / file, out / file);
        if (!ca.empty()) fs::copy_file(ca, out / "ca.pem");
        return out;
    }

    fs::path folder_;
    boost::asio::io_context context_;
};

TEST_F(DaemonTls, PingsAndListsByAddressAndByContext) {
    const fs::path config = folder_ / "config";
    test::write_docker_context(config, {"vorlune-tls", tls_host(), false, client_files()});
    struct Case {
        const char* what;
        Environment environment;
    };
    const Case cases[] = {
        {"DOCKER_HOST with DOCKER_TLS_VERIFY",
         {{"DOCKER_HOST", tls_host()}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", client_files().string()}}},
        // The context's folder name is the SHA-256 of its name, made here by
        // OpenSSL and read back through the system's hashing.
        {"the CLI's current context with TLS files", {{"DOCKER_CONFIG", config.string()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DockerEndpoint endpoint = docker_endpoint(lookup(c.environment));
        ASSERT_EQ(endpoint.error, "");
        EXPECT_EQ(endpoint.transport, DockerTransport::tls);
        EXPECT_TRUE(endpoint.tls_verify);
        const DockerClient client(endpoint);
        test::run_here(context_, client.ping());
        EXPECT_TRUE(has_seed(test::run_here(context_, client.list_images())));
        // The second request rides the first one's connection: one handshake.
        EXPECT_EQ(client.idle_connections(), 1u);
        test::run_here(context_, client.ping());
        EXPECT_EQ(client.idle_connections(), 1u);
    }
}

TEST_F(DaemonTls, RefusalsNameTheDaemonAndTheReason) {
    const char* other_ca = std::getenv("VORLUNE_TEST_TLS_CA");
    ASSERT_TRUE(other_ca) << "VORLUNE_TEST_TLS_CA (a CA that did not sign the daemon's certificate) is not set";
    struct Case {
        const char* what;
        std::vector<std::string> files;
        fs::path ca;
        const char* reason;
    };
    const Case cases[] = {
        {"a ca.pem of another CA", {"cert.pem", "key.pem"}, other_ca, "certificate verify failed"},
        // Then the system's roots decide, and none of them signed it.
        {"no ca.pem", {"cert.pem", "key.pem"}, {}, "certificate verify failed"},
        {"no client certificate", {"ca.pem"}, {}, "alert bad certificate"},
    };
    const std::string address = tls_host().substr(std::string_view("tcp://").size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Environment environment{{"DOCKER_HOST", tls_host()},
                                      {"DOCKER_TLS_VERIFY", "1"},
                                      {"DOCKER_CERT_PATH", cert_path(c.what, c.files, c.ca).string()}};
        const DockerClient client(docker_endpoint(lookup(environment)));
        try {
            test::run_here(context_, client.ping());
            ADD_FAILURE() << "the daemon answered";
        } catch (const DockerError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("the Docker daemon at " + address + ": "), std::string::npos) << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
        EXPECT_EQ(client.idle_connections(), 0u);
    }
}

}  // namespace
