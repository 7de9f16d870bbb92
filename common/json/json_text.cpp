// Text-level work beneath the JSON readers and writers: it builds captured JSON text, classifies
// strings as dates or integers, checks and repairs UTF-8, and adapts input to what yajl should
// accept. The key stack lives in the caller's context, whereas the exception guard and the scratch
// strings for appending belong to the thread. Failures the readers must see are thrown as host
// exceptions, while the text checks report theirs through the return value. The input is not
// modified: changes go into a copy.
#define QZ_LOGMODULE 2
#include "json_internal.h"

#include <yajl/yajl_parse.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qz::json {

namespace {
// Parse errors log no more of the input than this.
constexpr size_t logged_input_max = 256;
}  // namespace

void keystack_push(qz_json_ctx_t *ctx, const char *text, size_t len)
{
    if (ctx->keystack_ptr >= QZ_JSON_KEYSTACK_SIZE)
        return;
    auto *entry = static_cast<char *>(malloc(QZ_JSON_KEY_SIZE));
    if (entry == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot allocate a key");
    // Cuts a longer key to fit the buffer with its NUL; on_key has already refused such keys.
    size_t n = len < QZ_JSON_KEY_SIZE - 1 ? len : QZ_JSON_KEY_SIZE - 1;
    memcpy(entry, text, n);
    entry[n] = '\0';
    ctx->keystack[ctx->keystack_ptr++] = entry;
}

// An empty stack is left alone, which on_key relies on for the first key of an object.
void keystack_pop(qz_json_ctx_t *ctx)
{
    if (ctx->keystack_ptr > 0) {
        ctx->keystack_ptr--;
        free(ctx->keystack[ctx->keystack_ptr]);
        ctx->keystack[ctx->keystack_ptr] = nullptr;
    }
}

void keystack_clear(qz_json_ctx_t *ctx)
{
    while (ctx->keystack_ptr > 0)
        keystack_pop(ctx);
}

void throw_too_deep()
{
    QZ_THROW(APR_EINVAL, "JSON nesting deeper than %d levels", QZ_JSON_MAX_DEPTH);
}

void throw_too_long(size_t len)
{
    QZ_THROW(APR_EINVAL, "JSON text of %zu bytes is longer than the limit of %d bytes", len, QZ_JSON_MAX_INPUT);
}

void throw_nul_in_key()
{
    QZ_THROW(APR_EINVAL, "JSON key holds a NUL byte");
}

void log_parse_error(const char *why, const char *text, size_t len)
{
    // The precision limits what is printed, so the text needs no NUL at its end; the dots show
    // that it was cut.
    int shown = static_cast<int>(len < logged_input_max ? len : logged_input_max);
    QZ_LOG_ERROR("failed to parse json string, %s [%.*s%s]", why, shown, text != nullptr ? text : "",
                 len > logged_input_max ? "..." : "");
}

void log_parse_error(yajl_handle_t *hand, const char *text, size_t len)
{
    // yajl allocates this message and it must go back through yajl_free_error. The handle must
    // still be alive, so callers log before they free the context.
    unsigned char *err = yajl_get_error(hand, 1, reinterpret_cast<const unsigned char *>(text), len);
    log_parse_error(err != nullptr ? reinterpret_cast<const char *>(err) : "", text, len);
    if (err != nullptr)
        yajl_free_error(hand, err);
}

bool date_text(const char *text, size_t len, int64_t *t)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // A cheap test that spares most strings the date parser: 2024-... goes on, while 20240102
    // stops at its fifth byte.
    if (len < 5 || (text[0] != '1' && text[0] != '2') || !digit(text[1]) || !digit(text[2]) || !digit(text[3]) ||
        text[4] != '-')
        return false;
    const char *end = nullptr;
    apr_time_t parsed = 0;
    // The parser must also end exactly at the end of the text, so a date followed by other words
    // stays a string. *t is written only on success.
    if (qz_date_parse_iso_n(&parsed, text, len, &end) != 0 || end != text + len)
        return false;
    *t = parsed;
    return true;
}

bool integer_text(std::string_view text)
{
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    // Refuses an empty text and a lone minus sign, for which the loop below would find nothing
    // wrong.
    if (i == text.size())
        return false;
    for (; i < text.size(); i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

void append(qz_string_t *s, std::string_view text)
{
    if (qz_string_append(s, text.data(), static_cast<int64_t>(text.size())) == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot extend the JSON text");
}

// Text that the host's JSON escape leaves as it is.
bool plain_text(const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            return false;
    }
    return true;
}

void append_with(qz_string_t *s, std::string_view text, std::string_view after)
{
    // One append per token: captured text grows by many small pieces.
    thread_local std::string piece;
    piece.assign(text);
    piece += after;
    append(s, piece);
}

// Gives "ab": for the text ab with a colon as `after`. Only text with quotes, backslashes, control
// characters or bytes from 0x80 up pays for a heap copy to be escaped; its owner frees the copy
// even if an append throws.
void append_quoted(qz_string_t *s, const char *text, size_t len, std::string_view after)
{
    thread_local std::string piece;
    piece.assign(1, '"');
    if (plain_text(text, len)) {
        piece.append(text, len);
    } else {
        qz::string_ptr copy(qz_string_create(text, static_cast<int64_t>(len)));
        if (copy == nullptr)
            QZ_THROW(APR_ENOMEM, "cannot copy a JSON string");
        qz_string_escape_json(copy.get());
        piece.append(copy->buf, copy->len);
    }
    piece += '"';
    piece += after;
    append(s, piece);
}

void strip_trailing_comma(qz_string_t *s)
{
    // The shortest text with a comma to remove has 3 bytes, such as [1, which becomes [1. An
    // opening bracket alone stays, so an empty array ends as [].
    if (s->len > 2 && s->buf[s->len - 1] == ',') {
        s->len--;
        s->buf[s->len] = '\0';
    }
}

bool integer_value(std::string_view text, int64_t *out)
{
    if (!integer_text(text))
        return false;
    // 9223372036854775807 still fits; one more gives an out-of-range error, and *out keeps its old
    // value.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    // Past 64 bits: not an integer here.
    return ec == std::errc() && end == text.data() + text.size();
}

// Throwing and catching on the spot is how the host's exception becomes an exception_ptr, which
// callback_guard can keep until yajl has returned.
std::exception_ptr out_of_memory_exception()
{
    try {
        qz::frame_guard frame;  // thrown here and caught at once
        QZ_THROW(APR_ENOMEM, "out of memory while reading JSON");
    } catch (...) {
        return std::current_exception();
    }
}

callback_guard &reader_guard()
{
    // One per thread, so parsers on different threads do not see each other's exceptions. A stream
    // rereads its records only after its own runs have returned, so they can share it.
    static thread_local callback_guard guard;
    return guard;
}

// Needs n of at least 1. The first byte fixes the length and, for some values, a narrower range
// for the second byte: ED A0 80 would be U+D800 and fails because A0 is above 9F.
size_t utf8_sequence(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0;  // overlong
        else if (c == 0xed)
            hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;  // overlong
        else if (c == 0xf4)
            hi = 0x8f;  // past U+10FFFF
    } else {
        // Continuation bytes, C0 and C1 (which could only start overlong forms) and everything
        // from F5 up cannot begin a sequence.
        return 0;
    }
    // The length is tested first, so a sequence cut off at the end of the text is refused without
    // reading past it.
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return len;
}

bool utf8_valid(std::string_view text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        size_t k = utf8_sequence(p + i, n - i);
        if (k == 0)
            return false;
        i += k;
    }
    return true;
}

std::string utf8_repaired(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        size_t k = utf8_sequence(p + i, n - i);
        if (k == 0) {
            // One replacement for each bad byte, after which reading resumes at the very next one:
            // E2 82 41 becomes two U+FFFD and an A. The result can be up to three times as long as
            // the input.
            out += "\xef\xbf\xbd";
            i++;
        } else {
            out.append(text.data() + i, k);
            i += k;
        }
    }
    return out;
}

namespace {

// The code unit of a \uXXXX escape at i, or -1.
long escape_at(std::string_view t, size_t i)
{
    // Also covers an i at or past the end, so callers may look for a second escape without
    // checking.
    if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u')
        return -1;
    long cp = 0;
    for (size_t k = i + 2; k < i + 6; k++) {
        auto c = static_cast<unsigned char>(t[k]);
        if (!isxdigit(c))
            return -1;
        cp = cp * 16 + (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
    }
    return cp;
}

// Stands for a byte JSON has no place for: yajl refuses it in a string and
// between tokens alike.
constexpr char refused_byte = '\x01';

}  // namespace

std::string_view conformed(std::string &scratch, std::string_view text, bool surrogates)
{
    bool copied = false;
    // Copies on the first change only. Every change keeps the length, so positions found in text
    // are also valid in the copy.
    auto copy = [&]() -> std::string & {
        if (!copied) {
            scratch.assign(text.data(), text.size());
            copied = true;
        }
        return scratch;
    };
    for (char blank : {'\f', '\v'})
        for (size_t i = text.find(blank); i != std::string_view::npos; i = text.find(blank, i + 1))
            copy()[i] = refused_byte;
    if (surrogates) {
        // Inside a string every backslash starts an escape of two bytes or
        // of six, so walking from backslash to backslash keeps in step.
        for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
            long cp = escape_at(text, i);
            if (cp < 0) {
                i += 2;
                continue;
            }
            if (cp >= 0xd800 && cp <= 0xdbff) {
                long low = escape_at(text, i + 6);
                if (low >= 0xdc00 && low <= 0xdfff) {
                    i += 12;
                    continue;
                }
            }
            if (cp >= 0xd800 && cp <= 0xdfff)
                copy().replace(i + 2, 4, "FFFD");
            i += 6;
        }
    }
    // Callers compare the returned pointer with their own text to learn whether anything changed.
    // A changed result points into scratch and lasts only as long as scratch is left alone.
    return copied ? std::string_view(scratch) : text;
}

bool strict_json_value(const char *text, size_t len)
{
    // A form feed or a vertical tab is no blank in JSON.
    std::string_view t(text, len);
    if (t.find('\f') != std::string_view::npos || t.find('\v') != std::string_view::npos)
        return false;
    // yajl's own check lets overlong forms and surrogates through.
    if (!utf8_valid(std::string_view(text, len)))
        return false;
    qz::yajl_ptr h(yajl_alloc(nullptr, nullptr, nullptr));
    if (h == nullptr)
        return false;
    // The final check is needed for text such as 12, where yajl cannot know that the number has
    // ended, and it refuses empty or unfinished input.
    return yajl_parse(h.get(), reinterpret_cast<const unsigned char *>(text), len) == yajl_status_ok &&
           yajl_complete_parse(h.get()) == yajl_status_ok;
}

}  // namespace qz::json
