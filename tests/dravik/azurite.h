// The Azure Storage emulator on a free loopback port, for the Table tests,
// and a small signed client to look at what it stores. The emulator is the
// one tools/setup installs (or QZ_AZURITE names the directory holding
// node_modules); without it the tests skip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "certs.h"
#include "host_fixture.h"

namespace dravik {

// The emulator's public development account and key.
inline constexpr const char *kDevAccount = "devstoreaccount1";
inline constexpr const char *kDevKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class Azurite {
public:
    // Empty when the emulator is there, else why it is not.
    static std::string Missing(bool blob = false);

    // tls: over TLS with a certificate of the test CA for the account's host name.
    // blob: the Blob service instead of the Table service.
    explicit Azurite(bool tls = false, bool blob = false);
    ~Azurite();
    bool ok() const { return ok_; }
    uint16_t table_port() const { return port_; }
    // Stopped with SIGTERM, and started again on the same port; with in-memory
    // persistence it comes back empty. Launch: whether it answers again.
    void Stop();
    bool Launch();

    // A request to the Table service as an account holder makes it,
    // production-style; returns the status and fills body.
    int TableRequest(const std::string &method, const std::string &path, const std::string &body, std::string *out);

private:
    qztest::TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
    bool tls_ = false;
    bool blob_ = false;
    qztest::IssuedCert cert_;
};

}  // namespace dravik
