// Per-connection TLS objects against a real TLS peer on the loopback:
// verification policy, host-name checks, client certificates, CRLs, library
// set-up, reads and writes, error classification and destruction.
#include <apr_strings.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/sslerr.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "test_ssl_helpers.h"

namespace {

using ssltest::Directive;
using ssltest::Handshake;
using ssltest::LogCapture;
using ssltest::MakeCtx;
using ssltest::MakeTls;
using ssltest::Module;
using ssltest::Raises;
using ssltest::ReadCert;
using ssltest::ReadKey;
using ssltest::Settings;
using ssltest::TcpPair;
using ssltest::Tls;

// Runs real handshakes between two TLS objects over a socket pair and checks what each side
// accepts, reports and logs. The usual path is MakeCtx for the settings, TcpPair for the sockets,
// MakeTls for a server and a client object, then Handshake, which yields the client's outcome
// first and the server's second. LogCapture sees only what happens while it exists, so where it is
// placed decides which steps count. Later tests use Connected, which packs these steps together,
// to look at data transfer and destruction. The certificates come from one shared set, and helper
// files are written to its directory.
const qztest::TestCerts &Certs()
{
    return qztest::GetTestCerts();
}

class SslConn : public testing::Test {
protected:
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
    // It is ignored once for the suite, so that such writes come back as errors the tests can look
    // at.
    static void SetUpTestSuite() { ssltest::IgnoreSigpipe(); }
};

// RequireCert is switched off because it is on by default, and such a server would turn away the
// clients here that have no certificate.
Settings ServerSettings(const std::string &cert, const std::string &key)
{
    return {{"CertFile", cert}, {"CertKeyFile", key}, {"RequireCert", "FALSE"}};
}

// Takes the first list by value and appends the second, so the argument stays unchanged. Nothing
// is merged: a keyword in both lists appears twice, and for most keywords a second value is
// refused as a repeat.
Settings Join(Settings a, const Settings &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The verification error text of the client's or server's side, "" when it
// finished its handshake.
std::string Result(const ssltest::Outcome &o)
{
    if (o.ok())
        return "";
    // A handshake can fail to finish without an error of its own. Giving it a name keeps that case
    // apart from success, which is the empty string.
    return o.error.empty() ? "unfinished" : o.error;
}

/* ------------------------------------------------------------------ */
/* The client checks the server                                        */

TEST_F(SslConn, ClientVerifiesTheServerAsThePolicySays)
{
    const qztest::TestCerts &c = Certs();
    struct Case {
        const char *label;
        std::string cert, key;
        Settings client;
        const char *name;  // NULL: connected by address
        bool ipv6;
        const char *error;  // "" accepted, else part of the client's error
    };
    const Settings trust_ca = {{"CAFile", c.ca_cert}};
    const Settings trust_other = {{"CAFile", c.other_ca_cert}};
    // A certificate whose only name is a wildcard, for the rows that check how many labels the
    // star may stand for.
    const qztest::IssuedCert wild = qztest::IssueTestCert("wildcard", "*.example.com", "DNS:*.example.com");
    // An unset AllowHostnameValidation still checks the name; only an explicit FALSE turns the
    // check off. AllowUntrusted excuses an unknown issuer but not an expired certificate, which
    // needs AllowExpired. The last row needs both AllowUntrusted TRUE and RequireCert FALSE for
    // verification to be skipped altogether; it then accepts an expired certificate from an
    // unknown issuer under a wrong name.
    const Case cases[] = {
        {"trusted by name", c.server_cert, c.server_key, trust_ca, "localhost", false, ""},
        {"trusted by IPv4 address", c.server_cert, c.server_key, trust_ca, nullptr, false, ""},
        {"trusted by IPv6 address", c.server_cert, c.server_key, trust_ca, nullptr, true, ""},
        {"untrusted", c.server_cert, c.server_key, trust_other, "localhost", false,
         "SSL certificate verification failed: unable to get local issuer certificate (err: 20)"},
        {"untrusted, allowed", c.server_cert, c.server_key, Join(trust_other, {{"AllowUntrusted", "TRUE"}}),
         "localhost", false, ""},
        {"expired", c.expired_cert, c.expired_key, trust_ca, "localhost", false,
         "SSL certificate verification failed: certificate has expired (err: 10)"},
        {"expired, allowed", c.expired_cert, c.expired_key, Join(trust_ca, {{"AllowExpired", "TRUE"}}), "localhost",
         false, ""},
        {"expired is not covered by AllowUntrusted", c.expired_cert, c.expired_key,
         Join(trust_ca, {{"AllowUntrusted", "TRUE"}}), "localhost", false, "certificate has expired (err: 10)"},
        {"wrong name checked by default", c.wrongname_cert, c.wrongname_key, trust_ca, "localhost", false,
         "SSL certificate verification failed: hostname mismatch (err: 62)"},
        {"wrong address checked by default", c.wrongname_cert, c.wrongname_key, trust_ca, nullptr, false,
         "SSL certificate verification failed: IP address mismatch (err: 64)"},
        {"wrong name, check on", c.wrongname_cert, c.wrongname_key,
         Join(trust_ca, {{"AllowHostnameValidation", "TRUE"}}), "localhost", false, "hostname mismatch (err: 62)"},
        {"wrong address, check on", c.wrongname_cert, c.wrongname_key,
         Join(trust_ca, {{"AllowHostnameValidation", "TRUE"}}), nullptr, false, "IP address mismatch (err: 64)"},
        {"wrong name, check off", c.wrongname_cert, c.wrongname_key,
         Join(trust_ca, {{"AllowHostnameValidation", "FALSE"}}), "localhost", false, ""},
        {"wrong address, check off", c.wrongname_cert, c.wrongname_key,
         Join(trust_ca, {{"AllowHostnameValidation", "FALSE"}}), nullptr, false, ""},
        {"SNI names the peer", c.wrongname_cert, c.wrongname_key, Join(trust_ca, {{"SNI", "localhost"}}), nullptr,
         false, "hostname mismatch (err: 62)"},
        {"SNI matches", c.server_cert, c.server_key, Join(trust_ca, {{"SNI", "localhost"}}), nullptr, false, ""},
        {"a wildcard covers one label", wild.cert, wild.key, trust_ca, "a.example.com", false, ""},
        {"a wildcard covers no more than one label", wild.cert, wild.key, trust_ca, "a.b.example.com", false,
         "hostname mismatch (err: 62)"},
        {"a wildcard covers no more than one label, check on", wild.cert, wild.key,
         Join(trust_ca, {{"AllowHostnameValidation", "TRUE"}}), "a.b.example.com", false,
         "hostname mismatch (err: 62)"},
        {"no verification at all", c.expired_cert, c.expired_key,
         Join(trust_other, {{"AllowUntrusted", "TRUE"}, {"RequireCert", "FALSE"}}), "nowhere.example", false, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.label);
        Module module;
        qz_ssl_ctx_t *server_ctx = MakeCtx(module, ServerSettings(tc.cert, tc.key));
        qz_ssl_ctx_t *client_ctx = MakeCtx(module, tc.client);
        TcpPair tcp(tc.ipv6);
        Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
        Tls client = MakeTls(client_ctx, tcp.client(), true, tc.name);
        ASSERT_NE(server.get(), nullptr);
        ASSERT_NE(client.get(), nullptr);
        // The first outcome belongs to the client, the second to the server, in the order of the
        // arguments.
        auto [cr, sr] = Handshake(client.get(), server.get());
        if (*tc.error == '\0') {
            EXPECT_EQ(Result(cr), "");
            EXPECT_EQ(Result(sr), "");
            EXPECT_EQ(client.data()->verify_error, 0);
            // The name goes out as SNI; an address does not.
            const char *sni = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name);
            // Without a name the client falls back to its SNI setting. When that is missing as
            // well, both strings are null and the comparison still holds: nothing was sent. The
            // server's object is asked, because it knows what really arrived.
            const char *expected_sni = tc.name != nullptr ? tc.name : client_ctx->conf.sni;
            EXPECT_STREQ(sni, expected_sni);
        } else {
            // Searches for a part of the text, since some rows give only the end of the message.
            // Only the client is judged here, as it is the side that rejects.
            EXPECT_NE(Result(cr).find(tc.error), std::string::npos) << Result(cr);
            EXPECT_NE(client.data()->verify_error, 0);
        }
    }
}

// The server certificate is expired and its issuer is unknown to the client, so any verification
// would leave traces. TLSCertLog is on to show that even then no record is collected when
// verification is off.
TEST_F(SslConn, NoVerificationMeansNoCallbackAndNoRecords)
{
    const qztest::TestCerts &c = Certs();
    Module module;
    qz_ssl_ctx_t *server_ctx = MakeCtx(module, ServerSettings(c.expired_cert, c.expired_key));
    qz_ssl_ctx_t *client_ctx = MakeCtx(
        module,
        {{"CAFile", c.other_ca_cert}, {"AllowUntrusted", "TRUE"}, {"RequireCert", "FALSE"}, {"TLSCertLog", "TRUE"}});
    TcpPair tcp;
    Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
    Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
    // Created after both TLS objects, so that only log lines from the handshake itself are
    // searched.
    LogCapture log;
    auto [cr, sr] = Handshake(client.get(), server.get());
    EXPECT_TRUE(cr.ok()) << cr.error;
    EXPECT_TRUE(sr.ok()) << sr.error;
    EXPECT_FALSE(log.Has("verify callback")) << log.Text();
    EXPECT_EQ(client.data()->peer_cert_info_list.first, nullptr);
}

TEST_F(SslConn, RejectedCertificatesAreLoggedWithTlsCertLog)
{
    const qztest::TestCerts &c = Certs();
    Module module;
    qz_ssl_ctx_t *server_ctx = MakeCtx(module, ServerSettings(c.server_cert, c.server_key));
    qz_ssl_ctx_t *client_ctx = MakeCtx(module, {{"CAFile", c.other_ca_cert}, {"TLSCertLog", "TRUE"}});
    TcpPair tcp;
    Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
    Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
    // Certificate records are written at INFO, so a capture at WARNING would miss them.
    LogCapture log(QZ_LOGLEVEL_INFO);
    auto [cr, sr] = Handshake(client.get(), server.get());
    EXPECT_EQ(Result(cr), "SSL certificate verification failed: unable to get local issuer certificate (err: 20)");
    EXPECT_TRUE(log.Has("Remote certificate info Subject=\"/O=qz tests/CN=localhost\" Issuer=\"/O=qz tests/CN=qz "
                        "test CA\" NotBefore=\""))
        << log.Text();
    EXPECT_EQ(client.data()->peer_cert_info_list.first, nullptr) << "printed records are freed";
}

/* ------------------------------------------------------------------ */
/* The server checks the client                                        */

TEST_F(SslConn, ServerVerifiesClientCertificates)
{
    const qztest::TestCerts &c = Certs();
    // RequireCert is left out on purpose: the default is to demand a client certificate, and one
    // row turns that off.
    const Settings server_base = {{"CertFile", c.server_cert}, {"CertKeyFile", c.server_key}};
    const Settings with_cert = {{"CAFile", c.ca_cert}, {"CertFile", c.client_cert}, {"CertKeyFile", c.client_key}};
    const Settings without_cert = {{"CAFile", c.ca_cert}};
    struct Case {
        const char *label;
        Settings server, client;
        const char *error;  // "" accepted, else part of the server's error
    };
    // RequireCert FALSE forgives a missing certificate, while AllowUntrusted forgives one that is
    // present but has an unknown issuer. A server with no CA setting trusts no client certificate,
    // so it reports the same error 19 as one with the wrong CA.
    const Case cases[] = {
        {"trusted client", Join(server_base, {{"CAFile", c.ca_cert}}), with_cert, ""},
        {"required but missing", Join(server_base, {{"CAFile", c.ca_cert}}), without_cert,
         "peer did not return a certificate"},
        {"not required, missing", Join(server_base, {{"CAFile", c.ca_cert}, {"RequireCert", "FALSE"}}), without_cert,
         ""},
        // The client sends its CA along: the chain ends in a root the server does not know.
        {"untrusted client", Join(server_base, {{"CAFile", c.other_ca_cert}}), with_cert,
         "SSL certificate verification failed: self-signed certificate in certificate chain (err: 19)"},
        {"untrusted client, allowed", Join(server_base, {{"CAFile", c.other_ca_cert}, {"AllowUntrusted", "TRUE"}}),
         with_cert, ""},
        {"no CA configured", server_base, with_cert,
         "SSL certificate verification failed: self-signed certificate in certificate chain (err: 19)"},
        {"no CA configured, untrusted allowed", Join(server_base, {{"AllowUntrusted", "TRUE"}}), with_cert, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.label);
        Module module;
        qz_ssl_ctx_t *server_ctx = MakeCtx(module, tc.server);
        qz_ssl_ctx_t *client_ctx = MakeCtx(module, tc.client);
        TcpPair tcp;
        Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
        Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
        auto [cr, sr] = Handshake(client.get(), server.get());
        if (*tc.error == '\0') {
            EXPECT_EQ(Result(sr), "");
            EXPECT_EQ(Result(cr), "");
        } else {
            // The server's text is what counts. In TLS 1.3 a client can finish its handshake
            // before the server has looked at the client's certificate, so the client's own
            // outcome would not show the rejection reliably.
            EXPECT_NE(Result(sr).find(tc.error), std::string::npos) << Result(sr);
        }
    }
}

// The automatic CA store is the public bundle. Put the client's CA into a
// TLS object's store as if the bundle held it: a server must still not trust
// it, a client does.
TEST_F(SslConn, ServerNeverTrustsTheAutomaticCaStoreForClients)
{
    const qztest::TestCerts &c = Certs();
    X509 *ca = ReadCert(c.ca_cert);
    ASSERT_NE(ca, nullptr);
    struct Case {
        const char *name;
        bool server_side;
        bool require_cert;  // of the server
        const char *error;
    };
    const char *untrusted = "self-signed certificate in certificate chain (err: 19)";
    // The second row keeps the certificate optional and still expects an error: optional means
    // that a client may send none, not that a bad one is accepted.
    for (const Case tc :
         {Case{"server", true, true, untrusted}, Case{"server, certificate optional", true, false, untrusted},
          Case{"client", false, false, ""}}) {
        SCOPED_TRACE(tc.name);
        Module module;
        Settings with_key = {{"CertFile", c.server_cert}, {"CertKeyFile", c.server_key}};
        Settings client_settings = {{"CertFile", c.client_cert}, {"CertKeyFile", c.client_key}};
        // When the server is the one under test, the client needs an explicit CA to accept the
        // server and get as far as sending its own certificate. When the client is under test it
        // must have no CA setting, or it would not use the automatic store.
        if (tc.server_side)
            client_settings.push_back({"CAFile", c.ca_cert});
        if (!tc.require_cert)
            with_key.push_back({"RequireCert", "FALSE"});
        qz_ssl_ctx_t *server_ctx = MakeCtx(module, with_key);
        qz_ssl_ctx_t *client_ctx = MakeCtx(module, client_settings);
        TcpPair tcp;
        Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
        Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
        SSL *verifier = tc.server_side ? server.get() : client.get();
        // Has to happen before the handshake, which consults this store. The store takes its own
        // reference to the certificate, so the test still owns its pointer, uses it again in the
        // next case and frees it after the loop.
        ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(verifier)), ca), 1);
        LogCapture log(QZ_LOGLEVEL_WARNING);
        auto [cr, sr] = Handshake(client.get(), server.get());
        // Only the side that verifies is judged. In the client row the server has no trusted CA
        // for the client's certificate, so its outcome says nothing about the client's store.
        const ssltest::Outcome &o = tc.server_side ? sr : cr;
        if (*tc.error == '\0') {
            EXPECT_EQ(Result(o), "");
        } else {
            EXPECT_NE(Result(o).find(tc.error), std::string::npos) << Result(o);
            // The warning tells the administrator why a certificate from a well-known CA is
            // refused, which the bare error number would not.
            EXPECT_TRUE(log.Has("no CAFile or CADir is configured: client certificates are not trusted")) << log.Text();
        }
    }
    X509_free(ca);
}

TEST_F(SslConn, HashedCaDirectoryIsTrusted)
{
    const qztest::TestCerts &c = Certs();
    X509 *ca = ReadCert(c.ca_cert);
    ASSERT_NE(ca, nullptr);
    char hashed[16];
    // The library finds a CA in a directory by file name: the subject's hash as eight hex digits,
    // then a dot and a counter, with 0 for the first certificate of that hash. Under another name
    // the file would not be found. Name and NUL take 11 of the 16 bytes.
    snprintf(hashed, sizeof(hashed), "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::path dir = std::filesystem::path(c.dir) / "cadir";
    std::filesystem::create_directories(dir);
    // Overwriting lets the test run again on a directory that already has the file.
    std::filesystem::copy_file(c.ca_cert, dir / hashed, std::filesystem::copy_options::overwrite_existing);

    Module module;
    qz_ssl_ctx_t *server_ctx =
        MakeCtx(module, {{"CertFile", c.server_cert}, {"CertKeyFile", c.server_key}, {"CADir", dir.string()}});
    // The path is quoted here and plain for the server, so both spellings have to lead to the same
    // directory.
    qz_ssl_ctx_t *client_ctx = MakeCtx(
        module, {{"CADir", "\"" + dir.string() + "\""}, {"CertFile", c.client_cert}, {"CertKeyFile", c.client_key}});
    // An explicit CADir drops the automatic CA file, so a successful handshake can only come from
    // the hashed directory. The server requires a client certificate, which tests the directory in
    // both directions.
    EXPECT_EQ(client_ctx->conf.cafile, nullptr);
    TcpPair tcp;
    Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
    Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
    auto [cr, sr] = Handshake(client.get(), server.get());
    EXPECT_EQ(Result(cr), "");
    EXPECT_EQ(Result(sr), "");
}

/* ------------------------------------------------------------------ */
/* CRLs                                                                */

// A CRL of the issuer, revoking the given certificates.
std::string WriteCrl(const std::string &path, X509 *issuer, EVP_PKEY *issuer_key, const std::vector<X509 *> &revoked)
{
    // The library counts CRL versions from zero, so 1 means version 2.
    X509_CRL *crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    // A CRL is matched to a certificate by issuer name, so the subject of the CA has to stand here
    // exactly.
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
    // Dated a minute back, so that the CRL is already valid when the handshake follows within the
    // same second. It expires after a day, long after the test has ended.
    ASN1_TIME *now = X509_gmtime_adj(nullptr, -60);
    ASN1_TIME *next = X509_gmtime_adj(nullptr, 24 * 3600);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (X509 *cert : revoked) {
        X509_REVOKED *rev = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(rev, X509_get_serialNumber(cert));
        X509_REVOKED_set_revocationDate(rev, now);
        // Hands the entry over to the CRL, which frees it later; freeing it here as well would be
        // a double free. The serial number and the dates are copied, so the caller keeps its
        // certificates and the two times are freed below.
        X509_CRL_add0_revoked(crl, rev);
    }
    // Sorting changes the order of the entries, which the signature covers, so it has to come
    // before signing.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, issuer_key, EVP_sha256());
    FILE *f = fopen(path.c_str(), "w");
    PEM_write_X509_CRL(f, crl);
    fclose(f);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    return path;
}

// Having a CRL configured is not a promise that it covers the peer. A matching CRL decides, while
// none for the issuer leads to a warning and an accepted connection.
TEST_F(SslConn, CrlsRevokeAndAMissingCrlOnlyWarns)
{
    const qztest::TestCerts &c = Certs();
    X509 *ca = ReadCert(c.ca_cert);
    EVP_PKEY *ca_key = ReadKey(c.ca_key);
    X509 *server_cert = ReadCert(c.server_cert);
    ASSERT_TRUE(ca && ca_key && server_cert);
    // An unrelated issuer's CRL: nothing matches the server's chain.
    EVP_PKEY *other_key = EVP_EC_gen("P-256");
    // Only the subject name is filled in, since WriteCrl takes nothing else from the issuer. The
    // certificate itself is never signed or sent.
    X509 *other = X509_new();
    X509_NAME_add_entry_by_txt(X509_get_subject_name(other), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("unrelated"), -1, -1, 0);
    const std::string revoking = WriteCrl(c.dir + "/revoking.crl", ca, ca_key, {server_cert});
    const std::string clean = WriteCrl(c.dir + "/clean.crl", ca, ca_key, {});
    const std::string unrelated = WriteCrl(c.dir + "/unrelated.crl", other, other_key, {});
    X509_free(other);
    EVP_PKEY_free(other_key);
    X509_free(server_cert);
    EVP_PKEY_free(ca_key);
    X509_free(ca);

    // Nothing is put into this directory here, so it stands for a CRLDir that holds no CRL for the
    // issuer.
    const std::string crl_dir = c.dir + "/crls";
    std::filesystem::create_directories(crl_dir);
    struct Case {
        Settings crl;
        const char *error;
        bool warns;
    };
    // Only the first CRL lists the server's certificate, which gives error 23. The clean one comes
    // from the right issuer and is silent. The unrelated one and the directory leave the chain
    // without a CRL, so they warn and still succeed.
    const Case cases[] = {
        {{{"CRLFile", revoking}}, "SSL certificate verification failed: certificate revoked (err: 23)", false},
        {{{"CRLFile", clean}}, "", false},
        {{{"CRLFile", unrelated}}, "", true},
        {{{"CRLDir", crl_dir}}, "", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.crl[0].second);
        Module module;
        qz_ssl_ctx_t *server_ctx = MakeCtx(module, ServerSettings(c.server_cert, c.server_key));
        qz_ssl_ctx_t *client_ctx = MakeCtx(module, Join({{"CAFile", c.ca_cert}}, tc.crl));
        TcpPair tcp;
        Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
        Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
        LogCapture log(QZ_LOGLEVEL_WARNING);
        auto [cr, sr] = Handshake(client.get(), server.get());
        EXPECT_EQ(Result(cr), tc.error);
        EXPECT_EQ(log.Has("CRL verification requested but no CRLs found"), tc.warns) << log.Text();
    }
}

/* ------------------------------------------------------------------ */
/* Protocols                                                           */

TEST_F(SslConn, ProtocolListsLimitWhatIsNegotiated)
{
    const qztest::TestCerts &c = Certs();
    // The highest version that both lists contain wins: a client with both versions against a
    // server with both gives TLSv1.3. The last row has no version in common and must fail on at
    // least one side.
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"TLSv1.2", "TLSv1.2 TLSv1.3", "TLSv1.2"},
        {"TLSv1.3", "TLSv1.2,TLSv1.3", "TLSv1.3"},
        {"TLSv1.2;TLSv1.3", "TLSv1.2 TLSv1.3", "TLSv1.3"},
        {"TLSv1.3", "TLSv1.2", nullptr},
    };
    for (const auto &[client_proto, server_proto, version] : cases) {
        SCOPED_TRACE(std::string(client_proto) + " against " + server_proto);
        Module module;
        qz_ssl_ctx_t *server_ctx =
            MakeCtx(module, Join(ServerSettings(c.server_cert, c.server_key), {{"SSLProtocol", server_proto}}));
        qz_ssl_ctx_t *client_ctx = MakeCtx(module, {{"CAFile", c.ca_cert}, {"SSLProtocol", client_proto}});
        TcpPair tcp;
        Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
        Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
        auto [cr, sr] = Handshake(client.get(), server.get());
        if (version != nullptr) {
            ASSERT_TRUE(cr.ok() && sr.ok()) << cr.error << " / " << sr.error;
            EXPECT_STREQ(SSL_get_version(client.get()), version);
        } else {
            EXPECT_FALSE(cr.ok() && sr.ok());
        }
    }
}

// Without SSLCipher a server takes forward-secret AEAD suites only, and picks
// by its own order whatever order the client offers (TLS 1.2; the test keys
// are ECDSA).
TEST_F(SslConn, DefaultCiphersAreForwardSecretAeadInTheServersOrder)
{
    const qztest::TestCerts &c = Certs();
    const char *gcm = "ECDHE-ECDSA-AES128-GCM-SHA256";
    const struct {
        const char *client;
        const char *server;  // SSLCipher of the server, nullptr: none
        const char *chosen;  // nullptr: no suite in common
    } cases[] = {
        {"ECDHE-ECDSA-AES128-SHA", nullptr, nullptr},
        {"ECDHE-ECDSA-AES256-SHA384", nullptr, nullptr},
        {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", nullptr, "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305", nullptr, gcm},
        {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256", nullptr, gcm},
        {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
         "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305", gcm},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.client) + " against " + (tc.server != nullptr ? tc.server : "the default"));
        Module module;
        // Both sides are held to TLS 1.2 because SSLCipher covers the suites up to that version.
        // TLS 1.3 has its own suites and its own directive, and would bypass the list under test.
        Settings server_settings = Join(ServerSettings(c.server_cert, c.server_key), {{"SSLProtocol", "TLSv1.2"}});
        if (tc.server != nullptr)
            server_settings.push_back({"SSLCipher", tc.server});
        qz_ssl_ctx_t *server_ctx = MakeCtx(module, server_settings);
        qz_ssl_ctx_t *client_ctx =
            MakeCtx(module, {{"CAFile", c.ca_cert}, {"SSLProtocol", "TLSv1.2"}, {"SSLCipher", tc.client}});
        TcpPair tcp;
        Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
        Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
        auto [cr, sr] = Handshake(client.get(), server.get());
        if (tc.chosen != nullptr) {
            ASSERT_TRUE(cr.ok() && sr.ok()) << cr.error << " / " << sr.error;
            EXPECT_STREQ(SSL_get_cipher_name(client.get()), tc.chosen);
        } else {
            EXPECT_FALSE(cr.ok() && sr.ok());
        }
    }
}

/* ------------------------------------------------------------------ */
/* Library set-up                                                      */

bool GlobalLockIsFree()
{
    // Shared with the thread by value, because on a timeout this function returns while the thread
    // is still waiting for the lock. A promise on the stack would be gone by the time the thread
    // sets it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    // The attempt is made on another thread because a lock left behind would be held by the
    // calling one. Trying it there could hang the test, or succeed if the lock lets its owner in
    // again.
    std::thread t([done] {
        qz_lock();
        qz_unlock();
        done->set_value();
    });
    bool free = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Joining a thread that is stuck on the lock would block forever, and destroying one that is
    // neither joined nor detached ends the process. So it is joined only when it is known to be
    // done.
    if (free)
        t.join();
    else
        t.detach();
    return free;
}

// Follows how far the set-up gets in each case. A missing key file leaves no certificate loaded,
// but a wrong pass phrase does leave one. So both files are opened first, then the certificate is
// read, and the key is decrypted last.
TEST_F(SslConn, LibrarySetUpLoadsCertificateAndKey)
{
    const qztest::TestCerts &c = Certs();
    struct Case {
        const char *label;
        Settings settings;
        std::string error;  // "": loads; else the start of the exception's message
        apr_status_t status;
        // Whether the certificate was read, which is separate from success: it is true for the
        // pass phrase failures, and false for a certificate without a key, which is no error and
        // loads nothing.
        bool loaded;
    };
    const std::string missing = c.dir + "/missing.pem";
    const Case cases[] = {
        {"certificate and key", {{"CertFile", c.server_cert}, {"CertKeyFile", c.server_key}}, "", 0, true},
        {"encrypted key with its pass phrase",
         {{"CertFile", c.server_cert}, {"CertKeyFile", c.encrypted_key}, {"KeyPass", qztest::kTestPassPhrase}},
         "",
         0,
         true},
        {"certificate only", {{"CertFile", c.server_cert}}, "", 0, false},
        {"encrypted key, wrong pass phrase",
         {{"CertFile", c.server_cert}, {"CertKeyFile", c.encrypted_key}, {"KeyPass", "not-the-phrase"}},
         "SSL error, invalid certificate key passphrase, couldn't decrypt key, ",
         0,
         true},
        {"encrypted key, no pass phrase: never prompts",
         {{"CertFile", c.server_cert}, {"CertKeyFile", c.encrypted_key}},
         "SSL error, invalid certificate key passphrase, couldn't decrypt key, ",
         0,
         true},
        {"missing certificate file",
         {{"CertFile", missing}, {"CertKeyFile", c.server_key}},
         "SSL error, Failed to open certfile: " + missing,
         ENOENT,
         false},
        {"missing key file",
         {{"CertFile", c.server_cert}, {"CertKeyFile", missing}},
         "SSL error, Failed to open certkey: " + missing,
         ENOENT,
         false},
        {"not a certificate",
         {{"CertFile", c.server_key}, {"CertKeyFile", c.server_key}},
         "SSL error, couldn't read cert, ",
         0,
         false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.label);
        Module module;
        qz_ssl_ctx_t *ctx = MakeCtx(module, tc.settings);
        auto err = Raises([&] { qz_ssl_library_ctx_init(ctx); });
        if (tc.error.empty()) {
            EXPECT_FALSE(err) << err->message;
            EXPECT_NE(qz_ssl_data_idx, -1);
            EXPECT_EQ(brolk_get()->openssl_initialized, 1);
            EXPECT_NE(brolk_get()->openssl_locks, nullptr);
        } else {
            ASSERT_TRUE(err);
            // Compares the start of the message only, because the library's own reasons may
            // follow.
            EXPECT_EQ(err->message.rfind(tc.error, 0), 0U) << err->message;
            EXPECT_EQ(err->status, tc.status);
        }
        // The certificate stack exists even after a failure. It is empty unless the certificate
        // was read.
        ASSERT_NE(ctx->lib.certs, nullptr);
        EXPECT_EQ(ctx->lib.cert != nullptr, tc.loaded);
        EXPECT_EQ(sk_X509_num(ctx->lib.certs), tc.loaded ? 1 : 0);
        if (tc.loaded) {
            // The separate certificate pointer refers to the first stack entry and not to a second
            // copy.
            EXPECT_EQ(sk_X509_value(ctx->lib.certs, 0), ctx->lib.cert);
        }
        EXPECT_EQ(ctx->lib.key != nullptr, tc.loaded && tc.error.empty());
        // Also checked after the failing cases, because an exception that skips the unlock would
        // hang the next thread that needs the lock.
        EXPECT_TRUE(GlobalLockIsFree());
    }
}

// The outcome of the first set-up is kept, good or bad. Later calls report it again with the same
// message and status and load nothing, so a context does not change its state after a file on disk
// has changed.
TEST_F(SslConn, FailedLibrarySetUpIsReportedAgainWithoutRerunning)
{
    const qztest::TestCerts &c = Certs();
    const std::string key = c.dir + "/appears-later.key";
    // A key left over from an earlier run would make the first attempt succeed and the test
    // pointless.
    std::filesystem::remove(key);
    Module module;
    qz_ssl_ctx_t *ctx = MakeCtx(module, {{"CertFile", c.server_cert}, {"CertKeyFile", key}});
    auto first = Raises([&] { qz_ssl_library_ctx_init(ctx); });
    ASSERT_TRUE(first);
    STACK_OF(X509) *certs = ctx->lib.certs;

    // From here on a fresh attempt would succeed. The errors that follow can therefore only be the
    // remembered one.
    std::filesystem::copy_file(c.server_key, key);
    for (int i = 0; i < 3; i++) {
        auto again = Raises([&] { qz_ssl_library_ctx_init(ctx); });
        ASSERT_TRUE(again);
        EXPECT_EQ(again->message, first->message);
        EXPECT_EQ(again->status, first->status);
        EXPECT_EQ(ctx->lib.certs, certs);
        EXPECT_EQ(ctx->lib.key, nullptr);
    }
    EXPECT_TRUE(GlobalLockIsFree());

    // A set-up that worked is not repeated either.
    Module good_module;
    qz_ssl_ctx_t *good = MakeCtx(good_module, {{"CertFile", c.server_cert}, {"CertKeyFile", c.server_key}});
    ASSERT_FALSE(Raises([&] { qz_ssl_library_ctx_init(good); }));
    // Kept to show that the second call does not load anew: the pointer must be the same, and the
    // stack must still hold one certificate and not two.
    X509 *cert = good->lib.cert;
    ASSERT_FALSE(Raises([&] { qz_ssl_library_ctx_init(good); }));
    EXPECT_EQ(good->lib.cert, cert);
    EXPECT_EQ(sk_X509_num(good->lib.certs), 1);
}

TEST_F(SslConn, CompressionThatLibsslLacksOnlyWarns)
{
    Module module;
    qz_ssl_ctx_t *ctx = MakeCtx(module, {{"SSLCompression", "TRUE"}});
    LogCapture log(QZ_LOGLEVEL_WARNING);
    EXPECT_FALSE(Raises([&] { qz_ssl_library_ctx_init(ctx); }));
    // Depends on how the library was built. The warning must appear exactly when compression is
    // not available, and in neither case may the set-up fail.
    EXPECT_EQ(log.Has("SSL/TLS compression was enabled but is unsupported by libssl"), !qz_ssl_compression_allowed());
}

TEST_F(SslConn, NoSecretReachesTheLog)
{
    const qztest::TestCerts &c = Certs();
    const char *wrong = "wrong-pass-phrase-4711";
    // Opened first and at the most talkative level used here, so that configuration, handshake,
    // destruction and the failed set-up all fall into the text searched at the end.
    LogCapture log(QZ_LOGLEVEL_DEBUG);
    {
        Module module;
        qz_ssl_ctx_t *ctx = nullptr;
        // The refused repeat is included because its error message could be tempted to quote the
        // value.
        Directive pass("KeyPass", qztest::kTestPassPhrase), again("KeyPass", wrong);
        ASSERT_TRUE(qz_ssl_conf_process_ex(module.get(), pass.get(), &ctx, 0));
        EXPECT_TRUE(ssltest::conf_failed([&] { qz_ssl_conf_process_ex(module.get(), again.get(), &ctx, 0); }));
    }
    Module module;
    qz_ssl_ctx_t *server_ctx = MakeCtx(module, {{"CertFile", c.server_cert},
                                                {"CertKeyFile", c.encrypted_key},
                                                {"KeyPass", qztest::kTestPassPhrase},
                                                {"RequireCert", "FALSE"}});
    qz_ssl_ctx_t *client_ctx = MakeCtx(module, {{"CAFile", c.ca_cert}, {"TLSCertLog", "TRUE"}});
    {
        TcpPair tcp;
        Tls server = MakeTls(server_ctx, tcp.server(), false, nullptr);
        Tls client = MakeTls(client_ctx, tcp.client(), true, "localhost");
        auto [cr, sr] = Handshake(client.get(), server.get());
        EXPECT_TRUE(cr.ok() && sr.ok()) << cr.error << sr.error;
    }
    qz_ssl_ctx_t *bad =
        MakeCtx(module, {{"CertFile", c.server_cert}, {"CertKeyFile", c.encrypted_key}, {"KeyPass", wrong}});
    // The exception is caught and logged on purpose, as the message of a failed decryption is one
    // more place where the pass phrase could appear.
    QZ_TRY
    {
        qz_ssl_library_ctx_init(bad);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, "TLS set-up failed");
    }
    QZ_END_TRY;
    std::string text = log.Text();
    // Makes sure the failure really was logged. Without it the searches below would also pass on
    // an empty log.
    EXPECT_NE(text.find("invalid certificate key passphrase"), std::string::npos) << "the failure was logged";
    EXPECT_EQ(text.find(qztest::kTestPassPhrase), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
}

/* ------------------------------------------------------------------ */
/* TLS object set-up                                                   */

std::string WriteDhParams(const std::string &path)
{
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *params = nullptr;
    // The order matters: the context has to be initialised for parameter generation before the
    // group can be set, and the group has to be set before generating. A named group also avoids
    // the slow search for a fresh prime.
    EVP_PKEY_paramgen_init(pctx);
    // The parameter constructor wants a non-const pointer although the name is only read here,
    // hence the cast. A length of 0 makes it measure the string itself.
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("group", const_cast<char *>("ffdhe2048"), 0),
                      OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(pctx, p);
    EVP_PKEY_paramgen(pctx, &params);
    BIO *out = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_Parameters(out, params);
    BIO_free(out);
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(pctx);
    return path;
}

TEST_F(SslConn, TlsObjectSetUpFailuresAreExceptions)
{
    const qztest::TestCerts &c = Certs();
    const std::string dh = WriteDhParams(c.dir + "/dh.pem");
    struct Case {
        Settings settings;
        std::vector<std::string> errors;  // any of them; empty: succeeds
    };
    // Broken settings have to surface when the context or the object is built, before any
    // handshake. The last row pairs a certificate with a foreign key and accepts two messages,
    // because the mismatch can be noticed when the key is installed or in a later check of the
    // pair.
    const Case cases[] = {
        {{{"DHFile", dh}}, {}},
        {{{"SSLCipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, {"SSLCiphersuites", "TLS_AES_128_GCM_SHA256"}}, {}},
        {{{"SSLCipher", "NOPE"}}, {"SSLCipher option 'NOPE' does not contain any valid cipher"}},
        {{{"SSLCiphersuites", "NOPE"}}, {"SSLCiphersuites option 'NOPE' does not contain any valid ciphersuit"}},
        {{{"CAFile", c.dir + "/none.pem"}}, {"SSL error, failed to load ca cert from '" + c.dir + "/none.pem', "}},
        {{{"CAFile", c.ca_cert}, {"CRLFile", c.dir + "/none.crl"}},
         {"SSL error, failed to load crl from '" + c.dir + "/none.crl', "}},
        {{{"DHFile", c.dir + "/none.dh"}}, {"'DHFile' directive doesn't contain a valid filename"}},
        {{{"DHFile", c.ca_cert}}, {"DH parameters error: failed to read DH parameters from 'DHFile'"}},
        {{{"CertFile", c.server_cert}, {"CertKeyFile", c.client_key}},
         {"SSL error, use_PrivateKey() failed, ",
          "Private key " + c.client_key + " does not match certificate " + c.server_cert}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.settings[0].first + " " + tc.settings[0].second);
        Module module;
        qz_ssl_ctx_t *ctx = MakeCtx(module, tc.settings);
        TcpPair tcp;
        SSL *ssl = nullptr;
        auto err = Raises([&] {
            qz_ssl_library_ctx_init(ctx);
            ssl = qz_ssl_from_socket_ex(ctx, tcp.client(), 0, nullptr);
        });
        Tls owner(ssl);
        if (tc.errors.empty()) {
            EXPECT_FALSE(err) << err->message;
            ASSERT_NE(ssl, nullptr);
            // WriteRetryMayUseAMovedBuffer depends on both modes. Without the first the library
            // refuses a retry from another address; without the second a write reports success
            // only once the whole buffer has gone out.
            EXPECT_EQ(SSL_get_mode(ssl) & (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE),
                      static_cast<long>(SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE));
            // The mask picks out the five version bits, leaving aside options the library sets by
            // itself. 0x16000000 means that TLSv1.2 and TLSv1.3 stay open.
            EXPECT_EQ(SSL_get_options(ssl) & 0x3e000000UL, 0x16000000UL);
        } else {
            ASSERT_TRUE(err);
            bool any = false;
            for (const std::string &e : tc.errors)
                any |= err->message.rfind(e, 0) == 0;
            EXPECT_TRUE(any) << err->message;
            EXPECT_EQ(ssl, nullptr);
        }
    }
}

/* ------------------------------------------------------------------ */
/* Reads, writes, classification, destruction                          */

// Two TLS objects that finished their handshake.
struct Connected {
    // The order of the members matters, as they are destroyed in reverse: first the two TLS
    // objects, then the sockets they use, and last the module whose pools the contexts live in.
    Module module;
    TcpPair tcp;
    Tls server, client;
    Connected(bool small_buffers = false)
    {
        const qztest::TestCerts &c = Certs();
        // Small buffers make a write run into a full socket soon. They are set before the
        // handshake, so they apply to the whole connection.
        if (small_buffers) {
            apr_socket_opt_set(tcp.client(), APR_SO_SNDBUF, 4096);
            apr_socket_opt_set(tcp.server(), APR_SO_RCVBUF, 4096);
        }
        qz_ssl_ctx_t *server_ctx = MakeCtx(module, ServerSettings(c.server_cert, c.server_key));
        qz_ssl_ctx_t *client_ctx = MakeCtx(module, {{"CAFile", c.ca_cert}});
        server = MakeTls(server_ctx, tcp.server(), false, nullptr);
        client = MakeTls(client_ctx, tcp.client(), true, "localhost");
        auto [cr, sr] = Handshake(client.get(), server.get());
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // handshake is recorded here and the test goes on.
        EXPECT_TRUE(cr.ok() && sr.ok()) << cr.error << " / " << sr.error;
    }
};

// Reads until n bytes arrived, the peer closed or the deadline passed; the
// last result code goes to *code.
std::string ReadUpTo(SSL *ssl, size_t n, int *code)
{
    std::string got;
    char buf[8192];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    *code = 0;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        // Goes in as the room in the buffer and comes back as the bytes read, so it has to be set
        // again for every call.
        int32_t size = sizeof(buf);
        *code = qz_ssl_read(ssl, buf, &size);
        got.append(buf, static_cast<size_t>(size));
        // Nothing to read yet: wait up to 100 ms for the socket and try again, which spares a busy
        // loop and still lets the deadline be noticed. Any other non-zero code, such as the peer's
        // orderly close, ends the loop. The result may be longer than n, because a call takes
        // whatever fits into the buffer.
        if (*code == SSL_ERROR_WANT_READ) {
            struct pollfd pfd = {SSL_get_fd(ssl), POLLIN, 0};
            if (poll(&pfd, 1, 100) == 0 && n == 0)
                break;
        } else if (*code != 0) {
            break;
        }
    }
    return got;
}

TEST_F(SslConn, ReadsAndWritesMoveBytes)
{
    Connected conn;
    int32_t size = 5;
    ASSERT_EQ(qz_ssl_write(conn.client.get(), "hello", &size), 0);
    EXPECT_EQ(size, 5);
    int code = 0;
    EXPECT_EQ(ReadUpTo(conn.server.get(), 5, &code), "hello");

    char buf[16];
    int32_t nothing = sizeof(buf);
    // With no data waiting the call returns at once, asks to be repeated later and sets the size
    // to 0, so a caller may append that many bytes without looking at the code first.
    EXPECT_EQ(qz_ssl_read(conn.server.get(), buf, &nothing), SSL_ERROR_WANT_READ);
    EXPECT_EQ(nothing, 0);

    int before = qzhost_assertion_failures();
    int32_t zero = 0;
    EXPECT_NE(qz_ssl_read(conn.server.get(), buf, &zero), 0);
    EXPECT_NE(qz_ssl_write(conn.server.get(), buf, &zero), 0);
    // A size of zero is a mistake of the caller and not an empty transfer. The read and the write
    // each fail and count one assertion.
    EXPECT_EQ(qzhost_assertion_failures(), before + 2);
}

// A peer can tell a finished stream from a cut one only by the close-notify. After a fatal error
// the library must not be asked to send one, which is what no_shutdown records, so the peer then
// sees a bare end of stream.
TEST_F(SslConn, DestroySendsCloseNotifyUnlessAFatalErrorHappened)
{
    for (int no_shutdown : {0, 1}) {
        SCOPED_TRACE(no_shutdown);
        Connected conn;
        conn.client.data()->no_shutdown = no_shutdown;
        // Takes the address of the pointer and sets it to null, so the object cannot be destroyed
        // a second time through it.
        qz_ssl_destroy(conn.client.ptr());
        EXPECT_EQ(conn.client.get(), nullptr);
        // Unread bytes (session tickets) would turn the close into a reset.
        char junk[4096];
        apr_size_t len = sizeof(junk);
        // The length is set again after each successful read, since the call replaces it with the
        // number of bytes received. The loop ends when the socket has nothing more to give.
        while (apr_socket_recv(conn.tcp.client(), junk, &len) == APR_SUCCESS)
            len = sizeof(junk);
        apr_socket_close(conn.tcp.client());
        // The peer sees the close-notify, or only the end of the stream.
        int code = SSL_ERROR_WANT_READ;
        std::optional<ssltest::Raised> err;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The bytes may still be under way, so "want read" is retried until the read raises, gives
        // another code or the deadline passes.
        while (code == SSL_ERROR_WANT_READ && !err && std::chrono::steady_clock::now() < deadline) {
            char buf[64];
            int32_t size = sizeof(buf);
            err = Raises([&] { code = qz_ssl_read(conn.server.get(), buf, &size); });
            struct pollfd pfd = {SSL_get_fd(conn.server.get()), POLLIN, 0};
            if (!err && code == SSL_ERROR_WANT_READ)
                poll(&pfd, 1, 100);
        }
        if (no_shutdown) {
            ASSERT_TRUE(err);
            // The library reports an end of stream without close-notify as an error, which arrives
            // as an exception. With the notify the read ends quietly with SSL_ERROR_ZERO_RETURN.
            EXPECT_NE(err->message.find("unexpected eof while reading"), std::string::npos) << err->message;
        } else {
            EXPECT_FALSE(err) << err->message;
            EXPECT_EQ(code, SSL_ERROR_ZERO_RETURN);
        }
    }
    LogCapture log;
    SSL *none = nullptr;
    qz_ssl_destroy(&none);
    // A null pointer and a pointer to null are both accepted, so clean-up code may call this
    // without knowing how far the set-up got.
    qz_ssl_destroy(nullptr);
    EXPECT_TRUE(log.Has("qz_ssl_destroy started"));
    EXPECT_TRUE(log.Has("qz_ssl_destroy no ssl"));
}

TEST_F(SslConn, DestroyFreesRecordsLeftOnTheObject)
{
    const qztest::TestCerts &c = Certs();
    Connected conn;
    X509 *cert = ReadCert(c.server_cert);
    qz_ssl_data_t *data = conn.client.data();
    // Made below the context's pool, which outlives the connection. If destroying the object did
    // not free the record, it would stay there until the module goes.
    qz_peer_cert_info_t *rec = qz_peer_get_cert_info_x509(data->ssl_ctx->conf.pool, cert);
    X509_free(cert);
    int destroyed = 0;
    apr_pool_cleanup_register(
        rec->pool, &destroyed,
        [](void *n) -> apr_status_t {
            ++*static_cast<int *>(n);
            return APR_SUCCESS;
        },
        apr_pool_cleanup_null);
    // A list with one record: both ends point to it. The handshake is over, so nothing but the
    // destruction is left to release it.
    data->peer_cert_info_list.first = data->peer_cert_info_list.last = rec;
    qz_ssl_destroy(conn.client.ptr());
    EXPECT_EQ(destroyed, 1);
}

// After a write that could not go out, the transport may retry from a buffer
// that moved (compacted or grown output record).
TEST_F(SslConn, WriteRetryMayUseAMovedBuffer)
{
    Connected conn(true);
    std::string stream;
    // The byte at stream position p is p % 251, so each chunk continues the pattern of the one
    // before. 251 is prime and shares no factor with the 16384-byte chunks; a lost, doubled or
    // misplaced chunk therefore shifts the pattern and shows.
    auto chunk = [&](size_t at) {
        std::string s(16384, '\0');
        for (size_t i = 0; i < s.size(); i++)
            s[i] = static_cast<char>((at + i) % 251);
        return s;
    };
    size_t sent = 0;
    int code = 0;
    std::string pending;
    for (int i = 0; i < 100000 && code == 0; i++) {
        pending = chunk(sent);
        int32_t size = static_cast<int32_t>(pending.size());
        code = qz_ssl_write(conn.client.get(), pending.data(), &size);
        // A write may take only part of the chunk. Counting what was taken lets the next chunk
        // start at the right position, and after the loop pending holds the chunk that could not
        // go out.
        sent += static_cast<size_t>(size);
    }
    ASSERT_EQ(code, SSL_ERROR_WANT_WRITE) << "the socket never filled";

    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool retried = false;
    while (!retried && std::chrono::steady_clock::now() < deadline) {
        int rcode = 0;
        // Reading at least one byte makes room on the way to the server, without which the retry
        // could never succeed.
        received += ReadUpTo(conn.server.get(), 1, &rcode);
        // The same bytes at another address. The library remembers the interrupted record, so a
        // retry must offer the same content; only the address may change. The old copy stays
        // alive, which guarantees that the two addresses differ.
        std::unique_ptr<std::string> moved = std::make_unique<std::string>(pending);
        int32_t size = static_cast<int32_t>(moved->size());
        auto err = Raises([&] { code = qz_ssl_write(conn.client.get(), moved->data(), &size); });
        ASSERT_FALSE(err) << err->message;
        if (code == 0) {
            // Only now do bytes of the pending chunk count as sent. From here the server must
            // receive exactly that many in total, neither a piece twice nor one missing.
            sent += static_cast<size_t>(size);
            retried = true;
        } else {
            ASSERT_EQ(code, SSL_ERROR_WANT_WRITE);
        }
    }
    ASSERT_TRUE(retried);
    int rcode = 0;
    received += ReadUpTo(conn.server.get(), sent - received.size(), &rcode);
    ASSERT_EQ(received.size(), sent);
    // A sample every 4099 bytes is enough, as a shift in the stream would upset the pattern from
    // that point on.
    for (size_t i = 0; i < received.size(); i += 4099)
        ASSERT_EQ(received[i], static_cast<char>(i % 251)) << "at " << i;
}

TEST_F(SslConn, FailedCallsAreClassified)
{
    const qztest::TestCerts &c = Certs();
    Module module;
    qz_ssl_ctx_t *ctx = MakeCtx(module, {{"CAFile", c.ca_cert}});
    TcpPair tcp;
    apr_sockaddr_t *peer = nullptr;
    ASSERT_EQ(apr_socket_addr_get(&peer, APR_REMOTE, tcp.client()), APR_SUCCESS);
    // The messages have to name the remote end. The port differs from run to run, so it is read
    // from the socket.
    const std::string from = "from 127.0.0.1:" + std::to_string(peer->port);

    struct Case {
        // The value a read or write returned. Together with errno and the error queue it is all
        // that the classification has to go by.
        int ret;
        int err_no;
        bool queue_ssl_error;
        int code;             // when nothing is raised
        std::string message;  // start of the exception's message, "" for none
        apr_status_t status;
        int no_shutdown;
    };
    // A return of 0 with an empty queue is an orderly close and raises nothing. Of the system
    // errors, ECONNRESET keeps its own status, while EPIPE, EBADF and 0 become APR_EOF. A queued
    // library error is reported with its reason. The rows that return -1 forbid a later
    // close-notify; those that return 0 do not, even with an error queued.
    const Case cases[] = {
        {0, 0, false, SSL_ERROR_ZERO_RETURN, "", 0, 0},
        {-1, EPIPE, false, 0, "remote ssl socket was reset? (SSL_ERROR_SYSCALL with errno=32), " + from, APR_EOF, 1},
        {-1, 0, false, 0, "remote ssl socket was reset? (SSL_ERROR_SYSCALL with errno=0), " + from, APR_EOF, 1},
        {-1, EBADF, false, 0, "remote ssl socket was reset? (SSL_ERROR_SYSCALL with errno=9), " + from, APR_EOF, 1},
        {-1, ECONNRESET, false, 0, "SSL error, SSL_ERROR_SYSCALL: retval -1, errno: 104, " + from, ECONNRESET, 1},
        {-1, 0, true, 0, "SSL error, SSL_ERROR_SSL: retval -1, " + from + ", reason: ", 0, 1},
        {0, 0, true, 0, "SSL error, SSL_ERROR_SSL: retval 0, " + from + ", reason: ", 0, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.message);
        // A new object for each row, because no_shutdown stays set on an object once a fatal error
        // was seen.
        Tls tls = MakeTls(ctx, tcp.client(), true, "localhost");
        int code = -1;
        ERR_clear_error();
        if (tc.queue_ssl_error)
            ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
        auto err = Raises([&] {
            // Set right before the call, as creating the object or queueing the error could have
            // changed errno.
            errno = tc.err_no;
            code = qz_ssl_check_io_error(tls.get(), tc.ret);
        });
        if (tc.message.empty()) {
            EXPECT_FALSE(err) << err->message;
            EXPECT_EQ(code, tc.code);
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message.rfind(tc.message, 0), 0U) << err->message;
            EXPECT_EQ(err->status, tc.status);
        }
        EXPECT_EQ(tls.data()->no_shutdown, tc.no_shutdown);
    }

    // A rejected certificate is reported first, whatever the call returned.
    qz_ssl_ctx_t *logging = MakeCtx(module, {{"CAFile", c.ca_cert}, {"TLSCertLog", "TRUE"}});
    Tls tls = MakeTls(logging, tcp.client(), true, "localhost");
    // Pretends that verification has already failed. With a return of 0 and an empty queue this
    // would otherwise count as an orderly close, as in the first row, so the stored verdict has to
    // be looked at first.
    tls.data()->verify_error = X509_V_ERR_CERT_REVOKED;
    LogCapture log(QZ_LOGLEVEL_WARNING);
    auto err = Raises([&] { qz_ssl_check_io_error(tls.get(), 0); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "SSL certificate verification failed: certificate revoked (err: 23)");
    // No handshake took place, so there are no certificate records to print. With TLSCertLog on,
    // that fact is logged instead.
    EXPECT_TRUE(log.Has("Remote certificate info. No certificate presented by the peer."));
}

}  // namespace
