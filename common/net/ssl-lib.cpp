/* Library set-up: OpenSSL's start and end, library contexts, certificate and key files. */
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

using qznet::global_lock;

namespace {

using qznet::PkeyPtr;
using FilePtr = qz::file_ptr;

/* ------------------------------------------------------------------ */
/* Library set-up                                                      */

void qz_ssl_init_locking(brolk_t *global)
{
    if (global->openssl_locks != nullptr)
        return;
    auto **locks = static_cast<apr_thread_mutex_t **>(apr_pcalloc(global->pool, sizeof(apr_thread_mutex_t *)));
    // The array is published only after its mutex exists, so a failure leaves openssl_locks null
    // and a later call tries again.
    QZ_CHECKERR(apr_thread_mutex_create(&locks[0], APR_THREAD_MUTEX_UNNESTED, global->pool));
    global->openssl_locks = locks;
}

/* The pass phrase comes from the configuration only: never prompt. */
int pass_phrase_cb(char *buf, int size, int rwflag, void *userdata)
{
    (void)rwflag;
    const char *pass = static_cast<const char *>(userdata);
    if (pass == nullptr || size <= 0)
        return -1;
    size_t len = strlen(pass);
    // A phrase that does not fit is refused, not cut short. OpenSSL goes by the returned length
    // and needs no NUL, so a phrase of exactly size bytes fits.
    if (len > static_cast<size_t>(size))
        return -1;
    memcpy(buf, pass, len);
    return static_cast<int>(len);
}

// Frees the loaded key and certificates and nulls the fields, so a second call does nothing. When
// the stack exists it owns the certificate, and lib.cert is an alias that must not be freed again;
// without a stack lib.cert is itself the owner.
void release_lib(qz_ssl_ctx_t *ctx)
{
    EVP_PKEY_free(ctx->lib.key);
    ctx->lib.key = nullptr;
    if (ctx->lib.certs != nullptr) {
        ctx->lib.cert = nullptr;
        sk_X509_pop_free(ctx->lib.certs, X509_free);
        ctx->lib.certs = nullptr;
    } else if (ctx->lib.cert != nullptr) {
        X509_free(ctx->lib.cert);
        ctx->lib.cert = nullptr;
    }
}

// Takes the global lock because the mutex array, the initialised flag and the ex data index belong
// to the whole process. Every step can be repeated, so each new context may call this.
void library_init_locked()
{
    global_lock lock;
    brolk_t *global = brolk_get();
    qz_ssl_init_locking(global);
    // Must precede the calls below: the first initialisation decides whether OpenSSL loads its
    // configuration file, and this one asks it not to.
    qz_openssl_init(global);
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1 ||
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1 ||
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1)
        qz_ssl_error(0, "failed to initialize the TLS library");
    // -1 means no index yet. It is stored only once valid, so a failure can be retried.
    if (qz_ssl_data_idx == -1) {
        int idx = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, const_cast<char *>(qz_ssl_data_idx_name), nullptr,
                                          nullptr, nullptr);
        if (idx < 0)
            qz_ssl_error(0, "failed to create the TLS ex data index");
        qz_ssl_data_idx = idx;
    }
}

// Loads the configured pair into ctx->lib, replacing what was there. If either file is unset it
// leaves an empty stack and raises nothing.
void load_cert_and_key(qz_ssl_ctx_t *ctx)
{
    release_lib(ctx);
    ctx->lib.certs = sk_X509_new_null();
    if (ctx->lib.certs == nullptr)
        qz_ssl_error(0, "failed to allocate the certificate stack");
    if (ctx->conf.certfile == nullptr || ctx->conf.certkeyfile == nullptr)
        return;
    qznet::X509Ptr cert;
    PkeyPtr key;
    // A certificate read before its key failed is kept, as a set-up that stops there leaves it.
    auto keep_cert = [&] {
        if (cert == nullptr)
            return;
        // The stack takes over the certificate only if the push succeeds; until release() the
        // smart pointer owns it, so it is freed exactly once. lib.cert then aliases the stack's
        // entry, as release_lib expects.
        if (sk_X509_push(ctx->lib.certs, cert.get()) <= 0)
            qz_ssl_error(0, "failed to store the certificate");
        ctx->lib.cert = cert.release();
    };
    try {
        qznet::read_cert_and_key(ctx, cert, key);
    } catch (...) {
        keep_cert();
        throw;
    }
    keep_cert();
    ctx->lib.key = key.release();
}

/* The automatic CA locations hold the system's public bundle, which takes
 * tens of milliseconds to read: it is read once per process, into one store
 * that every library context using those locations shares. */
using StorePtr = qz::x509_store_ptr;
// Guarded by the global lock; holds one reference of its own until qz_openssl_cleanup.
X509_STORE *g_automatic_store;

}  // namespace

/* A new reference to the shared store of the automatic locations. */
X509_STORE *qznet::automatic_store(const char *cafile, const char *cadir)
{
    global_lock lock;
    if (g_automatic_store == nullptr) {
        // Built in a local owner and published only when complete, so a failed load leaves the
        // global null and the next call starts over.
        StorePtr store(X509_STORE_new());
        if (store == nullptr)
            qz_ssl_error(0, "failed to create the CA store");
        // Without a directory to fall back on, a file that does not load is an error.
        if (cafile != nullptr && X509_STORE_load_file(store.get(), cafile) != 1) {
            if (cadir == nullptr)
                qz_ssl_error(0, "failed to load ca cert from '%s'", cafile);
            // With a directory to fall back on, the file's failure is tolerated, and its errors
            // must not appear in a later message.
            ERR_clear_error();
        }
        if (cadir != nullptr && X509_STORE_load_path(store.get(), cadir) != 1)
            qz_ssl_error(0, "failed to load ca cert from '%s'", cadir);
        g_automatic_store = store.release();
    }
    // The caller must free this extra reference; cleanup can then drop the global one without
    // taking the store from contexts that use it.
    X509_STORE_up_ref(g_automatic_store);
    return g_automatic_store;
}

void qznet::read_cert_and_key(const qz_ssl_ctx_t *ctx, X509Ptr &cert, PkeyPtr &key)
{
    const char *certfile = ctx->conf.certfile;
    const char *keyfile = ctx->conf.certkeyfile;
    void *pass = const_cast<char *>(ctx->conf.keypass);
    FilePtr cf(fopen(certfile, "re"));
    if (cf == nullptr)
        qz_ssl_error(1, "Failed to open certfile: %s", certfile);
    // Both files are opened before either is parsed, so a missing key file leaves cert as it was.
    FilePtr kf(fopen(keyfile, "re"));
    if (kf == nullptr) {
        // Closing the first file may change errno, which qz_ssl_error is about to report.
        int saved = errno;
        cf.reset();
        errno = saved;
        qz_ssl_error(1, "Failed to open certkey: %s", keyfile);
    }
    cert.reset(PEM_read_X509(cf.get(), nullptr, pass_phrase_cb, pass));
    if (cert == nullptr)
        qz_ssl_error(0, "couldn't read cert");
    key.reset(PEM_read_PrivateKey(kf.get(), nullptr, pass_phrase_cb, pass));
    if (key == nullptr)
        qz_ssl_error(0, "invalid certificate key passphrase, couldn't decrypt key");
}

extern "C" {

/* ------------------------------------------------------------------ */
/* Library set-up                                                      */

void qz_ssl_library_ctx_init(qz_ssl_ctx_t *ctx)
{
    // Prepares the context on first use. init.state goes from 0 to 1 on success, after which calls
    // return at once, or to -1 on failure, after which each call raises the saved status and
    // message.
    QZ_ASSERT_RET(ctx != NULL, );
    if (ctx->init.state == 1)
        return;
    // A set-up that failed fails the same way again: rerunning it for every
    // connection would only repeat the work and the error.
    if (ctx->init.state == -1)
        QZ_THROW(ctx->init.status, "%s", ctx->init.error != nullptr ? ctx->init.error : "SSL set-up failed");
    QZ_TRY
    {
        library_init_locked();
        load_cert_and_key(ctx);
        if (ctx->conf.compression.value == 1 && !qz_ssl_compression_allowed())
            QZ_LOG_WARNING("SSL/TLS compression was enabled but is unsupported by libssl");
        ctx->init.state = 1;
    }
    QZ_CATCH(e)
    {
        // The message is copied into conf.pool because later calls on this context raise it again.
        ctx->init.state = -1;
        ctx->init.status = e->status;
        ctx->init.error = apr_pstrdup(ctx->conf.pool, qz_exception_get_message(e, 0));
        QZ_RETHROW(e);
    }
    QZ_END_TRY;
}

qz_bool_t qz_ssl_compression_allowed(void)
{
    // The list is null or empty when libssl offers no compression.
    STACK_OF(SSL_COMP) *methods = SSL_COMP_get_compression_methods();
    return methods != nullptr && sk_SSL_COMP_num(methods) > 0 ? TRUE : FALSE;
}

void qz_openssl_init(brolk_t *global)
{
    QZ_ASSERT_RET(global != NULL, );
    if (global->openssl_initialized)
        return;
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 ||
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
        qz_ssl_error(0, "failed to initialize OpenSSL");
    init_ssl_providers();
    global->openssl_initialized = 1;
}

void qz_openssl_cleanup(brolk_t *global)
{
    QZ_ASSERT_RET(global != NULL, );
    if (!global->openssl_initialized)
        return;
    cleanup_ssl_providers();
    {
        // Contexts that still hold a reference keep the store alive. The null makes a later
        // automatic_store read the locations again.
        global_lock lock;
        X509_STORE_free(g_automatic_store);
        g_automatic_store = nullptr;
    }
    global->openssl_initialized = 0;
}

void qz_openssl_thread_cleanup(brolk_t *global)
{
    QZ_ASSERT_RET(global != NULL, );
    if (!global->openssl_initialized)
        return;
    qz_lock();
    qz_unlock();
}

void init_ssl_providers(void)
{
    QZ_LOG_DEBUG("no explicit provider init is needed...");
}

void cleanup_ssl_providers(void)
{
    QZ_LOG_DEBUG("no explicit provider cleanup is needed...");
}

// Frees only the OpenSSL objects; the context and its strings belong to their pools. init.state is
// kept, so a context that was set up is not loaded again.
void qz_ssl_ctx_free(qz_ssl_ctx_t *ctx)
{
    QZ_ASSERT_RET(ctx != NULL, );
    release_lib(ctx);
}

// Raises, so callers need no return after it. With use_errno 1 the status is errno and OpenSSL's
// queue is discarded; otherwise the status is 0 and the message lists the queued errors, oldest
// first.
void qz_ssl_error(int use_errno, const char *fmt, ...)
{
    // Saved first, since formatting the message may change errno.
    int saved_errno = errno;
    char msg[512] = "";
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof(msg), fmt, ap);
        va_end(ap);
    }
    if (use_errno == 1) {
        ERR_clear_error();
        QZ_THROW(saved_errno, "SSL error, %s", msg);
    }
    unsigned long err = ERR_get_error();
    if (err == 0)
        QZ_THROW(0, "SSL error: %s", msg);
    qz_ctx_t *gctx = qz_ctx_get();
    bool debug = gctx != nullptr && gctx->loglevel == QZ_LOGLEVEL_DEBUG;
    std::string detail;
    bool first = true;
    // ERR_get_error removes what it returns, so the loop also leaves the queue empty for the next
    // failure.
    for (; err != 0; err = ERR_get_error()) {
        const char *reason_text = ERR_reason_error_string(err);
        std::string reason(reason_text != nullptr ? reason_text : "Unknown");
        if (reason.size() > 1023)
            reason.resize(1023);
        if (debug) {
            std::string part = "( reason: " + reason + ", ";
            const char *lib = ERR_lib_error_string(err);
            if (lib != nullptr)
                part += std::string("library: ") + lib + ", ";
            // Cuts the trailing comma and space, so "( reason: X, library: Y, " ends as "( reason:
            // X, library: Y )".
            part.resize(part.size() - 2);
            detail += part + " )";
        } else {
            detail += first ? "reason: " : ", ";
            detail += reason;
        }
        first = false;
    }
    if (detail.size() > 1023)
        detail.resize(1023);
    QZ_THROW(0, "SSL error, %s, %s", msg, detail.c_str());
}

}  // extern "C"
