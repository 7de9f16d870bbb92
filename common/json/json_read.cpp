/* JSON text into records: one object into a given record, or a stream of
 * objects, fed in chunks, into one record each. */
#define QZ_LOGMODULE 2
#include "json_internal.h"
#include "qz/own.h"

#include <yajl/yajl_parse.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace qz::json;

// Longest key kept: the key buffers hold 500 bytes.
constexpr int max_key = QZ_JSON_KEY_SIZE - 1;

// When this holds, each finished object becomes a record of its own on ctx->records; otherwise the
// members go into the one record the caller supplied.
bool split_mode(const qz_json_ctx_t *ctx)
{
    return ctx->split_records == 1;
}

// While this holds, values are written as JSON text to tmpstr instead of being set on the record.
// In {"a":{"b":1}} the 1 arrives with in_map at 2 and is captured, unless flatten is 1: then it is
// stored under a.b. Arrays are captured in both modes.
bool capturing(const qz_json_ctx_t *ctx)
{
    return ctx->in_array > 0 || (ctx->in_map > 1 && ctx->flatten != 1);
}

// Outside a top-level object a stream carries nothing that is stored.
bool outside_object(const qz_json_ctx_t *ctx)
{
    return split_mode(ctx) && ctx->in_map == 0;
}

// With flatten the name is the whole dotted path, otherwise the last key alone. The pointer leads
// into the context's own buffers, so it holds only until the next key.
const char *member_name(const qz_json_ctx_t *ctx)
{
    return ctx->flatten == 1 ? ctx->keypath->buf : ctx->current_key;
}

// In a stream the raw text is the object's own: a member named raw_event
// would be overwritten by it, or spliced in front of it.
bool stream_raw_event(const qz_json_ctx_t *ctx, const char *name)
{
    return split_mode(ctx) && strcmp(name, raw_event_field) == 0;
}

// A document whose value is not an object holds no members to store.
struct not_an_object {};

// Runs inside a yajl callback, so the guard keeps the exception until yajl has returned, and
// parse_plain then catches it by its type. A stream skips such values instead of failing.
void refuse_top_level_value(const qz_json_ctx_t *ctx)
{
    if (!split_mode(ctx) && ctx->in_map == 0 && ctx->in_array == 0)
        throw not_an_object{};
}

// Called before the counter goes up, so open maps and arrays together reach QZ_JSON_MAX_DEPTH at
// most and the next opening throws.
void check_depth(const qz_json_ctx_t *ctx)
{
    if (ctx->in_map + ctx->in_array >= QZ_JSON_MAX_DEPTH)
        throw_too_deep();
}

// The record takes a heap value over whole; without a record it is freed here.
void store(qz_record_t *record, const char *name, qz::value_ptr value)
{
    if (record != nullptr)
        qz_record_set_field_value(record, name, value.release());
}

// The caller must have checked that len is at most max_key; that leaves the last byte of the
// buffer for the NUL.
void set_current_key(qz_json_ctx_t *ctx, const char *key, size_t len)
{
    memcpy(ctx->current_key, key, len);
    ctx->current_key[len] = '\0';
}

/* ---- Event handlers ---- */

bool on_start_map(qz_json_ctx_t *ctx)
{
    check_depth(ctx);
    ctx->in_map++;
    // yajl counts consumed bytes from the start of the current run and has already counted the
    // brace, so one back is the brace itself. This holds only while input_str marks the first byte
    // of that run.
    if (split_mode(ctx) && ctx->in_map == 1)
        ctx->raw_event = ctx->input_str + yajl_get_bytes_consumed(ctx->hand) - 1;
    ensure_tmpstr(ctx);
    // key_pending is still 0 for the record's own object, so no text is opened for it. With
    // flatten a nested map is only a longer name, and just the maps inside an array are written
    // out.
    if (ctx->key_pending == 1 && (ctx->flatten != 1 || ctx->in_array != 0))
        append(ctx->tmpstr, "{");
    return true;
}

// A key takes one of three ways: with flatten, outside arrays, it extends the dotted path; in the
// record's own object it becomes current_key; inside a captured value it is just more text.
bool on_key(qz_json_ctx_t *ctx, const char *key, size_t len)
{
    if (outside_object(ctx))
        return true;
    // Must come before any copying, since set_current_key does not check the length itself.
    if (len > static_cast<size_t>(max_key))
        QZ_THROW(APR_EINVAL, "Encountered key longer than maximum %d characters", max_key);
    bool names_a_field = ctx->in_array == 0 && (ctx->flatten == 1 || ctx->in_map <= 1);
    // A field name ends at a NUL: two keys would become one name.
    if (names_a_field && memchr(key, '\0', len) != nullptr)
        throw_nul_in_key();
    // For {"a":{"b":1,"c":2}}: at b the stack holds a, the path becomes a.b and b is pushed. The
    // value 1 clears key_pending, so c first takes b off and the path becomes a.c.
    if (ctx->flatten == 1 && ctx->in_array == 0) {
        // At 0 the previous key has its value but is still on the stack, so it goes. At 1 the
        // previous key either opened the map being read and must stay as a prefix, or named an
        // empty map and was already taken off by on_end_map.
        if (ctx->key_pending == 0)
            keystack_pop(ctx);
        qz_string_set_throw(ctx->keypath, "", 0);
        for (int i = 0; i < ctx->keystack_ptr; i++) {
            append(ctx->keypath, std::string_view(ctx->keystack[i], strlen(ctx->keystack[i])));
            append(ctx->keypath, ".");
        }
        append(ctx->keypath, std::string_view(key, len));
        set_current_key(ctx, key, len);
        keystack_push(ctx, key, len);
        ensure_tmpstr(ctx);
        ctx->key_pending = 1;
    } else if (ctx->in_map <= 1) {
        set_current_key(ctx, key, len);
        ctx->key_pending = 1;
    } else {
        // The comma is added after the value, not here, so key and value join up as "b":1, in the
        // text.
        append_quoted(need_tmpstr(ctx), key, len, ":");
    }
    return true;
}

// A string is stored as a date only when parse_date is set and the whole text reads as one;
// otherwise it is passed on with its length. A member whose full name is raw_event is dropped in
// both modes.
bool on_string(qz_json_ctx_t *ctx, const char *text, size_t len)
{
    if (outside_object(ctx))
        return true;
    refuse_top_level_value(ctx);
    if (capturing(ctx)) {
        append_quoted(need_tmpstr(ctx), text, len, ",");
        return true;
    }
    const char *name = member_name(ctx);
    apr_time_t t = 0;
    if (strcmp(name, raw_event_field) == 0) {
        // The record's own raw text is not taken from the input.
    } else if (ctx->parse_date != 0 && date_text(text, len, &t)) {
        qz_record_set_datetime(ctx->record, name, t);
    } else {
        qz_record_set_string_n(ctx->record, name, text, static_cast<int64_t>(len));
    }
    // Marks the member as finished. Left at 1, the end of the record's own object would look like
    // the end of a captured map, and with flatten the next key would be nested under this one.
    ctx->key_pending = 0;
    return true;
}

bool on_number(qz_json_ctx_t *ctx, const char *text, size_t len)
{
    if (outside_object(ctx))
        return true;
    refuse_top_level_value(ctx);
    if (capturing(ctx)) {
        append_with(need_tmpstr(ctx), std::string_view(text, len), ",");
        return true;
    }
    // The host's integer rule, without a value on the heap for each number.
    const char *name = member_name(ctx);
    // 42 is stored as an integer, while 1.5, 1e3 and 9223372036854775808 fail the test and are
    // stored as strings, spelled as in the input.
    int64_t n = 0;
    if (stream_raw_event(ctx, name)) {
        // not stored
    } else if (integer_value(std::string_view(text, len), &n)) {
        qz_record_set_integer(ctx->record, name, n);
    } else {
        qz_record_set_string_n(ctx->record, name, text, static_cast<int64_t>(len));
    }
    ctx->key_pending = 0;
    return true;
}

bool on_boolean(qz_json_ctx_t *ctx, int b)
{
    if (outside_object(ctx))
        return true;
    refuse_top_level_value(ctx);
    if (capturing(ctx)) {
        append(need_tmpstr(ctx), b ? "true," : "false,");
        return true;
    }
    if (!stream_raw_event(ctx, member_name(ctx)))
        qz_record_set_boolean(ctx->record, member_name(ctx), b);
    ctx->key_pending = 0;
    return true;
}

bool on_null(qz_json_ctx_t *ctx)
{
    if (outside_object(ctx))
        return true;
    refuse_top_level_value(ctx);
    if (capturing(ctx)) {
        append(need_tmpstr(ctx), "null,");
        return true;
    }
    // A null is handed over as an undefined value of string type.
    if (!stream_raw_event(ctx, member_name(ctx)))
        store(ctx->record, member_name(ctx), qz::value_ptr(qz_value_new_undef(QZ_VALUE_TYPE_STRING)));
    ctx->key_pending = 0;
    return true;
}

// Arrays are captured even with flatten, since their elements have no names to build a path from.
// The member's key_pending stays at 1 until the outermost array has ended.
bool on_start_array(qz_json_ctx_t *ctx)
{
    if (outside_object(ctx))
        return true;
    refuse_top_level_value(ctx);
    check_depth(ctx);
    ctx->in_array++;
    ensure_tmpstr(ctx);
    append(ctx->tmpstr, "[");
    return true;
}

bool on_end_array(qz_json_ctx_t *ctx)
{
    if (outside_object(ctx))
        return true;
    qz_string_t *s = close_captured_array(ctx);
    // in_array is already lowered here, so this asks about the surroundings: inside another array
    // or captured map the text goes on, and the comma separates it from what follows.
    if (capturing(ctx)) {
        append(s, ",");
        return true;
    }
    if (ctx->in_array == 0) {
        const char *name = member_name(ctx);
        if (strcmp(name, raw_event_field) != 0)
            qz_record_set_string_n(ctx->record, name, s->buf, s->len);
        // s is ctx->tmpstr itself, so the pointer is cleared with it; ensure_tmpstr makes a new
        // one for the next capture.
        qz_string_free(s);
        ctx->tmpstr = nullptr;
        ctx->key_pending = 0;
    }
    return true;
}

void update_raw_event(qz_json_ctx_t *ctx, const char *upto);
void reset_context(qz_json_ctx_t *ctx);

// Closes a nested map as text or as a path step, and in a stream turns the end of a top-level
// object into a finished record.
bool on_end_map(qz_json_ctx_t *ctx)
{
    // Lowered first, so the tests below see the depth around the map: 0 means the record's own
    // object has just ended.
    ctx->in_map--;
    // Takes off the last key of this map, or, when the map was empty, the key that named it.
    // Either way key_pending tells the next on_key whether one more has to go.
    if (ctx->flatten == 1 && ctx->in_array == 0) {
        keystack_pop(ctx);
    } else if (ctx->key_pending == 1 || ctx->in_array > 0) {
        if (ctx->in_map < 0)
            QZ_THROW(APR_EINVAL, "in_map is negative");
        // For {"a":{"b":1}} tmpstr holds {"b":1, at this point. The comma is dropped and the brace
        // added, and as in_map is 1 the text {"b":1} is stored under a.
        qz_string_t *s = need_tmpstr(ctx);
        strip_trailing_comma(s);
        append(s, "}");
        if (ctx->in_map > 1 || ctx->in_array != 0) {
            append(s, ",");
        } else {
            if (!stream_raw_event(ctx, ctx->current_key))
                qz_record_set_string_n(ctx->record, ctx->current_key, s->buf, s->len);
            qz_string_free(s);
            ctx->tmpstr = nullptr;
            ctx->key_pending = 0;
        }
    }
    if (split_mode(ctx) && ctx->in_map == 0) {
        QZ_ASSERT_RET(ctx->record != NULL, false);
        // The end offset includes the closing brace. This must run before reset_context, which
        // clears the raw_event pointer that marks the start.
        update_raw_event(ctx, ctx->input_str + yajl_get_bytes_consumed(ctx->hand));
        reset_context(ctx);
        qz_record_t *done = ctx->record;
        // The new record is made before the finished one is linked: should this throw, the
        // finished one still belongs to ctx->record alone and is not on the list as well.
        ctx->record = qz_record_new();
        done->next = nullptr;
        done->prev = ctx->records.last;
        if (ctx->records.last != nullptr)
            ctx->records.last->next = done;
        else
            ctx->records.first = done;
        ctx->records.last = done;
    }
    return true;
}

const yajl_callbacks record_callbacks = text_number_callbacks<on_null, on_boolean, on_number, on_string, on_start_map,
                                                              on_key, on_end_map, on_start_array, on_end_array>();

/* ---- Context ---- */

void create_yajl_context(qz_json_ctx_t *ctx)
{
    QZ_ASSERT_RET(ctx->hand == NULL, );
    yajl_handle h = yajl_alloc(&record_callbacks, nullptr, ctx);
    if (h == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot allocate a JSON parser");
    yajl_config(h, yajl_allow_comments, 1);
    // Without this yajl would report an error at the second object of a stream.
    if (ctx->split_records != 0)
        yajl_config(h, yajl_allow_multiple_values, 1);
    ctx->hand = h;
}

void free_yajl_context(qz_json_ctx_t *ctx)
{
    QZ_ASSERT_RET(ctx->hand != NULL, );
    yajl_free(ctx->hand);
    ctx->hand = nullptr;
}

// Returns to the state between two objects. Buffers are emptied but kept for reuse, and the
// parser, the record and input_str are left alone, so on_end_map can call this in the middle of a
// run.
void reset_context(qz_json_ctx_t *ctx)
{
    keystack_clear(ctx);
    if (ctx->tmpstr != nullptr)
        qz_string_set_throw(ctx->tmpstr, "", 0);
    if (ctx->keypath != nullptr)
        qz_string_set_throw(ctx->keypath, "", 0);
    if (ctx->current_key != nullptr)
        ctx->current_key[0] = '\0';
    ctx->in_array = 0;
    ctx->in_map = 0;
    ctx->key_pending = 0;
    ctx->raw_event = nullptr;
}

// Appends the open object's text from raw_event up to `upto` to the record's raw text.
void update_raw_event(qz_json_ctx_t *ctx, const char *upto)
{
    QZ_ASSERT_RET(ctx->record != NULL, );
    QZ_ASSERT_RET(ctx->input_str != NULL, );
    QZ_ASSERT_RET(ctx->raw_event != NULL, );
    QZ_ASSERT_RET(ctx->record->raw_event != NULL, );
    auto raw_event_len = upto - ctx->raw_event;
    QZ_ASSERT_RET(raw_event_len > 0, );
    // An object that spans chunks arrives in pieces, for example {"a": at the end of one chunk and
    // 1} when it closes in the next. The limit therefore applies to the sum, not to the piece.
    size_t total = ctx->record->raw_event->len + static_cast<size_t>(raw_event_len);
    if (total > QZ_JSON_MAX_INPUT)
        throw_too_long(total);
    append(ctx->record->raw_event, std::string_view(ctx->raw_event, static_cast<size_t>(raw_event_len)));
}

void renew_record(qz_json_ctx_t *ctx)
{
    qz_record_free(ctx->record);
    // Cleared before the new record is made, so that an exception there leaves no pointer to the
    // freed one.
    ctx->record = nullptr;
    ctx->record = qz_record_new();
}

// One run of yajl over the bytes (or its final check when text is NULL);
// what a handler threw is thrown here.
yajl_status run(qz_json_ctx_t *ctx, const char *text, size_t len)
{
    callback_guard &guard = reader_guard();
    // Forgets anything an earlier run left behind, so that what is thrown below comes from this
    // run.
    guard.clear();
    yajl_status st = text != nullptr ? yajl_parse(ctx->hand, reinterpret_cast<const unsigned char *>(text), len)
                                     : yajl_complete_parse(ctx->hand);
    guard.rethrow();
    return st;
}

void parse_plain(qz_json_ctx_t *ctx, const char *text, size_t len)
{
    if (len > QZ_JSON_MAX_INPUT)
        throw_too_long(len);
    std::string scratch;
    // The whole text is at hand, so lone surrogates can be replaced before yajl sees them. The
    // length does not change, which is why len also fits the bytes fed.
    std::string_view fed = conformed(scratch, std::string_view(text, len), true);
    // The plain path sets up and tears down the context itself, so the caller must not leave a
    // parser in ctx->hand.
    qz_json_init_context(ctx);
    bool ok = false, object = true;
    QZ_TRY
    {
        try {
            // The second call is the final check: it catches a text that stops in the middle of an
            // object. Members read before an error stay in the caller's record.
            ok = run(ctx, fed.data(), len) == yajl_status_ok && run(ctx, nullptr, 0) == yajl_status_ok;
        } catch (const not_an_object &) {
            object = false;
        }
    }
    QZ_CATCH(e)
    {
        qz_json_free_context(ctx);
        QZ_RETHROW(e);
    }
    QZ_END_TRY;
    if (!object)
        log_parse_error("the document is not a JSON object", text, len);
    else if (!ok)
        log_parse_error(ctx->hand, text, len);
    qz_json_free_context(ctx);
}

// The record read again from its whole text, as one document.
qz_record_t *reread(const qz_json_ctx_t *stream, const qz_string_t *raw)
{
    // Owned here until it is returned. The context below has split_records at 0, so it reads into
    // this record and does not free it, and the raw text is set after the parse because the parse
    // drops a raw_event string.
    qz_record_t *fresh = qz_record_new();
    QZ_TRY
    {
        qz_json_ctx_t one;
        memset(&one, 0, sizeof(one));
        one.record = fresh;
        one.flatten = stream->flatten;
        one.parse_date = stream->parse_date;
        parse_plain(&one, raw->buf, raw->len);
        qz_record_set_string_n(fresh, raw_event_field, raw->buf, raw->len);
    }
    QZ_CATCH(e)
    {
        qz_record_free(fresh);
        QZ_RETHROW(e);
    }
    QZ_END_TRY;
    return fresh;
}

/* A stream's string can span chunks, and yajl decodes it whole: an escape of
 * a lone surrogate is known only once the string has ended. An object that
 * holds one is read again from its whole text; those are rare. */
void reread_lone_surrogates(qz_json_ctx_t *ctx, qz_record_t *r)
{
    std::string scratch;
    for (; r != nullptr; r = r->next) {
        std::string_view raw(r->raw_event->buf, r->raw_event->len);
        // conformed returns its argument itself when nothing had to change, so equal pointers mean
        // the record is fine as it is.
        if (conformed(scratch, raw, true).data() == raw.data())
            continue;
        qz_record_t *fresh = reread(ctx, r->raw_event);
        // The list is touched only after the reread has succeeded; if it throws, the old record
        // stays linked where it was.
        fresh->prev = r->prev;
        fresh->next = r->next;
        (r->prev != nullptr ? r->prev->next : ctx->records.first) = fresh;
        (r->next != nullptr ? r->next->prev : ctx->records.last) = fresh;
        // Unlinked before it is freed, since its neighbours now point to the new record.
        r->next = r->prev = nullptr;
        qz_record_free(r);
        r = fresh;
    }
}

void log_error_context(const char *text, size_t len, size_t p)
{
    // p counts from 1 and must lie within 1 to len, so text[p - 1] is the byte shown between the
    // arrows. With p at 5 and len at 20, 4 bytes are shown before it and 15 after.
    size_t before = p - 1 < 16 ? p - 1 : 16;
    size_t after = len - p < 16 ? len - p : 16;
    QZ_LOG_DEBUG("Error near symbol %ld: %.*s ==>%c<== %.*s", static_cast<long>(p), static_cast<int>(before),
                 text + p - 1 - before, text[p - 1], static_cast<int>(after), text + p);
}

// A yajl handle cannot go on after an error, so it is replaced, and the half-read record goes with
// it. Records already on the list stay. The caller must set input_str for the next run.
void restart(qz_json_ctx_t *ctx)
{
    renew_record(ctx);
    free_yajl_context(ctx);
    create_yajl_context(ctx);
    reset_context(ctx);
}

// Reads one chunk. After an error the parser restarts just behind the failing place, so one broken
// object does not cost the objects that follow. An object still open at the end continues in the
// next call.
void parse_split(qz_json_ctx_t *ctx, const char *text, size_t len)
{
    QZ_ASSERT_RET(ctx->hand != NULL, );
    // Remembers the end of the list, so that the check for lone surrogates covers only the records
    // this chunk finishes.
    qz_record_t *before = ctx->records.last;
    // yajl reads the conformed bytes; offsets and the records' raw texts are
    // those of the chunk.
    std::string scratch;
    const char *fed = conformed(scratch, std::string_view(text, len), false).data();
    ctx->input_str = text;
    // The earlier part of an open object was saved when the last chunk ended, so its text
    // continues at the first byte of this one.
    if (ctx->in_map != 0)
        ctx->raw_event = text;
    size_t offset = 0;
    unsigned errors = 0;
    while (offset < len) {
        bool failed = false;
        yajl_status st = yajl_status_ok;
        QZ_TRY
        {
            st = run(ctx, fed + offset, len - offset);
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, nullptr);
            failed = true;
        }
        QZ_END_TRY;
        size_t consumed = yajl_get_bytes_consumed(ctx->hand);
        if (!failed && st == yajl_status_ok)
            break;  // all of it: the parser keeps its state for the next chunk
        size_t p = offset + consumed;
        // Always move on, or an error that consumes nothing would repeat.
        if (p <= offset)
            p = offset + 1;
        // An error within the first byte after a restart belongs to the same stretch of bad input.
        // With offset 10 and consumed 0, p becomes 11 and the byte is skipped without being logged
        // or counted again.
        if (!(consumed <= 1 && offset > 0)) {
            log_error_context(text, len, p);
            errors++;
        }
        restart(ctx);
        // The next run counts its bytes from here, and on_start_map and on_end_map add that count
        // to input_str.
        ctx->input_str = text + p;
        offset = p;
    }
    // The chunk's memory is not kept, so the open object's text must be copied before returning.
    if (ctx->in_map != 0) {
        QZ_TRY
        {
            update_raw_event(ctx, text + len);
        }
        QZ_CATCH(e)
        {
            // The open object is too long to keep: it is dropped.
            qz_log_exception(QZ_LOGMODULE, e, nullptr);
            errors++;
            restart(ctx);
        }
        QZ_END_TRY;
    }
    QZ_TRY
    {
        reread_lone_surrogates(ctx, before != nullptr ? before->next : ctx->records.first);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, nullptr);
    }
    QZ_END_TRY;
    if (errors > 0)
        QZ_LOG_WARNING("Encountered %u JSON errors", errors);
}

}  // namespace

extern "C" {

// A stream's caller runs this once before the first chunk; parse_plain does it for a single
// document. The struct must start zeroed, because the pointers found in it are reused or freed.
void qz_json_init_context(qz_json_ctx_t *ctx)
{
    QZ_ASSERT_RET(ctx != NULL, );
    create_yajl_context(ctx);
    keystack_clear(ctx);
    if (ctx->current_key == nullptr) {
        ctx->current_key = static_cast<char *>(malloc(QZ_JSON_KEY_SIZE));
        if (ctx->current_key == nullptr)
            QZ_THROW(APR_ENOMEM, "cannot allocate a key");
    }
    ctx->current_key[0] = '\0';
    if (ctx->flatten == 1) {
        if (ctx->keypath == nullptr)
            ctx->keypath = qz_string_create_throw("", 0);
        else
            qz_string_set_throw(ctx->keypath, "", 0);
    }
    ctx->key_pending = 0;
    ctx->in_array = 0;
    ctx->in_map = 0;
    if (ctx->tmpstr != nullptr) {
        qz_string_free(ctx->tmpstr);
        ctx->tmpstr = nullptr;
    }
    if (ctx->split_records != 0)
        renew_record(ctx);
}

// A negative len means that the text ends at its NUL. A stream keeps its state between calls,
// while a plain parse leaves the context freed.
void qz_json_parse(qz_json_ctx_t *ctx, const char *text, int64_t len)
{
    QZ_ASSERT_RET(ctx != NULL, );
    if (text == nullptr)
        text = "";
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    if (ctx->split_records != 0)
        parse_split(ctx, text, n);
    else
        parse_plain(ctx, text, n);
}

// In a stream the unfinished record and all records still on the list are freed too, so a caller
// takes off those it wants to keep first. Without a stream the record is the caller's and stays.
// Pointers are cleared, so the context can be set up again.
void qz_json_free_context(qz_json_ctx_t *ctx)
{
    QZ_ASSERT_RET(ctx != NULL, );
    if (ctx->tmpstr != nullptr)
        qz_string_free(ctx->tmpstr);
    ctx->tmpstr = nullptr;
    if (ctx->keypath != nullptr)
        qz_string_free(ctx->keypath);
    ctx->keypath = nullptr;
    free(ctx->current_key);
    ctx->current_key = nullptr;
    keystack_clear(ctx);
    if (ctx->split_records != 0) {
        qz_record_free(ctx->record);
        ctx->record = nullptr;
    }
    if (ctx->hand != nullptr)
        free_yajl_context(ctx);
    while (ctx->records.first != nullptr) {
        qz_record_t *r = ctx->records.first;
        ctx->records.first = r->next;
        r->next = nullptr;
        r->prev = nullptr;
        qz_record_free(r);
    }
    ctx->records.last = nullptr;
}

}  // extern "C"
