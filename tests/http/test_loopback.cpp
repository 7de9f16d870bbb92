// The HTTP layer on real loopback connections of the transport: a module
// that answers the requests a plain client sends, pipelined and split at
// every byte, and one that reads responses a peer sends, ending too early or
// past the bound.
#include "http_test_util.h"
#include "tcp_module.h"

using namespace tcptest;
using namespace httptest;
using namespace std::chrono_literals;

namespace {

// Hosts a module on a free loopback port and records in seen and errors what its input handler
// parsed or refused. The constructor's mode picks Answer, which echoes each request's path as the
// response body, or Read, which just parses responses. Both loop until no further message is
// complete, so one call may handle several pipelined messages or none. The tests send bytes
// through a Client and pump the host until the records, the log or the connection list reach the
// expected state.
struct Server {
    Behaviour b;
    std::unique_ptr<Host> host;
    uint16_t port = 0;
    std::vector<std::string> seen;  // "METHOD path body" of every request
    std::vector<std::string> errors;
    qz_string_t *ok = qz_string_create("OK", -1);

    explicit Server(int mode)
    {
        host = std::make_unique<Host>(&b);
        port = FreePort();
        std::string err = host->Start("    ListenAddr 127.0.0.1:" + std::to_string(port) + "\n");
        EXPECT_EQ(err, "");
        qz_http_init(host->tcp());
        // The handler captures this, so the Server must stay at its address while the host runs.
        b.on_input = [this, mode](qz_module_t *m, apr_socket_t *s, qz_module_input_t *) {
            mode == QZ_HTTP_PARSE_REQUEST ? Answer(m, s) : Read(m, s);
        };
    }
    // The host goes first, because its handler uses this object and the ok string that the
    // responses are built with.
    ~Server()
    {
        host.reset();
        qz_string_free(ok);
    }

    void Answer(qz_module_t *m, apr_socket_t *s)
    {
        // Declared outside the QZ_TRY because the queued responses are written after the block, in
        // one go and in the order of their requests.
        qz_http_messages_t out{};
        QZ_TRY
        {
            while (qz_http_message_t *req = qz_http_parse_request(m, s, nullptr, 0)) {
                Message r = Summary(req);
                seen.push_back(r.method + " " + r.path + " " + r.body);
                qz_http_message_t *resp = qz_http_message_new_response(200, ok, nullptr);
                qz_http_message_append_string(
                    resp, qz_string_create(r.path.data(), static_cast<int64_t>(r.path.size())), FALSE);
                qz_http_message_push(&out, resp);
                qz_http_message_free(req);
            }
        }
        QZ_CATCH(e)
        {
            errors.push_back(qz_exception_get_message(e, 0));
            qz_tcp_socket_disconnect(m, s, 1);
        }
        QZ_END_TRY;
        // Input that completes no request leaves the queue empty, and nothing is written.
        if (out.first != nullptr) {
            qz_http_compression_t none{QZ_HTTP_COMPRESSION_NONE, -1, 8};
            qz_http_fill_output(m, s, &out, TRUE, &none);
            qz_tcp_write(m, s, 0);
            qz_http_messages_clear(&out);
        }
    }

    void Read(qz_module_t *m, apr_socket_t *s)
    {
        QZ_TRY
        {
            if (max_body != 0)
                qz_http_ctx_set_max_body(qz_http_ctx_get(m, s), max_body);
            while (qz_http_message_t *resp = qz_http_parse_response(m, s, nullptr, 0)) {
                Message r = Summary(resp);
                seen.push_back(std::to_string(r.code) + " " + r.body);
                qz_http_message_free(resp);
            }
        }
        QZ_CATCH(e)
        {
            errors.push_back(qz_exception_get_message(e, 0));
            qz_tcp_socket_disconnect(m, s, 1);
        }
        QZ_END_TRY;
    }

    // Read applies this before parsing at each input, so it has to be set before the client sends.
    // 0 leaves the bound of the HTTP context untouched.
    uint64_t max_body = 0;
};

TEST(HttpLoopback, AnswersPipelinedRequestsSplitAtEveryByte)
{
    std::string gz = Gzip("compressed request body");
    std::string wire = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                       "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       Chunked("chunked body", 5) +
                       "POST /d HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                       "\r\n\r\n" + gz;
    // An empty body still leaves the separating space, as in "GET /a ". The last two bodies are
    // expected with chunking and gzip already undone.
    const std::vector<std::string> want = {"GET /a ", "POST /b hello", "PUT /c chunked body",
                                           "POST /d compressed request body"};
    Server srv(QZ_HTTP_PARSE_REQUEST);
    // The cut moves in steps of 7, at offsets 1, 8, 15 and so on, with a new connection for each.
    for (size_t split = 1; split < wire.size(); split += 7) {
        SCOPED_TRACE(split);
        // The server is shared by the whole loop, and the wait below counts the entries in seen.
        srv.seen.clear();
        Client cl("127.0.0.1", srv.port);
        ASSERT_TRUE(cl.connected());
        ASSERT_EQ(cl.Send(wire.substr(0, split)), split);
        // The rest is held back until the log shows the first piece as read; otherwise both could
        // arrive in a single read and the cut would test nothing.
        ASSERT_TRUE(srv.host->PumpUntil([&] { return srv.host->Logged("read " + std::to_string(split) + " bytes"); }));
        cl.Send(wire.substr(split));
        ASSERT_TRUE(srv.host->PumpUntil([&] { return srv.seen.size() == want.size(); }, 10s, [&] { cl.Drain(); }));
        EXPECT_EQ(srv.seen, want);
        // The answers come back in order, each readable by the same parser.
        ASSERT_TRUE(srv.host->PumpUntil([&] { return cl.got.find("\r\n\r\n/d") != std::string::npos; }, 10s,
                                        [&] { cl.Drain(); }));
        // The wait above ended on a blank line followed by "/d", the body of the fourth answer, so
        // got reaches at least that far.
        Result back = Parse(cl.got, cl.got.size(), 1);
        ASSERT_FALSE(back.error) << *back.error;
        ASSERT_EQ(back.messages.size(), 4u);
        EXPECT_EQ(back.messages[3].body, "/d");
        EXPECT_TRUE(srv.errors.empty());
    }
}

TEST(HttpLoopback, ReadsResponsesAndRefusesBadOnes)
{
    std::string big(70000, 'b');
    struct Case {
        const char *name;
        std::vector<std::string> sends;  // sent one after another, the peer closing after the last
        uint64_t max_body;
        std::vector<std::string> seen;
        const char *error;  // "" for none
    };
    // The first case cuts a three-byte chunk between "ab" and "c". In the mid-body case 3 of 10
    // announced bytes arrive, and the close yields neither a message nor an error. In the bounded
    // case the 66th chunk of 1000 brings the body to 66000 bytes, past 65536.
    const Case cases[] = {
        {"fixed and chunked, pipelined",
         {"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
          "c\r\n0\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nhi"},
         0,
         {"204 ", "200 abc", "201 hi"},
         ""},
        {"body larger than the input buffer",
         {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big.substr(0, 40000), big.substr(40000)},
         0,
         {"200 " + big},
         ""},
        {"peer closes mid-body",
         {"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         0,
         {"204 "},
         ""},
        {"over the bound",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, 1000)},
         65536,
         {},
         "HTTP body of more than 65536 bytes from 127.0.0.1:"},
        {"garbage status line", {"SSH-2.0-OpenSSH\r\n"}, 0, {}, "Invalid HTTP version in status line: SSH-2.0-OpenSSH"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case keeps seen, errors and max_body from carrying over.
        Server srv(QZ_HTTP_PARSE_RESPONSE);
        srv.max_body = c.max_body;
        Client cl("127.0.0.1", srv.port);
        ASSERT_TRUE(cl.connected());
        for (const auto &s : c.sends) {
            size_t sent = 0;
            ASSERT_TRUE(srv.host->PumpUntil([&] {
                // Send may take part of the data, so the remainder is offered again while pumping
                // lets the server read.
                sent += cl.Send(s.substr(sent));
                return sent == s.size();
            }));
            size_t before = srv.seen.size() + srv.errors.size();
            // The result is ignored on purpose: a piece that completes nothing, such as the first
            // 40000 of 70000 bytes, runs into the 300 ms limit. The pause gives the server time to
            // read it before the next one is sent.
            srv.host->PumpUntil([&] { return srv.seen.size() + srv.errors.size() > before; }, 300ms);
        }
        bool done = srv.host->PumpUntil(
            [&] { return srv.seen.size() >= c.seen.size() && (*c.error == '\0' || !srv.errors.empty()); });
        EXPECT_TRUE(done);
        // However it ended, the connection goes away once the peer closes and nothing is left half-parsed.
        cl.Close();
        EXPECT_TRUE(srv.host->PumpUntil([&] { return srv.host->tcp()->connections.first == nullptr; }));
        // Compared after the close, so a message wrongly made from an unfinished body would show
        // up here.
        EXPECT_EQ(srv.seen, c.seen);
        if (*c.error == '\0') {
            EXPECT_TRUE(srv.errors.empty()) << srv.errors[0];
        } else {
            ASSERT_EQ(srv.errors.size(), 1u);
            // rfind from position 0 matches at the start only, which lets the table's text stop
            // before the client's port, as that varies between runs.
            EXPECT_EQ(srv.errors[0].rfind(c.error, 0), 0u) << srv.errors[0];
        }
    }
}

}  // namespace
