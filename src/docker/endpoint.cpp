/*
 * Works out which Docker daemon to talk to and describes it as a DockerEndpoint, without
 * connecting. docker_endpoint chooses the source: DOCKER_HOST, then a CLI context, then the
 * default address. Whichever it is, the address goes through parse_docker_host, which splits off
 * the scheme and leaves tcp and ssh to their own parsers. An unusable address or configuration is
 * reported in the endpoint's `error`, so that field has to be tested before the others are used.
 */
#include "docker/endpoint.h"

#include "docker/encoding.h"
#include "text/escape.h"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <sys/un.h>
#endif

namespace vorlune {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// A constant rather than a macro, so the branches that test it are compiled on both systems;
// #ifdef remains for what needs a system's own headers.
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

// Keeps the text as given, because readable() shows it for an endpoint with an error. The other
// fields keep their defaults and mean nothing then.
DockerEndpoint failed(std::string_view text, std::string reason) {
    DockerEndpoint out;
    out.text = text;
    out.error = std::move(reason);
    return out;
}

std::string in_quotes(std::string_view text) { return "\"" + escape_control(text) + "\""; }

#ifdef _WIN32
// Only there to let the length test compile: on Windows a unix address is refused before that
// test.
constexpr std::size_t socket_path_limit = 0;
#else
// sun_path, less its terminating NUL.
constexpr std::size_t socket_path_limit = sizeof(sockaddr_un::sun_path) - 1;
#endif

// The order matters: at most five characters, all of them digits, mean that stoi can neither throw
// nor overflow. "65535" passes, while "0" and "65536" fail the range.
bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int n = std::stoi(std::string(port));
    return n > 0 && n < 65536;
}

// host[:port] with an optional bracketed IPv6 host; false for a malformed one.
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
    if (!text.empty() && text.front() == '[') {
        // "[::1]:2375" gives the host "::1" and the port "2375". The brackets are dropped here and
        // put back by authority().
        auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        // "[[1]" would read back as another address.
        if (host.find('[') != std::string::npos) return false;
        text.remove_prefix(close + 1);
        // Without a port, `port` is left untouched, and the caller decides what an empty one
        // means.
        if (text.empty()) return !host.empty();
        if (text.front() != ':') return false;
        port = text.substr(1);
        return !host.empty() && valid_port(port);
    }
    // With no colon, rfind gives npos and substr takes the whole text as the host. "host:" is
    // refused, because its port is empty.
    auto colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        port = text.substr(colon + 1);
        if (!valid_port(port)) return false;
    }
    // A colon left in the host means an IPv6 address without brackets, where the port cannot be
    // told apart: "::1:2375" splits into "::1" and "2375" and is refused.
    return !host.empty() && host.find(':') == std::string::npos;
}

// `text` is the whole address for messages and `rest` the part after the scheme; they are the same
// when no scheme was given.
DockerEndpoint parse_tcp(std::string_view text, std::string_view rest, bool tls) {
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos && rest.substr(slash) != "/")
        return failed(text, "the Docker daemon address " + in_quotes(text) + " has a path after the port (" +
                                in_quotes(rest.substr(slash)) + "); only \"/\" may follow it");
    DockerEndpoint out;
    out.text = text;
    out.transport = tls ? DockerTransport::tls : DockerTransport::tcp;
    if (!split_host_port(authority, out.host, out.port))
        return failed(text, "the Docker daemon address " + in_quotes(text) + " is not host:port");
    // The engine's customary ports: 2376 with TLS, 2375 without.
    if (out.port.empty()) out.port = tls ? "2376" : "2375";
    return out;
}

// The characters of host names and of POSIX portable user names.
bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// split_host_port has already refused an empty host, which all_of would let through.
bool ssh_host(const std::string& host) {
    if (host.find(':') == std::string::npos) return std::all_of(host.begin(), host.end(), name_character);
    // An IPv6 literal, with an interface after '%' at most.
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(host, ec);
    // Parsing alone is not enough, since the characters after "%" must also be limited:
    // "fe80::1%eth0" can pass, but not with a blank or "$" in the interface name.
    return !ec &&
           std::all_of(host.begin(), host.end(), [](char c) { return name_character(c) || c == ':' || c == '%'; });
}

DockerEndpoint parse_ssh(std::string_view text, std::string_view rest) {
    if (windows)
        return failed(text, "the Docker daemon address " + in_quotes(text) +
                                " is an ssh address, which is not supported on this system");
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash) != "/")
        return failed(text, "the Docker daemon address " + in_quotes(text) + " has a path after the host");
    std::string_view authority = rest.substr(0, slash);
    DockerEndpoint out;
    out.text = text;
    out.transport = DockerTransport::ssh;
    // Splits at the last "@", so "a@b@host" gives the user "a@b", which the character check below
    // refuses.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.user = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (out.user.empty())
            return failed(text, "the Docker daemon address " + in_quotes(text) + " has an empty user");
    }
    // An ssh port that was not given stays empty; unlike for tcp, no default is filled in.
    if (!split_host_port(authority, out.host, out.port))
        return failed(text, "the Docker daemon address " + in_quotes(text) + " is not ssh://[user@]host[:port]");
    // ssh would read "-oProxyCommand=..." as an option.
    if (out.user.starts_with('-') || out.host.starts_with('-'))
        return failed(text, "the Docker daemon address " + in_quotes(text) +
                                " names an ssh user or host starting with \"-\", which is refused");
    // ssh expands them as %r and %h into commands of its configuration, which a shell runs.
    if (!std::all_of(out.user.begin(), out.user.end(), name_character))
        return failed(text, "the Docker daemon address " + in_quotes(text) +
                                " names an ssh user with a character other than letters, digits, \".\", \"_\" "
                                "and \"-\", which is refused");
    if (!ssh_host(out.host))
        return failed(text, "the Docker daemon address " + in_quotes(text) +
                                " names an ssh host that is neither a name of letters, digits, \".\", \"_\" and "
                                "\"-\" nor an IPv6 address in brackets, which is refused");
    return out;
}

// Empty only when the file cannot be opened. An empty file gives an empty text, which the callers
// then reject as JSON.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Folds an unset variable into the empty text, so callers have one case to test.
std::string non_empty(const EnvironmentLookup& environment, const char* name) {
    std::optional<std::string> value = environment(name);
    return value ? *value : std::string();
}

fs::path home_folder(const EnvironmentLookup& environment) {
    return fs::path(non_empty(environment, windows ? "USERPROFILE" : "HOME"));
}

// The CLI context's endpoint, or an error naming the file at fault.
DockerEndpoint from_context(const std::string& name, const fs::path& config) {
    // The CLI names a context's folder after the SHA-256 of the context's name. Only the digest
    // enters the path, so slashes or dots in the name have no effect on it.
    const std::string id = sha256_hex(name);
    const fs::path meta_path = config / "contexts" / "meta" / id / "meta.json";
    std::optional<std::string> meta = read_file(meta_path);
    if (!meta)
        return failed("context " + name, "the Docker CLI context " + in_quotes(name) + " has no readable " +
                                             in_quotes(meta_path.string()));
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(*meta, ec);
    // Points into `value`, which therefore has to live until the host has been parsed.
    const boost::json::value* host = nullptr;
    bool skip_verify = false;
    // Each level is checked for its type, as the file may hold any JSON. A parse error or a
    // missing level leaves `host` null and ends in the error below.
    if (!ec && value.is_object())
        if (const auto* endpoints = value.get_object().if_contains("Endpoints"); endpoints && endpoints->is_object())
            if (const auto* docker = endpoints->get_object().if_contains("docker"); docker && docker->is_object()) {
                host = docker->get_object().if_contains("Host");
                if (const auto* skip = docker->get_object().if_contains("SkipTLSVerify"); skip && skip->is_bool())
                    skip_verify = skip->get_bool();
            }
    if (!host || !host->is_string() || host->get_string().empty())
        return failed("context " + name, "the Docker CLI context " + in_quotes(name) +
                                             " gives no Endpoints.docker.Host in " + in_quotes(meta_path.string()));
    const fs::path tls_folder = config / "contexts" / "tls" / id / "docker";
    std::error_code fs_error;
    bool tls_files = false;
    // One of the three files is enough to ask for TLS. The overload with an error code does not
    // throw, and a file that cannot be examined counts as absent.
    for (const char* file : {"ca.pem", "cert.pem", "key.pem"})
        tls_files = tls_files || fs::exists(tls_folder / file, fs_error);
    // The flag matters only to tcp and http addresses or those without a scheme: a context with a
    // unix or ssh host keeps that transport even when TLS files exist. SkipTLSVerify turns TLS on
    // by itself, since there is nothing to skip without it.
    DockerEndpoint out = parse_docker_host(std::string_view(host->get_string()), tls_files || skip_verify);
    if (!out.error.empty()) return out;
    if (out.transport == DockerTransport::tls) {
        out.tls_folder = tls_folder.string();
        // Set only for a TLS endpoint, as is the warning, so SkipTLSVerify on a unix socket raises
        // none.
        out.tls_verify = !skip_verify;
        if (skip_verify)
            out.warning = "warning: the Docker CLI context " + in_quotes(name) +
                          " skips TLS verification: the daemon at " + escape_control(out.readable()) +
                          " is not checked";
    }
    return out;
}

}  // namespace

// The reverse of split_host_port: a host with a colon is IPv6 and gets its brackets back, as in
// "[::1]:2375". Without them the port would read as part of the address.
std::string DockerEndpoint::authority() const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) out += ":" + port;
    return out;
}

std::string DockerEndpoint::readable() const {
    // Returned as given, control characters included; code that shows it escapes it first, as the
    // warnings here do.
    if (!error.empty()) return text;
    switch (transport) {
        case DockerTransport::tcp:
        case DockerTransport::tls: return authority();
        case DockerTransport::unix_socket: return "unix://" + path;
        // Taken from `text`, because `path` already has its slashes turned into backslashes.
        // Cutting by length also works for a scheme in capitals.
        case DockerTransport::named_pipe: return "npipe://" + text.substr(std::string_view("npipe://").size());
        case DockerTransport::ssh: return "ssh://" + (user.empty() ? std::string() : user + "@") + authority();
    }
    return text;
}

// Refuses empty text and NUL characters before any scheme is looked at, so the parsers below need
// not test for them. `tls` has no effect on ssh, unix and npipe addresses.
DockerEndpoint parse_docker_host(std::string_view text, bool tls) {
    auto scheme_end = text.find("://");
    if (text.empty()) return failed(text, "the Docker daemon address is empty");
    // A context file's JSON can hold one; the system's calls would end the text there.
    if (text.find('\0') != std::string_view::npos)
        return failed(text, "the Docker daemon address " + in_quotes(text) + " holds a NUL character");
    // Without a scheme the text is host:port.
    if (scheme_end == std::string_view::npos) return parse_tcp(text, text, tls);
    std::string scheme(text.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = text.substr(scheme_end + 3);
    // "http" is a synonym of "tcp" and does not switch TLS off when `tls` is set. "https" matches
    // no scheme and is refused at the end.
    if (scheme == "tcp" || scheme == "http") return parse_tcp(text, rest, tls);
    if (scheme == "ssh") return parse_ssh(text, rest);
    if (scheme == "unix") {
        if (windows)
            return failed(text, "the Docker daemon address " + in_quotes(text) +
                                    " is a unix socket, which is not supported on this system");
        DockerEndpoint out;
        out.text = text;
        out.transport = DockerTransport::unix_socket;
        out.path = rest.empty() ? std::string("/var/run/docker.sock") : std::string(rest);
        // The path has to fit the fixed array of the socket address with its NUL: on Linux, 108
        // bytes leave room for 107.
        if (out.path.size() > socket_path_limit)
            return failed(text, "the Docker daemon address " + in_quotes(text) + " names a socket path longer than " +
                                    std::to_string(socket_path_limit) + " bytes");
        return out;
    }
    if (scheme == "npipe") {
        if (!windows)
            return failed(text, "the Docker daemon address " + in_quotes(text) +
                                    " is a named pipe, which is not supported on this system");
        DockerEndpoint out;
        out.text = text;
        out.transport = DockerTransport::named_pipe;
        // npipe:////./pipe/NAME is \\.\pipe\NAME
        out.path = rest.empty() ? std::string("//./pipe/docker_engine") : std::string(rest);
        std::replace(out.path.begin(), out.path.end(), '/', '\\');
        return out;
    }
    return failed(text, "the Docker daemon address " + in_quotes(text) + " uses the form " + in_quotes(scheme + "://") +
                            ", which this program does not support");
}

// The first source that is set decides, and an error in it is returned rather than passed over, so
// a mistyped DOCKER_HOST does not lead to a different daemon.
DockerEndpoint docker_endpoint(const EnvironmentLookup& environment) {
    // Text that is not valid UTF-8 counts as unset, and so does the empty text.
    auto variable = [&](const char* name) {
        std::string value = non_empty(environment, name);
        return detail::valid_utf8(value) ? value : std::string();
    };
    if (std::string host = variable("DOCKER_HOST"); !host.empty()) {
        // As the CLI reads them: any non-empty value sets each; DOCKER_TLS
        // turns TLS on without verification, DOCKER_TLS_VERIFY with it.
        const bool verify = !variable("DOCKER_TLS_VERIFY").empty();
        // Only emptiness counts, so DOCKER_TLS_VERIFY=0 also turns on TLS with verification.
        const bool tls = verify || !variable("DOCKER_TLS").empty();
        DockerEndpoint out = parse_docker_host(host, tls);
        // With a unix or ssh address the TLS variables are ignored, and no warning is given for
        // them.
        if (out.error.empty() && out.transport == DockerTransport::tls) {
            std::string certs = variable("DOCKER_CERT_PATH");
            out.tls_folder = certs.empty() ? (home_folder(environment) / ".docker").string() : certs;
            out.tls_verify = verify;
            if (!verify)
                out.warning =
                    "warning: DOCKER_TLS is set without DOCKER_TLS_VERIFY, which skips TLS verification: "
                    "the daemon at " +
                    escape_control(out.readable()) + " is not checked";
        }
        return out;
    }
    std::string config = variable("DOCKER_CONFIG");
    fs::path config_folder = config.empty() ? home_folder(environment) / ".docker" : fs::path(config);
    std::string context = variable("DOCKER_CONTEXT");
    // config.json is read only when DOCKER_CONTEXT names nothing, so a damaged file does no harm
    // while the variable is set.
    if (context.empty()) {
        const fs::path config_path = config_folder / "config.json";
        // A missing file is normal and leaves the context empty, which leads to the default
        // daemon.
        if (std::optional<std::string> text = read_file(config_path)) {
            boost::system::error_code ec;
            boost::json::value value = boost::json::parse(*text, ec);
            // A file that is there but unreadable as JSON stops here: it may name another context,
            // and falling back would silently pick a different engine.
            if (ec || !value.is_object())
                return failed(default_docker_host, "the Docker CLI configuration " + in_quotes(config_path.string()) +
                                                       " is not a JSON object");
            if (const auto* current = value.get_object().if_contains("currentContext"); current && current->is_string())
                context = current->get_string();
        }
    }
    // "default" is the CLI's built-in context. It has no meta.json, so from_context would report
    // it as missing.
    if (context.empty() || context == "default") return parse_docker_host(default_docker_host);
    return from_context(context, config_folder);
}

// Gives 64 lower-case digits, the form of the CLI's folder names; upper case would miss them on a
// case-sensitive file system.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[32];
#ifdef _WIN32
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // Filled beforehand, so that the text below is built from defined bytes even when the provider
    // cannot be opened.
    std::fill(std::begin(digest), std::end(digest), 0);
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
        // The parameter is not const, hence the cast; the input is only read.
        BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                   static_cast<ULONG>(text.size()), digest, sizeof digest);
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
#else
    // EVP_Digest writes the digest's length here, 32 for SHA-256, which fills the array exactly.
    unsigned int size = sizeof digest;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
#endif
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        // High half first, and always two digits: 0x0F becomes "0f".
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

}  // namespace vorlune
