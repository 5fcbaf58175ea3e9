#include "tls_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace vorlune::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, issued by `issuer` (itself when null); signed by the caller.
X509* new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    X509* certificate = X509_new();
    check(certificate != nullptr, "X509_new");
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

std::string pem_of(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

}  // namespace

struct Authority::Impl {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~Impl() {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

Authority::Authority(const std::string& name) : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    impl_->certificate = new_certificate(impl_->key, name, nullptr);
    add_extension(impl_->certificate, impl_->certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(impl_->certificate, impl_->certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(impl_->certificate, impl_->certificate, NID_subject_key_identifier, "hash");
    check(X509_sign(impl_->certificate, impl_->key, EVP_sha256()) > 0, "X509_sign");
}

Authority::~Authority() = default;

std::string Authority::certificate_pem() const { return pem_of(impl_->certificate); }

CertificateAndKey Authority::own_credentials() const { return {pem_of(impl_->certificate), pem_of(impl_->key)}; }

CertificateAndKey Authority::issue(const std::string& dns_name, bool with_loopback_ip) const {
    EVP_PKEY* key = new_key();
    X509* certificate = new_certificate(key, dns_name, impl_->certificate);
    const std::string names = "DNS:" + dns_name + (with_loopback_ip ? ",IP:127.0.0.1" : "");
    add_extension(certificate, impl_->certificate, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate, impl_->certificate, NID_subject_alt_name, names.c_str());
    add_extension(certificate, impl_->certificate, NID_ext_key_usage, "serverAuth");
    add_extension(certificate, impl_->certificate, NID_authority_key_identifier, "keyid");
    check(X509_sign(certificate, impl_->key, EVP_sha256()) > 0, "X509_sign");
    CertificateAndKey result{pem_of(certificate) + certificate_pem(), pem_of(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return result;
}

struct TlsPeer::Impl {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::thread thread;

    mutable std::mutex mutex;
    struct Route {
        std::string raw;
        Pacing pacing;
    };
    std::map<std::string, Route> routes;
    CertificateAndKey credentials;
    std::vector<ReceivedRequest> requests;

    std::unique_ptr<ssl::context> server_context() {
        std::lock_guard lock(mutex);
        auto result = std::make_unique<ssl::context>(ssl::context::tls_server);
        result->use_certificate_chain(asio::buffer(credentials.certificate_pem));
        result->use_private_key(asio::buffer(credentials.key_pem), ssl::context::pem);
        return result;
    }

    Route answer(ReceivedRequest received) {
        std::lock_guard lock(mutex);
        auto found = routes.find(std::string(received.request.target()));
        requests.push_back(std::move(received));
        return found == routes.end() ? Route{TlsPeer::not_found(), {}} : found->second;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto tls = server_context();
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        boost::system::error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ReceivedRequest received;
        if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
            received.server_name = name;
        beast::flat_buffer buffer;
        co_await http::async_read(stream, buffer, received.request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const Route route = answer(std::move(received));
        const std::string& raw = route.raw;
        const std::size_t piece = route.pacing.piece ? route.pacing.piece : raw.size();
        asio::steady_timer pause(stream.get_executor());
        for (std::size_t at = 0; at < raw.size(); at += piece) {
            co_await asio::async_write(stream, asio::buffer(raw.substr(at, piece)),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            pause.expires_after(route.pacing.pause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (route.pacing.hold) {
            char ignored[512];
            while (!ec)
                co_await stream.async_read_some(asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!acceptor.is_open()) co_return;
                continue;
            }
            asio::co_spawn(context, serve(std::move(socket)), asio::detached);
        }
    }
};

TlsPeer::TlsPeer()
    : trusted_(std::make_unique<Authority>("Vorlune test authority")),
      untrusted_(std::make_unique<Authority>("Some other authority")),
      impl_(std::make_unique<Impl>()) {
    char pattern[] = "/tmp/vorlune-signin-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    const std::string bundle = directory_ + "/trusted.pem";
    std::ofstream(bundle) << trusted_->certificate_pem();
    // Read by set_default_verify_paths on every new client context.
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    unsetenv("SSL_CERT_DIR");

    present_trusted();
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 443);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->context.run(); });
}

TlsPeer::~TlsPeer() {
    impl_->context.stop();
    impl_->thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void TlsPeer::route(const std::string& target, std::string raw, Pacing pacing) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[target] = {std::move(raw), pacing};
}

std::string TlsPeer::not_found() {
    return http_response(404, "Not Found", "<html><body><h1>404 Not Found</h1></body></html>",
                         "Content-Type: text/html\r\n");
}

void TlsPeer::present(CertificateAndKey credentials) {
    std::lock_guard lock(impl_->mutex);
    impl_->credentials = std::move(credentials);
}

void TlsPeer::present_trusted() { present(trusted_->issue("localhost")); }

std::vector<ReceivedRequest> TlsPeer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void TlsPeer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

TlsPeer& TlsPeer::shared() {
    static TlsPeer peer;
    return peer;
}

std::string http_response(int status, const std::string& reason, const std::string& body,
                          const std::string& extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace vorlune::test
