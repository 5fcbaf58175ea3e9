// The client against real daemons over every transport it speaks: tcp, a
// unix socket, TLS with a client certificate, ssh through `docker system
// dial-stdio`, and a newer engine that refuses API 1.40.
#include "docker/client.h"
#include "docker_sync.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <map>

namespace vorlune {
namespace {

namespace asio = boost::asio;

// Runs the same ping and listing checks against several daemons, each described by a set of
// environment variables, an expected API version and the image tags it must list. A case's
// variables pass through expand() and client_for() into docker_endpoint(), so the client is set up
// from the case and not from the process's own DOCKER_* settings. Separate tests cover a pull over
// ssh, an ssh connection that fails, and the descriptors and arguments an ssh child receives. The
// ssh tests depend on PATH, which is changed for the whole process.
struct TransportCase {
    std::string name;
    std::map<std::string, std::string> environment;  // values name test variables as "$NAME"
    std::vector<std::string> seeds;
    std::string api_version;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of a dump of the struct.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

std::string expand(const std::string& value) {
    if (!value.starts_with('$')) return value;
    const char* set = std::getenv(value.c_str() + 1);
    return set ? set : "";
}

// A variable the case does not list is reported as nullopt, which differs from one that is listed
// but expands to an empty string.
DockerClient client_for(const TransportCase& c) {
    return DockerClient(docker_endpoint([&](const char* name) -> std::optional<std::string> {
        auto at = c.environment.find(name);
        if (at == c.environment.end()) return std::nullopt;
        return expand(at->second);
    }));
}

class Transport : public testing::TestWithParam<TransportCase> {
protected:
    // Runs once for the parameterized suite and once for the TEST_F suite, since GoogleTest treats
    // them as two. The wrapper's folder goes in front so that its ssh is found before the
    // system's.
    static void SetUpTestSuite() {
        // The fixture's ssh wrapper adds the test's config and key.
        const std::string path = test::env_or("VORLUNE_TEST_SSH_BIN", "/nonexistent") + std::string(":") +
                                 test::env_or("PATH", "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_here(context_, std::move(task));
    }

    asio::io_context context_;
};

TEST_P(Transport, PingsAndListsTheSeeds) {
    const TransportCase& c = GetParam();
    DockerClient client = client_for(c);
    run(client.ping());
    std::vector<std::string> tags;
    for (const auto& image : run(client.list_images()))
        tags.insert(tags.end(), image.repo_tags.begin(), image.repo_tags.end());
    for (const auto& seed : c.seeds) EXPECT_NE(std::find(tags.begin(), tags.end(), seed), tags.end()) << seed;
    // Checked after requests have been made: the engine that refuses 1.40 must end up at 1.44.
    EXPECT_EQ(client.api_version(), c.api_version);
    EXPECT_NO_THROW(run(client.list_containers()));
    // The connection went back to the pool and serves the next request.
    EXPECT_EQ(client.idle_connections(), 1u);
    // Had this ping opened a connection of its own and pooled it, the count below would be 2.
    run(client.ping());
    EXPECT_EQ(client.idle_connections(), 1u);
}

// The last argument makes the case's name the test's suffix, as in
// RealDaemons/Transport.PingsAndListsTheSeeds/tcp. Names must therefore be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RealDaemons, Transport,
    testing::Values(TransportCase{"tcp", {{"DOCKER_HOST", "$VORLUNE_TEST_DOCKER"}}, {"vorlune-seed:latest"}, "1.40"},
                    TransportCase{
                        "unix", {{"DOCKER_HOST", "$VORLUNE_TEST_DOCKER_UNIX"}}, {"vorlune-seed:latest"}, "1.40"},
                    TransportCase{"tls",
                                  {{"DOCKER_HOST", "$VORLUNE_TEST_DOCKER_TLS_HOST"},
                                   {"DOCKER_TLS_VERIFY", "1"},
                                   {"DOCKER_CERT_PATH", "$VORLUNE_TEST_DOCKER_TLS_CERTS"}},
                                  {"vorlune-seed:latest"},
                                  "1.40"},
                    TransportCase{"ssh", {{"DOCKER_HOST", "$VORLUNE_TEST_SSH_HOST"}}, {"vorlune-seed:latest"}, "1.40"},
                    TransportCase{"new_engine",
                                  {{"DOCKER_HOST", "$VORLUNE_TEST_DOCKER_NEW"}},
                                  {"vorlune-seed:latest", "vorlune-empty:latest"},
                                  "1.44"}),
    [](const auto& info) { return info.param.name; });

// TEST_F works on this parameterized fixture as long as the body never calls GetParam(), which
// needs a TEST_P.
TEST_F(Transport, PullsThroughSsh) {
    const std::string repository = test::test_registry_address() + "/vorlune/layers";
    // Layers left by an earlier pull would otherwise be found in place.
    test::remove_repository(repository);
    DockerClient client = client_for({"ssh", {{"DOCKER_HOST", "$VORLUNE_TEST_SSH_HOST"}}, {}, ""});
    auto records = run(test::drain(client.create_image({repository, "", "", "v1", ""})));
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(records.back().status);
    EXPECT_NE(records.back().status->find(repository + ":v1"), std::string::npos) << *records.back().status;
}

TEST_F(Transport, SshFailureSaysWhatSshSaid) {
    // The address has no leading "$", so expand() hands it on untouched. Port 1 is expected to
    // have no listener, and ssh's own message names the port.
    DockerClient client = client_for({"ssh", {{"DOCKER_HOST", "ssh://nobody@127.0.0.1:1"}}, {}, ""});
    try {
        run(client.ping());
        FAIL() << "no error";
    } catch (const DockerError& e) {
        EXPECT_NE(std::string(e.what()).find("port 1"), std::string::npos) << e.what();
    }
}

// An `ssh` that names its open descriptors, a terminal escape and its
// arguments on standard error and fails: the failure carries that, escaped.
TEST(SshChild, InheritsOnlyTheStandardStreamsAndGetsAnArgumentList) {
    // A writable array, because mkdtemp fills in the X's in place.
    char folder[] = "/tmp/vorlune-ssh-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string script = std::string(folder) + "/ssh";
    // The script writes to standard error only and joins its arguments with blanks, so their order
    // can be checked as one string.
    std::ofstream(script) << "#!/bin/sh\nls /proc/self/fd | sort -n | tr '\\n' ' ' >&2\n"
                             "printf '\\033[2K\\n' >&2\necho \"args: $*\" >&2\nexit 255\n";
    ::chmod(script.c_str(), 0755);
    // The old PATH is kept behind the new folder, as the script itself needs ls, sort and tr, and
    // is put back once the client has failed.
    const std::string saved = test::env_or("PATH", "/usr/bin:/bin");
    ::setenv("PATH", (std::string(folder) + ":" + saved).c_str(), 1);
    asio::io_context context;
    // Stays empty if nothing is thrown, and then the searches below for expected text fail.
    std::string text;
    try {
        // The temporary client lives until the end of the full expression, so it outlasts the ping
        // that runs on it.
        test::run_here(context, DockerClient("ssh://me@engine.example:2222").ping());
    } catch (const DockerError& e) {
        text = e.what();
    }
    ::setenv("PATH", saved.c_str(), 1);
    std::filesystem::remove_all(folder);
    // ls itself holds one more descriptor for the folder it reads.
    EXPECT_NE(text.find("0 1 2 3 \\x1b[2K\\nargs: "), std::string::npos) << text;
    // With 0, 1 and 2 as the standard streams and 3 held by ls, a descriptor leaked from this
    // process would show up as an extra number.
    EXPECT_EQ(text.find("0 1 2 3 4"), std::string::npos) << text;
    EXPECT_NE(
        text.find("-o BatchMode=yes -o ConnectTimeout=120 -T -l me -p 2222 -- engine.example docker system dial-stdio"),
        std::string::npos)
        << text;
}

}  // namespace
}  // namespace vorlune
