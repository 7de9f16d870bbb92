// The second HTTP object: header updates, generated text, parsing through
// http-parser with multipart bodies, pipelining, bounds and error reporting.
#include "qz/qz_http.h"

#include "host_fixture.h"
#include "http_test_util.h"
#include "multipart_cases.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// unique_ptr skips its deleter for a null pointer, so an Http may wrap the result of a parse that
// produced no message.
struct HttpFree {
    void operator()(qz_http_t *h) const { qz_http_free(h); }
};
using Http = std::unique_ptr<qz_http_t, HttpFree>;
struct ParserFree {
    void operator()(qz_http_parser_t *p) const { qz_http_parser_free(p); }
};
using Parser = std::unique_ptr<qz_http_parser_t, ParserFree>;
struct StringFree {
    void operator()(qz_string_t *s) const { qz_string_free(s); }
};

// Takes ownership of s and frees it on return, after the bytes are copied out. Strings still owned
// by a message must therefore go through qz_string_clone first. A null result turns into "<null>",
// so a failed comparison prints something readable instead of crashing.
std::string Text(qz_string_t *s)
{
    std::unique_ptr<qz_string_t, StringFree> owned(s);
    return s != nullptr ? std::string(s->buf, s->len) : std::string("<null>");
}

// The walk position is kept in h, not in the caller, so two walks over one message cannot be
// interleaved. The entries stay owned by h and are copied by length, which preserves embedded NUL
// bytes.
std::vector<std::string> Entries(qz_http_t *h)
{
    std::vector<std::string> out;
    for (qz_string_t *e = qz_http_payload_begin(h); e != nullptr; e = qz_http_payload_next(h))
        out.emplace_back(e->buf, e->len);
    return out;
}

// Flattens the list to "name=value" strings in list order, so duplicates, order and the stored
// spelling of names all take part in the comparison.
std::vector<std::string> Fields(const qz_http_header_list_t *list)
{
    std::vector<std::string> out;
    for (const qz_http_header_field_t *f = list->first; f != nullptr; f = f->next)
        out.push_back(std::string(f->name) + "=" + f->value);
    return out;
}

// A module input over a growing byte buffer, in its own pool.
class Input {
public:
    // The private root pool lets a test tie other objects to the lifetime of this input:
    // destroying the Input runs the cleanups registered on that pool.
    Input()
    {
        apr_pool_create(&pool_, nullptr);
        in_.pool = pool_;
    }
    ~Input() { apr_pool_destroy(pool_); }
    void Add(const std::string &bytes)
    {
        // Drops what the parser has consumed and keeps the unread window in front of the new
        // bytes. With "abcdef", bufstart 4 and buflen 2, adding "gh" gives "efgh", bufstart 0 and
        // buflen 4.
        buf_ = buf_.substr(in_.bufstart, in_.buflen) + bytes;
        // The assignment above may have moved the string's storage, so the pointer has to be taken
        // again on each call.
        in_.buf = buf_.data();
        in_.bufsize = static_cast<uint32_t>(buf_.size());
        in_.bufstart = 0;
        in_.buflen = static_cast<uint32_t>(buf_.size());
    }
    qz_module_input_t *get() { return &in_; }
    apr_pool_t *pool() { return pool_; }

private:
    apr_pool_t *pool_ = nullptr;
    qz_module_input_t in_{};
    std::string buf_;
};

class QzHttp : public ::testing::Test {
protected:
    // APR must be initialized before any pool is created, and Input creates one in its
    // constructor.
    static void SetUpTestSuite() { apr_initialize(); }
    // gtest builds a new fixture object for each test, so log text from one test cannot satisfy a
    // search in another.
    qztest::HostRun host_;  // log capture at debug level
};

TEST_F(QzHttp, HeaderUpdates)
{
    struct Step {
        // 0 replaces or removes the header of that name, 1 adds another one beside it.
        int append;
        const char *name, *value;
        // Expected return value: 1 when the list was changed, 0 when the call had no effect, such
        // as removing an absent header or appending an empty value.
        int result;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<std::string> fields;
    };
    // In the first row the second set uses "x-a" but the result is "X-A=2": names match without
    // regard to case, and the spelling stored first is kept.
    const Case cases[] = {
        {"second set replaces", {{0, "X-A", "1", 1}, {0, "x-a", "2", 1}}, {"X-A=2"}},
        {"append keeps both in order", {{0, "X-A", "1", 1}, {1, "X-A", "2", 1}}, {"X-A=1", "X-A=2"}},
        {"empty value removes", {{0, "X-A", "1", 1}, {0, "X-B", "b", 1}, {0, "X-A", "", 1}}, {"X-B=b"}},
        {"NULL value removes", {{0, "X-A", "1", 1}, {0, "X-A", nullptr, 1}}, {}},
        {"empty value for an absent header", {{0, "X-A", "", 0}}, {}},
        {"empty append", {{0, "X-A", "1", 1}, {1, "X-A", "", 0}}, {"X-A=1"}},
        {"empty or NULL name", {{0, "", "v", 0}, {0, nullptr, "v", 0}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Http h(qz_http_request_new(HTTP_POST));
        for (const Step &s : c.steps)
            EXPECT_EQ(qz_http_header_set_ex(h.get(), s.append, s.name, s.value, 0), s.result);
        EXPECT_EQ(Fields(h->headers), c.fields);
        // Updates to the general headers must not spill into the separate per-part list.
        EXPECT_EQ(h->part_headers->first, nullptr);
    }
}

TEST_F(QzHttp, HeaderLookupAndPerPartList)
{
    Http h(qz_http_request_new(HTTP_POST));
    qz_http_header_set(h.get(), "X-Mixed", "m");
    qz_http_header_set_per_part(h.get(), "X-Part", "p");
    qz_http_header_sprintf(h.get(), "X-Num", "%d-%s", 42, "x");
    EXPECT_STREQ(qz_http_header_get(h.get(), "x-mixed"), "m");
    EXPECT_STREQ(qz_http_header_get(h.get(), "X-Num"), "42-x");
    // The two lists are looked up separately: a per-part header is invisible to the general lookup
    // and is found by the per-part one below.
    EXPECT_EQ(qz_http_header_get(h.get(), "X-Part"), nullptr);
    EXPECT_STREQ(qz_http_header_get_per_part(h.get(), "X-Part"), "p");
    EXPECT_EQ(qz_http_header_get(h.get(), ""), nullptr);
    qz_http_header_set_content_type(h.get(), "text/plain");
    EXPECT_STREQ(qz_http_header_get(h.get(), "Content-Type"), "text/plain");
    // A setter that released the old value before copying the new one would read freed memory
    // here.
    qz_http_header_set_content_type(h.get(), h->content_type);  // the same pointer changes nothing
    EXPECT_STREQ(h->content_type, "text/plain");
    // NULL has to clear both places that hold the type, the header list and the content_type
    // field; a leftover in either would disagree with the other.
    qz_http_header_set_content_type(h.get(), nullptr);
    EXPECT_EQ(qz_http_header_get(h.get(), "Content-Type"), nullptr);
    EXPECT_EQ(h->content_type, nullptr);
}

TEST_F(QzHttp, HeaderFromDirective)
{
    Http h(qz_http_request_new(HTTP_POST));
    // Blanks around the name and the value are trimmed, so this yields the name "X-Trace" and the
    // value "abc".
    char args[] = " X-Trace :  abc ";
    qz_directive_t d{};
    d.directive = const_cast<char *>("AddHeader");
    d.args = args;
    d.cfgfile = "test.conf";
    d.line = 7;
    qz_http_header_set_from_directive(h.get(), &d);
    EXPECT_STREQ(qz_http_header_get(h.get(), "X-Trace"), "abc");

    // Nothing follows the colon and no X-None header exists, so there is nothing to remove. That
    // is reported in the log with file and line, but does not raise.
    char empty_value[] = "X-None:";
    d.args = empty_value;
    qz_http_header_set_from_directive(h.get(), &d);
    EXPECT_NE(host_.Log().find("AddHeader: operation has no effect in file 'test.conf' at line 7"), std::string::npos);

    struct Bad {
        const char *args, *message;
    };
    const Bad bad[] = {{"X-Trace abc", "AddHeader: Missing ':' from header field definition"},
                       {" : abc", "AddHeader:  empty field name"}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.args);
        // d.args is a pointer to writable characters, so the literal is copied into a string that
        // lives through the call.
        std::string text = b.args;
        d.args = text.data();
        // A malformed definition both raises and leaves its message in the log, unlike the
        // harmless empty value above.
        EXPECT_ANY_THROW(qz_http_header_set_from_directive(h.get(), &d));
        EXPECT_NE(host_.Log().find(b.message), std::string::npos);
    }
}

TEST_F(QzHttp, PayloadEntries)
{
    Http h(qz_http_request_new(HTTP_POST));
    EXPECT_FALSE(qz_http_payload_exists(h.get()));
    EXPECT_EQ(qz_http_payload_begin(h.get()), nullptr);
    qz_string_t line{};
    line.buf = const_cast<char *>("first");
    line.len = 5;
    qz_http_payload_add_line(h.get(), &line);  // no entry yet: adds one
    line.buf = const_cast<char *>("second");
    line.len = 6;
    // An entry already exists, so this line is joined to it with CRLF, giving "first\r\nsecond"
    // rather than a second entry.
    qz_http_payload_add_line(h.get(), &line);
    // Per-part headers set now go to the entry added next. The first entry was created before
    // them, which is why its headers are expected to be null below.
    qz_http_header_set_per_part(h.get(), "X-P", "1");
    // The explicit length of 3 carries the NUL byte through; the last argument is the declared
    // length, kept as text and not computed from the data.
    qz_http_payload_t *pl = qz_http_payload_add_str(h.get(), "a\0b", 3, "3");
    EXPECT_EQ(pl->count, 2u);
    EXPECT_EQ(Entries(h.get()), (std::vector<std::string>{"first\r\nsecond", std::string("a\0b", 3)}));
    EXPECT_EQ(h->payload->first->headers, nullptr);
    EXPECT_EQ(Text(qz_string_clone(h->payload->last->headers)), "X-P: 1\r\n");
    EXPECT_EQ(Text(qz_string_clone(h->payload->last->declared_length)), "3");
    // Clearing drops the entries but keeps the payload object for reuse, while
    // qz_http_payload_free further down also resets h->payload to null.
    qz_http_payload_clear(h.get());
    EXPECT_FALSE(qz_http_payload_exists(h.get()));
    EXPECT_NE(h->payload, nullptr);
    qz_http_payload_add_simple(h.get(), "again");
    EXPECT_EQ(Entries(h.get()), std::vector<std::string>{"again"});
    qz_http_payload_free(h.get());
    EXPECT_EQ(h->payload, nullptr);
}

TEST_F(QzHttp, GeneratesResponses)
{
    Http h(qz_http_new_response(404));
    qz_http_header_set(h.get(), "Server", "t");
    EXPECT_EQ(Text(qz_http_generate(h.get())), "HTTP/1.1 404 Not Found\r\nServer: t\r\nContent-Length: 0\r\n\r\n");
    // After a clear the header list holds "Content-Length: 0"; the sent length is the only one written.
    qz_http_clear(h.get());
    qz_http_payload_add_simple(h.get(), "hello");
    EXPECT_EQ(Text(qz_http_generate(h.get())), "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(qz_http_content_length(h.get()), 5u);
    // The status survives the clear, whereas the Server header set earlier is gone from the second
    // text.
    EXPECT_EQ(qz_http_status_code(h.get()), 404);
}

TEST_F(QzHttp, GeneratesRequests)
{
    Http h(qz_http_request_new(HTTP_PUT));
    qz_http_request_set_uri(h.get(), "/a?b=c");
    qz_http_header_set_per_part(h.get(), "X-P", "1");
    qz_http_payload_add_simple(h.get(), "body");
    // With a single entry there is no multipart wrapping, so the per-part header is written into
    // the main header section, after Content-Length.
    EXPECT_EQ(Text(qz_http_generate(h.get())), "PUT /a?b=c HTTP/1.1\r\nContent-Length: 4\r\nX-P: 1\r\n\r\nbody");
    // Has to come before the generate call below, which has no URI to put in the request line and
    // returns null.
    qztest::ExpectAssertionFailures(1);
    Http nouri(qz_http_request_new(HTTP_GET));
    EXPECT_EQ(qz_http_generate(nouri.get()), nullptr);
}

TEST_F(QzHttp, MultipartRequestRoundTrip)
{
    Http h(qz_http_request_new(HTTP_POST));
    qz_http_request_set_uri(h.get(), "/up");
    qz_http_header_set_content_type(h.get(), "text/plain");
    qz_http_header_set_per_part(h.get(), "Content-Length", "5");
    // The data holds CRLF and the fixed start of a generated boundary. It must not be taken for a
    // delimiter, since a real one has 15 more characters after "BROLK_".
    qz_http_payload_add_simple(h.get(), "one\r\n--BROLK_ two");
    qz_http_payload_add_str(h.get(), "", 0, nullptr);
    // The trailing CRLF belongs to the data. Another CRLF precedes the closing delimiter, and the
    // parser may strip just that one.
    qz_http_payload_add_simple(h.get(), "three\r\n");
    std::string text = Text(qz_http_generate(h.get()));
    const std::string head = "Content-Type: multipart/mixed;boundary=";
    size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    // The boundary runs from the end of head to the next CRLF, hence the end position minus both
    // the start of the match and the length of head.
    std::string b = text.substr(at + head.size(), text.find("\r\n", at) - at - head.size());
    ASSERT_EQ(b.size(), 21u);
    EXPECT_EQ(b.rfind("BROLK_", 0), 0u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 6),
              std::string::npos);
    // "--" + b + "--" is b.size() + 4 characters long, so this places the closing delimiter at the
    // very end, with no CRLF after it.
    EXPECT_EQ(text.rfind("--" + b + "--"), text.size() - b.size() - 4);
    // Once the message is multipart, the original content type moves into the parts, next to the
    // per-part headers.
    EXPECT_NE(text.find("\r\n--" + b + "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\none"),
              std::string::npos);

    Parser p(qz_http_parser_new(0));
    qz_http_t *parsed = nullptr;
    size_t n = 0;
    EXPECT_EQ(qz_http_parser_execute(p.get(), &parsed, text.data(), text.size(), &n), QZ_HTTP_PARSE_COMPLETE);
    Http owned(parsed);
    EXPECT_EQ(n, text.size());
    EXPECT_EQ(Entries(parsed), (std::vector<std::string>{"one\r\n--BROLK_ two", "", "three\r\n"}));
    // All three parts declare "5" although their data is 17, 0 and 7 bytes long: the declared
    // length is passed on as received, and the delimiters alone decide where a part ends.
    for (qz_http_payload_entry_t *e = parsed->payload->first; e != nullptr; e = e->next)
        EXPECT_EQ(Text(qz_string_clone(e->declared_length)), "5");
    EXPECT_EQ(qz_http_parser_status(p.get()), 0);
    // The length covers the whole multipart body, delimiters included: everything after the blank
    // line, whose CRLFCRLF accounts for the 4.
    EXPECT_EQ(parsed->content_length, text.size() - text.find("\r\n\r\n") - 4);

    // A second message never shares the boundary.
    std::string again = Text(qz_http_generate(h.get()));
    EXPECT_EQ(again.find(b), std::string::npos);
}

TEST_F(QzHttp, ResponseRoundTripKeepsStatus)
{
    Http h(qz_http_new_response(503));
    qz_http_header_set(h.get(), "Retry-After", "1");
    qz_http_payload_add_simple(h.get(), "busy");
    std::string text = Text(qz_http_generate(h.get()));
    // 1 makes the parser expect responses, 0 requests.
    Parser p(qz_http_parser_new(1));
    qz_http_t *parsed = nullptr;
    size_t n = 0;
    EXPECT_EQ(qz_http_parser_execute(p.get(), &parsed, text.data(), text.size(), &n), QZ_HTTP_PARSE_COMPLETE);
    Http owned(parsed);
    EXPECT_EQ(qz_http_status_code(parsed), 503);
    EXPECT_STREQ(qz_http_header_get(parsed, "Retry-After"), "1");
    EXPECT_EQ(Entries(parsed), std::vector<std::string>{"busy"});
}

struct Parsed {
    const char *name;
    int type;
    std::string bytes;
    std::vector<std::string> entries;
    // The cases expect 200 for a parsed request, which has no status line of its own.
    int32_t status;
};

std::string Post(const std::string &content_type, const std::string &body)
{
    return "POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(QzHttp, ParsesMessagesSplitAtEveryByte)
{
    // The second part contains a lone CR, which could start a delimiter but does not; a parser
    // holding it back must still deliver it, even when the split falls right after it.
    std::string mp = "--q\r\nContent-Length: 3\r\n\r\nabc\r\n--q\r\n\r\nd\re\r\n--q--";
    const Parsed cases[] = {
        {"multipart, two parts", 0, Post("multipart/mixed; charset=x; Boundary=q", mp), {"abc", "d\re"}, 200},
        {"multipart, quoted boundary", 0, Post("multipart/mixed; boundary=\"q\"", mp), {"abc", "d\re"}, 200},
        {"multipart without boundary is one entry", 0, Post("multipart/mixed; charset=x", mp), {mp}, 200},
        {"other type is one entry", 0, Post("text/plain; boundary=q", mp), {mp}, 200},
        {"no body", 0, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", {""}, 200},
        {"chunked response",
         1,
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         {"abcde"},
         201},
    };
    for (const Parsed &c : cases) {
        SCOPED_TRACE(c.name);
        // The last round, with split equal to the size, passes the whole message in one call; the
        // earlier rounds cut it once at each possible place.
        for (size_t split = 1; split <= c.bytes.size(); split++) {
            Input in;
            Parser p(qz_http_parser_new(c.type));
            qz_http_t *h = nullptr;
            in.Add(c.bytes.substr(0, split));
            int rc = qz_http_parse_input(p.get(), &h, in.get());
            // Ownership is taken after the first call, so the second call has to go on filling
            // this same object.
            Http owned(h);
            if (split < c.bytes.size()) {
                // A proper prefix must never count as complete, not even when just the last byte
                // is outstanding.
                ASSERT_EQ(rc, QZ_HTTP_PARSE_INCOMPLETE) << split;
                in.Add(c.bytes.substr(split));
                rc = qz_http_parse_input(p.get(), &h, in.get());
            }
            ASSERT_EQ(rc, QZ_HTTP_PARSE_COMPLETE) << split;
            EXPECT_EQ(Entries(h), c.entries) << split;
            EXPECT_EQ(qz_http_status_code(h), c.status);
            EXPECT_EQ(in.get()->buflen, 0u);
        }
    }
}

TEST_F(QzHttp, PipelinedMessagesParseOneAfterAnother)
{
    std::string one = Post("text/plain", "first");
    std::string two = "GET /two HTTP/1.1\r\nX-Two: 2\r\n\r\n";
    std::string three = Post("multipart/mixed;boundary=z", "--z\r\n\r\nthird\r\n--z--");
    Input in;
    in.Add(one + two + three);
    Parser p(qz_http_parser_new(0));
    qz_http_t *h = nullptr;
    std::vector<std::vector<std::string>> seen;
    std::vector<std::string> two_header;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(qz_http_parse_input(p.get(), &h, in.get()), QZ_HTTP_PARSE_COMPLETE) << i;
        // The entries are copied out before the next round because h is passed in again and filled
        // with the following message.
        seen.push_back(Entries(h));
        const char *x = qz_http_header_get(h, "X-Two");
        two_header.push_back(x != nullptr ? x : "");
    }
    Http owned(h);
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"first"}, {""}, {"third"}}));
    // The empty last value shows that X-Two from the second message does not linger in the third.
    // In the same way, the GET without a body gives one empty entry, not the earlier "first".
    EXPECT_EQ(two_header, (std::vector<std::string>{"", "2", ""}));
    EXPECT_EQ(in.get()->buflen, 0u);
}

struct Refused {
    const char *name;
    std::string bytes;
    // Null means that the error text is not compared for this case.
    const char *errmsg;
};

TEST_F(QzHttp, RefusesBadMessages)
{
    // The case "--qc" begins like the delimiter "--q" but continues with another character, which
    // is refused rather than kept as data. The oversized body is refused from its Content-Length
    // alone, as no body bytes are sent.
    const Refused cases[] = {
        {"no HTTP", "\x01\x02 not http\r\n\r\n", nullptr},
        {"missing final delimiter", Post("multipart/mixed;boundary=q", "--q\r\n\r\nabc"), "malformed multipart body"},
        {"malformed first delimiter", Post("multipart/mixed;boundary=q", "--r\r\n\r\nabc\r\n--q--"),
         "malformed multipart body"},
        {"delimiter inside the data", Post("multipart/mixed;boundary=q", "--q\r\n\r\nab\r\n--qc\r\n--q--"),
         "malformed multipart body"},
        {"announced body over the bound",
         "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(uint64_t{QZ_QZ_HTTP_MAX_BODY} + 1) + "\r\n\r\n",
         "HTTP body too large"},
        {"header section over http-parser's bound", "GET / HTTP/1.1\r\nX: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
         nullptr},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        in.Add(c.bytes);
        Parser p(qz_http_parser_new(0));
        qz_http_t *h = nullptr;
        EXPECT_EQ(qz_http_parse_input(p.get(), &h, in.get()), QZ_HTTP_PARSE_ERROR);
        Http owned(h);
        // After an error the remaining input is discarded and the window reset, so a further call
        // does not meet the same bad bytes again.
        EXPECT_EQ(in.get()->buflen, 0u);
        EXPECT_EQ(in.get()->bufstart, 0u);
        if (c.errmsg != nullptr) {
            EXPECT_STREQ(qz_http_parser_errmsg(p.get()), c.errmsg);
        }
        EXPECT_NE(host_.Log().find(std::string("Parse error at ")), std::string::npos);
    }
}

TEST_F(QzHttp, StreamedBodyOverTheBoundIsRefused)
{
    Parser p(qz_http_parser_new(0));
    qz_http_t *h = nullptr;
    // Chunked encoding announces no total, so the bound can be applied only while the data
    // arrives.
    std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t n = 0;
    ASSERT_EQ(qz_http_parser_execute(p.get(), &h, head.data(), head.size(), &n), QZ_HTTP_PARSE_INCOMPLETE);
    Http owned(h);
    // The chunk size is written in hexadecimal: 100000 is 0x100000, or 1048576 bytes.
    std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    int rc = QZ_HTTP_PARSE_INCOMPLETE;
    size_t sent = 0;
    // The second condition ends the loop if the parser never refuses, once one chunk beyond the
    // bound has been sent.
    while (rc == QZ_HTTP_PARSE_INCOMPLETE && sent <= QZ_QZ_HTTP_MAX_BODY) {
        rc = qz_http_parser_execute(p.get(), &h, chunk.data(), chunk.size(), &n);
        sent += 0x100000;
    }
    EXPECT_EQ(rc, QZ_HTTP_PARSE_ERROR);
    // A body of exactly the bound is still accepted; the refusal comes with the first chunk that
    // goes past it.
    EXPECT_EQ(sent, uint64_t{QZ_QZ_HTTP_MAX_BODY} + 0x100000);
    EXPECT_STREQ(qz_http_parser_errmsg(p.get()), "HTTP body too large");
}

TEST_F(QzHttp, BadBoundaryParamRaises)
{
    Parser p(qz_http_parser_new(0));
    qz_http_t *h = nullptr;
    // "boundary" has no "=" and value. The parameter is examined when the next header name,
    // Content-Length, arrives, because only then is the Content-Type value known to be finished.
    std::string text = Post("multipart/mixed; boundary", "x");
    size_t n = 0;
    std::string message;
    QZ_TRY
    {
        qz_http_parser_execute(p.get(), &h, text.data(), text.size(), &n);
    }
    QZ_CATCH(e)
    {
        message = qz_exception_get_message(e, 0);
    }
    QZ_END_TRY;
    Http owned(h);
    EXPECT_EQ(message, "Bad boundary param in multipart/mixed; boundary");
    // http-parser returned (its callback failed) before the exception was raised.
    EXPECT_STREQ(qz_http_parser_errmsg(p.get()), "the on_header_field callback failed");
    // http-parser keeps its error state after a failed callback, so the parser has to be cleared
    // before it can take another message.
    qz_http_parser_clear(p.get());
    std::string good = Post("text/plain", "fine");
    EXPECT_EQ(qz_http_parser_execute(p.get(), &h, good.data(), good.size(), &n), QZ_HTTP_PARSE_COMPLETE);
    EXPECT_EQ(Entries(h), std::vector<std::string>{"fine"});
}

// Feeds the bytes through the input glue in pieces; an empty input at the end
// is the end of the connection.
struct Fed {
    // One return code per parse call, in order, while messages receives an entry list for
    // completed messages alone.
    std::vector<int> codes;
    std::vector<std::vector<std::string>> messages;
};

// The last piece size repeats until the bytes run out: {5} cuts 41 bytes into eight pieces of 5
// and one of 1. The list must not be empty, and its last size must not be 0, or the loop would
// make no progress.
Fed FeedInput(int type, const std::string &bytes, const std::vector<size_t> &pieces, bool end)
{
    Input in;
    Parser p(qz_http_parser_new(type));
    qz_http_t *h = nullptr;
    Fed out;
    auto run = [&] {
        int rc = qz_http_parse_input(p.get(), &h, in.get());
        out.codes.push_back(rc);
        if (rc == QZ_HTTP_PARSE_COMPLETE)
            out.messages.push_back(Entries(h));
        return rc;
    };
    for (size_t at = 0, i = 0; at < bytes.size(); i++) {
        size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], bytes.size() - at);
        in.Add(bytes.substr(at, n));
        at += n;
        // One piece may hold the end of one message and the whole of the next, so parsing goes on
        // while messages complete and bytes remain. An incomplete or failed parse leaves the loop.
        while (run() == QZ_HTTP_PARSE_COMPLETE && in.get()->buflen > 0) {
        }
    }
    if (end)
        run();
    qz_http_free(h);
    return out;
}

TEST_F(QzHttp, BodyWithoutALengthEndsOnlyAtTheEndOfInput)
{
    // The body is full of text that looks like new responses. Without a length, all of it belongs
    // to the one message, and a parser that started over at an inner status line would report
    // more.
    std::string body;
    for (int i = 0; body.size() < 169890; i++)
        body += "HTTP/1.1 200 OK\r\nline " + std::to_string(i) + "\r\n\r\n";
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
    for (const httptest::Split &s : httptest::Splits(wire.size())) {
        SCOPED_TRACE(s.name);
        Fed open = FeedInput(1, wire, s.pieces, false);
        // All bytes have arrived, yet more could follow as long as the connection is open.
        EXPECT_TRUE(open.messages.empty());
        Fed closed = FeedInput(1, wire, s.pieces, true);
        ASSERT_EQ(closed.messages.size(), 1u);
        EXPECT_EQ(closed.messages[0], std::vector<std::string>{body});
        EXPECT_EQ(closed.codes.back(), QZ_HTTP_PARSE_COMPLETE);
    }
    // A message cut short by the end of the input is an error, not a message.
    Fed cut = FeedInput(1, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", {5}, true);
    EXPECT_TRUE(cut.messages.empty());
    EXPECT_EQ(cut.codes.back(), QZ_HTTP_PARSE_ERROR);
}

TEST_F(QzHttp, MultipartBodiesOfRealEncoders)
{
    for (const httptest::MultipartCase &c : httptest::EncoderBodies()) {
        SCOPED_TRACE(c.name);
        // The boundary is fixed to "b" here, so the bodies in the case table have to use it as
        // well.
        std::string wire = Post("multipart/mixed; boundary=b", c.body);
        for (const httptest::Split &s : httptest::Splits(wire.size())) {
            SCOPED_TRACE(s.name);
            Fed got = FeedInput(0, wire, s.pieces, false);
            ASSERT_EQ(got.messages.size(), 1u);
            EXPECT_EQ(got.messages[0], c.parts);
        }
    }
}

TEST_F(QzHttp, ParseErrorDebugLineIsShortAndHidesCredentials)
{
    Input in;
    std::string secret = "c2OpzfC9QuKti1H4n3Fh";
    // The second header has a lower-case name and a space before the colon; its value must be
    // hidden just like that of the usual spelling.
    in.Add("GET / HTTP/1.1\r\nAuthorization: Basic " + secret + "\r\nproxy-authorization : " + secret + "\r\n" +
           std::string(2000, 'z') + "\x01\r\n\r\n");
    Parser p(qz_http_parser_new(0));
    qz_http_t *h = nullptr;
    EXPECT_EQ(qz_http_parse_input(p.get(), &h, in.get()), QZ_HTTP_PARSE_ERROR);
    Http owned(h);
    std::string log = host_.Log();
    EXPECT_EQ(log.find(secret), std::string::npos);
    size_t at = log.find("Authorization: [redacted]");
    ASSERT_NE(at, std::string::npos) << log;
    size_t eol = log.find('\n', at);
    // If no newline follows, eol is npos and the difference is huge, so the check fails instead of
    // passing by accident.
    EXPECT_LT(eol - at, 300u);  // cut short, far below the 2000 bytes sent
    EXPECT_NE(log.find("Parse error at "), std::string::npos);
}

TEST_F(QzHttp, LengthsAreLoggedInFull)
{
    Parser p(qz_http_parser_new(0));
    qz_http_t *h = nullptr;
    // The value does not fit in 32 bits: cut to that width it would be logged as 705032704.
    std::string text = "POST / HTTP/1.1\r\nContent-Length: 5000000000\r\n\r\n";
    size_t n = 0;
    EXPECT_EQ(qz_http_parser_execute(p.get(), &h, text.data(), text.size(), &n), QZ_HTTP_PARSE_ERROR);
    Http owned(h);
    EXPECT_NE(host_.Log().find("Content-Length: 5000000000"), std::string::npos);
}

TEST_F(QzHttp, SetHeaderDebugLineHidesCredentials)
{
    Http h(qz_http_request_new(HTTP_POST));
    qz_http_header_set(h.get(), "Authorization", "SharedKey acct:c2VjcmV0");
    EXPECT_EQ(host_.Log().find("c2VjcmV0"), std::string::npos);
    // Hiding applies to the log line alone; the stored header must keep the full value, or
    // requests would be sent with unusable credentials.
    EXPECT_STREQ(qz_http_header_get(h.get(), "Authorization"), "SharedKey acct:c2VjcmV0");
}

TEST_F(QzHttp, InputContextLivesWithItsPool)
{
    Input in;
    qz_http_input_ctx_init(in.get());
    qz_http_input_ctx_t *ctx = qz_http_input_ctx_get(in.get());
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->parser, nullptr);
    in.Add(Post("text/plain", "ctx"));
    // The context's own parser and message pointer are used, without Parser or Http owners:
    // wrapping them would free them a second time when the pool goes.
    EXPECT_EQ(qz_http_parse_input(ctx->parser, &ctx->http, in.get()), QZ_HTTP_PARSE_COMPLETE);
    EXPECT_EQ(Entries(ctx->http), std::vector<std::string>{"ctx"});
    // The message and the parser go with the input's pool (the sanitizer build checks for leaks).
}

}  // namespace
