/* Helpers of the JSON tests: records built from a few lines, strings compared as text. */
#ifndef QZ_TEST_JSON_UTIL_H
#define QZ_TEST_JSON_UTIL_H

#include "qz/host.h"
#include "qz/json.h"
#include "qz/qz.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace qztest {

/* U+FFFD, the replacement character, in UTF-8; and U+1F600. */
inline const std::string replacement = "\xef\xbf\xbd";
inline const std::string grin = "\xf0\x9f\x98\x80";

struct RecordFree {
    void operator()(qz_record_t *r) const { qz_record_free(r); }
};
using Record = std::unique_ptr<qz_record_t, RecordFree>;

struct ValueFree {
    void operator()(qz_value_t *v) const { qz_value_free(v); }
};
using Value = std::unique_ptr<qz_value_t, ValueFree>;

inline Record NewRecord()
{
    return Record(qz_record_new());
}

/* Stores a heap value under name; the record takes it over whole. */
inline void SetValue(qz_record_t *r, const char *name, qz_value_t *v)
{
    qz_record_set_field_value(r, name, v);
}

inline std::string Text(const qz_string_t *s)
{
    return s != nullptr ? std::string(s->buf, s->len) : std::string("<none>");
}

/* The text of a heap string, which is freed. */
inline std::string Take(qz_string_t *s)
{
    std::string t = Text(s);
    qz_string_free(s);
    return t;
}

inline qz_value_t *StringValue(const std::string &s)
{
    return qz_value_new_string_n(s.data(), static_cast<int64_t>(s.size()));
}

/* Bytes as text, a NUL shown as \\0. */
inline std::string Shown(const char *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += p[i] == '\0' ? std::string("\\0") : std::string(1, p[i]);
    return out;
}

/* A value as text: strings as their bytes, datetimes as microseconds. */
inline std::string Describe(const qz_value_t *v)
{
    if (v == nullptr)
        return "<none>";
    if (!v->defined)
        return "undef";
    if (v->type == QZ_VALUE_TYPE_STRING)
        return v->v.string != nullptr ? Shown(v->v.string->buf, v->v.string->len) : "<no string>";
    if (v->type == QZ_VALUE_TYPE_DATETIME)
        return std::to_string(v->v.datetime);
    char *t = qz_value_to_string(v);
    std::string out = t != nullptr ? t : "<no text>";
    free(t);
    return out;
}

/* "name(type)=text" for every field but raw_event, then "raw=text" when the raw text is not empty. */
inline std::string Fields(const qz_record_t *r, bool with_raw = true)
{
    std::string out;
    auto add = [&](const std::string &s) { out += (out.empty() ? "" : " ") + s; };
    for (const qz_record_field_t *f = r->fields; f != nullptr; f = f->next)
        if (strcmp(f->name, "raw_event") != 0)
            add(std::string(f->name) + "(" + std::to_string(f->value.type) + ")=" + Describe(&f->value));
    if (with_raw && r->raw_event != nullptr && r->raw_event->len > 0)
        add("raw=" + Text(r->raw_event));
    return out;
}

}  // namespace qztest

#endif
