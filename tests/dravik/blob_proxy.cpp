/*
 * Runs a loopback HTTP or HTTPS server that passes requests on to an emulator and can lose or
 * replace answers on demand. The constructor starts an acceptor thread, which gives each accepted
 * connection a worker running Serve. Serve cuts requests out of the byte stream and hands them to
 * Forward or, as a relay, to ForwardAsIs; both end in Exchange, which opens a fresh emulator
 * connection per request. Direct calls Forward itself and so bypasses Serve. Workers share seen_
 * and lose_when_ under mu_, and stop_ ends the threads before the destructor joins them.
 */
#include "blob_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>

#include "analytics_endpoint.h"

namespace dravik {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Names compare without regard to case and the first match wins. A missing header gives "", which
// is what the strings to sign need in its place.
std::string Get(const Headers &h, const char *name)
{
    for (const auto &[n, v] : h)
        if (strcasecmp(n.c_str(), name) == 0)
            return v;
    return "";
}

// HMAC-SHA256 fills 32 of the 64 bytes, which Base64 turns into 44 characters. The key is the raw
// one, already decoded by the constructor.
std::string Sign(const std::string &key, const std::string &data)
{
    unsigned char md[64];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), md, &len);
    return Base64(std::string(reinterpret_cast<char *>(md), len));
}

// The map supplies the lower-case, sorted names that both signature schemes sign, whatever order
// the headers came in. "X-Ms-Version: 2" followed by "x-ms-date: D" becomes
// "x-ms-date:D\nx-ms-version:2\n"; of a repeated name the last value stays.
std::string CanonicalHeaders(const Headers &h)
{
    std::map<std::string, std::string> xms;
    for (const auto &[n, v] : h)
        if (Lower(n).compare(0, 5, "x-ms-") == 0)
            xms[Lower(n)] = v;
    std::string out;
    for (const auto &[n, v] : xms)
        out += n + ":" + v + "\n";
    return out;
}

// Turns "a%20b" into "a b". A '%' with fewer than two characters after it is copied as it is, and
// a '+' stays a '+'.
std::string Decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keys come out lower-case and sorted, values decoded, which is how Forward has to sign them.
// "restype=container&comp=list" yields comp first, then restype; a part without '=' gets an empty
// value, and a repeated key keeps its last one.
std::map<std::string, std::string> Query(const std::string &q)
{
    std::map<std::string, std::string> out;
    size_t p = 0;
    while (p < q.size()) {
        size_t amp = q.find('&', p);
        std::string kv = q.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
        size_t eq = kv.find('=');
        out[Lower(kv.substr(0, eq))] = eq == std::string::npos ? "" : Decode(kv.substr(eq + 1));
        if (amp == std::string::npos)
            break;
        p = amp + 1;
    }
    return out;
}

// The caller owns the returned socket; on failure it is already closed and the result is -1.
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

// send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL makes a peer
// that has closed show up as false here rather than as a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string Date()
{
    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return date;
}

}  // namespace

BlobProxy::BlobProxy(uint16_t emulator_port, std::string account, std::string key_b64, const std::string &cert,
                     const std::string &key)
    : emulator_port_(emulator_port), account_(std::move(account)), key_(Unbase64(key_b64))
{
    // Without a certificate tls_ stays null, which Serve takes to mean plain HTTP.
    if (!cert.empty()) {
        tls_ = SSL_CTX_new(TLS_server_method());
        if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("proxy: cannot load the certificate");
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one and getsockname below
    // reads it back. Listening starts before the constructor returns, so a client may connect at
    // once.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listen_fd_, 16) != 0)
        throw std::runtime_error("proxy: cannot listen");
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The poll wakes after at most 20 ms to look at stop_; a bare accept would hold up the
    // destructor's join until somebody connected. Only this thread adds to workers_, so that needs
    // no lock.
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                workers_.emplace_back([this, fd] { Serve(fd); });
        }
    });
}

// Account and key stay empty because a relay signs nothing. relay_ is set before the caller gets
// the object, and with it the port to connect to.
std::unique_ptr<BlobProxy> BlobProxy::Relay(uint16_t emulator_port)
{
    auto relay = std::make_unique<BlobProxy>(emulator_port, "", "");
    relay->relay_ = true;
    return relay;
}

// The acceptor is joined first so that workers_ cannot grow while it is walked, and the workers
// before tls_ is freed, since they create their SSL objects from it.
BlobProxy::~BlobProxy()
{
    stop_ = true;
    acceptor_.join();
    for (auto &t : workers_)
        t.join();
    close(listen_fd_);
    SSL_CTX_free(tls_);
}

std::vector<std::string> BlobProxy::Seen()
{
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
}

std::string BlobProxy::Forward(const std::string &method, const std::string &target, Headers headers,
                               const std::string &body)
{
    size_t q = target.find('?');
    std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
    auto params = Query(query);
    // The emulator reads x-ms-blob-type on Append Block as a Put Blob.
    if (params.count("comp") != 0 && params["comp"] == "appendblock")
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [](const auto &h) { return strcasecmp(h.first.c_str(), "x-ms-blob-type") == 0; }),
                      headers.end());
    // These are written anew below or belong to the client's connection only. The old
    // Authorization covers a different string to sign and would clash with the new one.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const auto &h) {
                                     return strcasecmp(h.first.c_str(), "Authorization") == 0 ||
                                            strcasecmp(h.first.c_str(), "Host") == 0 ||
                                            strcasecmp(h.first.c_str(), "Connection") == 0 ||
                                            strcasecmp(h.first.c_str(), "Keep-Alive") == 0;
                                 }),
                  headers.end());
    // An empty body is signed as an empty length, not as "0", although the Content-Length header
    // sent below does say 0.
    std::string length = body.empty() ? "" : std::to_string(body.size());
    // The account appears twice because path-style addressing makes it part of the path as well:
    // account "acc" and path "/c/b" are signed as "/acc/acc/c/b". The empty line after
    // Content-Type is the Date, left blank because x-ms-date carries the time.
    std::string to_sign = method + "\n" + Get(headers, "Content-Encoding") + "\n" + Get(headers, "Content-Language") +
                          "\n" + length + "\n" + Get(headers, "Content-MD5") + "\n" + Get(headers, "Content-Type") +
                          "\n\n" + Get(headers, "If-Modified-Since") + "\n" + Get(headers, "If-Match") + "\n" +
                          Get(headers, "If-None-Match") + "\n" + Get(headers, "If-Unmodified-Since") + "\n" +
                          Get(headers, "Range") + "\n" + CanonicalHeaders(headers) + "/" + account_ + "/" + account_ +
                          path;
    // Query parameters follow in the map's order, so "restype=container&comp=list" is signed as
    // "\ncomp:list\nrestype:container".
    for (const auto &[k, v] : params)
        to_sign += "\n" + k + ":" + v;
    std::string out = method + " /" + account_ + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(emulator_port_) + "\r\nConnection: close\r\n";
    for (const auto &[n, v] : headers)
        if (strcasecmp(n.c_str(), "Content-Length") != 0)
            out += n + ": " + v + "\r\n";
    out += "Authorization: SharedKey " + account_ + ":" + Sign(key_, to_sign) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Exchange(out);
}

// Host, Authorization and Content-Length stay as the client sent them, so its own signature still
// holds. Only the connection headers are replaced, because Exchange needs the emulator to close
// after answering.
std::string BlobProxy::ForwardAsIs(const std::string &request_line, Headers headers, const std::string &body)
{
    std::string out = request_line + "\r\n";
    for (const auto &[n, v] : headers)
        if (strcasecmp(n.c_str(), "Connection") != 0 && strcasecmp(n.c_str(), "Keep-Alive") != 0)
            out += n + ": " + v + "\r\n";
    return Exchange(out + "Connection: close\r\n\r\n" + body);
}

// The end of the answer is the emulator closing the connection, so a request has to carry
// "Connection: close" or the read loop would wait on. A failed connect gives a 503 made here,
// which forwarded_ does not count.
std::string BlobProxy::Exchange(const std::string &request)
{
    int fd = Connect(emulator_port_);
    if (fd < 0)
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    SendAll(fd, request);
    std::string in;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
        in.append(buf, static_cast<size_t>(n));
    close(fd);
    // The module's connection stays: the emulator's "close" is for the proxy's own.
    size_t at = in.find("\r\nConnection: close");
    // The line break in front goes with the header, so "A: 1\r\nConnection: close\r\n\r\n" becomes
    // "A: 1\r\n\r\n" and the head still ends properly.
    if (at != std::string::npos)
        in.erase(at, strlen("\r\nConnection: close"));
    forwarded_++;
    return in;
}

// Neither Seen() nor the switches for lost and hidden answers apply here, but Forwarded() does
// count these requests. extra_headers holds "Name: value" lines separated by "\n"; a line without
// ": " is skipped.
int BlobProxy::Direct(const std::string &method, const std::string &path_and_query, std::string *out,
                      const std::string &extra_headers, const std::string &body_out)
{
    Headers h = {{"x-ms-date", Date()}, {"x-ms-version", "2015-02-21"}};
    size_t p = 0;
    while (p < extra_headers.size()) {
        size_t eol = extra_headers.find("\n", p);
        std::string line = extra_headers.substr(p, eol == std::string::npos ? std::string::npos : eol - p);
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            h.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        if (eol == std::string::npos)
            break;
        p = eol + 1;
    }
    std::string answer = Forward(method, path_and_query, h, body_out);
    size_t end = answer.find("\r\n\r\n");
    std::string body = end == std::string::npos ? "" : answer.substr(end + 4);
    if (answer.find("Transfer-Encoding: chunked") != std::string::npos) {
        body = Dechunk(body);
    }
    if (out != nullptr)
        *out = body;
    // The status starts at offset 9, behind "HTTP/1.1 ". An answer of 12 characters or fewer, such
    // as the empty one of an emulator that went away, gives -1.
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
}

void BlobProxy::Serve(int fd)
{
    // Reads give up after 20 ms, so that an idle connection still notices stop_ and the
    // destructor's join returns.
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls_ != nullptr ? SSL_new(tls_) : nullptr, SSL_free);
    if (ssl != nullptr) {
        SSL_set_fd(ssl.get(), fd);
        int r;
        // A handshake read that timed out reports SSL_ERROR_WANT_READ and is tried again; other
        // failures end the connection.
        while ((r = SSL_accept(ssl.get())) != 1 && SSL_get_error(ssl.get(), r) == SSL_ERROR_WANT_READ && !stop_) {
        }
        if (r != 1) {
            close(fd);
            return;
        }
    }
    // n > 0: bytes; 0: closed; -1: nothing yet (the read timed out).
    auto read = [&](char *to, size_t size) -> ssize_t {
        if (ssl == nullptr) {
            ssize_t n = recv(fd, to, size, 0);
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : std::max<ssize_t>(n, 0);
        }
        int n = SSL_read(ssl.get(), to, static_cast<int>(size));
        return n > 0 ? n : SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ ? -1 : 0;
    };
    // SSL_write is not defined for zero bytes, hence the shortcut for an empty string.
    auto write = [&](const std::string &s) {
        if (ssl == nullptr)
            return SendAll(fd, s);
        return s.empty() || SSL_write(ssl.get(), s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    };
    std::string in;
    char buf[65536];
    bool closing = false;
    while (!stop_) {
        ssize_t n = read(buf, sizeof(buf));
        if (n == 0)
            break;
        if (n > 0)
            in.append(buf, static_cast<size_t>(n));
        // One read may bring several requests or only part of one. The loop takes out whole
        // requests and leaves the rest in the buffer for the next read.
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            std::string head = in.substr(0, end);
            Headers headers;
            size_t p = head.find("\r\n");
            std::string request_line = head.substr(0, p);
            // p stands on the line break before the next header, so the line starts at p + 2; the
            // last header has no break after it and runs to the end of head.
            while (p != std::string::npos && p < head.size()) {
                size_t next = head.find("\r\n", p + 2);
                std::string line = head.substr(p + 2, next == std::string::npos ? std::string::npos : next - p - 2);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string v = line.substr(colon + 1);
                    v.erase(0, v.find_first_not_of(' '));
                    headers.emplace_back(line.substr(0, colon), v);
                }
                p = next;
            }
            // A missing Content-Length parses as 0. With end at 100 and a length of 20, the
            // request is complete at 124 bytes.
            size_t length = std::strtoul(Get(headers, "Content-Length").c_str(), nullptr, 10);
            if (in.size() < end + 4 + length)
                break;
            std::string body = in.substr(end + 4, length);
            in.erase(0, end + 4 + length);
            size_t sp1 = request_line.find(' '), sp2 = request_line.find(' ', sp1 + 1);
            std::string method = request_line.substr(0, sp1), target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                // Recorded before the signature check, so refused requests show up in Seen() too.
                std::lock_guard<std::mutex> l(mu_);
                seen_.push_back(method + " " + target);
            }
            // SharedKeyLite: VERB, Content-MD5, Content-Type, Date, the x-ms-* headers, the resource as sent with comp.
            size_t q = target.find('?');
            // Of the query only comp is signed here: "/c/b?comp=list&restype=container" on account
            // "acc" gives "/acc/c/b?comp=list".
            std::string resource = "/" + account_ + target.substr(0, q);
            auto params = Query(q == std::string::npos ? "" : target.substr(q + 1));
            if (params.count("comp") != 0)
                resource += "?comp=" + params["comp"];
            std::string to_sign = method + "\n" + Get(headers, "Content-MD5") + "\n" + Get(headers, "Content-Type") +
                                  "\n\n" + CanonicalHeaders(headers) + resource;
            std::string answer;
            if (relay_) {
                answer = ForwardAsIs(request_line, headers, body);
                // The callback is copied under the lock and called outside it, so it may call
                // Seen() without deadlocking on mu_.
                std::function<bool(const std::string &, const std::string &, const std::string &)> lose_when;
                {
                    std::lock_guard<std::mutex> l(mu_);
                    lose_when = lose_when_;
                }
                if (answer.empty() || (lose_when && lose_when(method, target, body))) {
                    closing = true;
                    break;
                }
            } else if (Get(headers, "Authorization") != "SharedKeyLite " + account_ + ":" + Sign(key_, to_sign)) {
                // The connection stays open after a refusal; the 20 is the length of
                // "AuthenticationFailed".
                bad_++;
                answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 20\r\n\r\nAuthenticationFailed";
            } else {
                answer = Forward(method, target, headers, body);
                // The emulator went away before it answered.
                if (answer.empty()) {
                    closing = true;
                    break;
                }
                // The request has already reached the emulator; only its answer is swapped for a
                // well-formed empty listing.
                if (hide_ && method == "GET" && params.count("restype") != 0 && params["comp"] == "list") {
                    std::string empty = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs />"
                                        "<NextMarker /></EnumerationResults>";
                    answer = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                             std::to_string(empty.size()) + "\r\n\r\n" + empty;
                }
                // By now the emulator has handled the append, so the client sees a closed
                // connection for a block that may well be stored.
                if (params.count("comp") != 0 && params["comp"] == "appendblock" && lose_ > 0) {
                    lose_--;
                    closing = true;
                    break;
                }
            }
            if (!write(answer))
                break;
        }
        // The breaks above leave only the inner loop; closing carries the decision out to this
        // one.
        if (closing)
            break;
    }
    close(fd);
}

}  // namespace dravik
