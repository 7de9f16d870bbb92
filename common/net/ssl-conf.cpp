/* TLS directives and the automatic CA locations. */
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

using qznet::conf_t;
using qznet::prefix_of;

namespace {

/* ------------------------------------------------------------------ */
/* Automatic CA defaults                                               */

constexpr int kCaTableSize = 6;
// Candidates are tried in this order and the first that opens wins. The null entry ends the search
// and is itself a valid result, meaning no default; kCaTableSize counts it.
const char *const ca_dirs[kCaTableSize] = {"/etc/ssl/certs",         "/etc/pki/tls/certs", "/etc/openssl/certs",
                                           "/usr/local/share/certs", "/var/ssl/certs",     nullptr};
const char *const ca_files[kCaTableSize] = {"/etc/ssl/certs/ca-certificates.crt",
                                            "/etc/pki/tls/certs/ca-bundle.crt",
                                            "/usr/share/ssl/certs/ca-bundle.crt",
                                            "/usr/local/share/certs/ca-root-nss.crt",
                                            "/etc/ssl/cert.pem",
                                            nullptr};
// Search results cached for the process: -1 means not searched yet, 0 to 4 a usable entry and 5
// the null entry, so a fruitless search is not repeated either.
int ca_dir_idx = -1;
int ca_file_idx = -1;

// Tests by opening, so a path that exists but that this process may not read counts as missing.
bool opens(apr_pool_t *pool, const char *path, bool dir)
{
    if (dir) {
        apr_dir_t *d = nullptr;
        if (apr_dir_open(&d, path, pool) != APR_SUCCESS)
            return false;
        apr_dir_close(d);
        return true;
    }
    apr_file_t *f = nullptr;
    if (apr_file_open(&f, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool) != APR_SUCCESS)
        return false;
    apr_file_close(f);
    return true;
}

// Returns the table's own pointer, the same one at every call. store_directive relies on this
// identity to tell an automatic location from a configured one with equal text.
const char *ca_default(const char *const table[], int *idx, bool dir)
{
    if (*idx == -1) {
        apr_pool_t *pool = qz_pool_create_child(nullptr);
        int i = 0;
        // If the first two paths fail and the third opens, i stops at 2; if all five fail, it
        // stops at 5, on the null.
        while (table[i] != nullptr && !opens(pool, table[i], dir))
            i++;
        *idx = i;
        apr_pool_destroy(pool);
    }
    QZ_ASSERT_RET(*idx >= 0 && *idx < kCaTableSize, nullptr);
    return table[*idx];
}

// Runs as a cleanup of conf.pool, a child of the pool that holds ctx, so both the context and the
// pass phrase are still valid memory here.
apr_status_t wipe_keypass(void *data)
{
    auto *ctx = static_cast<qz_ssl_ctx_t *>(data);
    if (ctx->conf.keypass != nullptr)
        OPENSSL_cleanse(const_cast<char *>(ctx->conf.keypass), strlen(ctx->conf.keypass));
    ctx->conf.keypass = nullptr;
    return APR_SUCCESS;
}
/* ------------------------------------------------------------------ */
/* Directives                                                          */

enum class kind { path, text, keypass, cafile, cadir, protocol, boolean, certlog };

// Ties a directive to its field in the configuration through a member pointer. String kinds use
// text and the boolean and certlog kinds use flag; protocol uses neither, because its result goes
// into options.
struct keyword {
    const char *plain; /* mode 0 */
    const char *https; /* mode 1 */
    kind k;
    const char *conf_t::*text;
    qz_ssl_bool_t conf_t::*flag;
};

const keyword keywords[] = {
    {"CertFile", "HTTPSCertFile", kind::path, &conf_t::certfile, nullptr},
    {"CertKeyFile", "HTTPSCertKeyFile", kind::path, &conf_t::certkeyfile, nullptr},
    {"KeyPass", "HTTPSKeyPass", kind::keypass, &conf_t::keypass, nullptr},
    {"CAFile", "HTTPSCAFile", kind::cafile, &conf_t::cafile, nullptr},
    {"CADir", "HTTPSCADir", kind::cadir, &conf_t::cadir, nullptr},
    {"CRLFile", "HTTPSCRLFile", kind::path, &conf_t::crlfile, nullptr},
    {"CRLDir", "HTTPSCRLDir", kind::path, &conf_t::crldir, nullptr},
    {"SSLProtocol", "HTTPSSSLProtocol", kind::protocol, nullptr, nullptr},
    {"RequireCert", "HTTPSRequireCert", kind::boolean, nullptr, &conf_t::require_cert},
    {"AllowUntrusted", "HTTPSAllowUntrusted", kind::boolean, nullptr, &conf_t::allow_untrusted},
    {"AllowExpired", "HTTPSAllowExpired", kind::boolean, nullptr, &conf_t::allow_expired},
    {"AllowHostnameValidation", "HTTPSAllowHostnameValidation", kind::boolean, nullptr,
     &conf_t::allow_hostname_validation},
    {"SSLCompression", "HTTPSSSLCompression", kind::boolean, nullptr, &conf_t::compression},
    {"SSLCipher", "HTTPSSSLCipher", kind::text, &conf_t::cipher, nullptr},
    {"SSLCiphersuites", "HTTPSSSLCiphersuites", kind::text, &conf_t::ciphersuites, nullptr},
    {"SNI", "SNI", kind::text, &conf_t::sni, nullptr},
    {"DHFile", "HTTPSDHFile", kind::text, &conf_t::dhfile, nullptr},
    {"TLSCertLog", "HTTPSTLSCertLog", kind::certlog, nullptr, &conf_t::tls_cert_log},
};

// Stores one directive, with strings allocated from conf.pool. A duplicate is raised as an error,
// except for the protocol, where the last one wins, and for the automatic CA locations, which do
// not count as a first definition.
void store_directive(const keyword &kw, const qz_directive_t *directive, qz_ssl_ctx_t *ctx)
{
    conf_t &conf = ctx->conf;
    const char *name = directive->directive;
    const char *args = directive->args != nullptr ? directive->args : "";
    switch (kw.k) {
    case kind::path:
        if (conf.*kw.text != nullptr)
            QZ_CONF_ERROR(directive, "%s is already defined", name);
        conf.*kw.text = qz_cfg_unquote_string(args, conf.pool);
        break;
    case kind::keypass:
        if (conf.*kw.text != nullptr)
            QZ_CONF_ERROR(directive, "%s is already defined", name);
        // Unlike a path, the pass phrase is taken as written, so quotes around it are part of it.
        conf.*kw.text = apr_pstrdup(conf.pool, args);
        break;
    case kind::cafile: {
        const char *automatic = qz_ssl_get_ca_file_default_path();
        // qz_ssl_ctx_init_ex presets cafile with the automatic path, so only a value that differs
        // from it counts as a duplicate.
        if (conf.cafile != nullptr && (automatic == nullptr || strcasecmp(conf.cafile, automatic) != 0))
            QZ_CONF_ERROR(directive, "%s is already defined", name);
        conf.cafile = qz_cfg_unquote_string(args, conf.pool);
        // An explicit CA replaces the automatic trust store as a whole.
        if (conf.cadir != nullptr && conf.cadir == qz_ssl_get_ca_dir_default_path())
            conf.cadir = nullptr;
        break;
    }
    case kind::cadir: {
        const char *automatic = qz_ssl_get_ca_dir_default_path();
        if (conf.cadir != nullptr && (automatic == nullptr || strcmp(conf.cadir, automatic) != 0))
            QZ_CONF_ERROR(directive, "%s is already defined", name);
        conf.cadir = qz_cfg_unquote_string(args, conf.pool);
        if (conf.cafile != nullptr && conf.cafile == qz_ssl_get_ca_file_default_path())
            conf.cafile = nullptr;
        break;
    }
    case kind::protocol: {
        int64_t mask = qz_ssl_parse_protocol(args);
        if (mask == -1)
            QZ_CONF_ERROR(directive, "Invalid parameter for %s: %s", name, args);
        // The mask replaces the preset options entirely; it is not merged into them.
        conf.options = static_cast<uint64_t>(mask);
        break;
    }
    case kind::boolean:
    case kind::certlog: {
        qz_ssl_bool_t &flag = conf.*kw.flag;
        // Tests defined and not value: require_cert starts with value 1 while still undefined, and
        // the first RequireCert must be accepted.
        if (flag.defined) {
            if (kw.k == kind::certlog)
                QZ_CONF_ERROR(directive, "'%s' already defined", name);
            QZ_CONF_ERROR(directive, "%s already defined", name);
        }
        int value = 0;
        qz_cfg_boolean(directive, &value);
        flag.value = value;
        flag.defined = 1;
        break;
    }
    case kind::text:
        if (conf.*kw.text != nullptr)
            QZ_CONF_ERROR(directive, "%s already defined", name);
        conf.*kw.text = apr_pstrdup(conf.pool, args);
        break;
    }
}

bool is_separator(char c)
{
    return c == ' ' || c == ',' || c == ';';
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Automatic CA defaults                                               */

const char *qz_ssl_get_ca_dir_default_path(void)
{
    return ca_default(ca_dirs, &ca_dir_idx, true);
}

const char *qz_ssl_get_ca_file_default_path(void)
{
    return ca_default(ca_files, &ca_file_idx, false);
}

/* ------------------------------------------------------------------ */
/* Context and directives                                              */

qz_ssl_ctx_t *qz_ssl_ctx_init(qz_module_t *module, int mode)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    return qz_ssl_ctx_init_ex(module->pool, mode);
}

// Builds a context with the defaults that hold without any directive: server side, certificate
// required, automatic CA locations where the host has them. ctx lives in pool and its strings in a
// child pool, so destroying pool releases both and wipes the pass phrase.
qz_ssl_ctx_t *qz_ssl_ctx_init_ex(apr_pool_t *pool, int mode)
{
    QZ_ASSERT_RET(pool != NULL, nullptr);
    auto *ctx = static_cast<qz_ssl_ctx_t *>(apr_pcalloc(pool, sizeof(qz_ssl_ctx_t)));
    ctx->conf.pool = qz_pool_create_child(pool);
    apr_pool_cleanup_register(ctx->conf.pool, ctx, wipe_keypass, apr_pool_cleanup_null);
    ctx->conf.options = QZ_SSL_DEFAULT_OPTIONS;
    ctx->conf.require_cert.value = 1;
    ctx->conf.mode = mode != 0 ? 1 : 0;
    ctx->conf.is_server = 1;
    ctx->conf.cadir = qz_ssl_get_ca_dir_default_path();
    ctx->conf.cafile = qz_ssl_get_ca_file_default_path();
    return ctx;
}

// Returns FALSE for a name that is not a TLS directive in this mode, so the caller can treat it
// otherwise; errors in a known directive are raised. The context is created by the first known
// directive, and module is needed only for that, so a null *ctx afterwards means none was seen.
qz_bool_t qz_ssl_conf_process_ex(qz_module_t *module, const qz_directive_t *directive, qz_ssl_ctx_t **ctx, int mode)
{
    QZ_ASSERT_RET(directive != NULL, FALSE);
    QZ_ASSERT_RET(directive->directive != NULL, FALSE);
    QZ_ASSERT_RET(ctx != NULL, FALSE);
    const char *name = directive->directive;
    const keyword *found = nullptr;
    for (const keyword &kw : keywords) {
        if (strcasecmp(name, mode != 0 ? kw.https : kw.plain) == 0) {
            found = &kw;
            break;
        }
    }
    // In HTTPS mode the plain name is recognised only to raise an error that names its
    // replacement. That error leaves the function, so found is not null when it is dereferenced
    // below.
    bool deprecated = found == nullptr && mode != 0 && strcasecmp(name, "SSLProtocol") == 0;
    if (found == nullptr && !deprecated)
        return FALSE;
    if (*ctx == nullptr) {
        QZ_ASSERT_RET(module != NULL, FALSE);
        *ctx = qz_ssl_ctx_init(module, mode);
        QZ_ASSERT_RET(*ctx != NULL, FALSE);
    }
    if (deprecated)
        QZ_CONF_ERROR(directive, "SSLProtocol is deprecated, use %s instead", "HTTPSSSLProtocol");
    store_directive(*found, directive, *ctx);
    return TRUE;
}

qz_bool_t qz_ssl_conf_process(const qz_directive_t *directive, qz_ssl_ctx_t *ctx)
{
    // Without a module nothing could own a new context.
    QZ_ASSERT_RET(ctx != NULL, FALSE);
    // The mode comes from the context itself, so directives are matched against the names it was
    // created for.
    return qz_ssl_conf_process_ex(nullptr, directive, &ctx, ctx->conf.mode);
}

// Turns a list of protocols to enable into a mask that disables the others. "TLSv1.2, TLSv1.3"
// starts from the all-disabled mask and clears the two bits for 1.2 and 1.3, leaving the older
// protocols off. The result is -1 for null text, an unknown name or a list that enables nothing.
int64_t qz_ssl_parse_protocol(const char *text)
{
    struct protocol {
        std::string_view name;
        uint64_t bit;
    };
    // SSLv2 is accepted as a name but has no bit to clear: alone it leaves the mask unchanged, and
    // the result is -1.
    static const protocol protocols[] = {
        {"SSLv2", 0},
        {"SSLv3", SSL_OP_NO_SSLv3},
        {"TLSv1", SSL_OP_NO_TLSv1},
        {"TLSv1.1", SSL_OP_NO_TLSv1_1},
        {"TLSv1.2", SSL_OP_NO_TLSv1_2},
        {"TLSv1.3", SSL_OP_NO_TLSv1_3},
    };
    if (text == nullptr)
        return -1;
    uint64_t mask = QZ_SSL_ALL_PROTOCOLS_DISABLED;
    const char *p = text;
    while (*p != '\0') {
        while (is_separator(*p))
            p++;
        if (*p == '\0')
            break;
        const char *start = p;
        while (*p != '\0' && !is_separator(*p))
            p++;
        std::string_view token(start, static_cast<size_t>(p - start));
        if (token.size() >= 20)
            return -1;
        const protocol *match = nullptr;
        for (const protocol &proto : protocols) {
            // Sizes are compared first, as otherwise the token "TLSv1" would also match the first
            // five characters of "TLSv1.1".
            if (proto.name.size() == token.size() && strncasecmp(proto.name.data(), token.data(), token.size()) == 0)
                match = &proto;
        }
        if (match == nullptr)
            return -1;
        mask &= ~match->bit;
    }
    if (mask == QZ_SSL_ALL_PROTOCOLS_DISABLED)
        return -1;
    return static_cast<int64_t>(mask);
}

// Checks a configuration once its directives are stored. A server must have both files unless
// RequireCert was turned off; a client may lack them but must not set DHFile. Any is_server other
// than 1 takes the client path. The role is stored last, so a configuration that raises keeps its
// previous one.
void qz_ssl_conf_check_ex(const qz_directive_t *directive, qz_ssl_ctx_t *ctx, int is_server)
{
    QZ_ASSERT_RET(ctx != NULL, );
    const char *prefix = prefix_of(ctx);
    if (is_server == 1) {
        if (ctx->conf.require_cert.value == 1) {
            if (ctx->conf.certfile == nullptr)
                QZ_CONF_ERROR(directive, "'%sCertFile' is required for SSL", prefix);
            if (ctx->conf.certkeyfile == nullptr)
                QZ_CONF_ERROR(directive, "'%sCertKeyFile' is required for SSL", prefix);
        }
    } else {
        qz_cfg_warn_missing(directive, "CertFile", ctx->conf.certfile, "CertKeyFile", ctx->conf.certkeyfile, prefix);
        if (ctx->conf.dhfile != nullptr)
            QZ_THROW(0, "'DHFile' directive is not valid for this module");
    }
    ctx->conf.is_server = is_server;
}

// type 0 checks the settings as mandatory, 1 refuses a configured certificate or key file, and 2
// checks only if one of them is set. Other values check nothing.
void qz_ssl_conf_check(const qz_directive_t *directive, qz_ssl_ctx_t *ctx, int type, int is_server)
{
    QZ_ASSERT_RET(ctx != NULL, );
    char name[64];
    switch (type) {
    case 0:
        qz_ssl_conf_check_ex(directive, ctx, is_server);
        break;
    case 1:
        if (qz_ssl_conf_is_set(ctx, name))
            QZ_CONF_ERROR(directive, "%s is only valid in SSL mode", name);
        break;
    case 2:
        if (qz_ssl_conf_is_set(ctx, nullptr))
            qz_ssl_conf_check_ex(directive, ctx, is_server);
        break;
    default:
        break;
    }
}

// Judges by the certificate and key files alone, since the CA locations may be presets and prove
// nothing. name may be null; otherwise it must hold 64 bytes and receives the directive found,
// spelled for the context's mode, with the certificate taking precedence. It is not written when
// the result is FALSE.
qz_bool_t qz_ssl_conf_is_set(const qz_ssl_ctx_t *ctx, char *name)
{
    QZ_ASSERT_RET(ctx != NULL, FALSE);
    const char *found = nullptr;
    if (ctx->conf.certfile != nullptr)
        found = ctx->conf.mode != 0 ? "HTTPSCertFile" : "CertFile";
    else if (ctx->conf.certkeyfile != nullptr)
        found = ctx->conf.mode != 0 ? "HTTPSCertKeyFile" : "CertKeyFile";
    if (found == nullptr)
        return FALSE;
    if (name != nullptr)
        snprintf(name, 64, "%s", found);
    return TRUE;
}

}  // extern "C"
