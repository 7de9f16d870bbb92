/* Shared by the TLS sources of common/net; not installed. */
#ifndef QZ_NET_SSL_INTERNAL_H
#define QZ_NET_SSL_INTERNAL_H

#include "qz/ssl.h"

#include "qz/own.h"

namespace qznet {

using BioPtr = qz::bio_ptr;
using PkeyPtr = qz::pkey_ptr;
using X509Ptr = qz::x509_ptr;

/* Reads CertFile and CertKeyFile, the key with KeyPass; raises with the
 * library set-up's messages. Both files must be configured. A key that
 * fails leaves the certificate already read in cert. */
void read_cert_and_key(const qz_ssl_ctx_t *ctx, X509Ptr &cert, PkeyPtr &key);

}  // namespace qznet

#endif
