// The message model: shared header pairs, paths, bodies that know their
// capacity, slots, queues, and the dump that never shows credentials.
#include "fail_alloc.h"
#include "http_test_util.h"

#include <gtest/gtest.h>

#include "qz/host.h"

#include <cstdlib>

namespace {

// Calls the message functions directly, with no connection or parser between, and checks result
// codes, reference counts, piece capacities and live heap bytes. S makes the counted strings that
// header and path calls take over, so the tests free just the strings that stay theirs, such as a
// request's method. Names flattens a header list so that one comparison covers its order, spelling
// and duplicates. The later tests build bodies from owned, shared and input pieces, move messages
// through a queue, and compare the redacted text and the dump with exact strings.
qz_string_t *S(const std::string &s)
{
    return qz_string_create(s.data(), static_cast<int64_t>(s.size()));
}

std::string Names(const qz_http_headers_t &h)
{
    std::string out;
    for (qz_http_header_t *x = h.first; x != nullptr; x = x->link.next)
        out += std::string(x->shared->name->buf) + "=" + x->shared->value->buf + ";";
    return out;
}

TEST(HttpMessage, SetHeaderKeepsOneOfItsName)
{
    // A result of 0 means a pair already held the value: setting A to 2 on A=1, a=2 drops the
    // first, keeps the second and gives it the new spelling. A result of 1 means the value is new:
    // X=1, Y=2, x=3 loses both pairs of that name and ends in X=4. An empty value is still a
    // header, so N is listed as "N=;".
    struct Case {
        std::vector<std::pair<const char *, const char *>> before;
        const char *name, *value;
        int result;
        const char *after;
    };
    const Case cases[] = {
        {{{"A", "1"}, {"a", "2"}}, "A", "2", 0, "A=2;"},
        {{{"Content-Type", "a"}}, "content-type", "b", 1, "content-type=b;"},
        {{{"X", "1"}, {"Y", "2"}, {"x", "3"}}, "X", "4", 1, "Y=2;X=4;"},
        {{}, "N", "", 1, "N=;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        qz_http_headers_t h{};
        // Adding does not look for an earlier pair of the same name, which is how a list comes to
        // hold the duplicates that set then reduces to one.
        for (const auto &[n, v] : c.before)
            qz_http_add_header(&h, S(n), S(v));
        EXPECT_EQ(qz_http_set_header(&h, S(c.name), S(c.value)), c.result);
        EXPECT_EQ(Names(h), c.after);
        qz_http_headers_clear(&h);
    }
}

// Set takes over name and value, also when it refuses them: a caller that
// could not make one of the pair loses nothing.
TEST(HttpMessage, RefusedHeaderPairIsFreed)
{
    qz_http_headers_t headers{};
    qz_http_set_header(nullptr, nullptr, nullptr);  // the assertion's log makes what it keeps
    // The baseline is taken after the warm-up call, so the memory which the log keeps is not
    // counted as a leak of the four calls below.
    size_t before = qztest::LiveHeapBytes();
    // Each call is handed at least one live string and nobody here frees it, so a string that was
    // refused but kept would leave the heap above the baseline.
    EXPECT_EQ(qz_http_set_header(&headers, nullptr, S("value")), 0);
    EXPECT_EQ(qz_http_set_header(&headers, S("name"), nullptr), 0);
    EXPECT_EQ(qz_http_set_header(nullptr, S("name"), S("value")), 0);
    EXPECT_EQ(qz_http_message_set_header(nullptr, S("name"), S("value")), 0);
    EXPECT_EQ(qztest::LiveHeapBytes(), before);
    EXPECT_EQ(headers.first, nullptr);
}

TEST(HttpMessage, SharedPairsAndAuthorization)
{
    qz_http_headers_t common{};
    qz_http_add_header(&common, S("authorization"), S("x"));
    qz_http_message_t *a = qz_http_message_new_request(S("GET"), nullptr, &common);
    // The lower-case header does not raise the flag when the message is made. The second message
    // is made after "Authorization" joined the list, and its flag is set.
    EXPECT_FALSE(a->has_authorization);
    qz_http_add_header(&common, S("Authorization"), S("y"));
    qz_http_message_t *b = qz_http_message_new_request(nullptr, nullptr, &common);
    EXPECT_TRUE(b->has_authorization);
    // The list itself and the two messages made from it hold one reference each to the same first
    // pair.
    EXPECT_EQ(common.first->shared->ref_count, 3u);
    // A renamed pair is seen by every list sharing it.
    EXPECT_EQ(qz_http_set_header(&common, S("AUTHORIZATION"), S("x")), 0);
    EXPECT_STREQ(a->headers.first->shared->name->buf, "AUTHORIZATION");
    EXPECT_EQ(qz_http_get_header_value(&b->headers, "authorization", 13)->buf, std::string("x"));
    qz_http_headers_t moved{};
    qz_http_headers_move_shared(&moved, &b->headers, TRUE);
    EXPECT_EQ(b->headers.first, nullptr);
    // Setting the header on the common list dropped its second pair, yet this message still has
    // both: pairs are shared, but each list has its own links. What is shared shows in the first
    // name, which was changed through the other list.
    EXPECT_EQ(Names(moved), "AUTHORIZATION=x;Authorization=y;");
    // A message does not free its method string, so the test does. It goes first because the
    // pointer to it is read from the message.
    qz_string_free(a->request.method);
    qz_http_message_free(a);
    qz_http_message_free(b);
    qz_http_headers_clear(&moved);
    qz_http_headers_clear(&common);
}

TEST(HttpMessage, Paths)
{
    // The result tells whether the path changed. Clearing an empty path gives 0, "api" is stored
    // as "/api" and gives 1, the same path again gives 0, an empty string becomes "/", and
    // clearing a set path gives 1.
    qz_http_path_t *p = nullptr;
    EXPECT_EQ(qz_http_set_path(&p, nullptr), 0);
    EXPECT_EQ(qz_http_set_path(&p, S("api")), 1);
    EXPECT_STREQ(p->str->buf, "/api");
    EXPECT_EQ(qz_http_set_path(&p, S("/api")), 0);
    EXPECT_EQ(qz_http_set_path(&p, S("")), 1);
    EXPECT_STREQ(p->str->buf, "/");
    qz_http_message_t *m = qz_http_message_new_request(nullptr, p, nullptr);
    // The message takes a reference of its own beside the caller's. Getting the path hands out a
    // third that the caller must release, so freeing the message afterwards leaves p as the only
    // holder.
    EXPECT_EQ(p->ref_count, 2u);
    qz_http_path_t *ref = qz_http_message_get_path(m);
    EXPECT_EQ(p->ref_count, 3u);
    qz_http_path_release(ref);
    qz_http_message_free(m);
    EXPECT_EQ(qz_http_set_path(&p, nullptr), 1);
    EXPECT_EQ(p, nullptr);
}

TEST(HttpMessage, OpaqueSlotsGrowBySixteen)
{
    qz_http_message_t *m = qz_http_message_new_body_part(nullptr);
    int x = 0;
    // The first write makes 16 slots, 0 to 15, and a slot not yet written reads as null. Index 16
    // is the first one past them and brings the table to 32.
    qz_http_message_set_opaque_ptr(m, 0, &x);
    EXPECT_EQ(m->opaque_size, 16u);
    EXPECT_EQ(qz_http_message_get_opaque_ptr(m, 15), nullptr);
    qz_http_message_set_opaque_ptr(m, 16, &x);
    EXPECT_EQ(m->opaque_size, 32u);
    // Reading past the end gives null and does not grow the table.
    EXPECT_EQ(qz_http_message_get_opaque_ptr(m, 40), nullptr);
    // The counter also holds failures raised before this point, so the test compares against a
    // baseline. Writing slot 40 with 32 slots present raises one assertion and leaves the table as
    // it was.
    int before = qzhost_assertion_failures();
    qz_http_message_set_opaque_ptr(m, 40, &x);
    EXPECT_EQ(qzhost_assertion_failures(), before + 1);
    EXPECT_EQ(m->opaque_size, 32u);
    qz_http_message_free(m);
}

TEST(HttpMessage, BodyPiecesNeverOverrunTheirMemory)
{
    qz_http_message_t *m = qz_http_message_new_response(200, nullptr, nullptr);
    m->is_output = FALSE;
    // An exactly sized owned piece: bytes appended after it must move it, not overrun it.
    char *exact = static_cast<char *>(malloc(5));
    // The five bytes fill their allocation and have no terminator, so the piece has no spare room
    // at all. The message owns the memory from the append on.
    memcpy(exact, "hello", 5);
    qz_http_message_append_buffer(m, exact, 5);
    // A null buffer of length zero is accepted and adds nothing to the total checked below.
    qz_http_message_append_buffer(m, nullptr, 0);
    std::string more(3000, 'm');
    qz_http_message_append_input(m, more.data(), static_cast<uint32_t>(more.size()));
    qz_http_message_append_input(m, ", world", 7);
    const char *data = nullptr;
    // Asking for the body yields all pieces as one run: 5 + 3000 + 7 = 3012 bytes. The last seven
    // therefore start at offset 3005.
    ASSERT_EQ(qz_http_message_get_body(m, &data), 3012u);
    EXPECT_EQ(std::string(data, 5), "hello");
    EXPECT_EQ(std::string(data + 3005, 7), ", world");
    EXPECT_GE(m->body.first->capacity, 3012u);
    qz_http_message_free(m);

    // Unowned pieces become owned copies before their buffer is reused.
    std::string input = "abcdef";
    m = qz_http_message_new_body_part(nullptr);
    m->is_output = FALSE;
    qz_http_message_append_input(m, input.data(), 3);
    qz_http_message_append_input(m, input.data() + 3, 3);
    // Must come before the input is overwritten, since until then the pieces may still point into
    // it. The new text has the same length, so it lands in the same storage and a piece that was
    // not copied would read as X.
    qz_http_message_detach_buffers(m);
    input.assign("XXXXXX");
    ASSERT_EQ(qz_http_message_get_body(m, &data), 6u);
    EXPECT_EQ(std::string(data, 6), "abcdef");
    // The owned copy of six bytes gets a capacity of 1024, which leaves room for later input to be
    // appended in place.
    EXPECT_EQ(m->body.first->capacity, 1024u);
    qz_http_message_free(m);
}

TEST(HttpMessage, SharedBodiesAndQueues)
{
    qz_http_messages_t q{};
    qz_http_message_t *a = qz_http_message_new_body_part(nullptr);
    qz_http_message_t *b = qz_http_message_new_body_part(nullptr);
    qz_http_message_t *c = qz_http_message_new_body_part(nullptr);
    qz_http_message_append_string(a, S("owned"), FALSE);
    qz_http_message_append_buffer_shared(a, "shared", 6);
    // Replaces the owned and the shared piece added before it, so a single piece remains. It
    // carries no free function because the literal it points to is not the message's to release.
    qz_http_message_set_body_shared(a, "new", 3);
    ASSERT_NE(a->body.first, nullptr);
    EXPECT_EQ(a->body.first, a->body.last);
    EXPECT_EQ(a->body.first->free, nullptr);
    EXPECT_EQ(std::string(a->body.first->data, a->body.first->len), "new");
    qz_http_message_push(&q, a);
    qz_http_message_push(&q, c);
    // Inserting before c gives the order a, b, c even though c was pushed first.
    qz_http_message_push_before(&q, c, b);
    EXPECT_EQ(qz_http_message_pop(&q), a);
    EXPECT_EQ(a->link.next, nullptr);
    EXPECT_EQ(q.first, b);
    EXPECT_EQ(b->link.next, c);
    // A popped message belongs to the caller again and is freed by hand. Clearing the queue frees
    // the two that are still linked.
    qz_http_message_free(a);
    qz_http_messages_clear(&q);
    EXPECT_EQ(qz_http_message_pop(&q), nullptr);
}

// What a peer echoes back loses every credential before it is logged.
TEST(HttpMessage, EchoedCredentialsRedacted)
{
    // A header loses its whole value up to the end of the line, even with a blank before the
    // colon. Elsewhere the scheme name stays and the token after it goes, ending at the quote or
    // the tag. The name without a colon and the scheme without a token must come through
    // unchanged.
    static const struct {
        const char *text, *shown;
    } cases[] = {
        {"Authorization: SharedKey ws:c2lnbmF0dXJl\r\nX-A: b", "Authorization: [redacted]\r\nX-A: b"},
        {"proxy-authorization : Basic c2VjcmV0", "proxy-authorization : [redacted]"},
        {"{\"auth\": \"SharedKeyLite acct:c2ln+/=\", \"n\": 1}", "{\"auth\": \"SharedKeyLite [redacted]\", \"n\": 1}"},
        {"<Auth>sharedkey   acct:c2ln</Auth>", "<Auth>sharedkey   [redacted]</Auth>"},
        {"no credential: SharedKey", "no credential: SharedKey"},
        {"Authorization required", "Authorization required"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qz::http::redact_secrets(c.text), c.shown);
    }
}

TEST(HttpMessage, DumpHidesCredentials)
{
    // The dumps are made in this pool and live until it is destroyed at the end of the test.
    apr_pool_t *pool = qz_pool_create_core();
    qz_http_path_t *path = nullptr;
    qz_http_set_path(&path, S("/x"));
    qz_string_t *method = S("POST");
    qz_http_message_t *m = qz_http_message_new_request(method, path, nullptr);
    qz_http_add_header(&m->headers, S("Authorization"), S("Basic dXNlcjpzZWNyZXQ="));
    qz_http_add_header(&m->headers, S("proxy-authorization"), S("Basic c2VjcmV0"));
    qz_http_add_header(&m->headers, S("X-A"), S("b"));
    qz_http_message_append_buffer_shared(m, "body", 4);
    std::string text = qz_http_message_to_string(m, pool);
    // Both credential headers are hidden whatever their case, and their names stay readable. The
    // dump shows the message's own headers, without the Host or length lines that are added when a
    // message is written to a connection.
    EXPECT_EQ(text,
              "POST /x HTTP/1.1\r\nAuthorization: [redacted]\r\nproxy-authorization: [redacted]\r\nX-A: b\r\n\r\nbody");
    qz_http_message_free(m);

    qz_http_message_t *bare = qz_http_message_new_request(nullptr, nullptr, nullptr);
    EXPECT_STREQ(qz_http_message_to_string(bare, pool), "[MISSING METHOD] / HTTP/1.1\r\n[NO HEADERS]\r\n[NO BODY]");
    // The limit of 65536 bytes covers the whole dump, marker included, so the text ends in
    // "[truncated]" and is not longer by it.
    std::string big(70000, 'z');
    qz_http_message_append_buffer_shared(bare, big.data(), static_cast<uint32_t>(big.size()));
    std::string cut = qz_http_message_to_string(bare, pool);
    EXPECT_EQ(cut.size(), 65536u);
    EXPECT_EQ(cut.substr(cut.size() - 11), "[truncated]");
    qz_http_message_free(bare);
    qz_http_path_release(path);
    qz_string_free(method);
    apr_pool_destroy(pool);
}

}  // namespace
