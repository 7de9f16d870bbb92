/* Library contexts and per-connection TLS objects: verification, I/O and peer certificates. */
#define QZ_LOGMODULE 3
#include "qz/ssl.h"
#include "ssl-internal.h"

#include <apr_file_io.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <arpa/inet.h>
#include <openssl/comp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// A namespace-scope const is local to its source file by default; the extern "C" form without
// braces gives this one external linkage.
extern "C" QZ_EXPORT const char qz_ssl_data_idx_name[] = "ssl_data_idx";
// Slot of the per-connection data inside each SSL object. While it is negative, get_data finds
// nothing and qz_ssl_from_socket_ex refuses to create connections.
int qz_ssl_data_idx = -1;

using qznet::automatic_store;
using qznet::conf_t;
using qznet::global_lock;
using qznet::prefix_of;

namespace {

using SslCtxPtr = qz::ssl_ctx_ptr;
using SslPtr = qz::ssl_ptr;
using qznet::BioPtr;
using qznet::PkeyPtr;
using FilePtr = qz::file_ptr;
// Frees the stack itself and leaves the certificates in it alone.
void free_x509_stack(STACK_OF(X509) * s)
{
    sk_X509_free(s);
}
using X509StackPtr = qz::c_ptr<STACK_OF(X509), free_x509_stack>;

/* Forward-secret AEAD suites only, for TLS 1.2 when SSLCipher is not given
 * (TLS 1.3 suites are all of that kind). */
constexpr const char *kDefaultCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!PSK:!SRP";

/* An explicit CA setting is a pool copy; the automatic one is the table's text. */
bool ca_is_automatic(const qz_ssl_ctx_t *ctx)
{
    // Compares pointers, not text: a configured path that spells the same as the default is still
    // an explicit choice, because it lives at another address. Null counts as automatic too, and
    // both settings must be automatic for a true result.
    return (ctx->conf.cafile == nullptr || ctx->conf.cafile == qz_ssl_get_ca_file_default_path()) &&
           (ctx->conf.cadir == nullptr || ctx->conf.cadir == qz_ssl_get_ca_dir_default_path());
}

bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* ------------------------------------------------------------------ */
/* Per-connection objects                                              */

qz_ssl_data_t *get_data(const SSL *ssl)
{
    // A negative index must not reach OpenSSL. Callers have to handle the null result, which also
    // appears once qz_ssl_destroy has detached the data.
    if (ssl == nullptr || qz_ssl_data_idx < 0)
        return nullptr;
    return static_cast<qz_ssl_data_t *>(SSL_get_ex_data(ssl, qz_ssl_data_idx));
}

bool is_ip_literal(const char *name)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

/* Sets the name (or address) that the peer's certificate must carry. */
bool expect_peer_name(X509_VERIFY_PARAM *param, const char *name)
{
    // OpenSSL matches addresses against the certificate's IP entries and host names against its
    // DNS names, so a literal needs the separate call.
    if (is_ip_literal(name))
        return X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1;
    // A wildcard covers one label only.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 tells OpenSSL to measure the string itself. The set1 call copies the name and
    // replaces any earlier one, so the caller's buffer may go away afterwards.
    return X509_VERIFY_PARAM_set1_host(param, name, 0) == 1;
}

bool param_names_peer(X509_VERIFY_PARAM *param)
{
    if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr)
        return true;
    // This getter returns an allocated string, which has to be freed; only whether it existed is
    // of interest.
    char *ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    OPENSSL_free(ip);
    return ip != nullptr;
}

/*
 * Runs before the chain check of every handshake that verifies, when the
 * connect or accept state is known. A client checks the server's name (or, for
 * a literal address, its IP) unless host-name checking was switched off. A
 * server without an explicit CA trusts no client certificate: the automatic
 * defaults are the public bundle, which would let any holder of a public
 * certificate in.
 */
int chain_verify(X509_STORE_CTX *store, void *arg)
{
    // OpenSSL calls this function from C code, which an exception must not cross. Whatever is
    // thrown ends as a failed verification in the catch block.
    try {
        auto *ctx = static_cast<qz_ssl_ctx_t *>(arg);
        auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl == nullptr || ctx == nullptr)
            return X509_verify_cert(store);
        if (!SSL_is_server(ssl)) {
            const qz_ssl_bool_t &check = ctx->conf.allow_hostname_validation;
            X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(store);
            // Checking is the default: an undefined setting still checks, and only an explicit 0
            // turns it off. If qz_ssl_from_socket_ex already stored a name in the connection's
            // parameters, OpenSSL has carried it into this param and it is kept.
            if (!(check.defined && check.value == 0) && !param_names_peer(param)) {
                const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                char ip[64] = "";
                qz_ssl_data_t *data = get_data(ssl);
                apr_sockaddr_t *sa = nullptr;
                // Without a server name the remote address of the socket is the fallback, so the
                // certificate must then carry that IP. The buffer ip has to live until
                // expect_peer_name has copied it.
                if (name == nullptr && data != nullptr && data->sock != nullptr &&
                    apr_socket_addr_get(&sa, APR_REMOTE, data->sock) == APR_SUCCESS &&
                    apr_sockaddr_ip_getbuf(ip, sizeof(ip), sa) == APR_SUCCESS)
                    name = ip;
                if (name == nullptr || !expect_peer_name(param, name)) {
                    // Nothing to compare with: the certificate cannot be tied to this peer.
                    QZ_LOG_ERROR("no server name or address to check the server certificate against");
                    // This path skips X509_verify_cert, so verify_callback does not run and cannot
                    // accept the certificate through allow_untrusted.
                    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
                    return 0;
                }
            }
            return X509_verify_cert(store);
        }
        if (!ca_is_automatic(ctx))
            return X509_verify_cert(store);
        if (ctx->conf.allow_untrusted.value != 1)
            QZ_LOG_WARNING("no %sCAFile or %sCADir is configured: client certificates are not trusted", prefix_of(ctx),
                           prefix_of(ctx));
        // An empty trusted stack takes the place of the store's certificates, so no chain finds an
        // anchor. The resulting error goes to verify_callback, which lets it pass only where
        // allow_untrusted is 1; that is why the warning is limited to the other case.
        X509StackPtr none(sk_X509_new_null());
        if (none == nullptr) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_OUT_OF_MEM);
            return 0;
        }
        // The set0 call borrows the stack without taking ownership, so none must outlive the
        // X509_verify_cert call below.
        X509_STORE_CTX_set0_trusted_stack(store, none.get());
        return X509_verify_cert(store);
    } catch (...) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
}

void list_append(qz_peer_cert_info_list_t *list, qz_peer_cert_info_t *rec)
{
    // Appends at the tail, so records print in the order in which they were added. On an empty
    // list last is null, and the record becomes both first and last.
    rec->next = nullptr;
    rec->prev = list->last;
    if (list->last != nullptr)
        list->last->next = rec;
    else
        list->first = rec;
    list->last = rec;
}

const char *pool_copy_free(apr_pool_t *pool, char *text)
{
    if (text == nullptr)
        return nullptr;
    // The text comes from OpenSSL's allocator and is released here, so the pool copy is the only
    // one left and shares the pool's lifetime.
    const char *copy = apr_pstrdup(pool, text);
    OPENSSL_free(text);
    return copy;
}

/* Protocol versions, modes and ciphers of a library context. A server picks
 * the suite by its own order. */
void apply_protocol_settings(SSL_CTX *c, const conf_t &conf)
{
    // Options are added to those already present, so compression has to be enabled by clearing its
    // "no" bit explicitly, after this line.
    SSL_CTX_set_options(c, conf.options | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (conf.compression.value == 1)
        SSL_CTX_clear_options(c, SSL_OP_NO_COMPRESSION);
    // The transport may retry a write from a moved buffer and takes partial counts.
    SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // An empty string counts as not set and selects the default list. This list governs TLS 1.2
    // and below; the TLS 1.3 suites are set separately further down.
    bool cipher_set = conf.cipher != nullptr && conf.cipher[0] != '\0';
    if (SSL_CTX_set_cipher_list(c, cipher_set ? conf.cipher : kDefaultCipherList) != 1) {
        // Failed OpenSSL calls leave entries in a per-thread queue that SSL_get_error consults.
        // Emptying it keeps this failure from being blamed on a later, unrelated connection.
        ERR_clear_error();
        QZ_THROW(0, "SSLCipher option '%s' does not contain any valid cipher", cipher_set ? conf.cipher : "");
    }
    if (conf.ciphersuites != nullptr && conf.ciphersuites[0] != '\0' &&
        SSL_CTX_set_ciphersuites(c, conf.ciphersuites) != 1) {
        ERR_clear_error();
        QZ_THROW(0, "SSLCiphersuites option '%s' does not contain any valid ciphersuit", conf.ciphersuites);
    }
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Per-connection objects                                              */

void qz_ssl_ctx_check(qz_ssl_ctx_t *ctx, int is_server)
{
    // Builds a complete library context and throws it away, so that bad files, keys or cipher
    // names are reported here and not at the first connection. The DH settings are tried only if
    // conf.is_server is set, whatever the is_server argument says.
    QZ_ASSERT_RET(ctx != NULL, );
    // Has to come first, since the certificate and key in ctx->lib are tested right after it.
    qz_ssl_library_ctx_init(ctx);
    if (is_server != 0 && (ctx->lib.cert == nullptr || ctx->lib.key == nullptr))
        QZ_THROW(0, "'%sCertFile' and '%sCertKeyFile' are required for SSL", prefix_of(ctx), prefix_of(ctx));
    SslCtxPtr c(qz_ssl_create_ssl_ctx(ctx));
    if (c == nullptr)
        QZ_THROW(0, "failed to create ssl library context");
    apply_protocol_settings(c.get(), ctx->conf);
    /* A server never trusts the system's public bundle for client certificates (chain_verify), so
     * without a CA of its own it would refuse every client it requires a certificate of. */
    if (is_server != 0 && ctx->conf.require_cert.value == 1 && ctx->conf.allow_untrusted.value != 1 &&
        ca_is_automatic(ctx))
        QZ_THROW(0, "'%sCAFile' or '%sCADir' is required for SSL when '%sRequireCert' is TRUE", prefix_of(ctx),
                 prefix_of(ctx), prefix_of(ctx));
}

// Loads trust, CRLs, verification mode, certificate and key, and hands the context to the caller,
// who must free it. Options and ciphers are not applied here: a caller has to follow with
// apply_protocol_settings, as both callers in this file do.
SSL_CTX *qz_ssl_create_ssl_ctx(qz_ssl_ctx_t *ctx)
{
    QZ_ASSERT_RET(ctx != NULL, nullptr);
    const conf_t &conf = ctx->conf;
    const SSL_METHOD *method = TLS_method();
    if (method == nullptr)
        qz_ssl_error(0, "failed to init SSLv23");
    SslCtxPtr c(SSL_CTX_new(method));
    if (c == nullptr)
        qz_ssl_error(0, "failed to create ssl library context");

    bool crl = conf.crlfile != nullptr || conf.crldir != nullptr;
    // CRLs go into the store, so a context that has them reads its own.
    if (!crl && (conf.cafile != nullptr || conf.cadir != nullptr) && conf.cafile == qz_ssl_get_ca_file_default_path() &&
        conf.cadir == qz_ssl_get_ca_dir_default_path()) {
        // Reached only when both settings are the automatic pointers and at least one is non-null;
        // a single explicit path leads to the other branch. The library context takes over the
        // store reference it is given.
        SSL_CTX_set_cert_store(c.get(), automatic_store(conf.cafile, conf.cadir));
    } else {
        if (conf.cafile != nullptr && SSL_CTX_load_verify_locations(c.get(), conf.cafile, nullptr) != 1) {
            const char *automatic = qz_ssl_get_ca_file_default_path();
            // A default CA file that cannot be loaded is tolerated if a CA directory is set as
            // well, since that can supply the certificates. Any other path that fails to load is
            // an error.
            bool fall_back = automatic != nullptr && strcasecmp(conf.cafile, automatic) == 0 && conf.cadir != nullptr;
            if (!fall_back)
                qz_ssl_error(0, "failed to load ca cert from '%s'", conf.cafile);
            ERR_clear_error();
        }
        /* OpenSSL takes any directory name and looks in it only when it verifies. */
        if (conf.cadir != nullptr &&
            (!is_directory(conf.cadir) || SSL_CTX_load_verify_locations(c.get(), nullptr, conf.cadir) != 1))
            qz_ssl_error(0, "failed to load ca cert from '%s'", conf.cadir);
    }

    unsigned long flags = X509_V_FLAG_POLICY_CHECK;
    if (crl) {
        if (SSL_CTX_load_verify_locations(c.get(), conf.crlfile, conf.crldir) != 1)
            qz_ssl_error(0, "failed to load crl from '%s'", conf.crlfile != nullptr ? conf.crlfile : conf.crldir);
        // CRL_CHECK alone covers just the peer's own certificate; CRL_CHECK_ALL extends the check
        // to the whole chain.
        flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    }
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c.get()), flags);

    bool untrusted = conf.allow_untrusted.value == 1;
    bool require = conf.require_cert.value == 1;
    // CLIENT_ONCE and FAIL_IF_NO_PEER_CERT take effect on servers only. Without the latter, a
    // client that sends no certificate is still let in.
    int vmode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE | (require ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    // If untrusted peers are allowed and no certificate is required, neither callback is
    // installed. With require set they are installed even for untrusted peers, because a
    // certificate must then at least be presented.
    if (untrusted && !require) {
        SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(c.get(), vmode, verify_callback);
        // OpenSSL now calls chain_verify in place of X509_verify_cert, and chain_verify calls that
        // function itself; verify_callback then sees the single results. The raw ctx pointer is
        // kept, so ctx must outlive every connection made from this context.
        SSL_CTX_set_cert_verify_callback(c.get(), chain_verify, ctx);
    }

    if (ctx->lib.cert != nullptr && SSL_CTX_use_certificate(c.get(), ctx->lib.cert) != 1)
        qz_ssl_error(0, "use_certificate() failed");
    if (ctx->lib.key != nullptr) {
        if (SSL_CTX_use_PrivateKey(c.get(), ctx->lib.key) != 1)
            qz_ssl_error(0, "use_PrivateKey() failed");
        // Catches a key that belongs to another certificate now, where both file names can be
        // reported, and not during a handshake.
        if (SSL_CTX_check_private_key(c.get()) != 1) {
            ERR_clear_error();
            QZ_THROW(0, "Private key %s does not match certificate %s", conf.certkeyfile, conf.certfile);
        }
    }

    // DH parameters are chosen by the server side of a handshake, so clients skip this block.
    if (conf.is_server != 0) {
        if (conf.dhfile != nullptr && conf.dhfile[0] != '\0') {
            BioPtr bio(BIO_new_file(conf.dhfile, "r"));
            if (bio == nullptr) {
                ERR_clear_error();
                QZ_THROW(0, "'DHFile' directive doesn't contain a valid filename");
            }
            PkeyPtr dh(PEM_read_bio_Parameters(bio.get(), nullptr));
            if (dh == nullptr) {
                ERR_clear_error();
                QZ_THROW(0, "DH parameters error: failed to read DH parameters from 'DHFile'");
            }
            // Ownership passes only on success. Until then dh still frees the key, which is why
            // the release comes after the check.
            if (SSL_CTX_set0_tmp_dh_pkey(c.get(), dh.get()) != 1) {
                ERR_clear_error();
                QZ_THROW(0, "DH parameters cannot be set");
            }
            (void)dh.release();  // the library context owns it now
        } else if (SSL_CTX_set_dh_auto(c.get(), 1) != 1) {
            ERR_clear_error();
            QZ_THROW(0, "DH parameters error: cannot set default DH parameters");
        }
    }
    return c.release();
}

// Creates a TLS object bound to an existing socket, without starting the handshake. A library
// context is built for each connection, so files are read again each time. The caller ends the
// connection with qz_ssl_destroy, and ctx and sock must stay valid until then.
SSL *qz_ssl_from_socket_ex(qz_ssl_ctx_t *ctx, apr_socket_t *sock, int close_flag, const char *name)
{
    QZ_ASSERT_RET(ctx != NULL, nullptr);
    QZ_ASSERT_RET(sock != NULL, nullptr);
    if (qz_ssl_data_idx < 0)
        QZ_THROW(0, "the TLS library is not set up");
    const conf_t &conf = ctx->conf;
    SslCtxPtr c(qz_ssl_create_ssl_ctx(ctx));
    if (c == nullptr)
        QZ_THROW(0, "failed to create ssl library context");
    apply_protocol_settings(c.get(), conf);

    SslPtr ssl(SSL_new(c.get()));
    if (ssl == nullptr)
        qz_ssl_error(0, "failed to initialize ssl context");
    c.reset();  // the TLS object holds its own reference

    if (name == nullptr)
        name = conf.sni;
    if (name != nullptr) {
        if (SSL_set_tlsext_host_name(ssl.get(), name) != 1)
            qz_ssl_error(0, "SSL_set_tlsext_host_name() failed");
        // With checking explicitly on, the expected name is fixed here. If the setting is
        // undefined, chain_verify adds the name during the handshake instead.
        if (conf.allow_hostname_validation.value == 1 && !expect_peer_name(SSL_get0_param(ssl.get()), name)) {
            ERR_clear_error();
            QZ_THROW(0, "Error of configuring host verification.");
        }
    }

    apr_os_sock_t fd = -1;
    apr_status_t rv = apr_os_sock_get(&fd, sock);
    if (rv != APR_SUCCESS)
        QZ_THROW(rv, "couldn't get fd of accepted socket");
    // close_flag decides whether freeing the BIO also closes the descriptor, that is, whether the
    // TLS object or the APR socket is responsible for closing it.
    BIO *bio = BIO_new_socket(fd, close_flag);
    if (bio == nullptr) {
        ERR_clear_error();
        QZ_THROW(0, "error allocating BIO from socket");
    }
    // The same BIO serves reading and writing, and SSL_set_bio takes over its single reference.
    // From here on freeing the TLS object frees the BIO too.
    SSL_set_bio(ssl.get(), bio, bio);

    // Zeroed memory is a valid start: no verification error, shutdown allowed, empty record list.
    auto *data = static_cast<qz_ssl_data_t *>(calloc(1, sizeof(qz_ssl_data_t)));
    if (data == nullptr)
        QZ_THROW(APR_ENOMEM, "couldn't allocate the TLS connection data");
    data->ssl_ctx = ctx;
    data->sock = sock;
    if (SSL_set_ex_data(ssl.get(), qz_ssl_data_idx, data) != 1) {
        // The data is not attached yet, so nothing else would free it.
        free(data);
        qz_ssl_error(0, "couldn't attach the TLS connection data");
    }
    return ssl.release();
}

int verify_callback(int ok, X509_STORE_CTX *store)
{
    try {
        auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        qz_ssl_data_t *data = get_data(ssl);
        QZ_ASSERT_RET(data != NULL && data->ssl_ctx != NULL, ok);
        const conf_t &conf = data->ssl_ctx->conf;
        // Reset on every call so that an error accepted earlier leaves no trace. A rejection
        // returns 0, which stops the chain check, so its code survives for qz_ssl_check_io_error.
        data->verify_error = 0;
        QZ_LOG_DEBUG("verify callback (ok: %d)", ok);
        if (ok)
            return ok;
        int err = X509_STORE_CTX_get_error(store);
        QZ_LOG_DEBUG("preverification returned non-OK: %s", X509_verify_cert_error_string(err));
        if (err == X509_V_ERR_UNABLE_TO_GET_CRL) {
            QZ_LOG_WARNING("CRL verification requested but no CRLs found");
            return 1;
        }
        // Expiry is judged by allow_expired alone. With allow_untrusted 1 and allow_expired 0, an
        // expired certificate (error 10) is refused, while a self-signed one (error 18) passes.
        bool accept =
            err == X509_V_ERR_CERT_HAS_EXPIRED ? conf.allow_expired.value == 1 : conf.allow_untrusted.value == 1;
        if (accept)
            return 1;
        data->verify_error = err;
        if (conf.tls_cert_log.value == 1) {
            // The record is kept on the connection and printed later by qz_ssl_check_io_error. Its
            // memory comes from a child of conf.pool, so that pool must still exist when the list
            // is cleared.
            qz_peer_cert_info_t *rec = qz_peer_get_cert_info_x509(conf.pool, X509_STORE_CTX_get_current_cert(store));
            if (rec != nullptr)
                list_append(&data->peer_cert_info_list, rec);
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

int qz_ssl_check_io_error(SSL *ssl, int ret)
{
    // Taken before anything else, because the socket and OpenSSL calls below may change errno.
    int saved_errno = errno;
    QZ_ASSERT_RET(ssl != NULL, SSL_ERROR_SSL);
    qz_ssl_data_t *data = get_data(ssl);
    QZ_ASSERT_RET(data != NULL, SSL_ERROR_SSL);
    QZ_ASSERT_RET(data->ssl_ctx != NULL, SSL_ERROR_SSL);
    QZ_ASSERT_RET(data->sock != NULL, SSL_ERROR_SSL);
    apr_sockaddr_t *sa = nullptr;
    apr_status_t rv = apr_socket_addr_get(&sa, APR_REMOTE, data->sock);
    if (rv != APR_SUCCESS)
        QZ_THROW(rv, "couldn't get info on remote socket");
    char ip[64];
    rv = apr_sockaddr_ip_getbuf(ip, sizeof(ip), sa);
    if (rv != APR_SUCCESS)
        QZ_THROW(rv, "couldn't get IP of remote socket");
    unsigned port = sa->port;

    // Must follow the failed I/O call on the same thread, with nothing else using the OpenSSL
    // error queue in between. A positive ret yields SSL_ERROR_NONE, which lands in the default
    // branch and is raised as an error, so this function is for failed calls only.
    int code = SSL_get_error(ssl, ret);
    // A refused certificate takes precedence over the generic code, so the message names the real
    // cause. The value stays set, and later failures on this connection report it again.
    if (data->verify_error != 0) {
        int verr = data->verify_error;
        if (data->ssl_ctx->conf.tls_cert_log.value == 1) {
            if (data->peer_cert_info_list.first != nullptr) {
                qz_peer_print_cert_info(&data->peer_cert_info_list);
                // Emptied after printing, so a repeated failure does not log the same records
                // twice.
                qz_peer_cert_info_list_clear(&data->peer_cert_info_list);
            } else {
                QZ_LOG_WARNING("Remote certificate info. No certificate presented by the peer.");
            }
        }
        ERR_clear_error();
        QZ_THROW(0, "SSL certificate verification failed: %s (err: %d)", X509_verify_cert_error_string(verr), verr);
    }
    switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
        // These codes are returned, not thrown: the caller waits and retries, or treats
        // ZERO_RETURN as the peer's orderly close.
        return code;
    case SSL_ERROR_SYSCALL:
        if (ret == 0)
            return SSL_ERROR_ZERO_RETURN;
        // OpenSSL forbids SSL_shutdown after a fatal error, so qz_ssl_destroy is told to skip it.
        if (ret < 0)
            data->no_shutdown = 1;
        // These values are reported as a closed connection (APR_EOF). Others, such as ECONNRESET,
        // go to qz_ssl_error below with errno restored.
        if (saved_errno == 0 || saved_errno == -1 || saved_errno == EBADF || saved_errno == EPIPE) {
            ERR_clear_error();
            QZ_THROW(APR_EOF, "remote ssl socket was reset? (SSL_ERROR_SYSCALL with errno=%d), from %s:%u", saved_errno,
                     ip, port);
        }
        errno = saved_errno;
        // Neither this branch nor the next has a break: both rely on qz_ssl_error not returning,
        // otherwise control would run on into the following case.
        qz_ssl_error(ret == -1, "SSL_ERROR_SYSCALL: retval %d, errno: %d, from %s:%u", ret, saved_errno, ip, port);
    case SSL_ERROR_SSL:
        if (ret < 0)
            data->no_shutdown = 1;
        qz_ssl_error(0, "SSL_ERROR_SSL: retval %d, from %s:%u", ret, ip, port);
    default:
        qz_ssl_error(0, "unknown SSL error (errorcode: %d), from %s:%u", code, ip, port);
    }
}

int qz_ssl_read(SSL *ssl, char *buf, int32_t *size)
{
    // size is the buffer's capacity on entry and the number of bytes read on return. The result is
    // 0 on success; otherwise *size becomes 0 and the result is an SSL_ERROR code, or an error is
    // thrown.
    QZ_ASSERT_RET(ssl != NULL, SSL_ERROR_SSL);
    QZ_ASSERT_RET(buf != NULL, SSL_ERROR_SSL);
    QZ_ASSERT_RET(size != NULL, SSL_ERROR_SSL);
    QZ_ASSERT_RET(*size > 0, SSL_ERROR_SSL);
    // A stale entry in the queue could make SSL_get_error report a plain "want read" as a fatal
    // error.
    ERR_clear_error();
    int n = SSL_read(ssl, buf, *size);
    if (n > 0) {
        *size = n;
        return 0;
    }
    *size = 0;
    return qz_ssl_check_io_error(ssl, n);
}

int qz_ssl_write(SSL *ssl, const char *buf, int32_t *size)
{
    QZ_ASSERT_RET(ssl != NULL, SSL_ERROR_SSL);
    QZ_ASSERT_RET(buf != NULL, SSL_ERROR_SSL);
    QZ_ASSERT_RET(size != NULL, SSL_ERROR_SSL);
    QZ_ASSERT_RET(*size > 0, SSL_ERROR_SSL);
    ERR_clear_error();
    // Partial writes are enabled, so success can mean fewer bytes than requested: of 40000 bytes,
    // 16384 may be taken, and the caller sends the rest. After a "want" code the same data must be
    // offered again, though its buffer may have moved.
    int n = SSL_write(ssl, buf, *size);
    if (n > 0) {
        *size = n;
        return 0;
    }
    *size = 0;
    return qz_ssl_check_io_error(ssl, n);
}

void qz_ssl_destroy(SSL **ssl)
{
    QZ_LOG_DEBUG("qz_ssl_destroy started");
    // Also makes a second call harmless, since the first one sets the caller's pointer to null.
    if (ssl == nullptr || *ssl == nullptr) {
        QZ_LOG_DEBUG("qz_ssl_destroy no ssl");
        return;
    }
    qz_ssl_data_t *data = get_data(*ssl);
    if (data != nullptr) {
        // Sends the close notification once and does not wait for the peer's. It has to happen
        // while the TLS object and its BIO still exist.
        if (!data->no_shutdown)
            SSL_shutdown(*ssl);
        // Records left by a classification that failed early go here.
        qz_peer_cert_info_list_clear(&data->peer_cert_info_list);
        // Detached before it is freed, so the slot never points at released memory while SSL_free
        // runs.
        SSL_set_ex_data(*ssl, qz_ssl_data_idx, nullptr);
        free(data);
    }
    ERR_clear_error();
    SSL_free(*ssl);
    *ssl = nullptr;
}

qz_bool_t qz_ssl_probe_tls_record(const char *bytes, size_t length)
{
    constexpr size_t header = 5;
    if (length < header) {
        QZ_LOG_DEBUG("Unable to probe for TLS record when input size < %d", static_cast<int>(header));
        return FALSE;
    }
    QZ_ASSERT_RET(bytes != NULL, FALSE);
    auto *b = reinterpret_cast<const unsigned char *>(bytes);
    // The length is big-endian. The unsigned view matters, because a plain char of 0x80 or more
    // could be sign-extended and spoil the sum.
    unsigned record_len = (static_cast<unsigned>(b[3]) << 8) | b[4];
    // Checks type, major version and length; the minor version byte b[2] is ignored. Bytes 16 03
    // 01 02 00 (hex) give type 22, version 3 and length 512, so TRUE. Plain text "GET /" starts
    // with 71 and gives FALSE.
    return b[0] >= 20 && b[0] <= 24 && b[1] == 3 && record_len >= 1 && record_len <= 0x4400 ? TRUE : FALSE;
}

/* ------------------------------------------------------------------ */
/* Peer certificate records                                            */

const char *qz_ssl_time_to_string(apr_pool_t *pool, const ASN1_TIME *t)
{
    if (pool == nullptr || t == nullptr)
        return nullptr;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || ASN1_TIME_print(bio.get(), t) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    char *mem = nullptr;
    long len = BIO_get_mem_data(bio.get(), &mem);
    if (len < 0 || mem == nullptr)
        return nullptr;
    // A memory BIO's data has no terminating null and vanishes with the BIO, so it is copied by
    // length into the pool, which adds the terminator.
    return apr_pstrmemdup(pool, mem, static_cast<apr_size_t>(len));
}

qz_peer_cert_info_t *qz_peer_get_cert_info_x509(apr_pool_t *pool, X509 *cert)
{
    // Some verification errors have no current certificate, so null is a normal input here and
    // yields no record.
    if (cert == nullptr)
        return nullptr;
    QZ_ASSERT_RET(pool != NULL, nullptr);
    // Each record sits in its own child pool together with its strings, so destroying that one
    // pool releases the whole record.
    apr_pool_t *child = qz_pool_create_child(pool);
    auto *rec = static_cast<qz_peer_cert_info_t *>(apr_pcalloc(child, sizeof(qz_peer_cert_info_t)));
    rec->pool = child;
    // Given no buffer, X509_NAME_oneline allocates its result, which pool_copy_free then copies
    // and frees. Text fields may end up null; printing shows them as N/A.
    rec->subject = pool_copy_free(child, X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0));
    rec->issuer = pool_copy_free(child, X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0));
    rec->not_before = qz_ssl_time_to_string(child, X509_get0_notBefore(cert));
    rec->not_after = qz_ssl_time_to_string(child, X509_get0_notAfter(cert));
    return rec;
}

void qz_peer_print_cert_info(qz_peer_cert_info_list_t *list)
{
    QZ_ASSERT_RET(list != NULL, );
    auto text = [](const char *s) { return s != nullptr ? s : "N/A"; };
    for (qz_peer_cert_info_t *rec = list->first; rec != nullptr; rec = rec->next) {
        qz_log_tag(qz_log_tags("Subject", text(rec->subject), "Issuer", text(rec->issuer), "NotBefore",
                               text(rec->not_before), "NotAfter", text(rec->not_after), NULL, NULL),
                   0, QZ_LOGLEVEL_INFO, QZ_LOGMODULE, "Remote certificate info");
    }
}

void qz_peer_cert_info_list_clear(qz_peer_cert_info_list_t *list)
{
    QZ_ASSERT_RET(list != NULL, );
    while (list->first != nullptr) {
        qz_peer_cert_info_t *rec = list->first;
        // The record lives inside the pool destroyed below, so next and pool are read first and
        // the list is relinked before the memory goes. After the last record both first and last
        // are null, and the list can be used again.
        qz_peer_cert_info_t *next = rec->next;
        apr_pool_t *pool = rec->pool;
        list->first = next;
        if (next != nullptr)
            next->prev = nullptr;
        else
            list->last = nullptr;
        apr_pool_destroy(pool);
    }
}
}  // extern "C"
