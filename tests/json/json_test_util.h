/* Helpers of the JSON tests: records built from a few lines, strings compared as text. */
#ifndef QZ_TEST_JSON_UTIL_H
#define QZ_TEST_JSON_UTIL_H

#include "qz/host.h"
#include "qz/json.h"
#include "qz/qz.h"

#include <cstring>
#include <memory>
#include <string>

namespace qztest {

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

/* Stores a heap value under name; the record takes the payload, the emptied value is freed here. */
inline void SetValue(qz_record_t *r, const char *name, qz_value_t *v)
{
    qz_record_set_field_value(r, name, v);
    qz_value_free(v);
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

} // namespace qztest

#endif
