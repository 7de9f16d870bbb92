/*
 * Builds keys and X.509 certificates with OpenSSL and writes them as PEM files for tests to pass
 * around by path. The first GetTestCerts call runs Generate, which makes the CA first because the
 * server and client certificates are signed with its key; later calls return the same paths.
 * IssueTestCert reads that CA back from disk and signs one more certificate through the same
 * MakeCert. Failed OpenSSL calls leave as std::runtime_error by way of Check and Fail, and the
 * owning pointers release what was built so far.
 */
#include "certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qztest {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Takes the oldest entry off this thread's OpenSSL error queue for the message; entries queued
// after it stay there.
[[noreturn]] void Fail(const char *what)
{
    char err[256] = "";
    ERR_error_string_n(ERR_get_error(), err, sizeof(err));
    throw std::runtime_error(std::string("test certificates: ") + what + ": " + err);
}

void Check(bool ok, const char *what)
{
    if (!ok)
        Fail(what);
}

KeyPtr NewKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The value uses the syntax of OpenSSL's extension configuration. Both certificates go into the
// context because some values are computed from them: "hash" digests the public key of cert, and
// "keyid" copies the key identifier of issuer. Those parts must therefore be set before the call.
void AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    Check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so ext is freed here in both cases, and before Check, which may
    // throw past it.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    Check(ok, "X509_add_ext");
}

// Validity bounds are offsets from the moment of signing. The defaults start an hour in the past,
// so a new certificate is valid at once; two negative offsets give one that has already expired.
struct CertParams {
    const char *cn;
    bool ca = false;
    const char *san = nullptr;
    long not_before = -3600;  // seconds from now
    long not_after = 365L * 24 * 3600;
};

// issuer/issuer_key NULL: self-signed.
CertPtr MakeCert(const CertParams &params, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key)
{
    // Counts through the whole process, so certificates made here under the same CA differ in
    // serial number.
    static long serial = 1;
    CertPtr cert(X509_new());
    Check(cert != nullptr, "X509_new");
    X509 *c = cert.get();
    // The encoded version is one less than its name: 2 means X.509 v3, which the extensions below
    // require.
    Check(X509_set_version(c, 2) == 1, "X509_set_version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial++) == 1, "serial");
    Check(X509_gmtime_adj(X509_getm_notBefore(c), params.not_before) != nullptr, "notBefore");
    Check(X509_gmtime_adj(X509_getm_notAfter(c), params.not_after) != nullptr, "notAfter");
    X509_NAME *name = X509_get_subject_name(c);
    Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("qz tests"), -1,
                                     -1, 0) == 1,
          "subject O");
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(params.cn), -1,
                                     -1, 0) == 1,
          "subject CN");
    // When self-signed, the signer is the certificate itself. Its subject must be complete by now,
    // because X509_set_issuer_name copies the name as it stands.
    X509 *signer = issuer != nullptr ? issuer : c;
    EVP_PKEY *signer_key = issuer_key != nullptr ? issuer_key : key;
    Check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
    // Must precede the subject key identifier, which is a hash of this key.
    Check(X509_set_pubkey(c, key) == 1, "pubkey");
    AddExt(c, signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr)
        AddExt(c, signer, NID_authority_key_identifier, "keyid:always");
    if (params.ca) {
        AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExt(c, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    if (params.san != nullptr)
        AddExt(c, signer, NID_subject_alt_name, params.san);
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature's length, hence the test for more than 0 instead of 1.
    Check(X509_sign(c, signer_key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// The BIO is closed on return, so the file is complete when the caller gets its path. An existing
// file of that name is overwritten, and a failed write is reported under the file's name.
std::string WriteFile(const std::string &dir, const char *name, const std::function<bool(BIO *)> &write)
{
    std::string path = dir + "/" + name;
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    Check(bio != nullptr, "BIO_new_file");
    Check(write(bio.get()), name);
    return path;
}

std::string WriteCert(const std::string &dir, const char *name, X509 *cert)
{
    return WriteFile(dir, name, [cert](BIO *b) { return PEM_write_bio_X509(b, cert) == 1; });
}

std::string WriteKey(const std::string &dir, const char *name, EVP_PKEY *key)
{
    return WriteFile(dir, name, [key](BIO *b) {
        return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

// Kept apart from the TestCerts object for the exit handler: that static finishes construction
// after RemoveDir is registered, so it is destroyed before RemoveDir runs and its dir can no
// longer be read then.
pid_t g_owner = 0;
std::string g_dir;

void RemoveDir()
{
    // A forked child must not remove the directory its parent still uses.
    if (getpid() != g_owner || g_dir.empty())
        return;
    // The overload with an error code reports failure without throwing; an exception leaving an
    // exit handler would terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

TestCerts Generate()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qz-certs-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("test certificates: mkdtemp failed");
    TestCerts t;
    t.dir = buf.data();
    g_owner = getpid();
    g_dir = t.dir;
    std::atexit(RemoveDir);

    KeyPtr ca_key = NewKey();
    CertPtr ca = MakeCert({.cn = "qz test CA", .ca = true}, ca_key.get(), nullptr, nullptr);
    t.ca_cert = WriteCert(t.dir, "ca.crt", ca.get());
    t.ca_key = WriteKey(t.dir, "ca.key", ca_key.get());

    const char *localhost_san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    KeyPtr server_key = NewKey();
    CertPtr server = MakeCert({.cn = "localhost", .san = localhost_san}, server_key.get(), ca.get(), ca_key.get());
    t.server_cert = WriteCert(t.dir, "server.crt", server.get());
    t.server_key = WriteKey(t.dir, "server.key", server_key.get());
    // Holds the same key as server.key, so it also matches server.crt. With a null buffer, length
    // 0 and no callback, OpenSSL takes the last argument as a NUL-terminated pass phrase.
    t.encrypted_key = WriteFile(t.dir, "server-encrypted.key", [&](BIO *b) {
        return PEM_write_bio_PKCS8PrivateKey(b, server_key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                             const_cast<char *>(kTestPassPhrase)) == 1;
    });

    KeyPtr client_key = NewKey();
    CertPtr client = MakeCert({.cn = "test-client"}, client_key.get(), ca.get(), ca_key.get());
    t.client_cert = WriteCert(t.dir, "client.crt", client.get());
    t.client_key = WriteKey(t.dir, "client.key", client_key.get());

    // Valid from 48 to 24 hours ago. Name, alternative names and CA equal the server
    // certificate's, so a verifier that trusts the CA has only the dates to object to.
    KeyPtr expired_key = NewKey();
    CertPtr expired =
        MakeCert({.cn = "localhost", .san = localhost_san, .not_before = -2L * 24 * 3600, .not_after = -24L * 3600},
                 expired_key.get(), ca.get(), ca_key.get());
    t.expired_cert = WriteCert(t.dir, "expired.crt", expired.get());
    t.expired_key = WriteKey(t.dir, "expired.key", expired_key.get());

    KeyPtr wrong_key = NewKey();
    CertPtr wrong =
        MakeCert({.cn = "wrong.example.com", .san = "DNS:wrong.example.com"}, wrong_key.get(), ca.get(), ca_key.get());
    t.wrongname_cert = WriteCert(t.dir, "wrongname.crt", wrong.get());
    t.wrongname_key = WriteKey(t.dir, "wrongname.key", wrong_key.get());

    // Self-signed under its own key, so nothing signed by the test CA verifies against it. The key
    // is not written out.
    KeyPtr other_key = NewKey();
    CertPtr other = MakeCert({.cn = "qz other CA", .ca = true}, other_key.get(), nullptr, nullptr);
    t.other_ca_cert = WriteCert(t.dir, "other-ca.crt", other.get());
    return t;
}

}  // namespace

// Initialization of the local static is thread-safe: concurrent first callers wait for one
// Generate. If it throws, the next call tries again.
const TestCerts &GetTestCerts()
{
    static const TestCerts certs = Generate();
    return certs;
}

// Generates the standard set first if no test has asked for it yet. Using the same file name again
// overwrites the earlier pair.
IssuedCert IssueTestCert(const std::string &file, const std::string &cn, const std::string &san)
{
    const TestCerts &t = GetTestCerts();
    BioPtr ca_in(BIO_new_file(t.ca_cert.c_str(), "r"));
    BioPtr key_in(BIO_new_file(t.ca_key.c_str(), "r"));
    Check(ca_in != nullptr && key_in != nullptr, "open CA");
    CertPtr ca(PEM_read_bio_X509(ca_in.get(), nullptr, nullptr, nullptr));
    KeyPtr ca_key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
    Check(ca != nullptr && ca_key != nullptr, "read CA");
    KeyPtr key = NewKey();
    CertPtr cert = MakeCert({.cn = cn.c_str(), .san = san.c_str()}, key.get(), ca.get(), ca_key.get());
    IssuedCert out;
    out.cert = WriteCert(t.dir, (file + ".crt").c_str(), cert.get());
    out.key = WriteKey(t.dir, (file + ".key").c_str(), key.get());
    return out;
}

}  // namespace qztest
