// A client module on the real event loop: it connects to its Url (or its
// Proxy), writes its pending requests pipelined, and pairs each response with
// the oldest pending request. Peers: a small HTTP/1.1 server on loopback, a
// proxy that records the request line, and openssl s_server for TLS.
#include "http_test_util.h"
#include "tcp_module.h"

#include "certs.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <list>
#include <thread>

// Runs an HTTP client module and its peer from one test thread, except for BulkAnswerer, which
// serves from its own. A test queues requests in ClientState, HttpClient::WriteAll sends them
// without taking them off the queue, and the read hook pops one for each response it parses and
// logs the pair. The hooks reach the test's data through state(), so one client exists at a time.
// PumpUntil drives the event loop, and its callbacks also move the peer along, because neither
// side would progress while the other blocked.
extern char **environ;

using namespace tcptest;
using namespace httptest;
using namespace std::chrono_literals;

namespace {

// Declare it before the HttpClient that uses it: locals are destroyed in reverse, so the module is
// gone before the queue and the strings its hooks work on.
struct ClientState {
    std::list<std::string> url_texts;
    qz_http_url_t url{};
    qz_http_messages_t pending{};
    std::vector<std::string> pairs;  // "path -> code body"
    std::vector<std::string> errors;
    // 0 leaves the limit of the HTTP context as it is.
    uint64_t max_body = 0;
    // Counts the connects that gave a connection, reconnects included, so a value above 1 shows
    // that a connection was replaced.
    int connects = 0;
    qz_string_t *method = qz_string_create("GET", -1);
    qz_string_t *head = qz_string_create("HEAD", -1);

    ~ClientState()
    {
        // The queued requests were built from the two method strings, so they are cleared first.
        qz_http_messages_clear(&pending);
        qz_string_free(method);
        qz_string_free(head);
    }
    // A null path makes a request without one of its own; it goes out with the path of the Url,
    // and the read hook logs it as "(default)".
    void Add(const char *path, bool as_head = false)
    {
        qz_http_path_t *p = nullptr;
        if (path != nullptr)
            qz_http_set_path(&p, qz_string_create(path, -1));
        // The request stays usable after the local path is released below: its path is read again
        // when the response arrives.
        qz_http_message_push(&pending, qz_http_message_new_request(as_head ? head : method, p, nullptr));
        if (p != nullptr)
            qz_http_path_release(p);
    }
};

// Returns the pointer by reference so that HttpClient can set and clear it. The hooks get just the
// module, and this is their way to the test's data; they dereference it without a check.
ClientState *&state()
{
    static ClientState *s = nullptr;
    return s;
}

// The HTTP client module: pairs each response it reads with the oldest pending request.
struct HttpHooks {
    static constexpr int32_t type = QZ_MODULE_TYPE_OUTPUT;

    static int config(qz_module_t *m)
    {
        m->tcp = qz_tcp_new(m->pool, QZ_TCP_PROTOCOL_HTTP);
        qz_http_init(m->tcp);
        m->http_auth = qz_http_auth_new(m->pool);
        // Common and HTTP keywords are taken first, then Url and Proxy, then the TCP ones. A
        // directive that none of them claims is a configuration error.
        for (qz_directive_t *d = m->directives; d != nullptr; d = d->next) {
            if (qz_module_common_keyword(d->directive) || qz_http_config_keyword(m, d))
                continue;
            if (strcasecmp(d->directive, "Url") == 0) {
                qz_cfg_url(d, &state()->url);
                qz_http_add_url_parsed(m->tcp, &state()->url);
            } else if (strcasecmp(d->directive, "Proxy") == 0) {
                const char *host = nullptr;
                size_t len = 0;
                // The host comes back as a pointer and a length, and both are passed on, so
                // nothing here relies on a terminator.
                uint16_t port = qz_cfg_host_and_port(d, &host, &len);
                qz_http_add_proxy(m->tcp, host, static_cast<int64_t>(len), port);
            } else if (!qz_tcp_config_keyword(m, d, 1)) {
                QZ_CONF_ERROR(d, "Invalid keyword: '%s'", d->directive);
            }
        }
        return qz_tcp_config_check(m, 0, m->tcp->ssl_ctx != nullptr ? 1 : 2);
    }
    static void start(qz_module_t *m)
    {
        // The poll event below is added whether or not a connection came of this. Reconnects take
        // the same path, since reconnect calls start.
        if (qz_tcp_connect(m) != nullptr)
            state()->connects++;
        qz_tcp_add_poll_event(m);
    }
    static void reconnect(qz_module_t *m) { start(m); }
    static void shutdown(qz_module_t *m) { qz_http_release_http_auth_config(m); }
    static void read(qz_module_t *m, apr_socket_t *sock)
    {
        ClientState &st = *state();
        // At the end of input the parser still runs: it ends a body that runs to the close.
        if (qz_tcp_read(m, sock, 0) == nullptr &&
            (qz_tcp_get_input(m, sock) == nullptr || !qz_tcp_conn_is_read_eof(m, sock)))
            return;
        // Parsing reports a bad response or an oversized body by raising, so the whole loop sits
        // in the block. The limit is set on each read because a new connection may bring a new
        // context.
        QZ_TRY
        {
            if (st.max_body != 0)
                qz_http_ctx_set_max_body(qz_http_ctx_get(m, sock), st.max_body);
            while (qz_http_message_t *resp = qz_http_parse_response(m, sock, nullptr, 0)) {
                Message r = Summary(resp);
                qz_http_message_free(resp);
                // Popped after a whole response has been parsed, not when its first bytes arrive.
                // A connection that closes in the middle of a body therefore leaves its request in
                // the queue.
                qz_http_message_t *req = qz_http_message_pop(&st.pending);
                if (req == nullptr) {
                    st.errors.push_back("response without a request");
                    // The loop ends here because the connection it was reading from has just been
                    // dropped.
                    qz_tcp_socket_disconnect(m, sock, 1);
                    break;
                }
                qz_string_t *path = qz_http_message_get_path_str(req);
                st.pairs.push_back(std::string(path != nullptr ? path->buf : "(default)") + " -> " +
                                   std::to_string(r.code) + " " + r.body);
                qz_http_message_free(req);
            }
        }
        QZ_CATCH(e)
        {
            // Pairs logged before the error stay; the request that the failed response belonged to
            // has not been popped.
            st.errors.push_back(qz_exception_get_message(e, 0));
            qz_tcp_socket_disconnect(m, sock, 1);
        }
        QZ_END_TRY;
    }
};

class HttpClient : public ModuleHost {
public:
    explicit HttpClient(ClientState *s)
        : ModuleHost("http_client_test", qztest::module_descriptor<HttpHooks>(), "Output", "c")
    {
        // Set before Start can run the first hook.
        state() = s;
    }
    ~HttpClient() override
    {
        // The module is taken down while state() still points at the test's data, and the pointer
        // is cleared after that.
        Reset();
        state() = nullptr;
    }
    // The first connection of the list, or nullptr while there is none. It can change with a
    // reconnect, so tests fetch it anew each time.
    qz_tcp_conn_t *conn() { return tcp()->connections.first; }
    bool Connected() { return conn() != nullptr && conn()->input != nullptr; }
    // Writes every pending request on the connection.
    int WriteAll()
    {
        // Needs a live connection. Returns how many requests were put into the output, which is
        // not how many have reached the socket: what the socket does not take at once goes out
        // later from the event loop. The requests stay in pending for pairing.
        int n = qz_http_fill_output(module(), conn()->sock, &state()->pending, TRUE, nullptr);
        qz_tcp_write(module(), conn()->sock, 0);
        return n;
    }
};

// Reads until recv reports nothing more, an end or an error, and does not say which. The
// descriptor has to be non-blocking, or this would hold up the event loop while the peer stays
// open.
std::string RecvSome(int fd)
{
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// The search resumes one character on, so overlapping matches count too. The tests use it on the
// blank line after a header block, which counts requests since these carry no body.
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Starts a client against a listening peer and waits for the accepted connection.
bool Connect(HttpClient &h, Peer &server, const std::string &directives)
{
    // Start gives back an error text, and an empty one means success.
    if (h.Start(directives) != "")
        return false;
    // Accepting happens inside the pump because client and server share this thread. A connection
    // object alone is not enough: the connect must also have completed, which active_connections
    // shows.
    return h.PumpUntil([&] {
        server.Accept();
        return !server.accepted.empty() && h.conn() != nullptr && h.tcp()->active_connections == 1;
    });
}

TEST(HttpClient, PipelinedRequestsPairWithResponsesSplitAtEveryByte)
{
    std::string text = "body text that is long enough to be worth compressing, compressing, compressing";
    std::string gz = Gzip(text), df = Deflate(text);
    // One answer per kind of framing: fixed length, chunked, compressed with a length, compressed
    // in chunks, and none at all. The expected pairs hold the decoded text.
    const std::string answers =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfixed"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
        Chunked("chunked", 3) +
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz +
        "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(df, 10) +
        "HTTP/1.1 204 No Content\r\n\r\n";
    const std::vector<std::string> want = {"/fixed -> 200 fixed", "/chunked -> 200 chunked", "/gzip -> 200 " + text,
                                           "/deflate -> 200 " + text, "(default) -> 204 "};
    Peer server;
    ClientState st;
    HttpClient h(&st);
    ASSERT_TRUE(Connect(h, server, "    Url http://127.0.0.1:" + std::to_string(server.port()) + "/base\n"));
    int fd = server.accepted[0];
    // All rounds run on the same connection, so bytes left over from one split would spoil the
    // next. Split 1 sends a single byte first, and the last one holds a single byte back.
    for (size_t split = 1; split < answers.size(); split++) {
        SCOPED_TRACE(split);
        st.pairs.clear();
        for (const char *p : {"/fixed", "/chunked", "/gzip", "/deflate"})
            st.Add(p);
        // Comes last and has no path, so it appears on the wire as GET /base and pairs with the
        // 204.
        st.Add(nullptr);
        ASSERT_EQ(h.WriteAll(), 5);
        std::string requests;
        ASSERT_TRUE(
            h.PumpUntil([&] { return Count(requests, "\r\n\r\n") == 5; }, 10s, [&] { requests += RecvSome(fd); }));
        if (split == 1) {
            // rfind with position 0 matches at the start alone, so this is a prefix test. The
            // requests are the same in each round, and checking them once is enough.
            EXPECT_EQ(requests.rfind("GET /fixed HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                         "\r\nAccept-Encoding: identity, deflate, gzip\r\nContent-Length: 0\r\n\r\n",
                                     0),
                      0u)
                << requests;
            EXPECT_NE(requests.find("GET /base HTTP/1.1\r\n"), std::string::npos);
        }
        ASSERT_EQ(send(fd, answers.data(), split, 0), static_cast<ssize_t>(split));
        // The client takes up the first part before the rest is sent.
        ASSERT_TRUE(h.PumpUntil([&] { return h.conn() != nullptr && Unread(h.conn()->sock) == 0; }));
        ASSERT_EQ(send(fd, answers.data() + split, answers.size() - split, 0),
                  static_cast<ssize_t>(answers.size() - split));
        // Waiting for an error as well lets a failed round end at once with its message instead of
        // running into the timeout.
        ASSERT_TRUE(h.PumpUntil([&] { return st.pairs.size() == want.size() || !st.errors.empty(); }));
        ASSERT_TRUE(st.errors.empty()) << st.errors[0];
        EXPECT_EQ(st.pairs, want);
    }
}

// The layer pairs what it wrote with what comes back: a HEAD's answer has no
// body whatever it announces, interim answers pair with nothing, and a 1.0
// answer without a length ends when the server closes.
TEST(HttpClient, HeadInterimAndCloseDelimitedAnswersPairInOrder)
{
    const std::string answers = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n"
                                "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6\r\n\r\nuntil the end";
    const std::vector<std::string> want = {"/head -> 200 ", "/early -> 200 ok", "/head2 -> 200 ",
                                           "/close -> 200 until the end"};
    Peer server;
    ClientState st;
    HttpClient h(&st);
    ASSERT_TRUE(Connect(h, server, "    Url http://127.0.0.1:" + std::to_string(server.port()) + "/\n"));
    int fd = server.accepted[0];
    st.Add("/head", true);
    st.Add("/early");
    // This HEAD is answered with a chunked header and no chunks. A client that waited for chunk
    // data would swallow the 1.0 answer behind it.
    st.Add("/head2", true);
    st.Add("/close");
    ASSERT_EQ(h.WriteAll(), 4);
    std::string requests;
    ASSERT_TRUE(h.PumpUntil([&] { return Count(requests, "\r\n\r\n") == 4; }, 10s, [&] { requests += RecvSome(fd); }));
    EXPECT_EQ(requests.rfind("HEAD /head HTTP/1.1\r\n", 0), 0u) << requests;
    ASSERT_EQ(send(fd, answers.data(), answers.size(), 0), static_cast<ssize_t>(answers.size()));
    // Three pairs is as far as it gets here: the fourth answer has no length, so the client cannot
    // tell yet that it is complete.
    ASSERT_TRUE(h.PumpUntil([&] { return st.pairs.size() == 3 || !st.errors.empty(); }));
    // Closes the sending direction alone. The client sees the end of input, which completes the
    // last body.
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(h.PumpUntil([&] { return st.pairs.size() == want.size() || !st.errors.empty(); }));
    ASSERT_TRUE(st.errors.empty()) << st.errors[0];
    EXPECT_EQ(st.pairs, want);
}

TEST(HttpClient, FaultyServers)
{
    std::string big(5000, 'x');
    struct Case {
        const char *name;
        std::string answer;
        bool close_after;
        // 0 leaves the limit unset.
        uint64_t max_body;
        const char *error;  // "" for none
        size_t answered;
    };
    // The bound of 4096 is met in two ways. The first answer announces 5000 bytes up front; the
    // second comes in chunks of 999 and passes the bound with the fifth, at 4995. Both messages
    // are compared up to the colon, since the port behind it differs from run to run.
    const Case cases[] = {
        {"closes mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 0, "", 0},
        {"answers before it was asked", "", false, 0, "response without a request", 0},
        {"body over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big, false, 4096,
         "HTTP body of more than 4096 bytes from 127.0.0.1:", 0},
        {"chunked body over the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, 999),
         false, 4096, "HTTP body of more than 4096 bytes from 127.0.0.1:", 0},
        {"answers with a two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, 0,
         "Invalid HTTP response code in status line: HTTP/1.1 20 OK", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer server;
        ClientState st;
        st.max_body = c.max_body;
        HttpClient h(&st);
        ASSERT_TRUE(Connect(h, server, "    Url http://127.0.0.1:" + std::to_string(server.port()) + "/\n"));
        int fd = server.accepted[0];
        // An empty answer marks the case in which the server speaks first: it sends a 204 while no
        // request is pending.
        if (c.answer.empty()) {
            std::string early = "HTTP/1.1 204 No Content\r\n\r\n";
            ASSERT_EQ(send(fd, early.data(), early.size(), 0), static_cast<ssize_t>(early.size()));
        } else {
            st.Add("/one");
            ASSERT_EQ(h.WriteAll(), 1);
            std::string request;
            ASSERT_TRUE(h.PumpUntil([&] { return request.find("\r\n\r\n") != std::string::npos; }, 10s,
                                    [&] { request += RecvSome(fd); }));
            ASSERT_EQ(send(fd, c.answer.data(), c.answer.size(), 0), static_cast<ssize_t>(c.answer.size()));
        }
        if (c.close_after) {
            // The partial body is read before the close.
            ASSERT_TRUE(h.PumpUntil([&] { return h.conn() == nullptr || Unread(h.conn()->sock) == 0; }));
            shutdown(fd, SHUT_RDWR);
        }
        // Whatever went wrong, the connection goes and the module reconnects.
        ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr || st.connects > 1; }));
        EXPECT_EQ(st.pairs.size(), c.answered);
        // A close in the middle of a body is not an error to the hook; the response simply does
        // not complete, and no pair is logged.
        if (*c.error == '\0') {
            EXPECT_TRUE(st.errors.empty()) << st.errors[0];
        } else {
            ASSERT_EQ(st.errors.size(), 1u);
            // A prefix test, so the expected text may stop before the parts that vary.
            EXPECT_EQ(st.errors[0].rfind(c.error, 0), 0u) << st.errors[0];
        }
        // A request whose answer never came stays pending for the next connection.
        if (!c.answer.empty()) {
            EXPECT_NE(st.pending.first, nullptr);
        }
    }
}

TEST(HttpClient, ProxySeesAbsoluteTargetsAndTheTargetsHost)
{
    Peer proxy;
    ClientState st;
    HttpClient h(&st);
    // The Url names a host that is not contacted: the connection goes to the proxy's port, while
    // the request line and the Host field keep the Url's host.
    ASSERT_TRUE(Connect(h, proxy,
                        "    Url http://logs.example:8080/base\n    Proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                            "\n    HttpBasicAuthUser u\n"
                            "    HttpBasicAuthPassword p\n"));
    st.Add("/x?y=1");
    st.Add(nullptr);
    ASSERT_EQ(h.WriteAll(), 2);
    std::string requests;
    int fd = proxy.accepted[0];
    ASSERT_TRUE(h.PumpUntil([&] { return Count(requests, "\r\n\r\n") == 2; }, 10s, [&] { requests += RecvSome(fd); }));
    EXPECT_EQ(requests.rfind("GET http://logs.example:8080/x?y=1 HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"
                             "Host: logs.example:8080\r\n",
                             0),
              0u)
        << requests;
    // The blank line at the front ties the second request to the end of the first. Without a path
    // of its own it takes /base, again as an absolute target.
    EXPECT_NE(requests.find("\r\n\r\nGET http://logs.example:8080/base HTTP/1.1\r\n"), std::string::npos) << requests;
    // The credentials go out on the wire but must not turn up in the log.
    EXPECT_FALSE(h.Logged("dTpw"));
}

// A server that answers each request with a large body and reads nothing more
// until that body is read, with a small receive buffer: a client that waits to
// read until its pipelined requests are all written never gets there.
class BulkAnswerer {
public:
    BulkAnswerer(bool tls, int requests, size_t body) : requests_(requests), body_(body, 'b')
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        // Set on the listening socket before listen, since an accepted connection inherits its
        // buffer size from there.
        setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The address was bound with port 0, so the system picks a free one and getsockname tells
        // which. On failure port_ stays 0 and no thread starts; the test checks for that.
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        if (tls) {
            const qztest::TestCerts &certs = qztest::GetTestCerts();
            ctx_.reset(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_use_certificate_file(ctx_.get(), certs.server_cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx_.get(), certs.server_key.c_str(), SSL_FILETYPE_PEM);
        }
        // Started last, because Serve reads the TLS context and the body without a lock.
        thread_ = std::thread([this] { Serve(); });
    }
    ~BulkAnswerer()
    {
        // Unblocks a server stuck in a send to a client that does not read.
        int fd = fd_.load();
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        // On Linux this also wakes a server that is still waiting in accept.
        shutdown(listen_, SHUT_RDWR);
        // Joined before the descriptors are closed, so the thread cannot go on using a number that
        // has been closed and given out again.
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        close(listen_);
    }
    uint16_t port() const { return port_; }
    int answered() const { return answered_.load(); }

private:
    void Serve()
    {
        fd_ = accept(listen_, nullptr, nullptr);
        if (fd_ < 0)
            return;
        // Local to the thread, so each return below frees the session.
        std::unique_ptr<SSL, SslFree> ssl;
        if (ctx_) {
            ssl.reset(SSL_new(ctx_.get()));
            SSL_set_fd(ssl.get(), fd_);
            if (SSL_accept(ssl.get()) != 1)
                return;
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
        const std::string answer = head + body_;
        std::string in;
        size_t at = 0;
        char buf[2048];
        // Several pipelined requests can arrive in one read. They are found one after the other in
        // the buffer, with at marking the end of the last one answered, and the socket is read
        // again when no complete request is left.
        while (answered_ < requests_) {
            size_t end = in.find("\r\n\r\n", at);
            if (end == std::string::npos) {
                int n = ssl ? SSL_read(ssl.get(), buf, sizeof(buf)) : static_cast<int>(recv(fd_, buf, sizeof(buf), 0));
                if (n <= 0)
                    return;
                in.append(buf, static_cast<size_t>(n));
                continue;
            }
            at = end + 4;
            // Blocks until the client has read the body.
            for (size_t off = 0; off < answer.size();) {
                // Either call may take part of the rest, so the loop goes on from off. A plain
                // send to a client that has gone returns an error through MSG_NOSIGNAL instead of
                // raising SIGPIPE.
                int n = ssl ? SSL_write(ssl.get(), answer.data() + off, static_cast<int>(answer.size() - off))
                            : static_cast<int>(send(fd_, answer.data() + off, answer.size() - off, MSG_NOSIGNAL));
                if (n <= 0)
                    return;
                off += static_cast<size_t>(n);
            }
            // Raised after the whole answer has been handed over, so the count in a failure
            // message leaves out the one in progress.
            answered_++;
        }
    }

    int requests_;
    std::string body_;
    int listen_ = -1;
    // Set by the server thread and read by the destructor, which needs it to unblock that thread.
    std::atomic<int> fd_{-1};
    uint16_t port_ = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// While its pipelined requests wait to be written, the client reads the answers that came.
TEST(HttpClient, ReadsAnswersWhileItsRequestsWaitToBeWritten)
{
    constexpr int kRequests = 32;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // 32 answers of 512 KiB make 16 MiB, too much for the socket buffers to absorb while the
        // client is not reading.
        BulkAnswerer server(tls, kRequests, 512 * 1024);
        ASSERT_NE(server.port(), 0);
        ClientState st;
        HttpClient h(&st);
        // localhost rather than an address, because with TLS the certificate is checked against
        // this name.
        std::string directives = std::string("    Url ") + (tls ? "https" : "http") +
                                 "://localhost:" + std::to_string(server.port()) + "/\n";
        if (tls)
            directives += "    HTTPSCAFile " + qztest::GetTestCerts().ca_cert + "\n";
        ASSERT_EQ(h.Start(directives), "");
        // Under TLS the handshake has to be finished too; on a plain connection ssl is null and
        // that part passes.
        ASSERT_TRUE(h.PumpUntil([&] {
            return h.conn() != nullptr && h.tcp()->active_connections == 1 &&
                   (h.conn()->ssl == nullptr || SSL_is_init_finished(h.conn()->ssl));
        }));
        apr_os_sock_t fd = -1;
        // The buffer is shrunk on the client's native socket, so that most of the requests have to
        // wait in the client.
        apr_os_sock_get(&fd, h.conn()->sock);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        // Some 128 KiB of requests: far more than both socket buffers hold.
        const std::string filler(4000, 'p');
        std::vector<std::string> paths;
        for (int i = 0; i < kRequests; i++) {
            paths.push_back("/r" + std::to_string(i) + "/" + filler);
            st.Add(paths.back().c_str());
        }
        ASSERT_EQ(h.WriteAll(), kRequests);
        // An expectation and not an assertion, so that after a timeout the check below still
        // prints the client's error.
        EXPECT_TRUE(h.PumpUntil([&] { return st.pairs.size() == kRequests || !st.errors.empty(); }, 60s))
            << server.answered() << " of " << kRequests << " answered";
        EXPECT_TRUE(st.errors.empty()) << st.errors[0];
        // Stops here on a short list, since the loop below indexes one pair per request.
        ASSERT_EQ(st.pairs.size(), static_cast<size_t>(kRequests));
        for (int i = 0; i < kRequests; i++)
            EXPECT_EQ(st.pairs[i].rfind(paths[i] + " -> 200 bbb", 0), 0u) << i;
    }
}

// openssl s_server answering from its standard input what the test writes there.
class SServer {
public:
    // Starts the server with two pipes: one collects its standard output and error, the other
    // feeds its standard input. Returns once the port is known or after 10 seconds; port() is 0 if
    // the start failed.
    SServer(const std::string &cert, const std::string &key)
    {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        // The child drops the parent's ends. If it kept the writing end of its own input, it would
        // not see that input close.
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        // Port 0 lets the server choose a free port, which it prints on its ACCEPT line. It serves
        // one connection and then ends.
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         cert,      "-key",     key,       "-naccept",    "1"};
        // The pointers go into the strings of args, which therefore has to stay unchanged until
        // the spawn.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            close(in[1]);
            return;
        }
        out_ = out[0];
        in_ = in[1];
        // Read loops until nothing is left, which on a blocking pipe would hang as soon as the
        // output paused.
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
        auto deadline = Clock::now() + 10s;
        while (port_ == 0 && Clock::now() < deadline) {
            // Waits 100 ms at most, so that a silent server does not keep the loop from checking
            // its deadline.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            Read();
            size_t at = text.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 17)));
        }
    }
    ~SServer()
    {
        // The check matters: with a pid of -1, kill would signal every process it is allowed to
        // reach. waitpid then reaps the child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (in_ >= 0)
            close(in_);
    }
    uint16_t port() const { return port_; }
    // What the server printed: the client's bytes among them.
    void Read()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    // The assertion leaves just this function, so after a short write the test goes on and fails
    // at its next wait.
    void Answer(const std::string &bytes)
    {
        ASSERT_EQ(write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string text;

private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    uint16_t port_ = 0;
};

TEST(HttpClient, OverTlsWithTheServerNameChecked)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    SServer server(certs.server_cert, certs.server_key);
    ASSERT_NE(server.port(), 0) << "openssl s_server did not start";
    ClientState st;
    HttpClient h(&st);
    ASSERT_EQ(h.Start("    Url https://localhost:" + std::to_string(server.port()) + "/api\n    HTTPSCAFile " +
                      certs.ca_cert + "\n"),
              "");
    // Waits for the end of the handshake, so the request is written on a connection whose
    // certificate has been accepted.
    ASSERT_TRUE(h.PumpUntil(
        [&] { return h.conn() != nullptr && h.conn()->ssl != nullptr && SSL_is_init_finished(h.conn()->ssl); }));
    st.Add("/api/logs");
    ASSERT_EQ(h.WriteAll(), 1);
    ASSERT_TRUE(
        h.PumpUntil([&] { return server.text.find("\r\n\r\n") != std::string::npos; }, 10s, [&] { server.Read(); }));
    // Searched for anywhere in the text, because the server prints its own messages around the
    // client's bytes.
    EXPECT_NE(server.text.find("GET /api/logs HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port())),
              std::string::npos)
        << server.text;
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
    ASSERT_TRUE(h.PumpUntil([&] { return !st.pairs.empty() || !st.errors.empty(); }));
    ASSERT_TRUE(st.errors.empty()) << st.errors[0];
    EXPECT_EQ(st.pairs, (std::vector<std::string>{"/api/logs -> 200 secure"}));
}

TEST(HttpClient, TlsRefusesACertificateForAnotherName)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    // The client trusts the same CA file as in the test above; what differs is the server's
    // certificate and key.
    SServer server(certs.wrongname_cert, certs.wrongname_key);
    ASSERT_NE(server.port(), 0) << "openssl s_server did not start";
    ClientState st;
    HttpClient h(&st);
    ASSERT_EQ(h.Start("    Url https://localhost:" + std::to_string(server.port()) + "/\n    HTTPSCAFile " +
                      certs.ca_cert + "\n"),
              "");
    // A scheduled reconnect is the sign that the attempt was given up. By then the connection has
    // to be gone and the reason logged.
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->hostlists.first->reconnect_pending != 0; }));
    EXPECT_EQ(h.tcp()->connections.first, nullptr);
    EXPECT_TRUE(h.Logged("SSL certificate verification failed"));
}

}  // namespace
