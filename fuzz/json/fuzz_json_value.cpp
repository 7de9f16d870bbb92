/* Outside JSON through the value reader; a value it builds is written back
 * with the value writer and read again, and the two trees must agree. */
#define QZ_LOGMODULE 2
#include "json_events.h"
#include "json_internal.h"
#include "qz/host.h"
#include "qz/json.h"

#include <cstring>
#include <string>

using fuzzjson::check;

namespace {

// Counts container levels: a scalar, an undefined value or a null pointer gives 0, [] gives 1 and
// [[1]] gives 2 (inner array 0 + 1, outer 1 + 1).
int depth_of(const qz_value_t *v)
{
    int d = 0;
    if (v != nullptr && v->defined && v->type == QZ_VALUE_TYPE_ARRAY)
        for (uint32_t i = 0; i < qz_value_containersize(v); i++)
            d = std::max(d, depth_of(qz_value_array_get(v, i)));
    if (v != nullptr && v->defined && v->type == QZ_VALUE_TYPE_MAP)
        for (const qz_value_pair_t *p = v->v.map->first; p != nullptr; p = p->next)
            d = std::max(d, depth_of(p->value));
    bool container = v != nullptr && v->defined && (v->type == QZ_VALUE_TYPE_ARRAY || v->type == QZ_VALUE_TYPE_MAP);
    return d + (container ? 1 : 0);
}

// Flattens a tree into one string, so that two trees agree when their strings are equal. The type
// number goes before each defined value, which keeps the integer 1 apart from the string "1". Map
// pairs are taken in list order, so a changed order counts as a difference.
std::string describe(const qz_value_t *v)
{
    if (v == nullptr || !v->defined)
        return "null";
    std::string out = std::to_string(v->type) + ":";
    switch (v->type) {
    case QZ_VALUE_TYPE_ARRAY:
        out += "[";
        for (uint32_t i = 0; i < qz_value_containersize(v); i++)
            out += describe(qz_value_array_get(v, i)) + ",";
        return out + "]";
    case QZ_VALUE_TYPE_MAP:
        out += "{";
        for (const qz_value_pair_t *p = v->v.map->first; p != nullptr; p = p->next)
            out += qz::json::utf8_repaired(p->key) + "=" + describe(p->value) + ",";
        return out + "}";
    case QZ_VALUE_TYPE_STRING:
        return out + qz::json::utf8_repaired(std::string_view(v->v.string->buf, v->v.string->len));
    default: {
        // The text is owned here and must be freed; "?" stands in when there is none.
        char *t = qz_value_to_string(v);
        out += t != nullptr ? t : "?";
        free(t);
        return out;
    }
    }
}

// A raise skips the assignment, so the result is then null and *raised is true. The caller owns a
// value that is returned.
qz_value_t *read(const char *text, size_t len, int parse_date, int short_strings, bool *raised)
{
    qz_value_t *v = nullptr;
    *raised = false;
    QZ_TRY
    {
        v = qz_json_value_parse(parse_date, short_strings, text, static_cast<int64_t>(len));
    }
    QZ_CATCH(e)
    {
        *raised = true;
    }
    QZ_END_TRY;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzjson::Quiet();
    if (size < 1)
        return 0;
    // Bit 0 sets parse_date, bit 1 short_strings, and bit 2 goes to the writer below: a first byte
    // of 5 gives 1, 0 and 1.
    int parse_date = data[0] & 1, short_strings = (data[0] >> 1) & 1;
    bool raised = false;
    qz_value_t *v = read(reinterpret_cast<const char *>(data + 1), size - 1, parse_date, short_strings, &raised);
    // Checked both ways: a null without a raise aborts too.
    check(raised == (v == nullptr));
    // The writer nests as deep as the reader takes: every tree goes round.
    check(v == nullptr || depth_of(v) <= QZ_JSON_MAX_DEPTH);
    if (v != nullptr && v->defined) {
        qz_json_ctx_t w;
        memset(&w, 0, sizeof(w));
        w.dateformat = "iso";
        qz_string_t *json = qz_value_to_json(v, &w, data[0] & 4 ? 1 : 0, nullptr);
        check(qz::json::strict_json_value(json->buf, json->len));
        // Read with the same two switches as the first time, so both trees are built under the
        // same rules.
        qz_value_t *again = read(json->buf, json->len, parse_date, short_strings, &raised);
        check(!raised && again != nullptr);
        check(describe(v) == describe(again));
        qz_value_free(again);
        qz_string_free(json);
    }
    if (v != nullptr)
        qz_value_free(v);
    return 0;
}
