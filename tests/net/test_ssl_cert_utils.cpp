// Certificate utilities: dump, thumbprint check, export of certificate, key
// and CA and CRL paths, read back with the openssl command.
#include <apr_strings.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qz/expr.h"
#include "qz/ssl_cert.h"
#include "test_ssl_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using ssltest::LogCapture;
using ssltest::MakeCtx;
using ssltest::Module;
using ssltest::Raises;
using ssltest::ReadCert;
using ssltest::ReadKey;
using ssltest::Settings;

namespace fs = std::filesystem;

// A scratch directory for exported bytes, removed afterwards.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/qz-certutil-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            dir_ = tmpl;
    }
    ~Scratch() { fs::remove_all(dir_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string Write(const std::string &name, const char *bytes, size_t len) const
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes, static_cast<std::streamsize>(len));
        return path;
    }

private:
    std::string dir_;
};

// Standard output of a shell command; failures come back as "exit N".
std::string Shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0)
        return "exit " + std::to_string(rc) + ": " + out;
    return out;
}

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The public key of a certificate file, as the openssl command prints it.
std::string PublicKeyOf(const std::string &cert)
{
    return Shell("openssl x509 -in " + cert + " -noout -pubkey");
}

/* ------------------------------------------------------------------ */
/* Dump                                                                */

TEST(SslCertDump, WritesThePemBetweenMarkersAtDebugLevel)
{
    const qztest::TestCerts &c = qztest::GetTestCerts();
    X509 *cert = ReadCert(c.server_cert);
    ASSERT_NE(cert, nullptr);
    apr_pool_t *pool = qz_pool_create_core();
    {
        LogCapture log;
        qz_ssl_dump_cert_info(pool, cert);
        std::string text = log.Text();
        size_t start = text.find("============Certificate dump=============");
        // The log writes a message on one line, its line breaks as blanks.
        std::string want = Slurp(c.server_cert);
        std::replace(want.begin(), want.end(), '\n', ' ');
        size_t pem = text.find(want);
        size_t end = text.find("=========================================\n", start + 1);
        EXPECT_NE(start, std::string::npos) << text;
        EXPECT_NE(pem, std::string::npos) << text;
        EXPECT_LT(start, pem);
        EXPECT_LT(pem, end);
        EXPECT_NE(end, std::string::npos);
    }
    {
        // Above debug level nothing is written.
        LogCapture log(QZ_LOGLEVEL_INFO);
        qz_ssl_dump_cert_info(pool, cert);
        EXPECT_EQ(log.Text(), "");
    }
    {
        // A certificate that cannot be encoded is logged as an error, not raised.
        X509 *empty = X509_new();
        LogCapture log;
        EXPECT_FALSE(Raises([&] { qz_ssl_dump_cert_info(pool, empty); }));
        EXPECT_TRUE(log.Has("Unable to write certificate")) << log.Text();
        EXPECT_FALSE(log.Has("Certificate dump"));
        X509_free(empty);
    }
    X509_free(cert);
    apr_pool_destroy(pool);
}

/* ------------------------------------------------------------------ */
/* Thumbprint                                                          */

TEST(SslCertThumbprint, KeepsHexDigitsAndRequiresTwentyBytes)
{
    const std::string sha1 = "0123456789abcdefABCDEF0123456789abcdef01";
    std::string colons;
    for (size_t i = 0; i < sha1.size(); i += 2)
        colons += (i != 0 ? ":" : "") + sha1.substr(i, 2);
    struct Case {
        std::string text;
        std::string dest;   // what dest holds afterwards
        std::string error;  // "" when accepted
    };
    const std::string len_msg = "Thumbprint/Fingerprint length must be 20 bytes long, parsed binary string was: ";
    const Case cases[] = {
        {sha1, sha1, ""},
        {colons, sha1, ""},
        {" 01 23 45 67 89 ab cd ef AB CD EF 01 23 45 67 89 ab cd ef 01 ", sha1, ""},
        {sha1.substr(0, 38), "", len_msg + "'" + sha1.substr(0, 38) + "', 19 bytes"},
        {sha1 + "ff", "", len_msg + "'" + sha1 + "ff', 21 bytes"},
        {"", "", len_msg + "'', 0 bytes"},
        {"zz:yy:--", "", len_msg + "'', 0 bytes"},
        {sha1.substr(0, 39), "", "cannot convert '" + sha1.substr(0, 39) + "' to binary"},
    };
    apr_pool_t *pool = qz_pool_create_core();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char dest[QZ_SSL_THUMBPRINT_HEX_SIZE];
        memset(dest, 'x', sizeof dest);
        const char *error = "untouched";
        qz_ssl_cert_thumbprint_validate(c.text.c_str(), dest, &error, pool);
        EXPECT_EQ(std::string(dest), c.dest);
        if (c.error.empty()) {
            EXPECT_EQ(error, nullptr) << error;
        } else {
            EXPECT_EQ(error != nullptr ? std::string(error) : "(null)", c.error);
        }
    }
    apr_pool_destroy(pool);
}

/* ------------------------------------------------------------------ */
/* Pattern                                                             */

// Gives the host names the test wants for the lifetime of the object.
class HostNames {
public:
    HostNames(const char *host, const char *fqdn)
        : global_(brolk_get()), host_(global_->hostname), fqdn_(global_->hostname_fqdn)
    {
        global_->hostname = host;
        global_->hostname_fqdn = fqdn;
    }
    ~HostNames()
    {
        global_->hostname = host_;
        global_->hostname_fqdn = fqdn_;
    }
    HostNames(const HostNames &) = delete;
    HostNames &operator=(const HostNames &) = delete;

private:
    brolk_t *global_;
    const char *host_, *fqdn_;
};

TEST(SslCertPattern, EvaluatesOverTheEscapedHostNames)
{
    HostNames names("web01", "web01.example.com");
    struct Case {
        const char *text;  // nullptr: no expression
        const char *want;  // nullptr: FALSE, result untouched
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"$Hostname", "web01"},
        {"$Domain", "web01\\.example\\.com"},
        {R"("*." + $Domain)", "*.web01\\.example\\.com"},
        {R"("CN=" + $Hostname + ",O=x")", "CN=web01,O=x"},
        {R"("fixed")", "fixed"},
        {R"("")", ""},
        {"undef", nullptr},
        {"$Missing", nullptr},
        {"$Missing + \"x\"", nullptr},
        {"42", nullptr},
        {"TRUE", nullptr},
    };
    Module module;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(no expression)");
        qz_expr_t *expr = nullptr;
        if (c.text != nullptr) {
            expr = qz_expr_parse(module.get(), c.text, module.pool(), "test.conf", 1, 0);
            ASSERT_NE(expr, nullptr);
        }
        const char *result = "untouched";
        qz_bool_t ok = FALSE;
        auto err = Raises([&] { ok = qz_ssl_evaluate_cert_pattern(module.get(), module.pool(), expr, &result); });
        ASSERT_FALSE(err) << err->message;
        EXPECT_EQ(ok, c.want != nullptr ? TRUE : FALSE);
        EXPECT_STREQ(result, c.want != nullptr ? c.want : "untouched");
    }

    // An evaluation error is raised to the caller, with nothing left behind.
    qz_expr_t *bad = qz_expr_parse(module.get(), R"(1 + $Hostname)", module.pool(), "test.conf", 7, 0);
    ASSERT_NE(bad, nullptr);
    const char *result = "untouched";
    auto err = Raises([&] { qz_ssl_evaluate_cert_pattern(module.get(), module.pool(), bad, &result); });
    EXPECT_TRUE(err);
    EXPECT_STREQ(result, "untouched");
}

TEST(SslCertPattern, FuzzSeedsRunThroughTheTarget)
{
    size_t seeds = 0;
    for (const auto &entry : fs::directory_iterator(QZ_TEST_SOURCE_DIR "/fuzz/corpus/cert_pattern")) {
        SCOPED_TRACE(entry.path().string());
        std::string data = Slurp(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
        ++seeds;
    }
    EXPECT_GT(seeds, 0U);
}

/* ------------------------------------------------------------------ */
/* Export                                                              */

struct Exported {
    char *key = nullptr;
    size_t key_len = 0;
    char *cert = nullptr;
    size_t cert_len = 0;
};

std::optional<ssltest::Raised> Export(qz_ssl_ctx_t *ctx, apr_pool_t *pool, int as_pkcs12, Exported &out)
{
    return Raises(
        [&] { qz_ssl_export_certbytes(ctx, pool, as_pkcs12, &out.key, &out.key_len, &out.cert, &out.cert_len); });
}

TEST(SslCertExport, CertificateAndKeyReadBackWithOpenssl)
{
    const qztest::TestCerts &c = qztest::GetTestCerts();
    const std::string want_pub = PublicKeyOf(c.server_cert);
    const std::string want_fp = Shell("openssl x509 -in " + c.server_cert + " -noout -fingerprint -sha1");
    ASSERT_NE(want_pub.find("BEGIN PUBLIC KEY"), std::string::npos);
    struct Case {
        const char *label;
        Settings settings;
        bool init;  // library set-up first
    };
    const Case cases[] = {
        {"loaded by the library set-up", {{"CertFile", c.server_cert}, {"CertKeyFile", c.server_key}}, true},
        {"read from the files", {{"CertFile", c.server_cert}, {"CertKeyFile", c.server_key}}, false},
        {"encrypted key read with KeyPass",
         {{"CertFile", c.server_cert}, {"CertKeyFile", c.encrypted_key}, {"KeyPass", qztest::kTestPassPhrase}},
         false},
    };
    Scratch scratch;
    for (const Case &tc : cases) {
        for (int as_pkcs12 : {0, 1}) {
            SCOPED_TRACE(std::string(tc.label) + (as_pkcs12 ? ", PKCS#12" : ", PEM"));
            Module module;
            qz_ssl_ctx_t *ctx = MakeCtx(module, tc.settings);
            if (tc.init) {
                ASSERT_FALSE(Raises([&] { qz_ssl_library_ctx_init(ctx); }));
                // What was loaded is exported: the files are not read again.
                ctx->conf.certfile = "/nonexistent/cert.pem";
                ctx->conf.certkeyfile = "/nonexistent/key.pem";
            }
            LogCapture log;
            Exported out;
            auto err = Export(ctx, module.pool(), as_pkcs12, out);
            ASSERT_FALSE(err) << err->message;
            ASSERT_NE(out.cert, nullptr);
            ASSERT_NE(out.key, nullptr);

            std::string cert = scratch.Write("cert.pem", out.cert, out.cert_len);
            EXPECT_EQ(Shell("openssl x509 -in " + cert + " -noout -fingerprint -sha1"), want_fp);
            std::string key = scratch.Write(as_pkcs12 ? "key.p12" : "key.pem", out.key, out.key_len);
            std::string key_bytes(out.key, out.key_len);
            if (as_pkcs12) {
                EXPECT_EQ(static_cast<unsigned char>(out.key[0]), 0x30);  // DER
                std::string info = Shell("openssl pkcs12 -in " + key + " -passin pass: -nodes -info");
                EXPECT_NE(info.find("friendlyName: privatethumbkey"), std::string::npos) << info;
                EXPECT_EQ(info.find("BEGIN CERTIFICATE"), std::string::npos) << info;
                EXPECT_EQ(Shell("openssl pkcs12 -in " + key + " -passin pass: -nodes -nocerts | openssl pkey -pubout"),
                          want_pub);
            } else {
                EXPECT_EQ(key_bytes.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0U) << key_bytes;
                EXPECT_EQ(Shell("openssl pkey -in " + key + " -pubout"), want_pub);
            }
            // Neither the key nor the pass phrase is ever logged.
            EXPECT_FALSE(log.Has("PRIVATE KEY"));
            EXPECT_FALSE(log.Has(qztest::kTestPassPhrase));
        }
    }
}

TEST(SslCertExport, WhatIsExportedAndWhen)
{
    const qztest::TestCerts &c = qztest::GetTestCerts();
    const std::string missing = c.dir + "/missing.pem";
    struct Case {
        const char *label;
        Settings settings;
        bool init;
        bool key, cert;
        std::string error;  // start of the message, "" for none
    };
    const Case cases[] = {
        {"nothing configured", {}, false, false, false, ""},
        {"only CertFile", {{"CertFile", c.server_cert}}, false, false, false, ""},
        {"only CertFile, after the set-up", {{"CertFile", c.server_cert}}, true, false, false, ""},
        {"missing certificate file",
         {{"CertFile", missing}, {"CertKeyFile", c.server_key}},
         false,
         false,
         false,
         "SSL error, Failed to open certfile: " + missing},
        {"missing key file",
         {{"CertFile", c.server_cert}, {"CertKeyFile", missing}},
         false,
         false,
         false,
         "SSL error, Failed to open certkey: " + missing},
        {"not a certificate",
         {{"CertFile", c.server_key}, {"CertKeyFile", c.server_key}},
         false,
         false,
         false,
         "SSL error, couldn't read cert"},
        {"wrong pass phrase",
         {{"CertFile", c.server_cert}, {"CertKeyFile", c.encrypted_key}, {"KeyPass", "not-the-phrase"}},
         false,
         false,
         false,
         "SSL error, invalid certificate key passphrase, couldn't decrypt key"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.label);
        Module module;
        qz_ssl_ctx_t *ctx = MakeCtx(module, tc.settings);
        if (tc.init) {
            ASSERT_FALSE(Raises([&] { qz_ssl_library_ctx_init(ctx); }));
        }
        Exported out;
        auto err = Export(ctx, module.pool(), 0, out);
        if (tc.error.empty()) {
            EXPECT_FALSE(err) << err->message;
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message.rfind(tc.error, 0), 0U) << err->message;
            EXPECT_EQ(err->message.find("not-the-phrase"), std::string::npos);
        }
        EXPECT_EQ(out.key != nullptr, tc.key);
        EXPECT_EQ(out.cert != nullptr, tc.cert);
        // What the export read for itself is not left in the context.
        EXPECT_EQ(ctx->lib.key, nullptr);
        EXPECT_EQ(ctx->lib.cert, nullptr);
    }

    // Only the outputs asked for are filled; the lengths are optional.
    Module module;
    qz_ssl_ctx_t *ctx = MakeCtx(module, {{"CertFile", c.server_cert}, {"CertKeyFile", c.server_key}});
    char *cert = nullptr;
    ASSERT_FALSE(Raises([&] { qz_ssl_export_certbytes(ctx, module.pool(), 1, nullptr, nullptr, &cert, nullptr); }));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(std::string(cert, 27), "-----BEGIN CERTIFICATE-----");
    char *key = nullptr;
    ASSERT_FALSE(Raises([&] { qz_ssl_export_certbytes(ctx, module.pool(), 1, &key, nullptr, nullptr, nullptr); }));
    EXPECT_NE(key, nullptr);
}

TEST(SslCertExport, KeyBytesAreWipedWithTheirPool)
{
    const qztest::TestCerts &c = qztest::GetTestCerts();
    EVP_PKEY *pkey = ReadKey(c.server_key);
    ASSERT_NE(pkey, nullptr);
    for (int as_pkcs12 : {0, 1}) {
        SCOPED_TRACE(as_pkcs12);
        apr_pool_t *pool = qz_pool_create_core();
        // Cleanups run last registered first, so this one sees the bytes after the wipe
        // and before the pool's memory goes.
        struct Seen {
            const char *bytes = nullptr;
            size_t len = 0;
            bool all_zero = false;
        } seen;
        apr_pool_cleanup_register(
            pool, &seen,
            [](void *d) -> apr_status_t {
                auto *s = static_cast<Seen *>(d);
                s->all_zero = s->len > 0;
                for (size_t i = 0; i < s->len; i++)
                    s->all_zero &= s->bytes[i] == 0;
                return APR_SUCCESS;
            },
            apr_pool_cleanup_null);
        auto err = Raises([&] { seen.bytes = qz_ssl_key_to_bytes(pkey, as_pkcs12, &seen.len, pool); });
        ASSERT_FALSE(err) << err->message;
        ASSERT_GT(seen.len, 0U);
        apr_pool_destroy(pool);
        EXPECT_TRUE(seen.all_zero);
    }
    EVP_PKEY_free(pkey);
}

TEST(SslCertExport, CaAndCrlPathsFillOnlyWhatIsSet)
{
    struct Case {
        const char *label;
        Settings settings;
        std::vector<std::string> want;  // cafile, cadir, crlfile, crldir; "-" untouched
    };
    const Case cases[] = {
        {"all four",
         {{"CAFile", "/ca.pem"}, {"CADir", "/cadir"}, {"CRLFile", "/crl.pem"}, {"CRLDir", "/crls"}},
         {"/ca.pem", "/cadir", "/crl.pem", "/crls"}},
        {"CRL file only", {{"CAFile", "/ca.pem"}, {"CRLFile", "/crl.pem"}}, {"/ca.pem", "-", "/crl.pem", "-"}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.label);
        Module module;
        qz_ssl_ctx_t *ctx = MakeCtx(module, tc.settings);
        // A CA directory left to its automatic default may be set or not; make it definite.
        if (tc.want[1] == "-")
            ctx->conf.cadir = nullptr;
        const char *out[4] = {"-", "-", "-", "-"};
        qz_ssl_export_ca_crl_paths(ctx, &out[0], &out[1], &out[2], &out[3]);
        std::vector<std::string> got(out, out + 4);
        EXPECT_EQ(got, tc.want);
        // Outputs not asked for are skipped.
        const char *crldir = "-";
        qz_ssl_export_ca_crl_paths(ctx, nullptr, nullptr, nullptr, &crldir);
        EXPECT_EQ(std::string(crldir), tc.want[3]);
    }
}

}  // namespace
