/* Records built from the input through the record writer and back through
 * yajl. Every output must be one strict JSON object; in the plain form its
 * events must be the record's fields, names and texts repaired to UTF-8. */
#define QZ_LOGMODULE 2
#include "json_events.h"
#include "json_internal.h"
#include "qz/host.h"
#include "qz/json.h"

#include <cstring>

using fuzzjson::Bytes;
using fuzzjson::check;
using fuzzjson::Events;
using fuzzjson::EventsOf;

namespace {

// Bounds the recursion of make_value: from this depth on, the op is forced to 0, an integer,
// whatever the input says.
constexpr int max_depth = 300;

// Builds one value from an op byte and the bytes after it; the caller owns the result. Once the
// input runs out, byte() gives 0, so open containers are filled up with integers 0 and the
// recursion ends by itself.
qz_value_t *make_value(Bytes &in, int depth)
{
    uint8_t op = in.byte();
    if (depth >= max_depth)
        op = 0;
    switch (op % 7) {
    case 0: {
        uint64_t v = 0;
        // The first byte is the highest: six zeros, then 1 and 2, give 258. The shifts are done
        // unsigned, so a set top bit is no overflow.
        for (int i = 0; i < 8; i++)
            v = (v << 8) | in.byte();
        return qz_value_new_integer(static_cast<int64_t>(v));
    }
    case 1: {
        std::string s = in.text();
        return qz_value_new_string_n(s.data(), static_cast<int64_t>(s.size()));
    }
    case 2:
        return qz_value_new_boolean(in.byte() & 1);
    case 3:
        return qz_value_new_undef(QZ_VALUE_TYPE_STRING);
    case 4:
        // The factor leaves a fraction of a second in the time: byte 2 gives 2000006 microseconds.
        return qz_value_new_datetime(static_cast<apr_time_t>(in.byte()) * 1000003);
    default: {
        bool map = op % 7 == 5;
        qz_value_t *c = map ? qz_value_new_map() : qz_value_new_array();
        for (int n = in.byte() % 4; n > 0; n--) {
            // Read for arrays as well, where it goes unused, so both kinds consume the input
            // alike.
            std::string key = in.text();
            qz_value_t *e = make_value(in, depth + 1);
            if (map)
                qz_value_map_set(c, e, key.c_str());
            else
                qz_value_array_push(c, e);
            // Unlike a value given to qz_record_set_field_value, e still belongs to this function
            // after the set or push.
            qz_value_free(e);
        }
        return c;
    }
    }
}

std::string repaired(const char *text, size_t len)
{
    return qz::json::utf8_repaired(std::string_view(text, len));
}

// Appends the events yajl should report once v has been written, with the prefixes EventsOf uses.
// This is a model of the writer's output, so the two must change together. depth is the number of
// containers already open around v.
void expect_value(const qz_value_t *v, int depth, const char *dateformat, Events &out)
{
    if (v == nullptr || !v->defined) {
        out.push_back("n");
        return;
    }
    bool container = v->type == QZ_VALUE_TYPE_ARRAY || v->type == QZ_VALUE_TYPE_MAP;
    // As deep as the readers take, the record's object being the first level.
    if (container && depth >= QZ_JSON_MAX_DEPTH) {
        // With a limit of N, the record's object and containers at depths 1 to N - 1 are written
        // as such; one at depth N is expected as a single string of its text form.
        char *t = qz_value_to_string(v);
        out.push_back("s:" + repaired(t, strlen(t)));
        free(t);
        return;
    }
    switch (v->type) {
    case QZ_VALUE_TYPE_INTEGER:
        out.push_back("i:" + std::to_string(v->v.integer));
        return;
    case QZ_VALUE_TYPE_STRING:
        out.push_back("s:" + repaired(v->v.string->buf, v->v.string->len));
        return;
    case QZ_VALUE_TYPE_BOOLEAN:
        out.push_back(v->v.boolean ? "b:1" : "b:0");
        return;
    case QZ_VALUE_TYPE_DATETIME: {
        char buf[QZ_DATE_BUFSIZE];
        size_t len = 0;
        // A date that can't be formatted is expected as a JSON null.
        out.push_back(qz_date_to_string(buf, dateformat, &len, v->v.datetime) == 0 ? "s:" + std::string(buf, len)
                                                                                   : "n");
        return;
    }
    case QZ_VALUE_TYPE_ARRAY:
        out.push_back("[");
        for (uint32_t i = 0; i < qz_value_containersize(v); i++)
            expect_value(qz_value_array_get(v, i), depth + 1, dateformat, out);
        out.push_back("]");
        return;
    case QZ_VALUE_TYPE_MAP:
        out.push_back("{");
        for (const qz_value_pair_t *p = v->v.map->first; p != nullptr; p = p->next) {
            out.push_back("k:" + repaired(p->key, strlen(p->key)));
            expect_value(p->value, depth + 1, dateformat, out);
        }
        out.push_back("}");
        return;
    default:
        // make_value builds no other type.
        check(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    // One bit per option: 0x11 sets include_hidden and pretty, and with bit 3 clear picks the date
    // format "no such format".
    uint8_t flags = in.byte();
    qz_record_t *r = qz_record_new();
    // Each turn consumes at least the length byte of the name, so the loop ends.
    while (in.more()) {
        std::string name = in.text();
        qz_value_t *v = make_value(in, 1);
        qz_record_set_field_value(r, name.c_str(), v);  // the record's now
    }
    qz_json_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = r;
    ctx.include_hidden = flags & 1;
    ctx.unflatten = (flags >> 1) & 1;
    ctx.detect_nested_json = (flags >> 2) & 1;
    ctx.dateformat = (flags >> 3) & 1 ? "iso" : "no such format";
    int pretty = (flags >> 4) & 1;

    // Taken before the write, so that only assertions failing during it count.
    int failures = qzhost_assertion_failures();
    qz_string_t *json = qz_record_to_json(&ctx, pretty);
    std::string text(json->buf, json->len);
    qz_string_free(json);
    check(qzhost_assertion_failures() == failures);
    check(qz_json_is_valid(text.data(), static_cast<int64_t>(text.size())));
    Events got;
    check(EventsOf(text, got));

    // Both options can change the structure of the output, which expect_value doesn't model.
    // pretty needs no exception, since whitespace makes no events.
    if (!ctx.unflatten && !ctx.detect_nested_json) {
        Events want{"{"};
        for (const qz_record_field_t *f = r->fields; f != nullptr; f = f->next) {
            // raw_event is left out even when include_hidden is set.
            if (strcmp(f->name, "raw_event") == 0 || (!ctx.include_hidden && (f->name[0] == '.' || f->name[0] == '_')))
                continue;
            want.push_back("k:" + repaired(f->name, strlen(f->name)));
            expect_value(&f->value, 1, ctx.dateformat, want);
        }
        want.push_back("}");
        check(got == want);
    }
    qz_record_free(r);
    return 0;
}
