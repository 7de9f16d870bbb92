/*
 * Sends records in compressed batches to a server over TCP or TLS and reads back its answers.
 * SendBatches joins records into a payload, Request compresses it and puts a header in front, and
 * Connection sends the result and waits for one zero-terminated answer before the next batch
 * starts. Sockets are non-blocking throughout; operations that cannot proceed wait in WaitFd, so
 * the timeout limits each wait and not a whole transfer. Bytes received beyond one answer stay in
 * the connection's pending_ for the next read.
 */
#include "lumbrix_send.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "qz/binary.h"
#include "qz/qz.h"

namespace lumbrix {

namespace {

// Lowest byte first, whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void PutLe32(std::string *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Empties the thread's OpenSSL error queue into one text. Callers run ERR_clear_error before the
// operation, so that errors left by earlier calls are not reported with it.
std::string OpenSslErrors()
{
    std::string text;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown TLS failure" : text;
}

bool IsIpLiteral(const std::string &host)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits until fd is ready for events; false on a timeout or failure.
bool WaitFd(int fd, short events, int timeout_ms)
{
    // An error or hang-up on the socket also makes poll return above 0, so true means "try again"
    // and the retried call reports the failure. A wait interrupted by a signal starts over with
    // the full timeout.
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int rc = poll(&p, 1, timeout_ms);
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// Tries the resolved addresses in order and returns the first connected descriptor, which the
// caller owns, or -1. Each address gets the full timeout: two silent ones at 5000 ms take about 10
// seconds. The error text names the last failure.
int ConnectTcp(const Options &options, std::string *error)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    std::string port = std::to_string(options.port);
    int rc = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        *error = "cannot resolve " + options.host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    std::string last = "no address";
    for (struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            last = std::strerror(errno);
            close(fd);
            fd = -1;
            continue;
        }
        // Writable only means that the connect attempt has ended; SO_ERROR tells whether it
        // succeeded. soerr stays 0 when getsockopt itself fails, and errno is used then.
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        if (!WaitFd(fd, POLLOUT, options.timeout_ms)) {
            last = "connect timed out";
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
            last = std::strerror(soerr != 0 ? soerr : errno);
        } else {
            break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        *error = "cannot connect to " + options.host + ":" + port + ": " + last;
        return -1;
    }
    int one = 1;
    // Sends small requests at once instead of holding them back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

}  // namespace

// compressBound gives the largest possible result, and compress2 then sets len to the real size.
// An empty return means failure, since even empty input compresses to a non-empty zlib stream.
std::string Compress(std::string_view data, int level)
{
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    std::string out(len, '\0');
    int rc = compress2(reinterpret_cast<Bytef *>(out.data()), &len, reinterpret_cast<const Bytef *>(data.data()),
                       static_cast<uLong>(data.size()), level);
    if (rc != Z_OK)
        return {};
    out.resize(len);
    return out;
}

// total_len counts the header as well as the compressed bytes. decompressed_len is signed, and the
// cast keeps its bits, so -1 is written as ff ff ff ff.
std::string Header(uint32_t total_len, int32_t decompressed_len, uint32_t batch_id)
{
    std::string h(reinterpret_cast<const char *>(kMagic), sizeof(kMagic));
    PutLe32(&h, total_len);
    PutLe32(&h, static_cast<uint32_t>(decompressed_len));
    PutLe32(&h, batch_id);
    return h;
}

// The payload size has to fit in an int32_t and the total in a uint32_t. A payload that compresses
// to 60 bytes gets a total of kHeaderLen + 60.
std::string Request(std::string_view payload, uint32_t batch_id)
{
    std::string z = Compress(payload);
    std::string r =
        Header(static_cast<uint32_t>(kHeaderLen + z.size()), static_cast<int32_t>(payload.size()), batch_id);
    r += z;
    return r;
}

// The line is stored with its length, so it needs no terminator and may contain zero bytes. out is
// extended only after the record was written successfully and is otherwise left unchanged.
bool AppendBinaryLine(std::string_view line, std::string *out)
{
    qz_record_t *record = qz_record_new();
    if (record == nullptr)
        return false;
    qz_record_set_string_n(record, "raw_event", line.data(), static_cast<int64_t>(line.size()));
    qz_string_t *framed = qz_string_new();
    bool ok = framed != nullptr && qz_binary_record_write(record, framed) == 0;
    if (ok)
        out->append(framed->buf, framed->len);
    qz_string_free(framed);
    qz_record_free(record);
    return ok;
}

// Parses each record only to learn its length, then copies the original bytes. Records of 40 and
// 25 bytes move off from 0 to 40 to 65, where the loop ends. Empty data succeeds with no records;
// after a failure, the records found before it remain in the list.
bool SplitBinaryRecords(std::string_view data, std::vector<std::string> *records, std::string *error)
{
    size_t off = 0;
    while (off < data.size()) {
        size_t used = 0;
        int status = QZ_BINARY_INVALID;
        qz_record_t *record = qz_binary_record_read(data.data() + off, data.size() - off, &used, &status);
        if (record == nullptr) {
            *error = (status == QZ_BINARY_MORE ? "truncated record at offset " : "no record at offset ") +
                     std::to_string(off);
            return false;
        }
        qz_record_free(record);
        records->emplace_back(data.substr(off, used));
        off += used;
    }
    return true;
}

std::string Answer::Describe() const
{
    switch (kind) {
    case kOk:
        return "OK";
    case kError:
        return "error: " + text;
    case kClosed:
        return text.empty() ? "connection closed without answer" : "connection failed: " + text;
    case kTimeout:
        return "no answer (timed out)";
    }
    return "?";
}

// Either pointer may still be null when set-up stops early; both free functions accept that.
struct Connection::Tls {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    ~Tls()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

Connection::Connection(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}

// SSL_shutdown sends the close_notify, so it has to run before the descriptor is closed; the
// peer's reply is not awaited. After Reset both tls_ and fd_ are unset and nothing is left to do.
Connection::~Connection()
{
    if (tls_ && tls_->ssl != nullptr && fd_ >= 0)
        SSL_shutdown(tls_->ssl);
    tls_.reset();
    if (fd_ >= 0)
        close(fd_);
}

std::unique_ptr<Connection> Connection::Open(const Options &options, std::string *error)
{
    // A peer that resets while we write must not end the process.
    static std::once_flag sigpipe_once;
    // This changes the signal for the whole process. MSG_NOSIGNAL covers only the plain sends;
    // OpenSSL writes to the socket itself.
    std::call_once(sigpipe_once, [] { signal(SIGPIPE, SIG_IGN); });

    int fd = ConnectTcp(options, error);
    if (fd < 0)
        return nullptr;
    // The connection owns fd from here on, so the error returns below need not close it.
    std::unique_ptr<Connection> conn(new Connection(fd, options.timeout_ms));
    if (!options.tls)
        return conn;

    auto tls = std::make_unique<Tls>();
    ERR_clear_error();
    tls->ctx = SSL_CTX_new(TLS_client_method());
    if (tls->ctx == nullptr || !SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION)) {
        *error = "TLS set-up failed: " + OpenSslErrors();
        return nullptr;
    }
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
    bool trust = options.ca_file.empty()
                     ? SSL_CTX_set_default_verify_paths(tls->ctx) == 1
                     : SSL_CTX_load_verify_locations(tls->ctx, options.ca_file.c_str(), nullptr) == 1;
    if (!trust) {
        *error = "cannot load CA file '" + options.ca_file + "': " + OpenSslErrors();
        return nullptr;
    }
    if (!options.cert_file.empty()) {
        // Without a key file, the key is expected in the same PEM file as the certificate.
        const std::string &key = options.key_file.empty() ? options.cert_file : options.key_file;
        if (SSL_CTX_use_certificate_chain_file(tls->ctx, options.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(tls->ctx) != 1) {
            *error = "cannot load client certificate '" + options.cert_file + "': " + OpenSslErrors();
            return nullptr;
        }
    }
    tls->ssl = SSL_new(tls->ctx);
    if (tls->ssl == nullptr || SSL_set_fd(tls->ssl, fd) != 1) {
        *error = "TLS set-up failed: " + OpenSslErrors();
        return nullptr;
    }
    SSL_set_mode(tls->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The server must prove the name we connect to.
    if (IsIpLiteral(options.host)) {
        // An address is matched against the IP entries of the certificate. No server name is sent,
        // because that TLS extension carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->ssl), options.host.c_str());
    } else {
        SSL_ctrl(tls->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char *>(options.host.c_str()));
        SSL_set1_host(tls->ssl, options.host.c_str());
    }
    for (;;) {
        int rc = SSL_connect(tls->ssl);
        if (rc == 1)
            break;
        int err = SSL_get_error(tls->ssl, rc);
        // TLS decides which direction it needs next; 0 marks a real failure. A certificate problem
        // is reported in preference to the general OpenSSL error text.
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) {
            long vr = SSL_get_verify_result(tls->ssl);
            *error = "TLS handshake failed: ";
            *error += vr != X509_V_OK ? X509_verify_cert_error_string(vr) : OpenSslErrors();
            return nullptr;
        }
        if (!WaitFd(fd, ev, options.timeout_ms)) {
            *error = "TLS handshake timed out";
            return nullptr;
        }
    }
    // Handed over only after the handshake, so the destructor does not call SSL_shutdown on a
    // session that was never set up.
    conn->tls_ = std::move(tls);
    return conn;
}

// True means that all bytes were handed to the socket, not that the peer has them. After false,
// part of them may already be on the way. error may be null.
bool Connection::Send(std::string_view bytes, std::string *error)
{
    size_t off = 0;
    while (off < bytes.size()) {
        size_t chunk = bytes.size() - off;
        long n;
        short want = POLLOUT;
        if (tls_) {
            ERR_clear_error();
            // SSL_write takes an int, so one call is limited to 1 GiB; the loop sends the rest.
            int len = static_cast<int>(std::min<size_t>(chunk, 1 << 30));
            int rc = SSL_write(tls_->ssl, bytes.data() + off, len);
            n = rc;
            if (rc <= 0) {
                int err = SSL_get_error(tls_->ssl, rc);
                if (err == SSL_ERROR_WANT_READ)
                    want = POLLIN;
                else if (err != SSL_ERROR_WANT_WRITE) {
                    if (error != nullptr)
                        *error = "TLS write failed: " + OpenSslErrors();
                    return false;
                }
                // Zero means no progress: off stays put, and the same bytes are offered again
                // after the wait, as TLS requires of a retried write.
                n = 0;
            }
        } else {
            n = ::send(fd_, bytes.data() + off, chunk, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN) {
                    if (error != nullptr)
                        *error = std::string("send failed: ") + std::strerror(errno);
                    return false;
                }
                n = 0;
            }
        }
        if (n == 0 && !WaitFd(fd_, want, timeout_ms_)) {
            if (error != nullptr)
                *error = "send timed out";
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Returns the byte count, 0 when the peer has closed, -1 on failure or -2 on a timeout. ReadAnswer
// and WaitClosed rely on these values. len must not be 0, as an empty recv would look like a
// close.
long Connection::Receive(char *buf, size_t len)
{
    for (;;) {
        short want = POLLIN;
        if (tls_) {
            ERR_clear_error();
            int rc = SSL_read(tls_->ssl, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
            if (rc > 0)
                return rc;
            int err = SSL_get_error(tls_->ssl, rc);
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (err == SSL_ERROR_WANT_WRITE)
                want = POLLOUT;
            else if (err != SSL_ERROR_WANT_READ)
                return err == SSL_ERROR_SYSCALL && rc == 0 ? 0 : -1;
        } else {
            long n = ::recv(fd_, buf, len, 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            // A reset counts as a close. EAGAIN falls through to the wait below.
            if (errno != EAGAIN)
                return errno == ECONNRESET ? 0 : -1;
        }
        if (!WaitFd(fd_, want, timeout_ms_))
            return -2;
    }
}

Answer Connection::ReadAnswer()
{
    Answer answer;
    char buf[4096];
    for (;;) {
        // Buffered bytes are searched before the socket is read, because one read can bring
        // several answers. After "OK", a zero byte and "bad", this call returns OK and "bad" stays
        // in pending_ for the next.
        size_t zero = pending_.find('\0');
        if (zero != std::string::npos) {
            answer.text = pending_.substr(0, zero);
            pending_.erase(0, zero + 1);
            answer.kind = answer.text == "OK" ? Answer::kOk : Answer::kError;
            return answer;
        }
        long n = Receive(buf, sizeof(buf));
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            continue;
        }
        // An answer cut before its zero byte is still an error text.
        answer.text.swap(pending_);
        // Text that did arrive wins over the reason for stopping, so a timeout after half an
        // answer gives kError. The swap has already emptied pending_.
        answer.kind = !answer.text.empty() ? Answer::kError : n == -2 ? Answer::kTimeout : Answer::kClosed;
        return answer;
    }
}

// A failed connection counts as closed; only a timeout gives false. Each arriving piece of data
// starts the timeout anew. Bytes that ReadAnswer left in pending_ are not added to received.
bool Connection::WaitClosed(std::string *received)
{
    char buf[4096];
    for (;;) {
        long n = Receive(buf, sizeof(buf));
        if (n > 0) {
            if (received != nullptr)
                received->append(buf, static_cast<size_t>(n));
            continue;
        }
        return n != -2;
    }
}

void Connection::ShutdownWrite()
{
    ::shutdown(fd_, SHUT_WR);
}

void Connection::Reset()
{
    // A zero linger time makes close send a reset and drop unsent data. The TLS state is freed
    // without SSL_shutdown, so no close_notify goes out first. The connection cannot be used for
    // sending or receiving afterwards.
    struct linger lg = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    tls_.reset();
    close(fd_);
    fd_ = -1;
}

// Five records with per_batch 2 and first_id 7 give batches 7 and 8 with two records and batch 9
// with one. The first answer that is not OK ends the run and is the last result, so the list can
// be shorter than the number of batches.
std::vector<BatchResult> SendBatches(Connection &conn, const std::vector<std::string> &records, size_t per_batch,
                                     uint32_t first_id)
{
    std::vector<BatchResult> results;
    // A step of 0 would keep the loop at the same record for ever.
    if (per_batch == 0)
        per_batch = 1;
    uint32_t id = first_id;
    for (size_t i = 0; i < records.size(); i += per_batch, ++id) {
        size_t end = std::min(records.size(), i + per_batch);
        std::string payload;
        for (size_t j = i; j < end; ++j)
            payload += records[j];
        BatchResult result;
        result.batch_id = id;
        result.records = end - i;
        std::string error;
        if (!conn.Send(Request(payload, id), &error)) {
            result.answer.kind = Answer::kClosed;
            result.answer.text = error;
        } else {
            result.answer = conn.ReadAnswer();
        }
        // Read before the move, which leaves result without its contents.
        bool ok = result.answer.ok();
        results.push_back(std::move(result));
        if (!ok)
            break;
    }
    return results;
}

}  // namespace lumbrix
