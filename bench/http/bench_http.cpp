/* bench_http [responses]: one run prints, for pipelined 204 responses and for
 * 200 responses with chunked gzip bodies, the responses per second this
 * parser reads from one buffer and what http-parser 2.9 reads from the same
 * bytes (inflating the bodies too, so both deliver the same text), with the
 * ratio against its goal (at least 0.5 of http-parser); then the requests per
 * second written into a connection's output. 20,000 responses a buffer (the
 * default) keep the ratio steady from run to run; a few thousand do not. */
#include "http_test_util.h"

#include <http_parser.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

// Decides the "met" or "NOT met" that compare prints; the exit status doesn't depend on it.
constexpr double kGoal = 0.5;
constexpr size_t kResponses = 20000;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Parses every response of the buffer; returns how many came out.
size_t ours(const std::string &wire, size_t *body_bytes)
{
    qz::http::memory_io io(static_cast<uint32_t>(wire.size() + 1));
    io.feed(wire);
    // A null message ends the loop as the normal end of input, while malformed input arrives as an
    // exception and ends the program. The count lets rate notice a parser that stopped early.
    size_t n = 0;
    QZ_TRY
    {
        while (qz_http_message_t *m = qz::http::parse_message(io, QZ_HTTP_PARSE_RESPONSE, nullptr, 0)) {
            *body_bytes += qz_http_message_get_body(m, nullptr);
            qz_http_message_free(m);
            n++;
        }
    }
    QZ_CATCH(e)
    {
        fprintf(stderr, "parse failed: %s\n", qz_exception_get_message(e, 0));
        exit(1);
    }
    QZ_END_TRY;
    return n;
}

// Reached by the callbacks through parser.data. in_encoding carries the result of the header name
// callback to the value callback, and z is set up once and reused for all responses of the buffer.
struct theirs_state {
    size_t messages = 0;
    size_t body_bytes = 0;
    bool gzip = false;
    bool in_encoding = false;
    z_stream z{};
    bool z_ready = false;
    char out[65536];
};

int on_header_field(http_parser *p, const char *at, size_t len)
{
    auto *s = static_cast<theirs_state *>(p->data);
    // The text isn't null-terminated, so the length is checked first. The name comes in one piece
    // because theirs passes the whole buffer in a single call; input split across calls could
    // split it.
    s->in_encoding = len == 16 && strncasecmp(at, "Content-Encoding", 16) == 0;
    return 0;
}

int on_header_value(http_parser *p, const char *at, size_t len)
{
    auto *s = static_cast<theirs_state *>(p->data);
    // Values of other headers leave gzip as it is, so a later header can't undo the choice.
    if (s->in_encoding)
        s->gzip = len == 4 && strncasecmp(at, "gzip", 4) == 0;
    return 0;
}

// Runs for each chunk of a chunked body, and a chunk is just a slice of the gzip stream. The
// inflate state therefore has to last from one call to the next.
int on_body(http_parser *p, const char *at, size_t len)
{
    auto *s = static_cast<theirs_state *>(p->data);
    if (!s->gzip) {
        s->body_bytes += len;
        return 0;
    }
    if (!s->z_ready) {
        // 47 is zlib's 32 + 15: detect a gzip or zlib header by itself, with the largest window.
        inflateInit2(&s->z, 47);
        s->z_ready = true;
    }
    s->z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(at));
    s->z.avail_in = static_cast<uInt>(len);
    // The output buffer is overwritten on each pass, as only the amount of text matters here. With
    // 65,000 of the 65,536 bytes left unused, a pass adds 536.
    do {
        s->z.next_out = reinterpret_cast<Bytef *>(s->out);
        s->z.avail_out = sizeof(s->out);
        int rc = inflate(&s->z, Z_SYNC_FLUSH);
        s->body_bytes += sizeof(s->out) - s->z.avail_out;
        // The reset readies the same stream for the next response's body without a new allocation.
        // Z_BUF_ERROR means that no progress was possible for now, which zlib doesn't treat as
        // fatal; other codes make the parse fail.
        if (rc == Z_STREAM_END)
            inflateReset(&s->z);
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            return 1;
    } while (s->z.avail_in > 0);
    return 0;
}

int on_message_complete(http_parser *p)
{
    auto *s = static_cast<theirs_state *>(p->data);
    s->messages++;
    // The next response on the wire may come without a Content-Encoding header, and a value left
    // over would send its plain body through inflate.
    s->gzip = false;
    return 0;
}

size_t theirs(const std::string &wire, size_t *body_bytes)
{
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    settings.on_body = on_body;
    settings.on_message_complete = on_message_complete;
    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    theirs_state state;
    parser.data = &state;
    size_t done = http_parser_execute(&parser, &settings, wire.data(), wire.size());
    // http_parser_execute returns the bytes it consumed, so a smaller number than the buffer's
    // size means it stopped early even if no error is set.
    if (done != wire.size() || HTTP_PARSER_ERRNO(&parser) != HPE_OK) {
        fprintf(stderr, "http-parser failed: %s\n", http_errno_description(HTTP_PARSER_ERRNO(&parser)));
        exit(1);
    }
    // Without a gzip body z was never initialized, and there is nothing to end.
    if (state.z_ready)
        inflateEnd(&state.z);
    *body_bytes += state.body_bytes;
    return state.messages;
}

// Repeats whole passes over the buffer for at least one second and at least three rounds. With
// 20,000 responses and 0.3 s a pass it stops after the fourth, at 1.2 s: 80,000 / 1.2, about
// 66,667 a second. Checking the count on each pass keeps a parser that drops responses from
// looking fast.
template <typename F>
double rate(F parse, const std::string &wire, size_t responses, size_t *body_bytes)
{
    size_t total = 0;
    auto t0 = clock_type::now();
    int rounds = 0;
    do {
        size_t got = parse(wire, body_bytes);
        if (got != responses) {
            fprintf(stderr, "expected %zu responses, got %zu\n", responses, got);
            exit(1);
        }
        total += got;
        rounds++;
    } while (seconds_since(t0) < 1.0 || rounds < 3);
    return static_cast<double>(total) / seconds_since(t0);
}

void compare(const char *name, const std::string &one, size_t responses)
{
    std::string wire;
    // Both parsers get this same string, built before either is timed.
    for (size_t i = 0; i < responses; i++)
        wire += one;
    size_t ours_bytes = 0, theirs_bytes = 0;
    double a = rate(ours, wire, responses, &ours_bytes);
    double b = rate(theirs, wire, responses, &theirs_bytes);
    double ratio = a / b;
    printf("%-34s this parser %12.0f responses/s   http-parser %12.0f responses/s   ratio %.2f (goal >= %.2f: %s)\n",
           name, a, b, ratio, kGoal, ratio >= kGoal ? "met" : "NOT met");
}

// Everything a request consists of is made before the clock starts, so the timed loop holds just
// the clearing of the output and fill_output, whose return value is summed as the number of
// requests.
void generate(size_t requests)
{
    apr_pool_t *pool = qz_pool_create_core();
    qz_http_url_info_t info{};
    info.host = qz_string_pooled_create_throw(pool, "account.table.core.windows.net:443", -1);
    info.path = qz_string_pooled_create_throw(pool, "/", -1);
    qz_http_headers_t common{};
    qz_http_add_header(&common, qz_string_create("User-Agent", -1), qz_string_create("brolk", -1));
    qz_http_add_header(&common, qz_string_create("Connection", -1), qz_string_create("keep-alive", -1));
    qz_http_add_header(&common, qz_string_create("x-ms-version", -1), qz_string_create("2015-02-21", -1));
    qz_string_t *method = qz_string_create("POST", -1);
    qz_http_path_t *path = nullptr;
    qz_http_set_path(&path, qz_string_create("/devstoreaccount1/table", -1));
    // Handed to the messages by pointer, so it has to outlive them; it lives until the function
    // returns, after the queue has been cleared.
    std::string body(300, 'r');
    qz_http_messages_t queue{};
    for (size_t i = 0; i < requests; i++) {
        qz_http_message_t *m = qz_http_message_new_request(method, path, &common);
        qz_http_message_append_buffer_shared(m, body.data(), static_cast<uint32_t>(body.size()));
        qz_http_message_push(&queue, m);
    }
    qz::http::memory_io io;
    // io keeps a pointer to the local info, whose strings come from pool, so the pool is destroyed
    // last.
    io.info = &info;
    qz_http_compression_t none{QZ_HTTP_COMPRESSION_NONE, -1, 8};
    size_t total = 0;
    auto t0 = clock_type::now();
    do {
        // Empties the output of the previous pass, which would otherwise stay in front of the new
        // one.
        io.clear_output();
        total += static_cast<size_t>(qz::http::fill_output(io, &queue, TRUE, &none));
    } while (seconds_since(t0) < 1.0);
    double r = static_cast<double>(total) / seconds_since(t0);
    printf("%-34s %12.0f requests/s written into a connection's output\n", "requests with a 300-byte body", r);
    // The messages go before the headers, path and method they were made from.
    qz_http_messages_clear(&queue);
    qz_http_headers_clear(&common);
    qz_http_path_release(path);
    qz_string_free(method);
    apr_pool_destroy(pool);
}

}  // namespace

int main(int argc, char **argv)
{
    size_t responses = argc > 1 ? strtoul(argv[1], nullptr, 10) : kResponses;
    // strtoul gives 0 for text that is no number, and 0 responses would leave nothing to parse, so
    // both cases use the default.
    if (responses == 0)
        responses = kResponses;
    // An empty body and few headers make this case almost pure header parsing, while the one below
    // adds chunk framing and inflating.
    compare("pipelined 204", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nx-ms-request-id: 1f2e3d\r\n\r\n",
            responses);
    std::string body = httptest::Gzip(std::string("{\"odata.metadata\":\"https://account.table.core.windows.net/"
                                                  "$metadata#Tables\",\"value\":[{\"TableName\":\"logs\"}]}"));
    compare("200, chunked gzip body",
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nTransfer-Encoding: "
            "chunked\r\n\r\n" +
                httptest::Chunked(body, 64),
            responses);
    generate(100);
    return 0;
}
