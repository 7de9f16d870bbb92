/* Shared by the TLS sources of common/net; not installed. */
#ifndef QZ_NET_SSL_INTERNAL_H
#define QZ_NET_SSL_INTERNAL_H

#include "qz/ssl.h"

#include <memory>

namespace qznet {

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *c) const { X509_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

/* Reads CertFile and CertKeyFile, the key with KeyPass; raises with the
 * library set-up's messages. Both files must be configured. A key that
 * fails leaves the certificate already read in cert. */
void read_cert_and_key(const qz_ssl_ctx_t *ctx, X509Ptr &cert, PkeyPtr &key);

}  // namespace qznet

#endif
