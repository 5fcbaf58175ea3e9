// Daemon addresses as the Docker CLI reads them: DOCKER_HOST, the CLI's
// current context, the default.
#include "docker/client.h"
#include "docker/endpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace vorlune {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using Environment = std::map<std::string, std::string>;

// Resolves an endpoint from a map in place of the process environment. The lookup tells an absent
// key (nullopt) from one set to an empty string, a difference the cases with an empty DOCKER_HOST,
// DOCKER_TLS or DOCKER_TLS_VERIFY depend on.
DockerEndpoint endpoint_for(const Environment& environment) {
    return docker_endpoint([&](const char* name) -> std::optional<std::string> {
        auto at = environment.find(name);
        if (at == environment.end()) return std::nullopt;
        return at->second;
    });
}

// One row of the address table, filled by position. A row may stop early and take the defaults of
// the remaining fields, so a new field belongs at the end, or the values of longer rows shift into
// the wrong members.
struct AddressCase {
    std::string docker_host;  // empty: unset
    std::string readable;     // empty: unusable
    std::string error_part;   // a part of the reason when unusable
    DockerTransport transport = DockerTransport::tcp;
    // Empty means that the test skips the comparison, as in the unix rows; port works the same
    // way.
    std::string host = {};
    std::string port = {};
    std::string link_host = "localhost";
    bool tls = false;                 // with DOCKER_TLS_VERIFY=1
    Environment extra = {};           // more of the environment
    std::optional<bool> verify = {};  // TLS verified; without it, a warning says so
};

// GoogleTest finds this overload by argument-dependent lookup and prints it for a failing row;
// without it the struct would show up as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << "DOCKER_HOST=" << c.docker_host; }

class Address : public testing::TestWithParam<AddressCase> {};

using T = DockerTransport;

TEST_P(Address, ReadsAsTheCliDoes) {
    const AddressCase& c = GetParam();
    // A home folder that does not exist keeps the Docker configuration of whoever runs the test
    // out of the result. It also fixes the default TLS folder, /nonexistent/.docker, which tls
    // rows compare.
    Environment environment{{"HOME", "/nonexistent"}};
    if (!c.docker_host.empty()) environment["DOCKER_HOST"] = c.docker_host;
    if (c.tls) environment["DOCKER_TLS_VERIFY"] = "1";
    // insert keeps keys that are there already: an extra entry for HOME, or for DOCKER_HOST in a
    // row that sets it, would be dropped without notice.
    environment.insert(c.extra.begin(), c.extra.end());
    DockerEndpoint endpoint = endpoint_for(environment);
    // Built for unusable endpoints too, so the constructor must accept an endpoint that carries an
    // error.
    DockerClient client(endpoint);
    if (c.readable.empty()) {
        // An unusable row needs a non-empty error_part: find("") returns 0 for any text, even an
        // empty error, and the check would then prove nothing.
        EXPECT_NE(endpoint.error.find(c.error_part), std::string::npos) << endpoint.error;
        EXPECT_EQ(client.address(), c.docker_host);
        return;
    }
    EXPECT_EQ(endpoint.error, "");
    EXPECT_EQ(endpoint.transport, c.transport);
    EXPECT_EQ(client.address(), c.readable);
    EXPECT_EQ(client.link_host(), c.link_host);
    if (!c.host.empty()) {
        EXPECT_EQ(endpoint.host, c.host);
    }
    if (!c.port.empty()) {
        EXPECT_EQ(endpoint.port, c.port);
    }
    // The certificate folder is DOCKER_CERT_PATH when given, else .docker under HOME. The row with
    // /certs takes the first way, the other tls rows the second.
    if (c.transport == T::tls) {
        auto certs = c.extra.find("DOCKER_CERT_PATH");
        EXPECT_EQ(endpoint.tls_folder, certs == c.extra.end() ? "/nonexistent/.docker" : certs->second);
    }
    // Tests whether the row states an expectation, not its value: a row with verify set to false
    // enters here as well.
    if (c.verify) {
        EXPECT_EQ(endpoint.tls_verify, *c.verify);
        // Works both ways: with verify false the warning must contain this text, with verify true
        // it must not.
        EXPECT_EQ(endpoint.warning.find("skips TLS verification: the daemon at " + c.readable + " is not checked") !=
                      std::string::npos,
                  !*c.verify)
            << endpoint.warning;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Address,
    testing::Values(
        // Unset: the distribution's daemon, on a socket only root may reach.
        AddressCase{"", "unix:///run/vorlune/docker.sock", "", T::unix_socket},
        AddressCase{"tcp://localhost:2375", "localhost:2375", "", T::tcp, "localhost", "2375"},
        AddressCase{"tcp://127.0.0.1:2375/", "127.0.0.1:2375", "", T::tcp, "127.0.0.1", "2375"},
        AddressCase{"tcp://engine.example", "engine.example:2375", "", T::tcp, "engine.example", "2375",
                    "engine.example"},
        AddressCase{"tcp://engine.example", "engine.example:2376", "", T::tls, "engine.example", "2376",
                    "engine.example", true},
        AddressCase{"tcp://[::1]:2375", "[::1]:2375", "", T::tcp, "::1", "2375"},
        AddressCase{"http://h:1", "h:1", "", T::tcp, "h", "1", "h"},
        AddressCase{"h:1", "h:1", "", T::tcp, "h", "1", "h"},
        AddressCase{"unix:///var/run/docker.sock", "unix:///var/run/docker.sock", "", T::unix_socket},
        AddressCase{"unix:///run/user/1000/podman/podman.sock", "unix:///run/user/1000/podman/podman.sock", "",
                    T::unix_socket},
        AddressCase{"ssh://engine.example", "ssh://engine.example", "", T::ssh, "engine.example", "", "engine.example"},
        AddressCase{"ssh://me@engine.example:2222", "ssh://me@engine.example:2222", "", T::ssh, "engine.example",
                    "2222", "engine.example"},
        AddressCase{"ssh://root@127.0.0.1", "ssh://root@127.0.0.1", "", T::ssh, "127.0.0.1"},
        AddressCase{"npipe:////./pipe/docker_engine", "", "not supported on this system"},
        AddressCase{"fd://", "", "\"fd://\", which this program does not support"},
        AddressCase{"vsock://3:2375", "", "\"vsock://\""},
        AddressCase{"tcp://h:2375/v1.40", "", "a path after the port"},
        AddressCase{"tcp://h:99999", "", "not host:port"}, AddressCase{"tcp://:2375", "", "not host:port"},
        AddressCase{"[[1]", "", "not host:port"}, AddressCase{"ssh://u@[a[b]:22", "", "not ssh://[user@]host[:port]"},
        AddressCase{"ssh://-oProxyCommand=touch", "", "starting with \"-\""},
        AddressCase{"ssh://-oProxyCommand=x@h", "", "starting with \"-\""},
        AddressCase{"ssh://h/some/path", "", "a path after the host"},
        // ssh names of the characters host and user names use, so none that a shell reads reaches %h or %r.
        AddressCase{"ssh://user.name_x-1@Host-1.example_x", "ssh://user.name_x-1@Host-1.example_x", "", T::ssh,
                    "Host-1.example_x", "", "Host-1.example_x"},
        AddressCase{"ssh://me@[::1]:2222", "ssh://me@[::1]:2222", "", T::ssh, "::1", "2222"},
        AddressCase{"ssh://[fe80::1%eth0]", "ssh://[fe80::1%eth0]", "", T::ssh, "fe80::1%eth0", "", "fe80::1%eth0"},
        AddressCase{"ssh://me;touch@h", "", "an ssh user with a character other than"},
        AddressCase{"ssh://a b@h", "", "an ssh user with a character other than"},
        AddressCase{"ssh://$(id)@h", "", "an ssh user with a character other than"},
        AddressCase{"ssh://h$(id)", "", "an ssh host that is neither"},
        AddressCase{"ssh://h`id`", "", "an ssh host that is neither"},
        AddressCase{"ssh://h;id", "", "an ssh host that is neither"},
        AddressCase{"ssh://h%h", "", "an ssh host that is neither"},
        AddressCase{"ssh://h\tx", "", "an ssh host that is neither"},
        AddressCase{"ssh://h\xc3\xb4te", "", "an ssh host that is neither"},
        AddressCase{"ssh://[fe80::1%$(id)]", "", "an ssh host that is neither"},
        AddressCase{"ssh://[::1;id]", "", "an ssh host that is neither"},
        // DOCKER_TLS as the CLI reads it: any non-empty value is TLS, verified only with DOCKER_TLS_VERIFY.
        AddressCase{"tcp://engine.example",
                    "engine.example:2376",
                    "",
                    T::tls,
                    "engine.example",
                    "2376",
                    "engine.example",
                    false,
                    {{"DOCKER_TLS", "1"}},
                    false},
        AddressCase{"tcp://engine.example:2375",
                    "engine.example:2375",
                    "",
                    T::tls,
                    "engine.example",
                    "2375",
                    "engine.example",
                    false,
                    {{"DOCKER_TLS", "0"}, {"DOCKER_CERT_PATH", "/certs"}},
                    false},
        AddressCase{"tcp://engine.example",
                    "engine.example:2376",
                    "",
                    T::tls,
                    "engine.example",
                    "2376",
                    "engine.example",
                    false,
                    {{"DOCKER_TLS", "1"}, {"DOCKER_TLS_VERIFY", "1"}},
                    true},
        AddressCase{"tcp://engine.example",
                    "engine.example:2376",
                    "",
                    T::tls,
                    "engine.example",
                    "2376",
                    "engine.example",
                    true,
                    {},
                    true},
        AddressCase{"tcp://engine.example",
                    "engine.example:2375",
                    "",
                    T::tcp,
                    "engine.example",
                    "2375",
                    "engine.example",
                    false,
                    {{"DOCKER_TLS", ""}}},
        AddressCase{"unix:///var/run/docker.sock",
                    "unix:///var/run/docker.sock",
                    "",
                    T::unix_socket,
                    "",
                    "",
                    "localhost",
                    false,
                    {{"DOCKER_TLS", "1"}},
                    true},
        // The longest path a socket address holds, and one byte more.
        AddressCase{"unix:///" + std::string(106, 's'), "unix:///" + std::string(106, 's'), "", T::unix_socket},
        AddressCase{"unix:///" + std::string(107, 's'), "", "longer than 107 bytes"},
        AddressCase{"tcp://h\0ost:1"s, "", "holds a NUL character"},
        AddressCase{"ssh://h\0-oProxyCommand=x"s, "", "holds a NUL character"}));

// A Docker CLI configuration folder written by the test.
class Context : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it picked over the six X characters, so the pattern has to be a
        // writable array and folder_ can be set only after the call.
        char pattern[] = "/tmp/vorlune-context-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Creates missing parent folders and replaces a file that is there, which lets one test go
    // through several states of config.json. The temporary stream is destroyed at the end of the
    // statement, so the text is flushed before the next endpoint_for reads it.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    void context(const std::string& name, const std::string& host, bool skip_verify = false) {
        write(folder_ / "contexts" / "meta" / sha256_hex(name) / "meta.json",
              R"({"Name":")" + name + R"(","Metadata":{},"Endpoints":{"docker":{"Host":")" + host +
                  R"(","SkipTLSVerify":)" + (skip_verify ? "true" : "false") + "}}}");
    }

    // Names the folder without making it; a context has TLS files once a test writes one here.
    fs::path tls_folder(const std::string& name) { return folder_ / "contexts" / "tls" / sha256_hex(name) / "docker"; }

    // Both variables are assigned after extra is taken, so they win over a caller's value and the
    // test's own folder is the configuration that gets read.
    Environment environment(Environment extra = {}) {
        extra["DOCKER_CONFIG"] = folder_.string();
        extra["HOME"] = "/nonexistent";
        return extra;
    }

    fs::path folder_;
};

// A missing config.json, a current context named "default" and a config.json without that key all
// give the same address.
TEST_F(Context, NoneOrDefaultIsTheDefaultAddress) {
    EXPECT_EQ(endpoint_for(environment()).readable(), "unix:///run/vorlune/docker.sock");
    write(folder_ / "config.json", R"({"auths":{},"currentContext":"default"})");
    EXPECT_EQ(endpoint_for(environment()).readable(), "unix:///run/vorlune/docker.sock");
    write(folder_ / "config.json", R"({"auths":{}})");
    EXPECT_EQ(endpoint_for(environment()).readable(), "unix:///run/vorlune/docker.sock");
    // A file that does not parse is an error that names it, not a silent fall back to the default
    // address.
    write(folder_ / "config.json", "{not json");
    EXPECT_NE(endpoint_for(environment()).error.find("config.json"), std::string::npos);
}

TEST_F(Context, CurrentContextOrDockerContextGivesTheEndpoint) {
    context("colima", "unix:///home/me/.colima/default/docker.sock");
    context("remote", "ssh://me@engine.example");
    write(folder_ / "config.json", R"({"currentContext":"colima"})");
    EXPECT_EQ(endpoint_for(environment()).readable(), "unix:///home/me/.colima/default/docker.sock");
    // config.json still names colima here, so this shows DOCKER_CONTEXT winning over
    // currentContext.
    EXPECT_EQ(endpoint_for(environment({{"DOCKER_CONTEXT", "remote"}})).readable(), "ssh://me@engine.example");
    // DOCKER_HOST comes first; an empty one is unset.
    EXPECT_EQ(endpoint_for(environment({{"DOCKER_HOST", "tcp://h:1"}})).readable(), "h:1");
    EXPECT_EQ(endpoint_for(environment({{"DOCKER_HOST", ""}})).readable(),
              "unix:///home/me/.colima/default/docker.sock");
    // No context "gone" was written: the choice fails with its name instead of going on to colima.
    DockerEndpoint missing = endpoint_for(environment({{"DOCKER_CONTEXT", "gone"}}));
    EXPECT_NE(missing.error.find("\"gone\""), std::string::npos) << missing.error;
}

TEST_F(Context, TlsFilesMakeItTlsAndSkipVerifyWarns) {
    context("secure", "tcp://engine.example:2376");
    // Its presence is what counts: "x" is no certificate, yet the transport becomes TLS.
    write(tls_folder("secure") / "ca.pem", "x");
    DockerEndpoint secure = endpoint_for(environment({{"DOCKER_CONTEXT", "secure"}}));
    EXPECT_EQ(secure.transport, DockerTransport::tls);
    EXPECT_EQ(secure.tls_folder, tls_folder("secure").string());
    EXPECT_TRUE(secure.tls_verify);
    EXPECT_EQ(secure.warning, "");

    // No TLS file here: SkipTLSVerify alone makes the transport TLS, which in turn makes 2376 the
    // default port.
    context("lax", "tcp://engine.example", true);
    DockerEndpoint lax = endpoint_for(environment({{"DOCKER_CONTEXT", "lax"}}));
    EXPECT_EQ(lax.transport, DockerTransport::tls);
    EXPECT_EQ(lax.port, "2376");
    EXPECT_FALSE(lax.tls_verify);
    EXPECT_NE(lax.warning.find("skips TLS verification"), std::string::npos);

    // The warning is written as it is: the host's control characters are escaped.
    context("lax-escape", R"(tcp://\u001b]0;x\u0007h)", true);
    // The raw string holds JSON escapes, which parsing turns into the bytes 0x1b and 0x07. The
    // host keeps those bytes (\a is 0x07), while the warning spells them out as text.
    DockerEndpoint escaped = endpoint_for(environment({{"DOCKER_CONTEXT", "lax-escape"}}));
    EXPECT_EQ(escaped.error, "");
    EXPECT_EQ(escaped.host, "\x1b]0;x\ah");
    EXPECT_NE(escaped.warning.find("the daemon at \\x1b]0;x\\x07h:2376 is"), std::string::npos) << escaped.warning;

    // A lone slash after the port does not count as a path; the "pathy" context below shows that
    // one more character does.
    context("plain", "tcp://engine.example:2375/");
    EXPECT_EQ(endpoint_for(environment({{"DOCKER_CONTEXT", "plain"}})).transport, DockerTransport::tcp);
    context("pathy", "tcp://engine.example:2375/x");
    EXPECT_NE(endpoint_for(environment({{"DOCKER_CONTEXT", "pathy"}})).error.find("path"), std::string::npos);
    // JSON can hold a NUL, which a socket address would read as its end.
    context("nul", R"(unix:///run/docker.sock\u0000x)");
    EXPECT_NE(endpoint_for(environment({{"DOCKER_CONTEXT", "nul"}})).error.find("NUL"), std::string::npos);
}

TEST_F(Context, CertPathNamesTheTlsFolder) {
    DockerEndpoint endpoint = endpoint_for(
        environment({{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/certs"}}));
    EXPECT_EQ(endpoint.transport, DockerTransport::tls);
    EXPECT_EQ(endpoint.tls_folder, "/certs");
    // DOCKER_TLS_VERIFY that is set but empty counts as off.
    EXPECT_EQ(endpoint_for(environment({{"DOCKER_HOST", "tcp://h"}, {"DOCKER_TLS_VERIFY", ""}})).transport,
              DockerTransport::tcp);
}

// The fixture names its folders with sha256_hex itself, so a changed hash could go unnoticed
// there; this fixed digest pins it from outside.
TEST(ContextName, IsHashedAsTheCliDoes) {
    // sha256("default"), as `docker context inspect` names the folder.
    EXPECT_EQ(sha256_hex("default"), "37a8eec1ce19687d132fe29051dca629d164e2c4958ba141d5f4133a33f0688f");
}

}  // namespace
}  // namespace vorlune
