// Test certificates, generated once per process into a temporary directory
// that is removed at exit. All files are PEM; keys are EC P-256.
#pragma once

#include <string>

namespace qztest {

struct TestCerts {
    std::string dir;
    std::string ca_cert, ca_key;                // the test CA
    std::string server_cert, server_key;        // "localhost": DNS:localhost, IP:127.0.0.1, IP:::1
    std::string client_cert, client_key;        // "test-client", signed by the CA
    std::string expired_cert, expired_key;      // like the server certificate, expired
    std::string wrongname_cert, wrongname_key;  // "wrong.example.com", signed by the CA
    std::string encrypted_key;                  // server key encrypted with "test-pass-phrase"
    std::string other_ca_cert;                  // an unrelated CA
};

// The pass phrase of encrypted_key.
inline constexpr const char *kTestPassPhrase = "test-pass-phrase";

const TestCerts &GetTestCerts();

// A further certificate signed by the test CA, written as <file>.crt and
// <file>.key into the certificates' directory; san is a subjectAltName value
// such as "DNS:*.example.com". Returns the two paths.
struct IssuedCert {
    std::string cert, key;
};
IssuedCert IssueTestCert(const std::string &file, const std::string &cn, const std::string &san);

}  // namespace qztest
