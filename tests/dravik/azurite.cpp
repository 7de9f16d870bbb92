/*
 * Runs the storage emulator as a child process on a loopback port and sends it signed requests
 * built by hand. The constructor settles the port and certificate, then Launch forks and waits
 * until the port accepts connections. Stop ends the child, after which Launch can start it again
 * with the same settings. TableRequest opens a new connection for each request and reads until the
 * other side closes.
 */
#include "azurite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "analytics_endpoint.h"
#include "certs.h"

namespace dravik {
namespace {

// QZ_AZURITE wins over the cache directory under HOME. The environment is read on every call, so
// the path can change between Missing and Launch if a test alters it.
std::string Bin(bool blob = false)
{
    const char *dir = std::getenv("QZ_AZURITE");
    std::string base =
        dir != nullptr ? dir
                       : std::string(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "") + "/.cache/qz-azurite";
    return base + (blob ? "/node_modules/.bin/azurite-blob" : "/node_modules/.bin/azurite-table");
}

// Gives a connected descriptor that the caller must close, or -1 when nothing accepts on the port.
// Launch uses it as its readiness probe.
int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string Azurite::Missing(bool blob)
{
    struct stat st;
    if (stat(Bin(blob).c_str(), &st) != 0)
        return "the storage emulator is not installed (" + Bin(blob) + "); tools/setup installs it with npm";
    return "";
}

Azurite::Azurite(bool tls, bool blob) : tls_(tls), blob_(blob)
{
    // Without the emulator the object stays inert: ok() is false, the port is 0, and the
    // destructor finds no child to stop.
    if (!Missing(blob).empty())
        return;
    port_ = qztest::FreePort();
    if (tls)
        cert_ = qztest::IssueTestCert("azurite-table", "devstoreaccount1.table.core.windows.net",
                                      "DNS:devstoreaccount1.table.core.windows.net,IP:127.0.0.1");
    Launch();
}

// Expects no child to be running, because pid_ is overwritten and an earlier child could then no
// longer be stopped. It gives up after 60 seconds but keeps pid_, so Stop can still end a child
// that never answered.
bool Azurite::Launch()
{
    ok_ = false;
    pid_ = fork();
    if (pid_ == 0) {
        // Makes files written under relative paths land in the temporary directory. _exit leaves
        // without running the exit handlers or flushing the stdio buffers copied from the parent.
        if (chdir(dir_.path().c_str()) != 0)
            _exit(127);
        // Append mode keeps the log of an earlier launch and stops the two streams from
        // overwriting each other.
        freopen((dir_.path() + "/azurite.log").c_str(), "a", stdout);
        freopen((dir_.path() + "/azurite.log").c_str(), "a", stderr);
        std::string port = std::to_string(port_);
        if (blob_)
            execl(Bin(true).c_str(), "azurite-blob", "--inMemoryPersistence", "--disableTelemetry", "--blobHost",
                  "127.0.0.1", "--blobPort", port.c_str(), "--blobKeepAliveTimeout", "300",
                  static_cast<char *>(nullptr));
        else if (tls_)
            execl(Bin().c_str(), "azurite-table", "--inMemoryPersistence", "--disableTelemetry", "--tableHost",
                  "127.0.0.1", "--tablePort", port.c_str(), "--tableKeepAliveTimeout", "300", "--cert",
                  cert_.cert.c_str(), "--key", cert_.key.c_str(), static_cast<char *>(nullptr));
        else
            execl(Bin().c_str(), "azurite-table", "--inMemoryPersistence", "--disableTelemetry", "--tableHost",
                  "127.0.0.1", "--tablePort", port.c_str(), "--tableKeepAliveTimeout", "300",
                  static_cast<char *>(nullptr));
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = Connect(port_);
        if (fd >= 0) {
            close(fd);
            ok_ = true;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void Azurite::Stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits for the exit, so no zombie is left and the child no longer holds the port when
        // Launch reuses it.
        waitpid(pid_, nullptr, 0);
    }
    // Makes a second call do nothing, as when the destructor runs after a test has called Stop
    // itself.
    pid_ = -1;
    ok_ = false;
}

Azurite::~Azurite()
{
    Stop();
}

int Azurite::TableRequest(const std::string &method, const std::string &path, const std::string &body, std::string *out)
{
    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    // This one text goes into both the signature and the x-ms-date header; the two must match
    // exactly.
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The query is left out of what is signed: "/Tables?$top=1" signs "/devstoreaccount1/Tables".
    // A path without a query is used whole.
    std::string resource = path.substr(0, path.find('?'));
    std::string to_sign = std::string(date) + "\n/" + kDevAccount + resource;
    std::string key = Unbase64(kDevKey);
    unsigned char md[64];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(to_sign.data()), to_sign.size(), md, &len);
    // "Connection: close" is what lets the read loops below take the end of the stream as the end
    // of the answer.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + kDevAccount +
                          ".table.core.windows.net\r\nx-ms-date: " + date +
                          "\r\nx-ms-version: 2013-08-15\r\nAccept: application/json;odata=nometadata\r\n"
                          "Content-Type: application/json\r\nConnection: close\r\nAuthorization: SharedKeyLite " +
                          kDevAccount + ":" + Base64(std::string(reinterpret_cast<char *>(md), len)) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = Connect(port_);
    if (fd < 0)
        return -1;
    std::string in;
    char buf[65536];
    if (tls_) {
        // What is read back is only looked at: the emulator's certificate is not checked here.
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            int r;
            while ((r = SSL_read(ssl, buf, sizeof(buf))) > 0)
                in.append(buf, static_cast<size_t>(r));
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    } else {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // "HTTP/1.1 201" is 12 characters, so anything shorter cannot hold a status.
    if (in.size() < 12)
        return -1;
    size_t end = in.find("\r\n\r\n");
    std::string payload = end == std::string::npos ? "" : in.substr(end + 4);
    // De-chunk what the emulator sends chunked.
    if (in.find("Transfer-Encoding: chunked") != std::string::npos) {
        payload = Dechunk(payload);
    }
    if (out != nullptr)
        *out = payload;
    // The status starts at offset 9, after "HTTP/1.1 ", and atoi stops at the space behind it.
    return std::atoi(in.c_str() + 9);
}

}  // namespace dravik
