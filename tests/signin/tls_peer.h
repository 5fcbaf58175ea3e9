// A real HTTPS server on 127.0.0.1:443 inside the test process, with
// certificates from throwaway authorities made at start-up. Building one
// points OpenSSL's trust (SSL_CERT_FILE) at the trusted authority only.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorlune::test {

struct CertificateAndKey {
    std::string certificate_pem;
    std::string key_pem;
};

// A certificate authority that can issue server certificates.
class Authority {
public:
    explicit Authority(const std::string& name);
    ~Authority();
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    std::string certificate_pem() const;
    // The authority's own certificate and key, to present as a self-signed server.
    CertificateAndKey own_credentials() const;
    // A server certificate for `dns_name` (and 127.0.0.1 when `with_loopback_ip`).
    CertificateAndKey issue(const std::string& dns_name, bool with_loopback_ip = true) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How an answer goes out: in pieces of `piece` bytes (0: whole) with
// `pause` after each, then the TLS close; or, with `hold`, the connection
// stays open and silent until the client closes it.
struct Pacing {
    std::size_t piece = 0;
    std::chrono::milliseconds pause{0};
    bool hold = false;
};

struct ReceivedRequest {
    boost::beast::http::request<boost::beast::http::string_body> request;
    std::string server_name;  // SNI; empty when none was sent
};

class TlsPeer {
public:
    // Binds 127.0.0.1:443; throws when it cannot.
    TlsPeer();
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // `raw` is written as it stands: status line, headers and body.
    void route(const std::string& target, std::string raw, Pacing pacing = {});
    // The answer to a request for a target with no route.
    static std::string not_found();
    // Presents `credentials` on the connections that follow.
    void present(CertificateAndKey credentials);
    void present_trusted();

    const Authority& trusted() const { return *trusted_; }
    const Authority& untrusted() const { return *untrusted_; }

    std::vector<ReceivedRequest> requests() const;
    void clear_requests();

    // The one peer of the process, made on first use.
    static TlsPeer& shared();

private:
    struct Impl;
    std::unique_ptr<Authority> trusted_;
    std::unique_ptr<Authority> untrusted_;
    std::string directory_;
    std::unique_ptr<Impl> impl_;
};

// An HTTP/1.1 response with a Content-Length that matches `body`.
std::string http_response(int status, const std::string& reason, const std::string& body,
                          const std::string& extra_headers = "Content-Type: application/json\r\n");

}  // namespace vorlune::test
