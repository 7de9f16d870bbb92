/* Outside JSON through the record reader. A whole document is read, written
 * back with the record writer and read again: both records must agree
 * (texts compared as the writer repairs them to UTF-8). The same bytes, cut
 * in three chunks, go through the stream reader, and each record it makes
 * must be what its own raw text gives as a document. */
#define QZ_LOGMODULE 2
#include "json_events.h"
#include "json_internal.h"
#include "qz/host.h"
#include "qz/json.h"

#include <cstring>
#include <string>
#include <utility>

using fuzzjson::check;

namespace {

std::string repaired(const char *p, size_t n)
{
    return qz::json::utf8_repaired(std::string_view(p, n));
}

std::string describe(const qz_record_t *r)
{
    std::string out;
    for (const qz_record_field_t *f = r->fields; f != nullptr; f = f->next) {
        if (strcmp(f->name, "raw_event") == 0)
            continue;
        const qz_value_t *v = &f->value;
        out += repaired(f->name, strlen(f->name)) + "\x01" + std::to_string(v->type) + "\x01";
        if (!v->defined)
            out += "undef";
        else if (v->type == QZ_VALUE_TYPE_STRING)
            out += repaired(v->v.string->buf, v->v.string->len);
        else if (v->type == QZ_VALUE_TYPE_INTEGER)
            out += std::to_string(v->v.integer);
        else if (v->type == QZ_VALUE_TYPE_BOOLEAN)
            out += v->v.boolean ? "1" : "0";
        else if (v->type == QZ_VALUE_TYPE_DATETIME)
            out += std::to_string(v->v.datetime);
        else
            check(false);
        out += "\x02";
    }
    return out;
}

// Reads one document; false when a handler raised.
bool read_plain(const char *text, size_t len, int flatten, int parse_date, qz_record_t *r)
{
    qz_json_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = r;
    ctx.flatten = flatten;
    ctx.parse_date = parse_date;
    bool ok = true;
    QZ_TRY
    {
        qz_json_parse(&ctx, text, static_cast<int64_t>(len));
    }
    QZ_CATCH(e)
    {
        ok = false;
    }
    QZ_END_TRY;
    check(ctx.hand == nullptr && ctx.tmpstr == nullptr && ctx.current_key == nullptr);
    return ok;
}

void stream(const uint8_t *data, size_t size, size_t cut1, size_t cut2, int flatten, int parse_date)
{
    qz_json_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.split_records = 1;
    ctx.flatten = flatten;
    ctx.parse_date = parse_date;
    qz_json_init_context(&ctx);
    const char *text = reinterpret_cast<const char *>(data);
    if (cut1 > cut2)
        std::swap(cut1, cut2);
    size_t cuts[] = {0, cut1, cut2, size};
    for (int i = 0; i < 3; i++)
        qz_json_parse(&ctx, text + cuts[i], static_cast<int64_t>(cuts[i + 1] - cuts[i]));
    qz_record_t *prev = nullptr;
    for (qz_record_t *r = ctx.records.first; r != nullptr; prev = r, r = r->next) {
        check(r->prev == prev);
        check(r->raw_event->len > 0);
        // A record of the stream is what its own text gives as a document.
        qz_record_t *alone = qz_record_new();
        check(read_plain(r->raw_event->buf, r->raw_event->len, flatten, parse_date, alone));
        check(describe(alone) == describe(r));
        qz_record_free(alone);
    }
    check(ctx.records.last == prev);
    qz_json_free_context(&ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzjson::Quiet();
    if (size < 1)
        return 0;
    int flatten = data[0] & 1, parse_date = (data[0] >> 1) & 1;
    size_t cut1 = size > 1 ? data[0] % size : 0;
    data++;
    size--;
    const char *text = reinterpret_cast<const char *>(data);

    qz_record_t *first = qz_record_new();
    if (read_plain(text, size, flatten, parse_date, first)) {
        qz_json_ctx_t w;
        memset(&w, 0, sizeof(w));
        w.record = first;
        w.include_hidden = 1;
        w.dateformat = "iso";
        qz_string_t *json = qz_record_to_json(&w, 0);
        check(qz_json_is_valid(json->buf, json->len));
        qz_record_t *second = qz_record_new();
        check(read_plain(json->buf, json->len, 0, parse_date, second));
        check(describe(first) == describe(second));
        qz_record_free(second);
        qz_string_free(json);
    }
    qz_record_free(first);

    stream(data, size, cut1 < size ? cut1 : size, size - size / 3, flatten, parse_date);
    return 0;
}
