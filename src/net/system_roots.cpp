/*
 * Fills a TLS context's verification store with the machine's root certificates, copied one by one
 * on Windows.
 */
#include "net/system_roots.h"

#ifdef _WIN32
// Before OpenSSL's headers, which undo its X509_NAME and kin.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace vorlune {

#ifdef _WIN32
void use_system_roots(boost::asio::ssl::context& context) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) throw boost::system::system_error(static_cast<int>(GetLastError()), boost::system::system_category());
    X509_STORE* roots = SSL_CTX_get_cert_store(context.native_handle());
    // Each call frees the certificate passed in and returns null at the end, so the loop releases
    // nothing itself.
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(store, cert));) {
        const unsigned char* der = cert->pbCertEncoded;
        // d2i_X509 advances the pointer it is given, hence the local `der`; a certificate it
        // cannot decode is skipped.
        if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            X509_STORE_add_cert(roots, x509);
            X509_free(x509);
        }
    }
    CertCloseStore(store, 0);
}
#else
void use_system_roots(boost::asio::ssl::context& context) { context.set_default_verify_paths(); }
#endif

}  // namespace vorlune
