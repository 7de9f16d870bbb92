/* Shared by the TLS sources of common/net; not installed. */
#ifndef QZ_NET_SSL_INTERNAL_H
#define QZ_NET_SSL_INTERNAL_H

#include "qz/ssl.h"

#include "qz/own.h"

namespace qznet {

using BioPtr = qz::bio_ptr;
using PkeyPtr = qz::pkey_ptr;
using X509Ptr = qz::x509_ptr;

using conf_t = decltype(qz_ssl_ctx_t::conf);

/* The global lock for a scope: released however the scope is left. */
class global_lock {
public:
    global_lock() { qz_lock(); }
    ~global_lock() { qz_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

/* The prefix of the context's directive names: "HTTPS" in the HTTP mode. */
inline const char *prefix_of(const qz_ssl_ctx_t *ctx)
{
    return ctx->conf.mode != 0 ? "HTTPS" : "";
}

/* A new reference to the shared store of the automatic CA locations, read
 * once per process (ssl-lib.cpp); raises when it cannot be made. */
X509_STORE *automatic_store(const char *cafile, const char *cadir);

/* Reads CertFile and CertKeyFile, the key with KeyPass; raises with the
 * library set-up's messages. Both files must be configured. A key that
 * fails leaves the certificate already read in cert. */
void read_cert_and_key(const qz_ssl_ctx_t *ctx, X509Ptr &cert, PkeyPtr &key);

}  // namespace qznet

#endif
