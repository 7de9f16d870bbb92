/*
 * Runs a small HTTP/1.1 server on loopback that plays back chosen answers, good and bad, and
 * records the requests it reads. The constructor binds a port and starts a thread on AcceptLoop,
 * which gives each connection a thread of its own running Serve. Serve reads through Conn, plain
 * or TLS, cuts requests out of a growing buffer, checks them, takes an answer from Next and acts
 * on it. The test's thread and the connection threads share the script, the default answer and the
 * recorded requests under mu_, while stop_ and the counters are atomics.
 */
#include "analytics_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include <cstring>
#include <functional>
#include <stdexcept>

namespace dravik {

std::string Base64(const std::string &bytes)
{
    // Four characters for every three bytes or part of three, plus the NUL that EVP_EncodeBlock
    // adds. A 32-byte HMAC needs 4 * 11 + 1 = 45, and the call returns 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this cuts it off.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Unbase64(const std::string &text)
{
    // Base64 text comes in whole groups of four characters, padding included; other lengths count
    // as bad text.
    if (text.empty() || text.size() % 4 != 0)
        return "";
    std::string out(3 * text.size() / 4 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return "";
    // EVP_DecodeBlock counts padding as zero bytes, so the padding has to be taken off its result.
    // "YQ==" decodes to a count of 3 with pad 2, which leaves the single byte "a".
    size_t pad = 0;
    if (text.back() == '=')
        pad++;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        pad++;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Walks the chunks by their hexadecimal size lines. In "5\r\nhello\r\n0\r\n\r\n" the first line
// ends at 1, five bytes are copied from 3, and p moves to 1 + 2 + 5 + 2 = 10, where the zero size
// ends the loop. A size line that does not start with a hex number also reads as zero and ends it.
std::string Dechunk(const std::string &body)
{
    std::string plain;
    size_t p = 0;
    while (p < body.size()) {
        size_t eol = body.find("\r\n", p);
        if (eol == std::string::npos)
            break;
        size_t size = std::strtoul(body.c_str() + p, nullptr, 16);
        if (size == 0)
            break;
        // When the body is cut short, substr gives what is there and p then lies past the end, so
        // the loop stops with the partial chunk kept.
        plain += body.substr(eol + 2, size);
        p = eol + 2 + size + 2;
    }
    return plain;
}

namespace {

// Encodes the raw digest bytes, not their hex form; Serve compares the result with what the client
// sent.
std::string HmacB64(const std::string &key, const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), md, &len);
    return Base64(std::string(reinterpret_cast<char *>(md), len));
}

// Accepts 1 to 100 characters, a letter first, then letters, digits and underscores. The casts
// matter because the ctype functions are undefined for negative char values.
bool ValidLogType(const std::string &t)
{
    if (t.empty() || t.size() > 100 || !isalpha(static_cast<unsigned char>(t[0])))
        return false;
    for (char c : t)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// Writes a parsed value back as compact JSON with the members in their parsed order. Spacing from
// the request is lost, so a test should not expect the object's text byte for byte.
std::string ObjectText(yajl_val v)
{
    yajl_gen g = yajl_gen_alloc(nullptr);
    // A std::function, because the lambda has to call itself for nested objects and arrays.
    std::function<void(yajl_val)> emit = [&](yajl_val x) {
        if (YAJL_IS_OBJECT(x)) {
            yajl_gen_map_open(g);
            for (size_t i = 0; i < x->u.object.len; i++) {
                yajl_gen_string(g, reinterpret_cast<const unsigned char *>(x->u.object.keys[i]),
                                strlen(x->u.object.keys[i]));
                emit(x->u.object.values[i]);
            }
            yajl_gen_map_close(g);
        } else if (YAJL_IS_ARRAY(x)) {
            yajl_gen_array_open(g);
            for (size_t i = 0; i < x->u.array.len; i++)
                emit(x->u.array.values[i]);
            yajl_gen_array_close(g);
        } else if (YAJL_IS_STRING(x)) {
            yajl_gen_string(g, reinterpret_cast<const unsigned char *>(x->u.string), strlen(x->u.string));
        } else if (YAJL_IS_NUMBER(x)) {
            // Uses the number's source text, so 1.0 stays 1.0 and long integers keep all their
            // digits.
            yajl_gen_number(g, x->u.number.r, strlen(x->u.number.r));
        } else if (YAJL_IS_TRUE(x)) {
            yajl_gen_bool(g, 1);
        } else if (YAJL_IS_FALSE(x)) {
            yajl_gen_bool(g, 0);
        } else {
            yajl_gen_null(g);
        }
    };
    emit(v);
    const unsigned char *buf = nullptr;
    size_t len = 0;
    yajl_gen_get_buf(g, &buf, &len);
    // The buffer belongs to the generator, so it must be copied before yajl_gen_free.
    std::string out(reinterpret_cast<const char *>(buf), len);
    yajl_gen_free(g);
    return out;
}

// Each array member's raw_event, or its whole text; false unless the body is an array of objects.
bool ParseBody(const std::string &body, std::vector<std::string> *records)
{
    char err[256];
    yajl_val root = yajl_tree_parse(body.c_str(), err, sizeof(err));
    if (root == nullptr)
        return false;
    // An empty array fails too: a request has to carry at least one object.
    bool ok = YAJL_IS_ARRAY(root) && root->u.array.len > 0;
    for (size_t i = 0; ok && i < root->u.array.len; i++) {
        yajl_val obj = root->u.array.values[i];
        if (!YAJL_IS_OBJECT(obj)) {
            ok = false;
            break;
        }
        const char *path[] = {"raw_event", nullptr};
        // Asks for a string only. A raw_event of another type gives null here, and the object's
        // whole text is recorded instead.
        yajl_val raw = yajl_tree_get(obj, path, yajl_t_string);
        // Records found before a bad element stay in the list: [{"raw_event":"a"},5] returns false
        // with "a" already added. The strings are copies, so they outlive the tree.
        records->push_back(raw != nullptr ? std::string(raw->u.string) : ObjectText(obj));
    }
    yajl_tree_free(root);
    return ok;
}

// Gives the first header with this name, compared without regard to case and stripped of spaces at
// both ends. The line break before the name and the colon after it keep a longer header name from
// matching. A missing header and an empty one both give an empty string.
std::string Header(const std::string &head, const char *name)
{
    size_t pos = 0;
    std::string want = std::string("\r\n") + name + ":";
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        if (strncasecmp(head.c_str() + pos, want.c_str(), want.size()) == 0) {
            size_t start = pos + want.size();
            size_t end = head.find("\r\n", start);
            std::string v = head.substr(start, end - start);
            while (!v.empty() && v.front() == ' ')
                v.erase(v.begin());
            while (!v.empty() && v.back() == ' ')
                v.pop_back();
            return v;
        }
        // Steps over this line break so that the next find reaches the following one.
        pos += 2;
    }
    return "";
}

// Header sees just the first match, so Serve uses this count to turn down requests that repeat a
// header.
int CountHeader(const std::string &head, const char *name)
{
    int n = 0;
    std::string want = std::string("\r\n") + name + ":";
    for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos; pos += 2)
        if (strncasecmp(head.c_str() + pos, want.c_str(), want.size()) == 0)
            n++;
    return n;
}

// Content-Length is sent even for an empty body, so a client on a kept-open connection knows where
// the answer ends.
std::string Response(int code, const char *reason, const std::string &body)
{
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

// One accepted connection, plain when ssl is null. It owns neither the descriptor nor the SSL
// object; Serve releases both.
struct Conn {
    int fd;
    SSL *ssl;
    // >0 bytes, 0 nothing yet, -1 closed
    int Read(char *buf, int n)
    {
        if (ssl == nullptr) {
            ssize_t r = recv(fd, buf, static_cast<size_t>(n), 0);
            if (r > 0)
                return static_cast<int>(r);
            // The receive timeout set in Serve shows up as EAGAIN, which means no data yet. An
            // orderly close reads as 0 bytes and falls through to -1.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return 0;
            return -1;
        }
        int r = SSL_read(ssl, buf, n);
        if (r > 0)
            return r;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
            (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return 0;
        return -1;
    }
    // Sends the whole string, going on after partial writes; false means the connection can no
    // longer be used.
    bool Write(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            int r;
            if (ssl == nullptr) {
                // MSG_NOSIGNAL turns a write to a departed client into an error instead of a
                // SIGPIPE, which would by default end the test process.
                ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
                r = static_cast<int>(w);
                if (w < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
            } else {
                r = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
                if (r <= 0) {
                    int e = SSL_get_error(ssl, r);
                    // off has not moved, so the retry passes the same data and length, as OpenSSL
                    // requires after an unfinished write.
                    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                        continue;
                }
            }
            if (r <= 0)
                return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }
};

}  // namespace

AnalyticsEndpoint::AnalyticsEndpoint(EndpointOptions options) : opt_(std::move(options))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The port stays zero, so the kernel picks a free one and getsockname below finds out which.
    // Tests running side by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listen_fd_, 16) != 0)
        throw std::runtime_error("endpoint: cannot listen");
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (opt_.tls) {
        SSL_CTX *c = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(c, opt_.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(c, opt_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("endpoint: bad certificate");
        ssl_ctx_ = c;
    }
    // Started last, so port_ and ssl_ctx_ are set before another thread can read them.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The acceptor is joined first because it adds to workers_ without a lock, and
// the TLS context is freed only once no worker can use it. Waiting threads notice stop_ within
// about 20 ms, but a worker in a Slow answer sleeps its delay out first.
AnalyticsEndpoint::~AnalyticsEndpoint()
{
    stop_ = true;
    acceptor_.join();
    for (auto &t : workers_)
        t.join();
    close(listen_fd_);
    if (ssl_ctx_ != nullptr)
        SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
}

// Replaces whatever is left of an earlier script. With {TooMany, Ok}, the next request takes 429,
// the one after it 200, and later ones the default.
void AnalyticsEndpoint::Script(const std::vector<Answer> &answers)
{
    std::lock_guard<std::mutex> l(mu_);
    script_.assign(answers.begin(), answers.end());
}

void AnalyticsEndpoint::SetDefault(Answer answer)
{
    std::lock_guard<std::mutex> l(mu_);
    default_ = answer;
}

std::vector<Request> AnalyticsEndpoint::Requests()
{
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
}

// Half is left out although it begins as a 200, because the client never gets a complete answer.
std::vector<std::string> AnalyticsEndpoint::Accepted()
{
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const Request &r : requests_)
        if ((r.answer == Answer::Ok || r.answer == Answer::Slow) && r.signature_ok)
            out.insert(out.end(), r.records.begin(), r.records.end());
    return out;
}

// An entry is used up even when Serve then overrides it with Forbidden or BadRequest, so a script
// has to count rejected requests as well.
Answer AnalyticsEndpoint::Next()
{
    std::lock_guard<std::mutex> l(mu_);
    if (script_.empty())
        return default_;
    Answer a = script_.front();
    script_.pop_front();
    return a;
}

void AnalyticsEndpoint::AcceptLoop()
{
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Waits at most 20 ms at a time, so that stop_ is noticed even when no client connects.
        if (poll(&p, 1, 20) != 1)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int id = ++accepts_;
        // Finished threads stay in workers_ until the destructor joins them.
        workers_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
}

void AnalyticsEndpoint::Serve(int fd, int id)
{
    open_++;
    // 20,000 microseconds: a blocked read returns after 20 ms, which lets the loops below look at
    // stop_ and the idle limit.
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    Conn c{fd, nullptr};
    bool alive = true;
    if (ssl_ctx_ != nullptr) {
        c.ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
        SSL_set_fd(c.ssl, fd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The receive timeout can interrupt the handshake many times, so it is retried until it
        // succeeds, fails for good, the endpoint stops or ten seconds pass. On failure alive is
        // false, which skips the request loop but still reaches the cleanup.
        for (;;) {
            int r = SSL_accept(c.ssl);
            if (r == 1)
                break;
            int e = SSL_get_error(c.ssl, r);
            bool again = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
                         (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
            if (!again || stop_ || std::chrono::steady_clock::now() > deadline) {
                alive = false;
                break;
            }
        }
    }
    std::string in;
    bool mute = false;
    auto last = std::chrono::steady_clock::now();
    char buf[65536];
    while (alive && !stop_) {
        int n = c.Read(buf, sizeof(buf));
        if (n < 0)
            break;
        if (n == 0) {
            // Only an empty buffer counts as idle, so a request that has partly arrived is not cut
            // off.
            if (opt_.idle_close.count() > 0 && in.empty() && std::chrono::steady_clock::now() - last > opt_.idle_close)
                break;
            continue;
        }
        last = std::chrono::steady_clock::now();
        in.append(buf, static_cast<size_t>(n));
        // One read may bring part of a request or several at once; this handles each complete one
        // before reading again.
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            // The leading line break puts the request line at offset 2, and end + 2 keeps the last
            // header's own line break, which Header looks for.
            std::string head = "\r\n" + in.substr(0, end + 2);
            std::string cl = Header(head, "Content-Length");
            size_t length = cl.empty() ? 0 : std::stoul(cl);
            // The body is not all here yet. The buffer is left alone and the head is parsed again
            // after the next read.
            if (in.size() < end + 4 + length)
                break;
            Request r;
            r.connection = id;
            // For "POST /api HTTP/1.1", sp1 is 6 and sp2 is 11, so the method is 4 characters from
            // 2 and the target 4 characters from 7.
            size_t sp1 = head.find(' ', 2), sp2 = head.find(' ', sp1 + 1);
            r.method = head.substr(2, sp1 - 2);
            r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
            r.log_type = Header(head, "Log-Type");
            r.content_type = Header(head, "Content-Type");
            r.date = Header(head, "x-ms-date");
            r.authorization = Header(head, "Authorization");
            r.head = head;
            r.body = in.substr(end + 4, length);
            // What remains belongs to the next request on this connection.
            in.erase(0, end + 4 + length);
            // Rebuilt from the body's size and the date header as received. A two-byte body gives
            // "POST\n2\napplication/json\nx-ms-date:", then the date and "\n/api/logs".
            std::string to_sign =
                "POST\n" + std::to_string(r.body.size()) + "\napplication/json\nx-ms-date:" + r.date + "\n/api/logs";
            std::string expected = "SharedKey " + opt_.workspace + ":" + HmacB64(Unbase64(opt_.key_b64), to_sign);
            r.signature_ok = r.method == "POST" && r.content_type == "application/json" && !r.date.empty() &&
                             CountHeader(head, "Authorization") == 1 && CountHeader(head, "Content-Length") == 1 &&
                             r.authorization == expected;
            r.log_type_ok = ValidLogType(r.log_type);
            r.json_ok = ParseBody(r.body, &r.records);
            r.answer = mute ? Answer::Silent : Next();
            // The checks from here on override the scripted answer, and the later ones win: a bad
            // signature gives 403 even when the log type, the JSON or a marked record would give
            // 400.
            if (!opt_.refuse_marker.empty())
                for (const std::string &rec : r.records)
                    if (rec.find(opt_.refuse_marker) != std::string::npos)
                        r.answer = Answer::BadRequest;
            if (!r.signature_ok)
                r.answer = Answer::Forbidden;
            else if (!r.log_type_ok || !r.json_ok)
                r.answer = Answer::BadRequest;
            Answer a = r.answer;
            {
                // Recorded before anything is sent, so a client that has its answer can count on
                // Requests() holding the request. The lock is dropped before the sleep or write
                // below, so a slow connection does not hold up the others.
                std::lock_guard<std::mutex> l(mu_);
                requests_.push_back(r);
            }
            std::string ok = Response(200, "OK", "");
            switch (a) {
            case Answer::Ok:
                alive = c.Write(ok);
                break;
            case Answer::Slow:
                std::this_thread::sleep_for(opt_.slow_delay);
                alive = c.Write(ok);
                break;
            case Answer::Error500:
                alive = c.Write(Response(500, "Internal Server Error", "UnspecifiedError"));
                break;
            case Answer::Forbidden:
                alive = c.Write(Response(403, "Forbidden", "InvalidAuthorization"));
                break;
            case Answer::TooMany:
                alive = c.Write(Response(429, "Too Many Requests", "retry later"));
                break;
            case Answer::BadRequest:
                alive = c.Write(Response(400, "Bad Request", "InvalidDataFormat"));
                break;
            case Answer::Half:
                // The full answer is 64 bytes, so the client gets 32 and the text breaks off right
                // after "Content-Length:".
                c.Write(ok.substr(0, ok.size() / 2));
                alive = false;
                break;
            case Answer::Vanish:
                alive = false;
                break;
            case Answer::Garbage: {
                // Past the TLS layer: the peer's session fails on a record it cannot read.
                const std::string junk(64, '\x17');
                (void)!send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
                alive = false;
                break;
            }
            case Answer::Reset: {
                // Lingering on with a zero timeout makes close send a reset instead of an orderly
                // end, which is what sets this apart from Vanish.
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                alive = false;
                break;
            }
            case Answer::Silent:
                // The connection stays open and is still read, and further requests on it no
                // longer take script entries.
                mute = true;
                break;
            case Answer::Echo502:
                alive = c.Write(Response(502, "Bad Gateway", r.head + "\n{\"seen\": \"" + r.authorization + "\"}"));
                break;
            case Answer::Empty429:
                alive = c.Write(Response(429, "Too Many Requests", ""));
                break;
            case Answer::Empty500:
                alive = c.Write(Response(500, "Internal Server Error", ""));
                break;
            case Answer::Html500:
                alive = c.Write(Response(500, "Internal Server Error",
                                         "<!DOCTYPE html><html><body><h3>Service trouble</h3><p>first part</p>"
                                         "<p>second part</p></body></html>"));
                break;
            }
            if (!alive)
                break;
        }
    }
    if (c.ssl != nullptr) {
        // Does not close the descriptor, because SSL_set_fd leaves that to the caller; hence the
        // separate close.
        SSL_free(c.ssl);
    }
    close(fd);
    // Lowered after the close, so a test that waits for OpenConnections() to reach 0 knows these
    // sockets are closed.
    open_--;
}

}  // namespace dravik
