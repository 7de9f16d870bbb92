// TLS directives, the protocol list parser, end-of-configuration checks,
// warning helpers, TLS errors and the TLS record probe.
#include <apr_strings.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pemerr.h>
#include <openssl/x509err.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "test_ssl_helpers.h"

namespace {

using ssltest::conf_failed;
using ssltest::Directive;
using ssltest::LogCapture;
using ssltest::Module;
using ssltest::Raises;

// Feeds directives, protocol lists, error queues and record bytes to the TLS layer and compares
// stored fields, failure texts and log lines with literal expectations. A null context pointer is
// filled in by the first accepted directive; the checks and later directives then work on that
// same context. Table tests build a new Module for a case that needs a context, so a value set by
// one case cannot make the next one fail as a repeat. conf_failed captures failures that end the
// configuration, Raises captures exceptions, and Str turns a null C string into "(null)" so that
// absent values compare as text.
std::string Str(const char *s)
{
    return s != nullptr ? s : "(null)";
}

/* ------------------------------------------------------------------ */
/* Directives                                                          */

struct Accepted {
    // Mode 0 takes the plain keywords and mode 1 the ones with the HTTPS prefix. SNI is the
    // exception: it has the same spelling in both modes.
    int mode;
    const char *keyword;
    const char *args;
    // Reads one stored setting back as text, so that strings, booleans and option masks can share
    // one table and one comparison.
    std::function<std::string(const qz_ssl_ctx_t *)> field;
    std::string expected;
};

// Gives "value/defined". The second number matters because a default and an explicit setting can
// hold the same value: "0/0" is false by default, while "0/1" is false because a directive said
// so.
std::string Bool(const qz_ssl_bool_t &b)
{
    return std::to_string(b.value) + "/" + std::to_string(b.defined);
}

// Besides storage, the rows fix two parsing rules. Keywords match whatever their case, as
// "certkeyfile" and "sni" show. Surrounding quotes are removed from the certificate, key, CA and
// CRL paths, but kept for KeyPass and also for DHFile, whose row expects the quotes in the stored
// value.
TEST(SslDirectives, StoresEachSettingInBothModes)
{
    using C = const qz_ssl_ctx_t *;
    // The protocol rows expect a mask of forbidden versions. "TLSv1.2" gives 0x16000000 (SSLv3,
    // TLSv1 and TLSv1.1 off) plus the TLSv1.3 bit, 0x36000000 in all; "TLSv1.3" gives 0x1e000000,
    // which forbids the four older versions.
    const std::vector<Accepted> cases = {
        {0, "CertFile", "\"/etc/x.crt\"", [](C c) { return Str(c->conf.certfile); }, "/etc/x.crt"},
        {1, "HTTPSCertFile", "/etc/x.crt", [](C c) { return Str(c->conf.certfile); }, "/etc/x.crt"},
        {0, "certkeyfile", "'/etc/x.key'", [](C c) { return Str(c->conf.certkeyfile); }, "/etc/x.key"},
        {1, "HTTPSCertKeyFile", "/etc/x.key", [](C c) { return Str(c->conf.certkeyfile); }, "/etc/x.key"},
        // The pass phrase is taken as written, quotes included.
        {0, "KeyPass", "\"se cret\"", [](C c) { return Str(c->conf.keypass); }, "\"se cret\""},
        {1, "HTTPSKeyPass", "secret", [](C c) { return Str(c->conf.keypass); }, "secret"},
        {0, "CAFile", "\"/ca.pem\"", [](C c) { return Str(c->conf.cafile); }, "/ca.pem"},
        {1, "HTTPSCAFile", "/ca.pem", [](C c) { return Str(c->conf.cafile); }, "/ca.pem"},
        {0, "CADir", "/cadir", [](C c) { return Str(c->conf.cadir); }, "/cadir"},
        {1, "HTTPSCADir", "/cadir", [](C c) { return Str(c->conf.cadir); }, "/cadir"},
        {0, "CRLFile", "\"/crl.pem\"", [](C c) { return Str(c->conf.crlfile); }, "/crl.pem"},
        {1, "HTTPSCRLFile", "/crl.pem", [](C c) { return Str(c->conf.crlfile); }, "/crl.pem"},
        {0, "CRLDir", "/crls", [](C c) { return Str(c->conf.crldir); }, "/crls"},
        {1, "HTTPSCRLDir", "/crls", [](C c) { return Str(c->conf.crldir); }, "/crls"},
        {0, "SSLProtocol", "TLSv1.2", [](C c) { return std::to_string(c->conf.options); },
         std::to_string(0x16000000ULL | SSL_OP_NO_TLSv1_3)},
        {1, "HTTPSSSLProtocol", "TLSv1.3", [](C c) { return std::to_string(c->conf.options); },
         std::to_string(0x1e000000ULL)},
        {0, "RequireCert", "FALSE", [](C c) { return Bool(c->conf.require_cert); }, "0/1"},
        {1, "HTTPSRequireCert", "TRUE", [](C c) { return Bool(c->conf.require_cert); }, "1/1"},
        {0, "AllowUntrusted", "TRUE", [](C c) { return Bool(c->conf.allow_untrusted); }, "1/1"},
        {1, "HTTPSAllowUntrusted", "FALSE", [](C c) { return Bool(c->conf.allow_untrusted); }, "0/1"},
        {0, "AllowExpired", "TRUE", [](C c) { return Bool(c->conf.allow_expired); }, "1/1"},
        {1, "HTTPSAllowExpired", "TRUE", [](C c) { return Bool(c->conf.allow_expired); }, "1/1"},
        {0, "AllowHostnameValidation", "FALSE", [](C c) { return Bool(c->conf.allow_hostname_validation); }, "0/1"},
        {1, "HTTPSAllowHostnameValidation", "TRUE", [](C c) { return Bool(c->conf.allow_hostname_validation); }, "1/1"},
        {0, "SSLCompression", "TRUE", [](C c) { return Bool(c->conf.compression); }, "1/1"},
        {1, "HTTPSSSLCompression", "TRUE", [](C c) { return Bool(c->conf.compression); }, "1/1"},
        {0, "SSLCipher", "HIGH:!aNULL", [](C c) { return Str(c->conf.cipher); }, "HIGH:!aNULL"},
        {1, "HTTPSSSLCipher", "HIGH", [](C c) { return Str(c->conf.cipher); }, "HIGH"},
        {0, "SSLCiphersuites", "TLS_AES_128_GCM_SHA256", [](C c) { return Str(c->conf.ciphersuites); },
         "TLS_AES_128_GCM_SHA256"},
        {1, "HTTPSSSLCiphersuites", "TLS_AES_256_GCM_SHA384", [](C c) { return Str(c->conf.ciphersuites); },
         "TLS_AES_256_GCM_SHA384"},
        {0, "SNI", "example.com", [](C c) { return Str(c->conf.sni); }, "example.com"},
        {1, "sni", "example.com", [](C c) { return Str(c->conf.sni); }, "example.com"},
        {0, "DHFile", "\"/dh.pem\"", [](C c) { return Str(c->conf.dhfile); }, "\"/dh.pem\""},
        {1, "HTTPSDHFile", "/dh.pem", [](C c) { return Str(c->conf.dhfile); }, "/dh.pem"},
        {0, "TLSCertLog", "TRUE", [](C c) { return Bool(c->conf.tls_cert_log); }, "1/1"},
        {1, "HTTPSTLSCertLog", "TRUE", [](C c) { return Bool(c->conf.tls_cert_log); }, "1/1"},
    };
    for (const Accepted &c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " " + c.args);
        Module module;
        // Starting from null makes the call create the context itself, in the mode passed to it;
        // the checks below rely on both.
        qz_ssl_ctx_t *ctx = nullptr;
        Directive d(c.keyword, c.args);
        ASSERT_TRUE(qz_ssl_conf_process_ex(module.get(), d.get(), &ctx, c.mode));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->conf.mode, c.mode);
        EXPECT_EQ(c.field(ctx), c.expected);
    }
}

// Covers the settings that may appear once and the protocol list, which may be repeated. For the
// former even an equal second value is refused, as the RequireCert row with TRUE twice shows, so
// the rule looks at whether a value was set and not at whether it changes.
TEST(SslDirectives, RepeatsAreRefusedOrReplaceAsTheirRuleSays)
{
    struct Repeat {
        int mode;
        const char *keyword;
        const char *first;
        const char *second;
        const char *message;  // NULL: the second one is taken
    };
    // The refusal quotes the keyword as the configuration spelled it, hence the lower-case
    // "keypass". Its wording differs between groups of directives ("is already defined", "already
    // defined", keyword in quotes), and the comparison is exact, so a change of wording has to be
    // made here too.
    const Repeat cases[] = {
        {0, "CertFile", "/a", "/b", "CertFile is already defined"},
        {1, "HTTPSCertKeyFile", "/a", "/b", "HTTPSCertKeyFile is already defined"},
        {0, "keypass", "a", "b", "keypass is already defined"},
        {0, "CRLFile", "/a", "/b", "CRLFile is already defined"},
        {1, "HTTPSCRLDir", "/a", "/b", "HTTPSCRLDir is already defined"},
        {0, "CAFile", "/a", "/b", "CAFile is already defined"},
        {1, "HTTPSCADir", "/a", "/b", "HTTPSCADir is already defined"},
        {0, "RequireCert", "TRUE", "TRUE", "RequireCert already defined"},
        {1, "HTTPSAllowUntrusted", "FALSE", "TRUE", "HTTPSAllowUntrusted already defined"},
        {0, "AllowExpired", "FALSE", "FALSE", "AllowExpired already defined"},
        {0, "AllowHostnameValidation", "TRUE", "TRUE", "AllowHostnameValidation already defined"},
        {1, "HTTPSSSLCompression", "FALSE", "FALSE", "HTTPSSSLCompression already defined"},
        {0, "SSLCipher", "HIGH", "HIGH", "SSLCipher already defined"},
        {1, "HTTPSSSLCiphersuites", "x", "y", "HTTPSSSLCiphersuites already defined"},
        {0, "SNI", "a", "b", "SNI already defined"},
        {1, "SNI", "a", "b", "SNI already defined"},
        {0, "DHFile", "/a", "/b", "DHFile already defined"},
        {0, "TLSCertLog", "TRUE", "FALSE", "'TLSCertLog' already defined"},
        {1, "HTTPSTLSCertLog", "TRUE", "FALSE", "'HTTPSTLSCertLog' already defined"},
        {0, "SSLProtocol", "TLSv1.2", "TLSv1.3", nullptr},
        {1, "HTTPSSSLProtocol", "TLSv1.3", "TLSv1.2", nullptr},
    };
    for (const Repeat &c : cases) {
        SCOPED_TRACE(c.keyword);
        Module module;
        qz_ssl_ctx_t *ctx = nullptr;
        // The third argument is the line number of the directive in the configuration. Both
        // directives go to the same context, which the first one creates.
        Directive first(c.keyword, c.first, 1), second(c.keyword, c.second, 2);
        ASSERT_TRUE(qz_ssl_conf_process_ex(module.get(), first.get(), &ctx, c.mode));
        auto err = conf_failed([&] { qz_ssl_conf_process_ex(module.get(), second.get(), &ctx, c.mode); });
        if (c.message != nullptr) {
            // Str lets a refusal that did not happen show up as "(null)" in the mismatch, where
            // using the empty result directly would be undefined.
            EXPECT_EQ(Str(err ? err->c_str() : nullptr), c.message);
        } else {
            EXPECT_FALSE(err);
        }
    }
    // The last protocol list holds.
    Module module;
    qz_ssl_ctx_t *ctx = nullptr;
    Directive a("SSLProtocol", "TLSv1.3"), b("SSLProtocol", "TLSv1.2");
    qz_ssl_conf_process_ex(module.get(), a.get(), &ctx, 0);
    qz_ssl_conf_process_ex(module.get(), b.get(), &ctx, 0);
    // The second list replaces the first and is not merged with it. TLSv1.3 alone is 0x1e000000
    // and TLSv1.2 alone is 0x36000000; combining the masks would give 0x3e000000, with all five
    // versions forbidden.
    EXPECT_EQ(ctx->conf.options, 0x16000000ULL | SSL_OP_NO_TLSv1_3);
}

// A false result means the keyword was not taken. The context pointer must then stay null: looking
// at a foreign keyword may not create a context as a side effect.
TEST(SslDirectives, KeywordsOfTheOtherModeAreNotTlsDirectives)
{
    const std::pair<int, const char *> cases[] = {
        {0, "HTTPSCertFile"}, {0, "HTTPSSSLProtocol"}, {0, "HTTPSTLSCertLog"},
        {1, "CertFile"},      {1, "KeyPass"},          {1, "TLSCertLog"},
        {0, "Port"},          {1, "HTTPSPort"},
    };
    for (const auto &[mode, keyword] : cases) {
        SCOPED_TRACE(keyword);
        Module module;
        qz_ssl_ctx_t *ctx = nullptr;
        Directive d(keyword, "x");
        EXPECT_FALSE(qz_ssl_conf_process_ex(module.get(), d.get(), &ctx, mode));
        EXPECT_EQ(ctx, nullptr);
    }
}

// A bad value is an error, unlike a foreign keyword, which only gives false. The plain SSLProtocol
// in mode 1 is a special case: other plain keywords such as CertFile are passed over in that mode,
// but this one ends the configuration and names its replacement.
TEST(SslDirectives, BadValuesEndTheConfiguration)
{
    const std::tuple<int, const char *, const char *, const char *> cases[] = {
        {1, "SSLProtocol", "TLSv1.2", "SSLProtocol is deprecated, use HTTPSSSLProtocol instead"},
        {0, "SSLProtocol", "TLSv1.4", "Invalid parameter for SSLProtocol: TLSv1.4"},
        {1, "HTTPSSSLProtocol", "", "Invalid parameter for HTTPSSSLProtocol: "},
    };
    for (const auto &[mode, keyword, args, message] : cases) {
        SCOPED_TRACE(keyword);
        Module module;
        qz_ssl_ctx_t *ctx = nullptr;
        Directive d(keyword, args);
        auto err = conf_failed([&] { qz_ssl_conf_process_ex(module.get(), d.get(), &ctx, mode); });
        // Must stop the test here, because the next line dereferences the captured message.
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, message);
    }
    // A bad boolean is the host's boolean parser's error.
    Module module;
    qz_ssl_ctx_t *ctx = nullptr;
    Directive d("RequireCert", "maybe");
    // Only the fact of failing is checked, since the text belongs to the host's parser and may
    // change there.
    EXPECT_TRUE(conf_failed([&] { qz_ssl_conf_process_ex(module.get(), d.get(), &ctx, 0); }));
}

// This entry point has no mode argument and goes by the mode stored in the context. With a mode 1
// context the plain CertFile is passed over and HTTPSCertFile is stored.
TEST(SslDirectives, ProcessWithAGivenContextUsesItsMode)
{
    Module module;
    qz_ssl_ctx_t *ctx = qz_ssl_ctx_init(module.get(), 1);
    Directive plain("CertFile", "/a"), https("HTTPSCertFile", "/a");
    EXPECT_FALSE(qz_ssl_conf_process(plain.get(), ctx));
    EXPECT_TRUE(qz_ssl_conf_process(https.get(), ctx));
    EXPECT_STREQ(ctx->conf.certfile, "/a");
    // No context and no module to own one: refused.
    int before = qzhost_assertion_failures();
    EXPECT_FALSE(qz_ssl_conf_process(https.get(), nullptr));
    // Compares with the count taken just before the call, so assertion failures provoked by
    // earlier tests in the same process do not matter.
    EXPECT_EQ(qzhost_assertion_failures(), before + 1);
}

TEST(SslContext, StartsWithTheDefaults)
{
    Module module;
    qz_ssl_ctx_t *ctx = qz_ssl_ctx_init(module.get(), 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->conf.options, 0x16000000ULL);
    // Repeats the literal above through the library's names: 0x02000000 for SSLv3, 0x04000000 for
    // TLSv1 and 0x10000000 for TLSv1.1 add up to 0x16000000. TLSv1.2 and TLSv1.3 stay allowed.
    EXPECT_EQ(ctx->conf.options, static_cast<uint64_t>(SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1));
    // A certificate is required even though nobody asked for it: value 1, not defined. Since it is
    // not marked as defined, a later RequireCert directive is accepted and not refused as a
    // repeat.
    EXPECT_EQ(Bool(ctx->conf.require_cert), "1/0");
    EXPECT_EQ(Bool(ctx->conf.allow_untrusted), "0/0");
    EXPECT_EQ(Bool(ctx->conf.allow_expired), "0/0");
    EXPECT_EQ(Bool(ctx->conf.allow_hostname_validation), "0/0");
    EXPECT_EQ(Bool(ctx->conf.compression), "0/0");
    EXPECT_EQ(Bool(ctx->conf.tls_cert_log), "0/0");
    EXPECT_EQ(ctx->conf.is_server, 1);
    EXPECT_EQ(ctx->conf.mode, 0);
    // The context has a pool of its own below the module's pool. Its memory can thus be released
    // on its own, and at the latest goes away together with the module's pool.
    EXPECT_NE(ctx->conf.pool, module.pool());
    EXPECT_EQ(apr_pool_parent_get(ctx->conf.pool), module.pool());
    // This compares pointers and not text, so the context has to hold the very pointer the default
    // function returns. It also holds when the host has no default and both are null.
    EXPECT_EQ(ctx->conf.cafile, qz_ssl_get_ca_file_default_path());
    EXPECT_EQ(ctx->conf.cadir, qz_ssl_get_ca_dir_default_path());
    EXPECT_EQ(ctx->lib.certs, nullptr);
    EXPECT_EQ(qz_ssl_ctx_init_ex(module.pool(), 1)->conf.mode, 1);
}

// The automatic CA file and directory count as a pair. Setting one explicitly clears the other,
// because trust would otherwise still include the system's CAs next to the one the administrator
// named.
TEST(SslContext, ExplicitCaReplacesBothAutomaticDefaults)
{
    const char *auto_file = qz_ssl_get_ca_file_default_path();
    const char *auto_dir = qz_ssl_get_ca_dir_default_path();
    {
        Module module;
        qz_ssl_ctx_t *ctx = ssltest::MakeCtx(module, {{"CAFile", "/my/ca.pem"}});
        EXPECT_STREQ(ctx->conf.cafile, "/my/ca.pem");
        EXPECT_EQ(ctx->conf.cadir, nullptr);
    }
    {
        Module module;
        qz_ssl_ctx_t *ctx = ssltest::MakeCtx(module, {{"CADir", "/my/cas"}});
        EXPECT_STREQ(ctx->conf.cadir, "/my/cas");
        EXPECT_EQ(ctx->conf.cafile, nullptr);
    }
    {
        // Both given: both kept.
        Module module;
        qz_ssl_ctx_t *ctx = ssltest::MakeCtx(module, {{"CADir", "/my/cas"}, {"CAFile", "/my/ca.pem"}});
        EXPECT_STREQ(ctx->conf.cadir, "/my/cas");
        EXPECT_STREQ(ctx->conf.cafile, "/my/ca.pem");
    }
    // The host may have no automatic CA file, and then there is no default value to repeat.
    if (auto_file != nullptr) {
        // A first value that names the automatic default may be given again.
        Module module;
        std::string upper(auto_file);
        for (char &ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        // The upper-case spelling shows that the comparison with the automatic path ignores case.
        // Any other first value would make the second CAFile fail with "CAFile is already
        // defined".
        qz_ssl_ctx_t *ctx = ssltest::MakeCtx(module, {{"CAFile", upper}, {"CAFile", "/my/ca.pem"}});
        EXPECT_STREQ(ctx->conf.cafile, "/my/ca.pem");
    }
    if (auto_dir != nullptr) {
        Module module;
        qz_ssl_ctx_t *ctx = ssltest::MakeCtx(module, {{"CADir", auto_dir}, {"CADir", "/my/cas"}});
        EXPECT_STREQ(ctx->conf.cadir, "/my/cas");
    }
}

/* ------------------------------------------------------------------ */
/* Protocol lists                                                      */

TEST(SslProtocol, ParsesListsOfProtocols)
{
    // All five "forbid this version" bits. A list starts from this mask and each version it names
    // clears its bit, so "SSLv3 TLSv1 TLSv1.1" leaves 0x28000000, which forbids TLSv1.2 and
    // TLSv1.3.
    const uint64_t all = 0x3e000000ULL;
    // Spaces, commas and semicolons separate names, in any number and at either end. SSLv2 is
    // accepted but enables nothing, so alone it gives -1 like an empty list. One unknown name
    // spoils the whole list, even after a valid one. The signed type leaves room for -1, which no
    // mask of these bits can equal.
    const std::pair<const char *, int64_t> cases[] = {
        {"TLSv1.2, TLSv1.3", 0x16000000LL},
        {"TLSv1.2", static_cast<int64_t>(0x16000000ULL | SSL_OP_NO_TLSv1_3)},
        {"tlsv1.2;", static_cast<int64_t>(0x16000000ULL | SSL_OP_NO_TLSv1_3)},
        {"  ;TLSv1.3,,", static_cast<int64_t>(all & ~SSL_OP_NO_TLSv1_3)},
        {"SSLv3 TLSv1 TLSv1.1", static_cast<int64_t>(all & ~(SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1))},
        {"SSLv2 TLSv1.3", static_cast<int64_t>(all & ~SSL_OP_NO_TLSv1_3)},
        {"", -1},
        {" ,; ", -1},
        {"SSLv2", -1},
        {"TLSv1.4", -1},
        {"TLSv1.2 bogus", -1},
        {"TLSv1.2 TLSv1.3xxxxxxxxxxxxx", -1},  // 20 characters
        {"TLSv1.2,TLSv1.3xxxxxxxxxxxx", -1},   // 19 characters, unknown
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(qz_ssl_parse_protocol(text), expected);
    }
    EXPECT_EQ(qz_ssl_parse_protocol(nullptr), -1);
}

TEST(SslProtocol, NeverReadsPastTheEnd)
{
    // The list ends at its NUL even when it ends in separators.
    const char text[] = {'T', 'L', 'S', 'v', '1', '.', '3', ',', ' ', '\0'};
    // The heap block is exactly as long as the text with its NUL, 10 bytes, so a memory checker
    // can catch a read of even one byte beyond it. A longer buffer would hide such a read.
    auto *copy = static_cast<char *>(malloc(sizeof(text)));
    memcpy(copy, text, sizeof(text));
    EXPECT_EQ(qz_ssl_parse_protocol(copy), static_cast<int64_t>(0x3e000000ULL & ~SSL_OP_NO_TLSv1_3));
    free(copy);
}

/* ------------------------------------------------------------------ */
/* End-of-configuration checks                                         */

TEST(SslConfCheck, ServerWithRequiredCertNeedsCertificateAndKey)
{
    // The certificate is looked at before the key: with only HTTPSCertKeyFile set, the message
    // still asks for HTTPSCertFile. Names in the messages follow the context's mode. With
    // RequireCert FALSE a server may have neither of the two.
    const std::tuple<int, ssltest::Settings, const char *> cases[] = {
        {0, {}, "'CertFile' is required for SSL"},
        {1, {}, "'HTTPSCertFile' is required for SSL"},
        {0, {{"CertFile", "/c"}}, "'CertKeyFile' is required for SSL"},
        {1, {{"HTTPSCertKeyFile", "/k"}}, "'HTTPSCertFile' is required for SSL"},
        {0, {{"CertFile", "/c"}, {"CertKeyFile", "/k"}}, nullptr},
        {0, {{"RequireCert", "FALSE"}}, nullptr},
    };
    for (const auto &[mode, settings, message] : cases) {
        Module module;
        qz_ssl_ctx_t *ctx = ssltest::MakeCtx(module, settings, mode);
        Directive first("Module", "x");
        auto err = conf_failed([&] { qz_ssl_conf_check_ex(first.get(), ctx, 1); });
        EXPECT_EQ(Str(err ? err->c_str() : nullptr), Str(message));
        if (!err) {
            EXPECT_EQ(ctx->conf.is_server, 1);
        }
    }
}

// A client may go without a certificate, so half a pair only draws a warning and the configuration
// carries on. DHFile on a client is refused, and that refusal arrives as an exception.
TEST(SslConfCheck, ClientWarnsOfAHalfConfiguredPairAndRefusesDhFile)
{
    Module module;
    qz_ssl_ctx_t *ctx = ssltest::MakeCtx(module, {{"HTTPSCertFile", "/c"}}, 1);
    Directive first("Module", "x", 7);
    {
        LogCapture log;
        EXPECT_FALSE(Raises([&] { qz_ssl_conf_check_ex(first.get(), ctx, 0); }));
        EXPECT_TRUE(log.Has("'HTTPSCertFile' is configured, but the corresponding 'HTTPSCertKeyFile' is missing at "
                            "test.conf:7"));
    }
    // New contexts start with is_server at 1, so a 0 here can only come from the check, which
    // records the role it was called with.
    EXPECT_EQ(ctx->conf.is_server, 0);

    qz_ssl_ctx_t *dh = ssltest::MakeCtx(module, {{"DHFile", "/dh.pem"}});
    auto err = Raises([&] { qz_ssl_conf_check_ex(first.get(), dh, 0); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "'DHFile' directive is not valid for this module");
}

// The type decides how settings are judged. Type 1 refuses a certificate or key, type 0 requires
// them even if nothing is set, and type 2 requires the pair only once one TLS setting is present:
// nothing set passes, CertFile alone asks for CertKeyFile. Type 3 passes with nothing set.
TEST(SslConfCheck, CheckByType)
{
    Module module;
    qz_ssl_ctx_t *none = ssltest::MakeCtx(module, {});
    qz_ssl_ctx_t *cert = ssltest::MakeCtx(module, {{"CertFile", "/c"}});
    qz_ssl_ctx_t *key = ssltest::MakeCtx(module, {{"HTTPSCertKeyFile", "/k"}}, 1);
    Directive first("Module", "x");
    auto check = [&](qz_ssl_ctx_t *ctx, int type) {
        auto err = conf_failed([&] { qz_ssl_conf_check(first.get(), ctx, type, 1); });
        return Str(err ? err->c_str() : nullptr);
    };
    EXPECT_EQ(check(none, 1), "(null)");
    EXPECT_EQ(check(cert, 1), "CertFile is only valid in SSL mode");
    EXPECT_EQ(check(key, 1), "HTTPSCertKeyFile is only valid in SSL mode");
    EXPECT_EQ(check(none, 2), "(null)");
    EXPECT_EQ(check(cert, 2), "'CertKeyFile' is required for SSL");
    EXPECT_EQ(check(none, 0), "'CertFile' is required for SSL");
    EXPECT_EQ(check(none, 3), "(null)");

    // The buffer's length is not passed along, so it must have room for the longest keyword that
    // can be written; "HTTPSCertKeyFile" takes 17 bytes with its NUL. A caller that only wants the
    // yes or no may pass null.
    char name[64] = "";
    EXPECT_FALSE(qz_ssl_conf_is_set(none, name));
    EXPECT_TRUE(qz_ssl_conf_is_set(cert, nullptr));
    EXPECT_TRUE(qz_ssl_conf_is_set(key, name));
    EXPECT_STREQ(name, "HTTPSCertKeyFile");
}

/* ------------------------------------------------------------------ */
/* Warning helpers                                                     */

TEST(SslConfWarnings, ExclusiveAndMissingPairs)
{
    Directive d("Module", "x", 12);
    struct Case {
        std::function<void()> call;
        const char *expected;  // NULL: no warning
    };
    // A name paired with a null value is a directive that was not configured. The variable
    // argument lists below end with a null pointer, without which the callee would read past its
    // arguments.
    const qz_cfg_nv_t ex{"Blob", "b"}, ex_unset{"Blob", nullptr};
    const qz_cfg_nv_t a{"TableName", nullptr}, b{"WorkspaceID", "w"}, c{"StorageName", "s"};
    // In the first row TableName is unset and both WorkspaceID and StorageName conflict with Blob.
    // Only WorkspaceID, the first configured one, is reported. The last argument of the fixed
    // forms is a prefix put before both names, so "CADir" with "HTTPS" is reported as HTTPSCADir.
    const Case cases[] = {
        {[&] { qz_cfg_warn_exclusive_ex(d.get(), "", &ex, &a, &b, &c, nullptr); },
         "'WorkspaceID' and 'Blob' directives are mutually exclusive at test.conf:12"},
        {[&] { qz_cfg_warn_exclusive_ex(d.get(), "", &ex_unset, &b, nullptr); }, nullptr},
        {[&] { qz_cfg_warn_exclusive_ex(d.get(), "", &ex, &a, nullptr); }, nullptr},
        {[&] { qz_cfg_warn_exclusive(d.get(), "CADir", "/d", "CAFile", "/f", "HTTPS"); },
         "'HTTPSCADir' and 'HTTPSCAFile' directives are mutually exclusive at test.conf:12"},
        {[&] { qz_cfg_warn_exclusive(d.get(), "CADir", nullptr, "CAFile", "/f", "HTTPS"); }, nullptr},
        {[&] { qz_cfg_warn_missing(d.get(), "CertFile", nullptr, "CertKeyFile", "/k", ""); },
         "'CertKeyFile' is configured, but the corresponding 'CertFile' is missing at test.conf:12"},
        {[&] { qz_cfg_warn_missing(d.get(), "CertFile", "/c", "CertKeyFile", "/k", ""); }, nullptr},
        {[&] { qz_cfg_warn_missing(d.get(), "CertFile", nullptr, "CertKeyFile", nullptr, ""); }, nullptr},
    };
    for (const Case &tc : cases) {
        LogCapture log(QZ_LOGLEVEL_WARNING);
        tc.call();
        if (tc.expected == nullptr) {
            EXPECT_EQ(log.Text(), "");
        } else {
            EXPECT_TRUE(log.Has("WARNING")) << log.Text();
            EXPECT_TRUE(log.Has(tc.expected)) << log.Text();
            // One warning, even when several pairs are configured.
            std::string text = log.Text();
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        }
    }
    // The same condition as the warning form, but here it ends the configuration. One null value
    // is again enough for no conflict.
    auto err = conf_failed([&] { cfg_error_exclusive(d.get(), "Url", "u", "Proxy", "p", "HTTPS"); });
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "'HTTPSUrl' and 'HTTPSProxy' directives are mutually exclusive at test.conf:12");
    EXPECT_FALSE(conf_failed([&] { cfg_error_exclusive(d.get(), "Url", "u", "Proxy", nullptr, ""); }));
}

/* ------------------------------------------------------------------ */
/* TLS errors                                                          */

TEST(SslError, BuildsItsMessageFromTheErrorQueue)
{
    // The library keeps its error queue per thread, so entries left by an earlier test would
    // otherwise become part of the first message.
    ERR_clear_error();
    auto empty = Raises([] { qz_ssl_error(0, "failed to %s", "go"); });
    ASSERT_TRUE(empty);
    // With nothing queued and no errno asked for, the prefix ends in a colon. As soon as a cause
    // is known it becomes "SSL error, " and the cause goes into the text or the status.
    EXPECT_EQ(empty->message, "SSL error: failed to go");
    EXPECT_EQ(empty->status, 0);

    auto with_errno = Raises([] {
        // Set directly before the call, so that no library call in between can overwrite it. The
        // first argument of 1 asks for errno to become the exception's status.
        errno = ENOENT;
        qz_ssl_error(1, "Failed to open certfile: %s", "/x");
    });
    ASSERT_TRUE(with_errno);
    EXPECT_EQ(with_errno->message, "SSL error, Failed to open certfile: /x");
    EXPECT_EQ(with_errno->status, ENOENT);

    // Queues two unrelated errors, oldest first, and the message has to list them in that order.
    // The function is run twice because the log level in force decides the format: reasons only at
    // INFO, reason and library at DEBUG.
    auto queue_two = [] {
        ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
        ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
        qz_ssl_error(0, "couldn't read cert");
    };
    {
        LogCapture level(QZ_LOGLEVEL_INFO);
        auto err = Raises(queue_two);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "SSL error, couldn't read cert, reason: no start line, key values mismatch");
        EXPECT_EQ(ERR_peek_error(), 0UL) << "the queue is drained";
    }
    {
        LogCapture level(QZ_LOGLEVEL_DEBUG);
        auto err = Raises(queue_two);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "SSL error, couldn't read cert, ( reason: no start line, library: PEM routines )"
                                "( reason: key values mismatch, library: x509 certificate routines )");
    }
    // The message is cut at 511 characters.
    std::string long_text(600, 'a');
    auto cut = Raises([&] { qz_ssl_error(0, "%s", long_text.c_str()); });
    ASSERT_TRUE(cut);
    // The limit applies to the formatted text without the prefix: 11 characters of "SSL error: "
    // plus 511 of the 600 make a message of 522. The error queue is empty here because the calls
    // above drained it.
    EXPECT_EQ(cut->message, "SSL error: " + std::string(511, 'a'));
}

/* ------------------------------------------------------------------ */
/* TLS record probe                                                    */

TEST(SslProbe, RecognisesTlsRecordHeaders)
{
    // The probe needs five bytes: record type 20 to 24, major version 3, any minor version, and a
    // big-endian length from 1 to 17408. For example 0x44 0x00 is 68 * 256 = 17408 and passes,
    // while 0x44 0x01 is 17409 and fails. Bytes after the header do not disturb it.
    const std::pair<std::vector<unsigned char>, bool> cases[] = {
        {{0x16, 0x03, 0x01, 0x00, 0x00}, false},                                               // length 0
        {{0x16, 0x03, 0x01, 0x00, 0x01}, true},      {{0x17, 0x03, 0x03, 0x44, 0x00}, true},   // 17408
        {{0x17, 0x03, 0x03, 0x44, 0x01}, false},     {{0x13, 0x03, 0x03, 0x00, 0x10}, false},  // record type 19
        {{0x14, 0x03, 0xff, 0x00, 0x10}, true},  // byte 2 is not looked at
        {{0x18, 0x03, 0x00, 0x00, 0x10, 'x'}, true}, {{0x19, 0x03, 0x03, 0x00, 0x10}, false},  // record type 25
        {{0x16, 0x02, 0x03, 0x00, 0x10}, false},                                               // major version 2
        {{'G', 'E', 'T', ' ', '/'}, false},
    };
    for (const auto &[bytes, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(qz_ssl_probe_tls_record(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
                  expected ? TRUE : FALSE);
    }
    LogCapture log;
    // Four bytes cannot hold a header, so the answer is false, with a log line that tells this
    // case from bytes that were examined and rejected.
    EXPECT_FALSE(qz_ssl_probe_tls_record("\x16\x03\x01\x00", 4));
    EXPECT_TRUE(log.Has("Unable to probe for TLS record when input size < 5"));
}

/* ------------------------------------------------------------------ */
/* Peer certificate records                                            */

TEST(SslPeerCerts, RecordsPrintsAndClears)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    Module module;
    EXPECT_EQ(qz_peer_get_cert_info_x509(module.pool(), nullptr), nullptr);

    FILE *f = fopen(certs.server_cert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(cert, nullptr);

    qz_peer_cert_info_list_t list{};
    int destroyed = 0;
    for (int i = 0; i < 2; i++) {
        qz_peer_cert_info_t *rec = qz_peer_get_cert_info_x509(module.pool(), cert);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(apr_pool_parent_get(rec->pool), module.pool());
        // Counts the destruction of the record's pool. This is how the test can tell that clearing
        // the list releases the records and does not merely forget them.
        apr_pool_cleanup_register(
            rec->pool, &destroyed,
            [](void *n) -> apr_status_t {
                ++*static_cast<int *>(n);
                return APR_SUCCESS;
            },
            apr_pool_cleanup_null);
        // Appends to the list by hand, keeping its rules: first and last are both null or both
        // set, and the prev and next links mirror each other.
        rec->prev = list.last;
        if (list.last != nullptr)
            list.last->next = rec;
        else
            list.first = rec;
        list.last = rec;
    }
    // Freed before the records are read, so subject, issuer and dates must be copies and may not
    // point into the certificate.
    X509_free(cert);
    EXPECT_STREQ(list.first->subject, "/O=qz tests/CN=localhost");
    EXPECT_STREQ(list.first->issuer, "/O=qz tests/CN=qz test CA");
    ASSERT_NE(list.first->not_after, nullptr);
    EXPECT_NE(std::string(list.first->not_after).find("GMT"), std::string::npos);
    // A missing field has to be printed as "N/A" and must not reach the formatter as a null
    // string.
    list.last->issuer = nullptr;

    {
        LogCapture log(QZ_LOGLEVEL_INFO);
        qz_peer_print_cert_info(&list);
        std::string text = log.Text();
        // One line for each of the two records.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
        EXPECT_NE(text.find("INFO"), std::string::npos);
        EXPECT_NE(text.find("Remote certificate info Subject=\"/O=qz tests/CN=localhost\" Issuer=\"/O=qz "
                            "tests/CN=qz test CA\" NotBefore=\""),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Issuer=\"N/A\""), std::string::npos);
    }
    // Has to destroy both record pools and reset both ends of the list, so that the same list can
    // be filled again.
    qz_peer_cert_info_list_clear(&list);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
