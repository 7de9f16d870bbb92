/* Certificate utilities: dump, thumbprint check, pattern over the host's
 * names, export as bytes. */
#define QZ_LOGMODULE 3
#include "qz/own.h"
#include "qz/ssl_cert.h"
#include "ssl-internal.h"

#include <apr_strings.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

namespace {

using Pkcs12Ptr = qz::c_ptr<PKCS12, PKCS12_free>;
using qz::record_ptr;

/* An evaluation context released however the scope is left. */
class eval_ctx {
public:
    eval_ctx(qz_record_t *record, qz_module_t *module) { qz_expr_eval_ctx_make(&ctx_, record, module, nullptr); }
    ~eval_ctx() { qz_expr_eval_ctx_destroy(&ctx_); }
    // Copying is ruled out because two objects would then destroy the same evaluation context.
    eval_ctx(const eval_ctx &) = delete;
    eval_ctx &operator=(const eval_ctx &) = delete;
    qz_expr_eval_ctx_t *get() { return &ctx_; }

private:
    qz_expr_eval_ctx_t ctx_{};
};

/* A host name with each '.' escaped, as a field of record. */
void set_escaped_name(qz_record_t *record, const char *field, const char *name)
{
    qz::string_ptr text(qz_string_create_throw(name, -1));
    qz_string_escape_char(text.get(), '.');
    qz_record_set_string_n(record, field, text->buf, text->len);
}

// A pool cleanup receives a single pointer, so address and length travel together.
struct secret_block {
    void *data;
    size_t len;
};

apr_status_t wipe_block(void *data)
{
    auto *block = static_cast<secret_block *>(data);
    // A plain memset of memory about to be released may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(block->data, block->len);
    return APR_SUCCESS;
}

/* The BIO's bytes copied into pool. A secret copy is wiped when the pool
 * goes; the BIO wipes its own buffer when freed (secure memory BIO). */
char *bio_to_bytes(BIO *bio, size_t *len, apr_pool_t *pool, bool secret)
{
    long pending = BIO_pending(bio);
    // BIO_read takes an int, so a size above INT_MAX is refused along with an empty BIO.
    if (pending < 1 || pending > INT_MAX)
        QZ_THROW(APR_EGENERAL, "Negative or zero BIO memory size");
    auto size = static_cast<size_t>(pending);
    auto *bytes = static_cast<char *>(apr_palloc(pool, size));
    if (secret) {
        // The block comes from the same pool, whose cleanups run before its memory is released, so
        // wipe_block can still read it. Registering before the read also covers a read that fails
        // part-way.
        auto *block = static_cast<secret_block *>(apr_palloc(pool, sizeof(secret_block)));
        *block = {bytes, size};
        apr_pool_cleanup_register(pool, block, wipe_block, apr_pool_cleanup_null);
    }
    if (BIO_read(bio, bytes, static_cast<int>(size)) != static_cast<int>(size))
        QZ_THROW(APR_EGENERAL, "Failed to read BIO");
    if (len != nullptr)
        *len = size;
    // No terminating NUL is added: the length is the only mark of the end.
    return bytes;
}

}  // namespace

extern "C" {

// Logs the certificate as PEM at debug level. A failure is logged and goes no further, unlike in
// qz_ssl_cert_to_bytes, which raises it. The text read back has no NUL, hence the explicit
// precision in the log call.
void qz_ssl_dump_cert_info(apr_pool_t *pool, X509 *cert)
{
    QZ_ASSERT_RET(cert != NULL, );
    qz::pool_guard scratch = qz::child_pool(pool);
    QZ_TRY
    {
        qznet::BioPtr bio(BIO_new(BIO_s_mem()));
        if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1)
            QZ_THROW(APR_EGENERAL, "Unable to write certificate");
        long pending = BIO_pending(bio.get());
        if (pending < 1 || pending > INT_MAX)
            QZ_THROW(APR_EGENERAL, "Negative or zero BIO memory size");
        auto *text = static_cast<char *>(apr_pcalloc(scratch.get(), static_cast<size_t>(pending)));
        if (BIO_read(bio.get(), text, static_cast<int>(pending)) != static_cast<int>(pending))
            QZ_THROW(APR_EGENERAL, "Failed to read BIO");
        QZ_LOG_DEBUG("============Certificate dump=============");
        QZ_LOG_DEBUG("%.*s", static_cast<int>(pending), text);
        QZ_LOG_DEBUG("=========================================");
    }
    QZ_CATCH(e)
    {
        // Entries left in OpenSSL's per-thread error queue would turn up in the message of a
        // later, unrelated failure.
        ERR_clear_error();
        QZ_LOG_ERROR("%s", qz_exception_get_message(e, 0));
    }
    QZ_END_TRY;
}

// Reduces the text to its hex digits, so "AB:cd 01" becomes "ABcd01", and accepts it only if it
// decodes to QZ_SSL_THUMBPRINT_LEN bytes. dest needs room for two digits per byte plus the NUL. On
// success *error is null; on failure it holds a message from pool and dest is empty.
void qz_ssl_cert_thumbprint_validate(const char *text, char *dest, const char **error, apr_pool_t *pool)
{
    QZ_ASSERT_RET(error != NULL, );
    QZ_ASSERT_RET(dest != NULL, );
    QZ_ASSERT_RET(pool != NULL, );
    *error = nullptr;
    dest[0] = '\0';
    std::string hex;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; p++) {
        // The cast matters: a plain char above 127 can be negative, for which isxdigit is
        // undefined.
        if (isxdigit(static_cast<unsigned char>(*p)))
            hex += *p;
    }
    QZ_TRY
    {
        qz::value_ptr value(qz_value_from_string(hex.c_str(), QZ_VALUE_TYPE_BINARY));
        uint32_t got = value != nullptr && value->defined ? value->v.binary.len : 0;
        if (got != QZ_SSL_THUMBPRINT_LEN)
            QZ_THROW(APR_EINVAL,
                     "Thumbprint/Fingerprint length must be %d bytes long, parsed binary string was: '%s', %u bytes",
                     QZ_SSL_THUMBPRINT_LEN, hex.c_str(), got);
        memcpy(dest, hex.data(), 2 * QZ_SSL_THUMBPRINT_LEN);
        dest[2 * QZ_SSL_THUMBPRINT_LEN] = '\0';
    }
    QZ_CATCH(e)
    {
        dest[0] = '\0';
        *error = apr_pstrdup(pool, qz_exception_get_message(e, 0));
    }
    QZ_END_TRY;
}

// Evaluates expr against a temporary record holding this host's two names and gives the resulting
// string in *result, allocated from pool. FALSE leaves *result untouched; it covers a null
// expression and a result that is not a defined string.
qz_bool_t qz_ssl_evaluate_cert_pattern(qz_module_t *module, apr_pool_t *pool, const qz_expr_t *expr,
                                       const char **result)
{
    QZ_ASSERT_RET(pool != NULL, FALSE);
    QZ_ASSERT_RET(result != NULL, FALSE);
    const brolk_t *global = brolk_get();
    QZ_ASSERT_RET(global->hostname != NULL && global->hostname[0] != '\0', FALSE);
    QZ_ASSERT_RET(global->hostname_fqdn != NULL && global->hostname_fqdn[0] != '\0', FALSE);
    record_ptr record(qz_record_new());
    QZ_ASSERT_RET(record != nullptr, FALSE);
    set_escaped_name(record.get(), "Hostname", global->hostname);
    set_escaped_name(record.get(), "Domain", global->hostname_fqdn);
    if (expr == nullptr)
        return FALSE;
    // Locals are destroyed in reverse order: the value first, then this context, then the record
    // it was made from.
    eval_ctx ctx(record.get(), module);
    qz_value_t value{};
    qz::value_guard value_owner(&value);
    qz_expr_evaluate(ctx.get(), &value, expr);
    // An accepted string is copied into pool because value does not outlive this call.
    if (!value.defined || value.type != QZ_VALUE_TYPE_STRING || value.v.string == nullptr)
        return FALSE;
    *result = apr_pstrmemdup(pool, value.v.string->buf, value.v.string->len);
    return TRUE;
}

char *qz_ssl_cert_to_bytes(X509 *cert, size_t *len, apr_pool_t *pool)
{
    QZ_ASSERT_RET(cert != NULL, nullptr);
    QZ_ASSERT_RET(pool != NULL, nullptr);
    qznet::BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) {
        ERR_clear_error();
        QZ_THROW(APR_EGENERAL, "Failed to write PEM to BIO");
    }
    return bio_to_bytes(bio.get(), len, pool, false);
}

// Serialises the private key unencrypted, as DER PKCS#12 when as_pkcs12 is nonzero and as PEM
// otherwise. The result is wiped only when pool is cleared or destroyed, so pass a pool that lives
// no longer than the key is needed.
char *qz_ssl_key_to_bytes(EVP_PKEY *key, int as_pkcs12, size_t *len, apr_pool_t *pool)
{
    QZ_ASSERT_RET(key != NULL, nullptr);
    QZ_ASSERT_RET(pool != NULL, nullptr);
    qznet::BioPtr bio(BIO_new(BIO_s_secmem()));
    if (bio == nullptr)
        QZ_THROW(APR_ENOMEM, "Could not write key to BIO");
    if (as_pkcs12 != 0) {
        // The first two -1 values turn encryption of key and certificate off, and no certificate
        // is put in the container; 2048 is the iteration count of its MAC.
        Pkcs12Ptr p12(PKCS12_create(nullptr, "privatethumbkey", key, nullptr, nullptr, -1, -1, -1, 2048, 0));
        if (p12 == nullptr) {
            ERR_clear_error();
            QZ_THROW(APR_EGENERAL, "Could not create PKCS12 for thumbprint key, password or other error");
        }
        if (i2d_PKCS12_bio(bio.get(), p12.get()) != 1) {
            ERR_clear_error();
            QZ_THROW(APR_EGENERAL, "Could not write PKCS12 key to BIO");
        }
    } else if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        QZ_THROW(APR_EGENERAL, "Could not write key to BIO");
    }
    return bio_to_bytes(bio.get(), len, pool, true);
}

// Gives copies of the key and certificate, taking the objects loaded in ctx and reading the
// configured files only when it has neither. Outputs are optional and stay untouched when there is
// nothing to give, so callers must preset them. If the certificate export raises, *key_out has
// already been set.
void qz_ssl_export_certbytes(qz_ssl_ctx_t *ctx, apr_pool_t *pool, int as_pkcs12, char **key_out, size_t *key_len,
                             char **cert_out, size_t *cert_len)
{
    QZ_ASSERT_RET(ctx != NULL, );
    QZ_ASSERT_RET(pool != NULL, );
    EVP_PKEY *key = ctx->lib.key;
    X509 *cert = ctx->lib.cert;
    // What this call reads itself is its own and goes when it returns or raises.
    qznet::X509Ptr own_cert;
    qznet::PkeyPtr own_key;
    if (key == nullptr && cert == nullptr) {
        // A stack with certificates counts as already loaded, so the files are not read again.
        if (ctx->lib.certs != nullptr && sk_X509_num(ctx->lib.certs) > 0)
            return;
        if (ctx->conf.certfile == nullptr || ctx->conf.certkeyfile == nullptr)
            return;
        qznet::read_cert_and_key(ctx, own_cert, own_key);
        cert = own_cert.get();
        key = own_key.get();
    }
    // The bytes are copies in pool, so they outlive own_key and own_cert.
    if (key != nullptr && key_out != nullptr)
        *key_out = qz_ssl_key_to_bytes(key, as_pkcs12, key_len, pool);
    if (cert != nullptr && cert_out != nullptr)
        *cert_out = qz_ssl_cert_to_bytes(cert, cert_len, pool);
}

// Hands out pointers into the configuration, not copies: they last as long as the context's
// strings and are not the caller's to free. An unset location leaves its output unchanged.
void qz_ssl_export_ca_crl_paths(const qz_ssl_ctx_t *ctx, const char **cafile, const char **cadir, const char **crlfile,
                                const char **crldir)
{
    QZ_ASSERT_RET(ctx != NULL, );
    if (cafile != nullptr && ctx->conf.cafile != nullptr)
        *cafile = ctx->conf.cafile;
    if (cadir != nullptr && ctx->conf.cadir != nullptr)
        *cadir = ctx->conf.cadir;
    if (crlfile != nullptr && ctx->conf.crlfile != nullptr)
        *crlfile = ctx->conf.crlfile;
    if (crldir != nullptr && ctx->conf.crldir != nullptr)
        *crldir = ctx->conf.crldir;
}

}  // extern "C"
