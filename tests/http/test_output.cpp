// Messages written into a connection's output: heads, patched lengths,
// codings chosen with the peer, multipart bodies, Basic credentials.
#include "http_test_util.h"

#include <gtest/gtest.h>

using namespace httptest;

namespace {

// Queues messages, has fill_output write them into an in-memory connection and compares the bytes.
// Writer holds what that needs: the target's host and base path, the queue, and the q-values that
// stand for what the peer announced. Requests are made through it, coding settings are passed with
// each Write, and the queue keeps its messages, so the same ones can be written again. Where a
// coding or multipart is involved, the output is also fed to the response parser to check that
// both sides agree.
qz_string_t *S(const std::string &s)
{
    return qz_string_create(s.data(), static_cast<int64_t>(s.size()));
}

// Owns the queue and everything its messages point to. All requests share one method string, which
// the messages do not free.
class Writer {
public:
    Writer()
    {
        apr_pool_t *pool = qz_pool_create_core();
        pool_ = pool;
        info_.host = qz_string_pooled_create_throw(pool, "h.example:8080", -1);
        info_.path = qz_string_pooled_create_throw(pool, "/base", -1);
        // Points into this same object, so the target's data lives as long as the connection that
        // reads it.
        io.info = &info_;
        method_ = S("POST");
    }
    ~Writer()
    {
        // The messages go first because the requests among them still refer to the method string.
        // The pool with the host and path strings goes last.
        qz_http_messages_clear(&queue);
        qz_string_free(method_);
        apr_pool_destroy(pool_);
    }
    qz_http_message_t *Request(const char *path = nullptr)
    {
        qz_http_path_t *p = nullptr;
        if (path != nullptr)
            qz_http_set_path(&p, S(path));
        qz_http_message_t *m = qz_http_message_new_request(method_, p, nullptr);
        // The message has taken its own reference, so the one from setting the path is given back
        // here.
        if (p != nullptr)
            qz_http_path_release(p);
        // The queue owns the message from here on. The pointer returned is for changing it before
        // a Write, and callers must not free it.
        qz_http_message_push(&queue, m);
        return m;
    }
    std::string Write(const qz_http_compression_t *c = nullptr)
    {
        // Without this a second Write would return the earlier output too, as the queued messages
        // are written again each time.
        io.clear_output();
        qz::http::fill_output(io, &queue, TRUE, c);
        return io.written();
    }
    void Peer(int identity, int deflate, int gzip)
    {
        // The q-values are in thousandths, so 1000 stands for q=1, and -1 means that the peer sent
        // none.
        io.ctx()->q_identity = identity;
        io.ctx()->q_deflate = deflate;
        io.ctx()->q_gzip = gzip;
    }

    qz::http::memory_io io;
    qz_http_messages_t queue{};
    qz_http_url_info_t info_{};

private:
    apr_pool_t *pool_;
    qz_string_t *method_;
};

// The lines that writing adds after a request's own headers and before its length.
const std::string kTail = "Host: h.example:8080\r\nAccept-Encoding: identity, deflate, gzip\r\n";

TEST(HttpOutput, PlainRequests)
{
    Writer w;
    w.Request();
    qz_http_message_t *m = w.Request("/api?x=1");
    qz_http_message_append_buffer_shared(m, "hello", 5);
    qz_http_add_header(&m->headers, S("X-A"), S("b"));
    std::string out = w.Write();
    // The first request has no path and gets the base path. With no body the length is a plain 0.
    // With one, the number stands right-aligned in 20 columns, here 19 blanks and a 5, so it can
    // be filled in once the body's size is known without moving what follows.
    EXPECT_EQ(out, "POST /base HTTP/1.1\r\n" + kTail +
                       "Content-Length: 0\r\n\r\n"
                       "POST /api?x=1 HTTP/1.1\r\nX-A: b\r\n" +
                       kTail + "Content-Length: " + std::string(19, ' ') + "5\r\n\r\nhello");
    EXPECT_EQ(w.queue.first->link.next, m);  // writing does not dequeue
}

TEST(HttpOutput, ResponsesAndMultipart)
{
    Writer w;
    qz_string_t *status = S("OK");
    qz_http_message_t *r = qz_http_message_new_response(200, status, nullptr);
    qz_http_message_t *p1 = qz_http_message_new_body_part(nullptr);
    qz_http_add_header(&p1->headers, S("Content-Type"), S("text/plain"));
    qz_http_message_append_buffer_shared(p1, "one", 3);
    qz_http_message_t *p2 = qz_http_message_new_body_part(nullptr);
    qz_http_message_append_buffer_shared(p2, "two", 3);
    // The parts pass to the response and the response to the queue, so the test frees none of
    // them, only the status string.
    qz_http_message_append_body_part(r, p1);
    qz_http_message_append_body_part(r, p2);
    qz_http_message_push(&w.queue, r);
    std::string out = w.Write();
    // Only the start is compared, because the boundary goes on after this prefix with text the
    // test does not fix.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed;boundary=BROLK_", 0), 0u) << out;
    EXPECT_EQ(out.find("Host:"), std::string::npos);
    EXPECT_NE(out.find("Accept-Encoding: identity, deflate, gzip\r\n"), std::string::npos);
    // The output ends right after the two hyphens of the closing delimiter, with no line break
    // behind them.
    EXPECT_EQ(out.substr(out.size() - 2), "--");
    // Our own parser reads it back into the same parts.
    qz::http::memory_io back;
    back.feed(out);
    Result res;
    ASSERT_TRUE(Drain(back, QZ_HTTP_PARSE_RESPONSE, res)) << *res.error;
    ASSERT_EQ(res.messages.size(), 1u);
    EXPECT_EQ(res.messages[0].parts, (std::vector<std::string>{"one", "two"}));
    qz_string_free(status);
}

TEST(HttpOutput, CodingFollowsCallerAndPeer)
{
    struct Case {
        const char *name;
        int identity, deflate, gzip;  // the peer's q-values, -1 when it sent none
        int type;                     // caller's type, -1 for no settings
        const char *encoding;         // expected Content-Encoding, "" for none
    };
    // Without q-values the caller decides. Once the peer has sent some, a coding at 0 is not used
    // even if the caller asks for it, and identity at 0 forces a coding on a caller who asked for
    // none. Without caller settings the peer's highest value wins: 500, 1000, 0 gives deflate,
    // while 1000, 500, 500 stays plain.
    static const Case cases[] = {
        {"nothing asked", -1, -1, -1, -1, ""},
        {"peer gzip only", 0, 0, 1000, -1, "gzip"},
        {"peer gzip only beats caller none", 0, 0, 1000, QZ_HTTP_COMPRESSION_NONE, "gzip"},
        {"peer deflate", 500, 1000, 0, -1, "deflate"},
        {"peer prefers identity", 1000, 500, 500, -1, ""},
        {"caller deflate", -1, -1, -1, QZ_HTTP_COMPRESSION_DEFLATE, "deflate"},
        {"caller gzip refused by peer", 1000, 0, 0, QZ_HTTP_COMPRESSION_GZIP, ""},
        {"caller none", 1000, 1000, 1000, QZ_HTTP_COMPRESSION_NONE, ""},
    };
    // The body is appended as shared memory, so it is declared outside the loop and outlives each
    // Writer.
    std::string body(2000, 'a');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        w.Peer(c.identity, c.deflate, c.gzip);
        qz_http_message_t *m = w.Request("/p");
        qz_http_message_append_buffer_shared(m, body.data(), static_cast<uint32_t>(body.size()));
        qz_http_compression_t settings{c.type, 6, 8};
        std::string out = w.Write(c.type < 0 ? nullptr : &settings);
        std::string want = std::string("Content-Encoding: ") + c.encoding + "\r\n";
        if (*c.encoding == '\0') {
            EXPECT_EQ(out.find("Content-Encoding"), std::string::npos) << out;
            continue;
        }
        ASSERT_NE(out.find(want), std::string::npos) << out;
        size_t head_end = out.find("\r\n\r\n") + 4;
        std::string compressed = out.substr(head_end);
        // The length counts the compressed bytes and fills the same 20 columns: a two-digit size
        // has 18 blanks before it.
        EXPECT_NE(out.find("Content-Length: " + std::string(20 - std::to_string(compressed.size()).size(), ' ') +
                           std::to_string(compressed.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(Inflate(compressed), body);
        // And our parser inflates it back.
        qz::http::memory_io back;
        // The request line is swapped for a status line so that the response parser accepts the
        // rest, with headers and compressed body untouched.
        back.feed("HTTP/1.1 200 OK\r\n" + out.substr(out.find("\r\n") + 2));
        Result res;
        ASSERT_TRUE(Drain(back, QZ_HTTP_PARSE_RESPONSE, res)) << *res.error;
        ASSERT_EQ(res.messages.size(), 1u);
        EXPECT_EQ(res.messages[0].body, body);
    }
}

TEST(HttpOutput, CompressedEmptyBodyStillCarriesItsLength)
{
    Writer w;
    w.Request("/p");
    qz_http_compression_t gz{QZ_HTTP_COMPRESSION_GZIP, 9, 9};
    std::string out = w.Write(&gz);
    std::string body = out.substr(out.find("\r\n\r\n") + 4);
    // A gzip stream has a header and a trailer even around no data, so the length must be that of
    // the stream and not 0.
    EXPECT_GT(body.size(), 0u);
    EXPECT_NE(out.find(std::to_string(body.size()) + "\r\n\r\n"), std::string::npos) << out;
    EXPECT_EQ(Inflate(body), "");
}

TEST(HttpOutput, BasicCredentialsOnlyWhereNoAuthorizationIs)
{
    Writer w;
    qz_module_t module{};
    qz_http_auth_t auth{};
    auth.basic_auth_header = S("Authorization");
    auth.value = S("Basic dTpw");
    module.http_auth = &auth;
    w.io.owner = &module;
    w.Request("/a");
    qz_http_message_t *signed_one = w.Request("/b");
    // Set the way a signing module stamps it: the flag stays FALSE.
    qz_http_message_set_header(signed_one, S("authorization"), S("SharedKey acct:sig"));
    std::string first = w.Write();
    // Written twice to show that the credentials go into the output and not into the message. If
    // they were added to its headers, the second output would differ from the first.
    std::string again = w.Write();
    EXPECT_EQ(first, again);
    size_t a = first.find("Authorization: Basic dTpw\r\n");
    EXPECT_NE(a, std::string::npos);
    // The search goes on behind the first hit, in the request for /a, so a second hit would mean
    // that /b got Basic credentials beside its own header.
    EXPECT_EQ(first.find("Authorization: Basic", a + 1), std::string::npos) << first;
    EXPECT_NE(first.find("authorization: SharedKey acct:sig\r\n"), std::string::npos);
    // The module only borrows these strings, so they are freed here, after the last Write.
    qz_string_free(auth.basic_auth_header);
    qz_string_free(auth.value);
}

}  // namespace
