/* Requests and responses read from a connection's input one message at a
 * time; the body input under them is in http_body.cpp. */
#define QZ_LOGMODULE 2
#include "http_internal.h"

#include <apr_strings.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using qz::http::conn_io;
using qz::http::consume;
using qz::http::detach_all;
using qz::http::get_input;
using qz::http::line_end;
using qz::http::name_is;
using qz::http::parsing_errorv;
using qz::http::perror_;

namespace {

// Turns a connection's buffered input into whole messages, one for each successful call, and hands
// back null when more bytes are needed. Progress between calls lives in the connection's context,
// so the parser object is built anew per call and goes on where the last one stopped. In state 0
// the input is read as head lines, which set the length, chunking, inflation and boundary; in
// state 1 it is body. Plain bodies are copied through by count, while multipart ones are scanned
// for delimiters, with the enclosing messages kept on a list whose last entry is the innermost. An
// exception on the way resets the context before it goes on to the caller.
constexpr uint64_t kUnknown = QZ_HTTP_LENGTH_UNKNOWN;
constexpr size_t kMaxBoundary = 70;

// What a pass of the parser tells run(): more leaves with null until input arrives, again goes
// round once more with what is buffered, and complete hands the current message over.
enum class step { more, again, complete };

bool is_space(char c)
{
    return qz::http_rules::is_ws(c);
}

// A line is handled NUL-terminated in place; its CR comes back afterwards.
class terminate_at {
public:
    // The byte at 'at' is overwritten, so it must lie inside the buffer; for a line it is the CR
    // or LF that ends it, and for a part's last header line the byte before which the delimiter
    // begins.
    explicit terminate_at(char *at) : at_(at), saved_(*at) { *at_ = '\0'; }
    // Runs on a throw as well, so the input has its own bytes again even when a header is refused.
    // A part's line that turns out to be body depends on this.
    ~terminate_at() { *at_ = saved_; }
    // A copy would put the saved byte back a second time, perhaps over input that has changed
    // since.
    terminate_at(const terminate_at &) = delete;
    terminate_at &operator=(const terminate_at &) = delete;

private:
    char *at_;
    char saved_;
};

/* ---- header values ---- */

struct accept_q {
    // Weights in thousandths. -1 means the coding was not named, which has to stay distinct from
    // an explicit q=0.
    int identity = -1, deflate = -1, gzip = -1, star = -1;
};

// Walks the comma-separated elements once and gathers the weights in q; the context is written
// only at the end, so a value that is refused leaves the earlier weights as they were. Of a coding
// named twice the later weight counts.
void parse_accept_encoding(qz_http_ctx_t *ctx, const char *v, size_t len)
{
    accept_q q;
    size_t p = 0;
    auto bad = [&] { perror_(ctx, "Invalid Accept-Encoding header value: '%.*s'", static_cast<int>(len), v); };
    auto blanks = [&] {
        while (p < len && is_space(v[p]))
            p++;
    };
    while (p < len) {
        blanks();
        // Empty elements, as in "gzip,,deflate", are passed over here.
        if (p < len && v[p] == ',') {
            p++;
            continue;
        }
        size_t tok = p;
        while (p < len && v[p] != ',' && v[p] != ';' && !is_space(v[p]))
            p++;
        std::string_view token(v + tok, p - tok);
        blanks();
        // An element without a q parameter has full weight, 1000.
        int value = 1000;
        if (p < len && v[p] == ';') {
            p++;
            blanks();
            if (p >= len || v[p] == ',' || v[p] != 'q')
                bad();
            p++;
            blanks();
            if (p >= len || v[p] != '=')
                bad();
            p++;
            blanks();
            if (p >= len || (v[p] != '0' && v[p] != '1'))
                bad();
            value = (v[p] - '0') * 1000;
            p++;
            if (p < len && v[p] == '.') {
                p++;
                // Up to three decimals are added as whole thousandths, which avoids floating
                // point: "0.25" gives 0, then 200, then 250.
                int scale = 100;
                for (int i = 0; i < 3 && p < len && v[p] >= '0' && v[p] <= '9'; i++, p++) {
                    value += (v[p] - '0') * scale;
                    scale /= 10;
                    if (value > 1000) {
                        p++;
                        break;
                    }
                }
            }
            blanks();
        }
        // Whatever else the element holds is skipped.
        while (p < len && v[p] != ',')
            p++;
        if (name_is(token.data(), token.size(), "identity"))
            q.identity = value;
        else if (name_is(token.data(), token.size(), "deflate"))
            q.deflate = value;
        else if (name_is(token.data(), token.size(), "gzip"))
            q.gzip = value;
        else if (token == "*")
            q.star = value;
    }
    // A coding that was not named takes the weight of "*", or 0 without one. "gzip;q=0.5, *;q=0.1"
    // thus leaves gzip at 500 and both deflate and identity at 100.
    int fallback = q.star >= 0 ? q.star : 0;
    ctx->q_identity = q.identity >= 0 ? q.identity : fallback;
    ctx->q_deflate = q.deflate >= 0 ? q.deflate : fallback;
    ctx->q_gzip = q.gzip >= 0 ? q.gzip : fallback;
}

// Goes through the parameters of a Content-Type value and keeps the last boundary it finds. An
// absent, empty or overlong one is refused, because the end of the parts could not be recognised
// without it.
void parse_boundary(qz_http_ctx_t *ctx, qz_http_message_t *msg, const char *v, size_t len)
{
    size_t p = 0;
    std::string_view found;
    bool have = false;
    while (p < len) {
        while (p < len && (v[p] == ';' || is_space(v[p])))
            p++;
        // The length test comes first so that the eight characters compared lie inside the value.
        if (len - p >= 8 && name_is(v + p, 8, "boundary")) {
            size_t q = p + 8;
            while (q < len && is_space(v[q]))
                q++;
            if (q < len && v[q] == '=') {
                q++;
                while (q < len && is_space(v[q]))
                    q++;
                size_t start = q;
                if (q < len && v[q] == '"') {
                    start = ++q;
                    while (q < len && v[q] != '"') {
                        // A backslash takes the next character with it, so an escaped quote does
                        // not end the string. The backslash itself stays in the boundary text.
                        if (v[q] == '\\' && q + 1 < len)
                            q++;
                        q++;
                    }
                    found = std::string_view(v + start, q - start);
                    if (q < len)
                        q++;
                } else {
                    while (q < len && v[q] != ';')
                        q++;
                    found = std::string_view(v + start, q - start);
                }
                have = !found.empty();
                p = q;
            } else {
                have = false;
                p = q;
            }
        }
        // On to the next ';'. This also passes the media type at the front and parameters with
        // other names.
        while (p < len && v[p] != ';')
            p++;
    }
    if (!have || found.size() > kMaxBoundary)
        perror_(ctx, "Invalid/missing 'boundary' parameter in Content-Type header value: '%.*s'", static_cast<int>(len),
                v);
    // A repeated Content-Type header uses the same string again. The size has room for the two
    // dashes and the longest boundary accepted, 72 characters together.
    if (msg->boundary == nullptr)
        msg->boundary = qz_string_new_size_throw(74);
    // Stored with the leading "--", so the scan can compare a delimiter in one go and b->len
    // counts the dashes: boundary=ab is kept as "--ab", length 4.
    qz_string_set(msg->boundary, "--", 2);
    qz_string_append(msg->boundary, found.data(), static_cast<int64_t>(found.size()));
}

// The message starts zeroed, which is what lets later code take a null boundary to mean that it is
// not multipart.
qz_http_message_t *new_message(int type)
{
    auto *m = static_cast<qz_http_message_t *>(calloc(1, sizeof(qz_http_message_t)));
    if (m == nullptr)
        QZ_PANIC("out of memory");
    m->type = type;
    m->is_output = FALSE;
    return m;
}

bool value_is(const qz_http_header_parsed_t &h, std::string_view v)
{
    return name_is(h.value, h.value_len, v);
}

/* ---- the parser ---- */

class parser {
public:
    parser(conn_io &io, int mode, qz_http_header_func_t callback, int discard)
        : io_(io), mode_(mode), callback_(callback), discard_(discard != 0)
    {
    }

    // Repeats passes until one needs input or completes a message. Each pass returns after a line,
    // a delimiter or a flush, so the choice between body and line reading is made afresh from the
    // context.
    qz_http_message_t *run()
    {
        ctx_ = io_.ctx();
        raw_ = io_.input();
        QZ_ASSERT_RET(raw_ != NULL, nullptr);
        try {
            for (;;) {
                // An open multipart message stays with line_step() even in state 1, since its
                // delimiters have to be searched for. With no such message open, state 1 needs
                // nothing but counting.
                step s = ctx_->state == 1 && ctx_->messages.first == nullptr ? body_loop() : line_step();
                if (s == step::more)
                    return more_data();
                if (s == step::complete)
                    return complete();
            }
        } catch (qz::exception_box &) {
            // Errors of the header parser and the callback reset too.
            qz_http_ctx_reset(ctx_);
            throw;
        }
    }

private:
    conn_io &io_;
    int mode_;
    qz_http_header_func_t callback_;
    bool discard_;
    qz_http_ctx_t *ctx_ = nullptr;
    qz_module_input_t *raw_ = nullptr;

    // Ends a call that could not finish its message. It first rules out the cases where waiting is
    // pointless, then marks the raw input as stalled and returns null; the context keeps what has
    // been parsed so far.
    qz_http_message_t *more_data()
    {
        // A full buffer that holds no whole line can never take the rest of it.
        if (ctx_->decompress != nullptr && ctx_->plain != nullptr && ctx_->plain->buflen >= ctx_->plain->bufsize)
            perror_(ctx_, "Decompressed too much HTTP data from %s; please increase BufferSize", io_.peer());
        if (raw_->buflen >= raw_->bufsize)
            perror_(ctx_, "HTTP line longer than the input buffer (%u bytes) from %s", raw_->bufsize, io_.peer());
        detach_all(ctx_);
        raw_->stalled = 1;
        // Bytes that open a TLS connection need not contain a line end, so a plain request parser
        // could go on waiting for one. The check is made only while a request's head is being
        // read.
        if (mode_ != QZ_HTTP_PARSE_RESPONSE && ctx_->state == 0 && ctx_->messages.first == nullptr &&
            raw_->buflen > 0 && io_.looks_like_tls())
            QZ_THROW(0, "drop connection: can't parse HTTP request method");
        return nullptr;
    }

    qz_http_message_t *complete()
    {
        // The message is taken out of the context before the reset, because from here on it
        // belongs to the caller.
        qz_http_message_t *m = ctx_->current;
        ctx_->current = nullptr;
        qz_http_ctx_reset(ctx_);
        raw_->stalled = 0;
        return m;
    }

    // Called before bytes are appended, so a body over the limit is refused before the excess is
    // stored. A body of exactly max_body bytes passes.
    void count_body(uint64_t n)
    {
        if (ctx_->body_bytes + n > ctx_->max_body)
            perror_(ctx_, "HTTP body of more than %llu bytes from %s", static_cast<unsigned long long>(ctx_->max_body),
                    io_.peer());
        ctx_->body_bytes += n;
    }

    // Takes n bytes off what is left of the length, stopping at 0 rather than wrapping: 10 less 4
    // leaves 6, and 6 less 12 leaves 0. An unknown length stays unknown.
    void shrink(uint64_t n)
    {
        if (ctx_->content_length != kUnknown)
            ctx_->content_length -= n < ctx_->content_length ? n : ctx_->content_length;
    }

    // Moves body bytes from the input to the current message until the length is used up. It also
    // drains bodies nobody wants, among them the epilogue after a closing delimiter.
    step body_loop()
    {
        for (;;) {
            qz_module_input_t *in = get_input(io_, ctx_);
            if (in == nullptr)
                return step::more;
            // Tested after get_input(), so that changes it makes to the context count at once.
            // While chunked is set, a length of 0 does not end the body.
            if (ctx_->content_length == 0 && !ctx_->chunked)
                return step::complete;
            uint64_t n = in->buflen;
            // Bytes past the length belong to the next message and stay in the input.
            if (ctx_->content_length != kUnknown && ctx_->content_length < n)
                n = ctx_->content_length;
            if (in->buflen == 0)
                return step::more;
            // Discarded bytes are still consumed and taken off the length below, but they neither
            // count against the limit nor reach the message.
            if (!discard_ && !ctx_->dropping && n > 0) {
                count_body(n);
                qz_http_message_append_input(ctx_->current, in->buf + in->bufstart, static_cast<uint32_t>(n));
            }
            consume(in, static_cast<size_t>(n));
            shrink(n);
        }
    }

    // Where the bytes of the current message end in the input.
    uint64_t scan_limit(const qz_module_input_t *in) const
    {
        uint64_t cap = in->buflen;
        if (ctx_->messages.first != nullptr && ctx_->content_length != kUnknown && ctx_->content_length < cap)
            cap = ctx_->content_length;
        return cap;
    }

    // Finds the next line end or delimiter and acts on it. Here p is an offset from the start of
    // the input and cap the end of what may be looked at; bytes before p have been passed, so
    // fresh input does not cause a second scan of them.
    step line_step()
    {
        qz_module_input_t *in = get_input(io_, ctx_);
        if (in == nullptr)
            return step::more;
        uint64_t cap = scan_limit(in);
        uint64_t p = 0;
        step out = step::more;
        // The scan reached what is there without a decision at 'upto': true
        // when more bytes came (cap grown), else out says what to do.
        auto refill = [&](uint64_t upto) {
            uint32_t had = in->buflen;
            in = get_input(io_, ctx_);
            if (in == nullptr) {
                out = step::more;
                return false;
            }
            uint64_t now = scan_limit(in);
            // No progress: either the limit is not past p, or neither the buffer nor the limit has
            // changed. Without this test the scan would spin on the same bytes.
            if (now <= p || (in->buflen == had && now == cap)) {
                if (ctx_->messages.first != nullptr && ctx_->content_length != kUnknown && !ctx_->chunked &&
                    ctx_->content_length <= p)
                    perror_(ctx_, "Incomplete mutlipart message body");
                // Sending settled body bytes on to the part makes room, and the pass then starts
                // over at offset 0. If nothing can be sent on, the caller has to wait.
                out = flush_part_body(in, upto) ? step::again : step::more;
                return false;
            }
            cap = now;
            return true;
        };
        for (;;) {
            if (p >= cap && !refill(cap))
                return out;
            // Worked out anew each round, since a refill may change the input and joining a folded
            // line consumes from its front. The offset p stays usable where a pointer would not.
            char *base = in->buf + in->bufstart;
            if (ctx_->messages.last == nullptr) {
                // Outside multipart bodies only a line end matters: find it at
                // once. A line ends in CR LF or in LF alone.
                const void *lf = memchr(base + p, '\n', static_cast<size_t>(cap - p));
                if (lf == nullptr) {
                    p = cap;
                    continue;
                }
                p = static_cast<uint64_t>(static_cast<const char *>(lf) - base);
                bool crlf = p > 0 && base[p - 1] == '\r';
                // For "Host: a" with CR LF the LF is at 8, so the line has length 7 and an ending
                // of 2. A bare LF at offset 0 gives an empty line with an ending of 1.
                line(in, static_cast<size_t>(crlf ? p - 1 : p), crlf ? 2 : 1);
                return step::again;
            }
            if (qz_http_message_t *open = ctx_->messages.last) {
                const qz_string_t *b = open->boundary;
                // The closing delimiter takes the boundary text and two more dashes. Once fewer
                // bytes than that remain, the body can no longer be closed.
                if (ctx_->content_length != kUnknown && !ctx_->chunked && ctx_->content_length < b->len + 2ull)
                    perror_(ctx_, "Incomplete mutlipart message body");
                // The bound leaves two readable bytes after the boundary text, which
                // delimiter_end() looks at without a check of its own.
                if (p + b->len + 1 < cap && memcmp(base + p, b->buf, b->len) == 0) {
                    uint64_t end = delimiter_end(base, p + b->len, cap);
                    if (end == 0) {
                        // Only the bytes before p are offered for flushing, so the delimiter whose
                        // line is still arriving stays in the input.
                        if (refill(p))
                            continue;
                        return out;
                    }
                    delimiter(in, static_cast<size_t>(p), open, static_cast<size_t>(end));
                    return step::again;
                }
            }
            if (ctx_->state == 0 && base[p] == '\r' && p + 1 < cap && base[p + 1] == '\n') {
                // A part's header line that the next one folds is joined with it.
                if (p > 0 && ctx_->current != nullptr) {
                    // Whether a line is folded shows only in the byte after its CR LF. If the body
                    // ends there, no such byte will come and the line stands as it is.
                    if (p + 2 >= cap && !body_ends_at(cap)) {
                        if (refill(cap))
                            continue;
                        return out;
                    }
                    if (p + 2 < cap && (base[p + 2] == ' ' || base[p + 2] == '\t')) {
                        // The line is moved two bytes up, over its own CR LF, and the two bytes
                        // freed at the front are consumed. "A: b", CR LF, " c" becomes "A: b c",
                        // with p now at the blank, so the scan goes on into the continuation.
                        memmove(base + 2, base, static_cast<size_t>(p));
                        consume(in, 2);
                        shrink(2);
                        cap -= 2;
                        continue;
                    }
                }
                line(in, static_cast<size_t>(p), 2);
                return step::again;
            }
            p++;
        }
    }

    // The body ends at cap: no byte after it belongs to this message.
    bool body_ends_at(uint64_t cap) const
    {
        return ctx_->content_length != kUnknown && !ctx_->chunked && cap >= ctx_->content_length;
    }

    // Past a delimiter's line, from just after its boundary text at q: "--"
    // closes the body; else blanks (transport padding) and CR LF are taken,
    // or nothing when another byte follows. 0 while the line is not whole.
    uint64_t delimiter_end(const char *base, uint64_t q, uint64_t cap) const
    {
        if (base[q] == '-' && base[q + 1] == '-')
            return q + 2;
        uint64_t r = q;
        while (r < cap && (base[r] == ' ' || base[r] == '\t'))
            r++;
        if (r + 1 < cap)
            return base[r] == '\r' && base[r + 1] == '\n' ? r + 2 : q;
        // With no more bytes to come for this body, an unfinished line is taken as it is instead
        // of being waited for.
        return body_ends_at(cap) ? q : 0;
    }

    // A part's body (or a preamble) that no delimiter ends yet leaves the
    // input for the part, all but a tail that may hold the start of one, so
    // a part larger than the input buffer does not wait for room forever.
    bool flush_part_body(qz_module_input_t *in, uint64_t cap)
    {
        qz_http_message_t *open = ctx_->messages.last;
        if (open == nullptr || ctx_->state != 1)
            return false;
        // Offsets closer to the end than the boundary length plus two were not compared yet, and
        // the CR LF before a delimiter needs two bytes more. With a boundary text of 10 and 4096
        // bytes scanned, 14 stay and 4082 go.
        uint64_t keep = open->boundary->len + 4ull;
        if (cap <= keep)
            return false;
        uint64_t n = cap - keep;
        // No current part means this is a preamble, or what follows a nested multipart; those
        // bytes are dropped.
        if (ctx_->current != nullptr) {
            count_body(n);
            qz_http_message_append_input(ctx_->current, in->buf + in->bufstart, static_cast<uint32_t>(n));
        }
        consume(in, static_cast<size_t>(n));
        shrink(n);
        return true;
    }

    // Hands a line to the step it belongs to: the start line when there is no message yet, the end
    // of the head when empty, else a header. Blank lines before a start line are consumed and
    // otherwise ignored.
    void line(qz_module_input_t *in, size_t len, size_t eol)
    {
        char *text = in->buf + in->bufstart;
        // Lines inside a multipart body count against its length; the head's own do not.
        bool in_body = ctx_->messages.first != nullptr;
        if (ctx_->current == nullptr) {
            if (len > 0) {
                terminate_at nul(text + len);
                first_line(text, len);
            }
        } else if (len == 0) {
            end_of_head();
        } else if (!header_line(text, len)) {
            return;  // a body part's head ended at this line, which stays as body
        }
        consume(in, len + eol);
        if (in_body)
            shrink(len + eol);
    }

    // Creates the message from its status or request line. The text must be NUL-terminated, as the
    // digit loop relies on it to stop.
    void first_line(const char *text, size_t len)
    {
        int shown = static_cast<int>(len);
        qz_http_message_t *m = nullptr;
        if (mode_ == QZ_HTTP_PARSE_RESPONSE) {
            // A 1.1 client reads 1.0 answers too (proxies and simple servers send them).
            if (len <= 9 || (strncmp(text, "HTTP/1.1 ", 9) != 0 && strncmp(text, "HTTP/1.0 ", 9) != 0))
                perror_(ctx_, "Invalid HTTP version in status line: %.*s", shown, text);
            const char *end = text + 9;
            uint64_t code = 0;
            int digits = 0;
            // Up to four digits are read so that a code of four is noticed and refused rather than
            // cut to three.
            while (*end >= '0' && *end <= '9' && digits < 4) {
                code = code * 10 + static_cast<uint64_t>(*end - '0');
                digits++;
                end++;
            }
            // A status code is exactly three digits.
            if (digits != 3 || (*end != '\0' && !is_space(*end)))
                perror_(ctx_, "Invalid HTTP response code in status line: %.*s", shown, text);
            // The one character after the code is skipped and the rest is the reason: "HTTP/1.1
            // 200 OK" gives "OK", and a line that ends after the code gives an empty one.
            const char *reason = *end != '\0' ? end + 1 : end;
            m = new_message(QZ_HTTP_MESSAGE_RESPONSE);
            m->response.code = static_cast<uint16_t>(code);
            m->response.status = qz_string_create_throw(reason, static_cast<int64_t>(text + len - reason));
        } else {
            const char *blank = static_cast<const char *>(memchr(text, ' ', len));
            // The shortest line accepted has 12 characters, such as "G / HTTP/1.1". The method
            // ends at the first blank, which must not come first, and the path has to start with
            // '/'.
            if (len <= 11 || memcmp(text + len - 9, " HTTP/1.1", 9) != 0 || blank == nullptr || blank == text ||
                blank[1] != '/') {
                perror_(ctx_, "Invalid HTTP request line: %.*s", shown, text);
            }
            const char *path = blank;
            while (*path == ' ')
                path++;
            // The last nine characters are the blank and the version. In "GET /a HTTP/1.1", of
            // length 15, the path runs from 4 to 6.
            const char *path_end = text + len - 9;
            while (path_end > path && is_space(path_end[-1]))
                path_end--;
            if (path_end <= path)
                perror_(ctx_, "Invalid HTTP request line (empty path): %.*s", shown, text);
            m = new_message(QZ_HTTP_MESSAGE_REQUEST);
            m->request.method = qz_string_create_throw(text, blank - text);
            qz_http_set_path(&m->request.path, qz_string_create_throw(path, path_end - path));
            m->request.header_map = qz_value_new_map();
        }
        ctx_->current = m;
        // Each message starts with no known length, so end_of_head() can tell a head that gave
        // none from one that said 0.
        ctx_->content_length = kUnknown;
        ctx_->body_bytes = 0;
    }

    // False when a body part's head ended here instead (the line is kept).
    bool header_line(char *text, size_t len)
    {
        qz_http_message_t *m = ctx_->current;
        bool part = m->type == QZ_HTTP_MESSAGE_BODY_PART;
        terminate_at nul(text + len);
        qz_http_header_parsed_t h;
        if (part) {
            // A part's line that does not parse, or that the callback rejects by throwing, is
            // taken for the start of its body. Returning false keeps line() from consuming it, so
            // the next pass finds it again as body.
            bool dropped = false;
            QZ_TRY
            {
                qz_http_parse_header(text, &h);
                if (callback_ != nullptr)
                    callback_(io_.module(), &h);
            }
            QZ_CATCH(e)
            {
                dropped = true;
            }
            QZ_END_TRY;
            if (dropped) {
                end_of_part_head();
                return false;
            }
        } else {
            qz_http_parse_header(text, &h);
            // Headers with an empty name or value are left out of the map, though the callback
            // still gets them. Names are cut to 511 characters for the key.
            if (m->type == QZ_HTTP_MESSAGE_REQUEST && h.name_len > 0 && h.value_len > 0) {
                std::string key(h.name, h.name_len < 511 ? h.name_len : 511);
                qz_value_t *v = qz_value_new_string_n(h.value, h.value_len);
                qz_value_map_set(m->request.header_map, v, key.c_str());
                qz_value_free(v);
            }
            if (callback_ != nullptr)
                callback_(io_.module(), &h);
        }
        interpret(m, h, part);
        return true;
    }

    // Applies the headers that decide how the rest of the message is read. In a part only
    // Content-Type matters, because length, chunking and compression belong to the message around
    // it.
    void interpret(qz_http_message_t *m, const qz_http_header_parsed_t &h, bool part)
    {
        const char *n = h.name;
        size_t nl = h.name_len;
        // Known names are told apart by length first.
        switch (nl) {
        case 10:  // Connection
        case 12:  // Content-Type
        case 14:  // Content-Length
        case 15:  // Accept-Encoding
        case 16:  // Content-Encoding
        case 17:  // Transfer-Encoding
            break;
        default:
            return;
        }
        if (name_is(n, nl, "Content-Type")) {
            // "multipart/" has ten characters, so at least one of a subtype must follow.
            if (h.value_len > 10 && name_is(h.value, 10, "multipart/"))
                parse_boundary(ctx_, m, h.value, h.value_len);
            return;
        }
        if (part)
            return;
        if (name_is(n, nl, "Connection")) {
            if (value_is(h, "close"))
                ctx_->close = 1;
        } else if (name_is(n, nl, "Content-Length")) {
            // Chunking wins over a length in either order: a length that comes later is ignored
            // here, and an earlier one is overwritten in transfer_codings().
            if (ctx_->chunked)
                return;
            // Decimal digits that fit a signed 64-bit value, then only blanks.
            const char *end = h.value;
            uint64_t v = 0;
            bool ok = h.value_len > 0 && *end >= '0' && *end <= '9';
            while (ok && *end >= '0' && *end <= '9') {
                uint64_t d = static_cast<uint64_t>(*end - '0');
                // Checked before the multiplication, which could wrap. After 922337203685477580 a
                // final 7 still fits, giving INT64_MAX, while an 8 is refused.
                if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10)
                    ok = false;
                v = v * 10 + d;
                end++;
            }
            while (ok && *end != '\0') {
                if (!is_space(*end))
                    ok = false;
                end++;
            }
            if (!ok)
                perror_(ctx_, "Invalid Content-Length header value: %s", h.value);
            ctx_->content_length = v;
        } else if (name_is(n, nl, "Transfer-Encoding")) {
            transfer_codings(h);
        } else if (name_is(n, nl, "Accept-Encoding")) {
            parse_accept_encoding(ctx_, h.value, h.value_len);
        } else if (name_is(n, nl, "Content-Encoding")) {
            if (value_is(h, "identity"))
                return;
            if (!value_is(h, "gzip") && !value_is(h, "deflate"))
                perror_(ctx_,
                        "Unsupported Content-Encoding header value: '%.*s'; only 'gzip' and 'deflate' are supported",
                        static_cast<int>(h.value_len), h.value);
            start_inflate();
        }
    }

    // A list of transfer codings, applied in order: chunked must come last,
    // and a compression before it is inflated as a Content-Encoding is.
    void transfer_codings(const qz_http_header_parsed_t &h)
    {
        auto unsupported = [&] {
            perror_(ctx_,
                    "Unsupported Transfer-Encoding header value: '%.*s'; only 'chunked' and 'identity' are supported",
                    static_cast<int>(h.value_len), h.value);
        };
        std::string_view list(h.value, h.value_len);
        bool compressed = false, chunked = false;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!coding.empty() && is_space(coding.front()))
                coding.remove_prefix(1);
            while (!coding.empty() && is_space(coding.back()))
                coding.remove_suffix(1);
            if (coding.empty() || name_is(coding.data(), coding.size(), "identity"))
                continue;
            // The flag in the context covers a second Transfer-Encoding header after one that
            // already said chunked.
            if (chunked || ctx_->chunked)
                unsupported();  // nothing may follow chunked
            if (name_is(coding.data(), coding.size(), "chunked"))
                chunked = true;
            else if (name_is(coding.data(), coding.size(), "gzip") || name_is(coding.data(), coding.size(), "x-gzip") ||
                     name_is(coding.data(), coding.size(), "deflate"))
                compressed = true;
            else
                unsupported();
        }
        if (compressed && !chunked)
            unsupported();  // its end would be the end of the connection
        if (compressed)
            start_inflate();
        if (chunked) {
            ctx_->chunked = 1;
            ctx_->content_length = 0;
        }
    }

    // Sets up one stream per message. If a head asks for compression twice, the stream already
    // there is kept.
    void start_inflate()
    {
        if (ctx_->decompress != nullptr)
            return;
        // Zeroed memory leaves zlib's allocator fields null, which makes it use its own defaults.
        auto *z = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
        if (z == nullptr)
            perror_(ctx_, "zlib inflateInit2 failed (%d)", Z_MEM_ERROR);
        // 47 is zlib's window size of 15 plus 32, which makes it recognise gzip and zlib headers
        // by itself, so one setup serves both codings.
        int rc = inflateInit2(z, 47);
        if (rc != Z_OK) {
            free(z);
            perror_(ctx_, "zlib inflateInit2 failed (%d)", rc);
        }
        // The context owns the stream only from here on; a failed setup has freed it above.
        ctx_->decompress = z;
        ctx_->last_inflate = Z_STREAM_END;
    }

    // inflateEnd() has to come before free(), as it releases what the structure points to. The
    // pointer is cleared, so a second call does nothing.
    void end_inflate()
    {
        if (ctx_->decompress != nullptr) {
            inflateEnd(ctx_->decompress);
            free(ctx_->decompress);
            ctx_->decompress = nullptr;
        }
    }

    // Moves the message from current to the end of the list, where line_step() takes the innermost
    // boundary from. With current empty, bytes up to the first delimiter count as preamble.
    void open_multipart(qz_http_message_t *m)
    {
        ctx_->current = nullptr;
        QZ_DLIST_INSERT_TAIL(&ctx_->messages, m, link);
    }

    // The part's body starts here. If its head named a boundary, the part becomes an enclosing
    // message itself and its own parts are read next.
    void end_of_part_head()
    {
        ctx_->state = 1;
        if (ctx_->current->boundary != nullptr)
            open_multipart(ctx_->current);
    }

    // Acts on the empty line after a head and settles how much body follows. By now all headers
    // have been seen, so their order no longer matters.
    void end_of_head()
    {
        qz_http_message_t *m = ctx_->current;
        if (m->type == QZ_HTTP_MESSAGE_BODY_PART) {
            end_of_part_head();
            return;
        }
        if (m->type == QZ_HTTP_MESSAGE_RESPONSE) {
            if (m->response.code < 200) {
                // An interim answer: skipped, and never paired with a request.
                qz_http_ctx_reset(ctx_);
                return;
            }
            // Asked before the status is looked at, so it runs for each final answer, 204 and 304
            // included, while interim ones have returned above.
            bool no_body = qz::http::answer_has_no_body(ctx_);
            if (no_body || m->response.code == 204 || m->response.code == 304) {
                // No body whatever the head says (a 304 may announce the length of what it stands for).
                ctx_->chunked = 0;
                // A length of 0 without chunking makes the next body_loop() complete the message.
                // Returning early also keeps a boundary in the head from opening a multipart body
                // that will not come.
                ctx_->content_length = 0;
                end_inflate();
                ctx_->state = 1;
                return;
            }
        }
        ctx_->state = 1;
        if (ctx_->content_length == kUnknown && ctx_->chunked)
            ctx_->content_length = 0;
        else if (ctx_->content_length == kUnknown && mode_ != QZ_HTTP_PARSE_RESPONSE && !ctx_->close)
            ctx_->content_length = 0;  // a request without a length has no body
        // An answer with neither length nor chunking runs to the end of the connection.
        if (!discard_ && ctx_->decompress == nullptr && !ctx_->chunked && ctx_->content_length != kUnknown &&
            ctx_->content_length > ctx_->max_body)
            perror_(ctx_, "HTTP body of more than %llu bytes from %s", static_cast<unsigned long long>(ctx_->max_body),
                    io_.peer());
        // A discarded multipart body is not split into parts; body_loop() drops it as a whole.
        if (!discard_ && m->boundary != nullptr)
            open_multipart(m);
    }

    // Finishes the part before a delimiter and starts what comes after it. The boundary text
    // begins at p and the delimiter's line ends at 'end'; bytes before p are the rest of the
    // current part, or are dropped if there is none.
    void delimiter(qz_module_input_t *in, size_t p, qz_http_message_t *open, size_t end)
    {
        char *base = in->buf + in->bufstart;
        size_t at = p;
        // The CR LF in front of a delimiter belongs to it and not to the part. With "hi", CR LF,
        // "--ab", CR LF, p is 4, so the part gets the two bytes before 2 and 'end' is 10.
        if (p > 1 && base[p - 2] == '\r' && base[p - 1] == '\n')
            at = p - 2;
        // A line ended by CR LF has the same length as one ended by "--", so the last two bytes
        // have to be compared too.
        bool closing = end == p + open->boundary->len + 2 && base[end - 1] == '-' && base[end - 2] == '-';
        qz_http_message_t *part = ctx_->current;
        if (part != nullptr && at > 0) {
            // The delimiter came before the empty line that ends a part's head, so what is left is
            // that head's last header line.
            if (ctx_->state == 0) {
                header_line(base, at);
                if (ctx_->current == nullptr) {
                    // Its head named a boundary, but the enclosing delimiter ends it first.
                    QZ_DLIST_REMOVE(&ctx_->messages, part, link);
                    ctx_->current = part;
                }
            } else {
                count_body(at);
                qz_http_message_append_input(part, base, static_cast<uint32_t>(at));
            }
        }
        if (part != nullptr)
            qz_http_message_detach_buffers(part);
        consume(in, end);
        shrink(end);
        // There is no part at the first delimiter or after a nested multipart has closed, and then
        // nothing is attached.
        if (part != nullptr && ctx_->current == part) {
            ctx_->current = nullptr;
            qz_http_message_append_body_part(open, part);
        }
        if (!closing) {
            ctx_->current = new_message(QZ_HTTP_MESSAGE_BODY_PART);
            ctx_->state = 0;
            return;
        }
        // The closed message leaves the list first, so that messages.last below is the one that
        // encloses it.
        QZ_DLIST_REMOVE(&ctx_->messages, open, link);
        ctx_->state = 1;
        if (ctx_->messages.first == nullptr) {
            // The outermost message: its epilogue is dropped, then it is complete.
            ctx_->current = open;
            // With the list empty and state 1, run() now turns to body_loop(), which uses up the
            // remaining length without storing it.
            ctx_->dropping = 1;
        } else {
            // A nested message becomes a part of its parent. No part is current then, so bytes up
            // to the parent's next delimiter are dropped.
            qz_http_message_append_body_part(ctx_->messages.last, open);
        }
    }
};

}  // namespace

namespace qz::http {

qz_http_message_t *parse_message(conn_io &io, int mode, qz_http_header_func_t callback, int discard)
{
    return parser(io, mode, callback, discard).run();
}

}  // namespace qz::http

extern "C" {

QZ_EXPORT void qz_http_parsing_error(qz_http_ctx_t *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    parsing_errorv(ctx, fmt, ap);
}

// Splits one NUL-terminated header line into 'parsed'. split_header() returns null on success,
// else a message that serves as the format for the throw, with the offending byte as its argument;
// hence the warning about non-literal formats is turned off around it.
QZ_EXPORT void qz_http_parse_header(const char *text, qz_http_header_parsed_t *parsed)
{
    QZ_ASSERT_RET(text != NULL, );
    QZ_ASSERT_RET(parsed != NULL, );
    unsigned char bad = 0;
    if (const char *msg = qz::http_rules::split_header(text, parsed, &bad)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        QZ_THROW(0, msg, bad);
#pragma GCC diagnostic pop
    }
}

// Null means that the message is not whole yet and the call is to be repeated when more input is
// there. The socket wrapper lives for this call alone.
QZ_EXPORT qz_http_message_t *qz_http_parse_message(qz_module_t *module, apr_socket_t *sock, int mode,
                                                   qz_http_header_func_t callback, int discard)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    qz::http::tcp_io io(module, sock);
    return qz::http::parse_message(io, mode, callback, discard);
}

QZ_EXPORT qz_http_message_t *qz_http_parse_response(qz_module_t *module, apr_socket_t *sock,
                                                    qz_http_header_func_t callback, int discard)
{
    return qz_http_parse_message(module, sock, QZ_HTTP_PARSE_RESPONSE, callback, discard);
}

QZ_EXPORT qz_http_message_t *qz_http_parse_request(qz_module_t *module, apr_socket_t *sock,
                                                   qz_http_header_func_t callback, int discard)
{
    return qz_http_parse_message(module, sock, QZ_HTTP_PARSE_REQUEST, callback, discard);
}

}  // extern "C"
