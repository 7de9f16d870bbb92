// In front of the emulator's Blob service, which knows no SharedKeyLite and
// takes an Append Block that names x-ms-blob-type for something else: checks
// each request's SharedKeyLite signature as the public documentation gives it,
// then forwards it, re-signed with SharedKey and addressed path-style, and
// relays the answer. As a relay (Relay()), it forwards each request as it
// came, for the Table service, which checks the signature itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace dravik {

class BlobProxy {
public:
    // With cert and key (PEM files) the module's side is TLS.
    BlobProxy(uint16_t emulator_port, std::string account, std::string key_b64, const std::string &cert = "",
              const std::string &key = "");
    ~BlobProxy();
    // Forwards requests unchanged to the emulator's port, and relays the answers.
    static std::unique_ptr<BlobProxy> Relay(uint16_t emulator_port);
    uint16_t port() const { return port_; }
    // The next n Append Blocks reach the emulator, but their answers are lost:
    // the module's connection is closed instead.
    void LoseAppendAnswers(int n) { lose_ = n; }
    // List Blobs is answered with an empty listing, whatever the container holds.
    void HideBlobListings(bool hide) { hide_ = hide; }
    // Called with each request's method, target and body once it reached the
    // emulator; when it returns true the answer is lost: the module's
    // connection is closed instead.
    void LoseAnswerWhen(std::function<bool(const std::string &, const std::string &, const std::string &)> f)
    {
        std::lock_guard<std::mutex> l(mu_);
        lose_when_ = std::move(f);
    }
    int BadSignatures() const { return bad_.load(); }
    int Forwarded() const { return forwarded_.load(); }
    // Requests seen, "METHOD target" each.
    std::vector<std::string> Seen();
    // A request straight to the emulator, signed there; the status, and the body in out.
    int Direct(const std::string &method, const std::string &path_and_query, std::string *out,
               const std::string &extra_headers = "", const std::string &body = "");

private:
    void Serve(int fd);
    std::string Forward(const std::string &method, const std::string &target,
                        std::vector<std::pair<std::string, std::string>> headers, const std::string &body);
    std::string ForwardAsIs(const std::string &request_line, std::vector<std::pair<std::string, std::string>> headers,
                            const std::string &body);
    // Sends a whole request to the emulator on a connection of its own; the answer, or "" when it went away.
    std::string Exchange(const std::string &request);
    bool relay_ = false;
    std::function<bool(const std::string &, const std::string &, const std::string &)> lose_when_;

    uint16_t emulator_port_;
    std::string account_, key_;
    SSL_CTX *tls_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false}, hide_{false};
    std::atomic<int> bad_{0}, forwarded_{0}, lose_{0};
    std::mutex mu_;
    std::vector<std::string> seen_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace dravik
