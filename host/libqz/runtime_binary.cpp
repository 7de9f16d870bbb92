/* The "binary" record framing: writer, decoder and the input reader. */
#define QZ_LOGMODULE 3
#include "qz/binary.h"
#include "qz/own.h"
#include "runtime.h"

#include <cstring>
#include <memory>
#include <string>

#include <sys/socket.h>

namespace qzrt {
namespace {

using qz::record_ptr;
using qz::value_ptr;

// ---- writing ----

void put_u8(std::string &out, uint8_t v)
{
    out.push_back(static_cast<char>(v));
}

// Shifts fix the byte order as low byte first on any machine: 0x0102 goes out as 02 01.
// Cursor::u16 reads it back the same way.
void put_u16(std::string &out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string &out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Overwrites four bytes that an earlier put_u32 reserved at this offset and does not grow the
// string. Lengths are filled in this way because they are known only after the body has been
// written.
void patch_u32(std::string &out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Both checks come before the first byte is put, so a refused name adds nothing. The length must
// fit the two bytes in front of it, and a zero byte inside would be refused by Cursor::name on
// reading.
bool put_name(std::string &out, const char *name, size_t len)
{
    if (len > 0xffff || memchr(name, '\0', len) != nullptr)
        return false;
    put_u16(out, static_cast<uint16_t>(len));
    out.append(name, len);
    return true;
}

// Appends a head of six bytes (type, flags, length) and then the body; a defined integer 5 takes 6
// + 8 = 14 bytes. On failure out keeps the part already written, so the caller must drop the whole
// buffer, as qz_binary_record_write does.
bool put_value(std::string &out, const qz_value_t *value, int depth)
{
    value = qz_value_real_value(value);
    if (value == nullptr)
        return false;
    int type = value->type;
    put_u8(out, static_cast<uint8_t>(type));
    put_u8(out, value->defined ? 1 : 0);
    // Kept as an offset, not a pointer: the string may move its storage while the body is
    // appended.
    size_t len_at = out.size();
    put_u32(out, 0);
    size_t body_at = out.size();
    // The type was cut to one byte above, so a number outside this list has to fail here. The list
    // matches the one in get_head, which refuses the same types.
    switch (type) {
    case QZ_VALUE_TYPE_INTEGER:
    case QZ_VALUE_TYPE_DATETIME:
    case QZ_VALUE_TYPE_BOOLEAN:
    case QZ_VALUE_TYPE_STRING:
    case QZ_VALUE_TYPE_BINARY:
    case QZ_VALUE_TYPE_IPADDR:
    case QZ_VALUE_TYPE_ARRAY:
    case QZ_VALUE_TYPE_MAP:
    case QZ_VALUE_TYPE_UNKNOWN:
        break;
    default:
        return false;
    }
    // An undefined value keeps a length of zero, which get_head insists on.
    if (value->defined) {
        switch (type) {
        case QZ_VALUE_TYPE_INTEGER:
            put_u64(out, static_cast<uint64_t>(value->v.integer));
            break;
        case QZ_VALUE_TYPE_DATETIME:
            put_u64(out, static_cast<uint64_t>(value->v.datetime));
            break;
        case QZ_VALUE_TYPE_BOOLEAN:
            put_u8(out, value->v.boolean ? 1 : 0);
            break;
        case QZ_VALUE_TYPE_STRING:
            // A NULL string is written with length zero, and so reads back as an empty string.
            if (value->v.string != nullptr)
                out.append(value->v.string->buf, value->v.string->len);
            break;
        case QZ_VALUE_TYPE_BINARY:
            if (value->v.binary.len > 0)
                out.append(reinterpret_cast<const char *>(value->v.binary.data), value->v.binary.len);
            break;
        case QZ_VALUE_TYPE_IPADDR:
            // The family itself is not written; get_body tells it from the length, 4 or 16 bytes.
            if (value->v.ipaddr.family == AF_INET)
                out.append(reinterpret_cast<const char *>(value->v.ipaddr.addr), 4);
            else if (value->v.ipaddr.family == AF_INET6)
                out.append(reinterpret_cast<const char *>(value->v.ipaddr.addr), 16);
            else
                return false;
            break;
        case QZ_VALUE_TYPE_ARRAY: {
            // A field's own value has depth 0. Refusing a container at QZ_BINARY_MAX_DEPTH keeps
            // its elements from going deeper than get_head accepts, and bounds the recursion.
            if (depth >= QZ_BINARY_MAX_DEPTH)
                return false;
            uint32_t n = qz_value_containersize(value);
            put_u32(out, n);
            for (uint32_t i = 0; i < n; ++i)
                if (!put_value(out, qz_value_array_get(value, i), depth + 1))
                    return false;
            break;
        }
        case QZ_VALUE_TYPE_MAP: {
            if (depth >= QZ_BINARY_MAX_DEPTH)
                return false;
            const qz_value_map_t *map = value->v.map;
            uint32_t n = 0;
            // The count stands in front of the pairs, so the list is walked once to count and once
            // to write.
            for (const qz_value_pair_t *p = map != nullptr ? map->first : nullptr; p != nullptr; p = p->next)
                ++n;
            put_u32(out, n);
            for (const qz_value_pair_t *p = map != nullptr ? map->first : nullptr; p != nullptr; p = p->next) {
                // A NULL key goes out as an empty name. get_map accepts that, while an empty field
                // name at the top of a record is refused.
                const char *key = p->key != nullptr ? p->key : "";
                if (!put_name(out, key, strlen(key)) || !put_value(out, p->value, depth + 1))
                    return false;
            }
            break;
        }
        default:  // unknown: no payload
            break;
        }
    }
    size_t len = out.size() - body_at;
    // Nested values come through here too, so the limit holds for each container and each element,
    // and is tested before the length is narrowed to 32 bits.
    if (len > QZ_BINARY_MAX_BODY)
        return false;
    patch_u32(out, len_at, static_cast<uint32_t>(len));
    return true;
}

// ---- reading ----

struct Cursor {
    // The unread bytes run from p up to, but not including, end. The cursor only points into the
    // caller's buffer, which must outlive it. Each read checks left() first, so p never passes
    // end.
    const uint8_t *p;
    const uint8_t *end;

    size_t left() const { return static_cast<size_t>(end - p); }
    bool u8(uint8_t &v)
    {
        if (left() < 1)
            return false;
        v = *p++;
        return true;
    }
    bool u16(uint16_t &v)
    {
        if (left() < 2)
            return false;
        v = static_cast<uint16_t>(p[0] | (p[1] << 8));
        p += 2;
        return true;
    }
    // Goes from the last byte to the first, so the first byte ends up lowest: 05 01 00 00 becomes
    // 0x105, or 261. When bytes are lacking, neither v nor the position changes.
    template <typename T>
    bool le(T &v)
    {
        if (left() < sizeof(T))
            return false;
        v = 0;
        for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i)
            v = static_cast<T>((v << 8) | p[i]);
        p += sizeof(T);
        return true;
    }
    bool u32(uint32_t &v) { return le(v); }
    bool u64(uint64_t &v) { return le(v); }
    // On failure the length may already have been consumed, so the cursor cannot be used to try
    // again; the callers give up on the whole record.
    bool name(std::string &s, bool allow_empty)
    {
        uint16_t n;
        if (!u16(n) || left() < n || (n == 0 && !allow_empty))
            return false;
        // Names are passed on as C strings, where a zero byte inside would cut them short and make
        // two different names equal.
        if (memchr(p, '\0', n) != nullptr)
            return false;
        s.assign(reinterpret_cast<const char *>(p), n);
        p += n;
        return true;
    }
};

// A decoded value this code still owns; built in place, no shell on the heap.
struct OwnedValue {
    qz_value_t v;
    // get_body expects a value that starts empty, and the destructor may run before anything has
    // been decoded, so the whole struct is zeroed.
    OwnedValue() { memset(&v, 0, sizeof(v)); }
    ~OwnedValue() { qz_value_kill(&v); }
    OwnedValue(const OwnedValue &) = delete;
    OwnedValue &operator=(const OwnedValue &) = delete;
};

// Type, flags and length in front of a value.
struct ValueHead {
    uint8_t type;
    bool defined;
    // Ends where the head's length says, so decoding this value cannot run into the next one.
    Cursor body;
};

// Reads the head of a value and moves the cursor past its body.
bool get_head(Cursor &c, int depth, ValueHead &h)
{
    // get_value, get_body and the container readers call one another, so this test is what stops
    // deeply nested input from using up the stack.
    if (depth > QZ_BINARY_MAX_DEPTH)
        return false;
    uint8_t type, flags;
    uint32_t len;
    // The length is compared with what is left before a cursor is made from it, so body never
    // points past the input. Only the lowest flag bit may be set; flags of 2 or 3 are refused.
    if (!c.u8(type) || !c.u8(flags) || !c.u32(len) || c.left() < len || (flags & ~1u) != 0)
        return false;
    h.body = Cursor{c.p, c.p + len};
    // The caller's cursor skips the body before it is decoded. This lets find_raw_text pass over a
    // field by reading its head alone.
    c.p += len;
    switch (type) {
    case QZ_VALUE_TYPE_INTEGER:
    case QZ_VALUE_TYPE_STRING:
    case QZ_VALUE_TYPE_DATETIME:
    case QZ_VALUE_TYPE_BOOLEAN:
    case QZ_VALUE_TYPE_BINARY:
    case QZ_VALUE_TYPE_IPADDR:
    case QZ_VALUE_TYPE_ARRAY:
    case QZ_VALUE_TYPE_MAP:
    case QZ_VALUE_TYPE_UNKNOWN:
        break;
    default:
        return false;
    }
    h.type = type;
    h.defined = flags & 1;
    return h.defined || len == 0;
}

bool get_body(ValueHead &h, int depth, qz_value_t &out);

// On failure out may hold part of a value, so callers pass the inside of an OwnedValue.
bool get_value(Cursor &c, int depth, qz_value_t &out)
{
    ValueHead h;
    return get_head(c, depth, h) && get_body(h, depth, out);
}

// Containers: the payload is a sequence that must fill it exactly.
value_ptr get_array(Cursor &body, int depth)
{
    uint32_t n;
    // Tests the count against the bytes left after it, before an array is allocated: with 20 bytes
    // left, a count of 4 is refused because 4 elements need at least 24.
    if (!body.u32(n) || n > body.left() / 6)  // every element takes at least 6 bytes
        return nullptr;
    value_ptr array(qz_value_new_array());
    for (uint32_t i = 0; i < n; ++i) {
        OwnedValue elt;
        if (!get_value(body, depth + 1, elt.v))
            return nullptr;
        qz_value_array_push(array.get(), &elt.v);
    }
    return array;
}

// Works like get_array with a key in front of each value. Bytes left over after the last pair are
// not noticed here but by the final check in get_body.
value_ptr get_map(Cursor &body, int depth)
{
    uint32_t n;
    if (!body.u32(n) || n > body.left() / 8)  // key length, type, flags, length
        return nullptr;
    value_ptr map(qz_value_new_map());
    std::string key;
    for (uint32_t i = 0; i < n; ++i) {
        if (!body.name(key, true))
            return nullptr;
        OwnedValue elt;
        if (!get_value(body, depth + 1, elt.v))
            return nullptr;
        qz_value_map_set(map.get(), &elt.v, key.c_str());
    }
    return map;
}

// Decodes the body into out, which starts empty; on failure out may hold a
// part, for its owner to release.
bool get_body(ValueHead &h, int depth, qz_value_t &out)
{
    out.type = h.type;
    out.defined = h.defined ? 1 : 0;
    if (!h.defined)
        return true;
    Cursor &body = h.body;
    size_t len = body.left();
    switch (h.type) {
    case QZ_VALUE_TYPE_INTEGER:
    case QZ_VALUE_TYPE_DATETIME: {
        uint64_t x;
        // The length must fit exactly; a 4-byte integer is refused, not widened.
        if (len != 8 || !body.u64(x))
            return false;
        if (h.type == QZ_VALUE_TYPE_INTEGER)
            out.v.integer = static_cast<int64_t>(x);
        else
            out.v.datetime = static_cast<apr_time_t>(x);
        break;
    }
    case QZ_VALUE_TYPE_BOOLEAN: {
        uint8_t b;
        // Only 0 and 1 pass, the two bytes that put_value writes.
        if (len != 1 || !body.u8(b) || b > 1)
            return false;
        out.v.boolean = b;
        break;
    }
    case QZ_VALUE_TYPE_STRING:
        out.v.string = qz_string_create(reinterpret_cast<const char *>(body.p), static_cast<int64_t>(len));
        // Lack of memory is thrown, because a false return means that the bytes are malformed.
        if (out.v.string == nullptr)
            QZ_THROW(APR_ENOMEM, "cannot allocate a string value");
        // The bytes were copied without the cursor, so it is moved by hand; otherwise the check at
        // the end would see unread bytes.
        body.p = body.end;
        break;
    case QZ_VALUE_TYPE_BINARY:
        // An empty binary keeps the NULL pointer and zero length it started with, so malloc is not
        // asked for zero bytes.
        if (len > 0) {
            out.v.binary.data = static_cast<uint8_t *>(malloc(len));
            if (out.v.binary.data == nullptr)
                QZ_THROW(APR_ENOMEM, "cannot copy a binary value");
            memcpy(out.v.binary.data, body.p, len);
            out.v.binary.len = static_cast<uint32_t>(len);
        }
        body.p = body.end;
        break;
    case QZ_VALUE_TYPE_IPADDR:
        if (len != 4 && len != 16)
            return false;
        memcpy(out.v.ipaddr.addr, body.p, len);
        out.v.ipaddr.family = len == 4 ? AF_INET : AF_INET6;
        body.p = body.end;
        break;
    case QZ_VALUE_TYPE_ARRAY:
    case QZ_VALUE_TYPE_MAP: {
        // The depth is passed on unchanged; the container readers add one for their elements.
        value_ptr c = h.type == QZ_VALUE_TYPE_ARRAY ? get_array(body, depth) : get_map(body, depth);
        if (!c)
            return false;
        // The container moves over; the emptied shell goes with c.
        out.v = c->v;
        memset(&c->v, 0, sizeof(c->v));
        c->defined = 0;
        break;
    }
    default:  // unknown: no payload
        if (len != 0)
            return false;
        break;
    }
    // Refuses a body longer than its contents, such as an array that counts one element but
    // carries two.
    return body.left() == 0;
}

// An array and not a pointer, so that sizeof gives the length at compile time: 10 with the closing
// zero, 9 without it.
constexpr const char raw_name[] = "raw_event";

// The first raw text among the fields, found before anything is decoded, so
// the record is made with room for it; nothing when there is none or the
// bytes are not well formed (the decoding then tells).
bool find_raw_text(Cursor body, Cursor &raw)
{
    // The cursor came by value, so this search leaves get_record's own position at the first
    // field.
    while (body.left() > 0) {
        uint16_t n;
        if (!body.u16(n) || body.left() < n)
            return false;
        bool is_raw = n == sizeof(raw_name) - 1 && memcmp(body.p, raw_name, n) == 0;
        body.p += n;
        ValueHead h;
        if (!get_head(body, 0, h))
            return false;
        if (is_raw) {
            // A raw text of the wrong type ends the search. get_record then starts with a plain
            // record and refuses the input when it reaches the same field.
            if (h.type != QZ_VALUE_TYPE_STRING || !h.defined)
                return false;
            raw = h.body;
            return true;
        }
    }
    return false;
}

record_ptr get_record(Cursor body)
{
    Cursor raw{nullptr, nullptr};
    // When a raw text was found, the record already holds it, and the loop below must not set it a
    // second time.
    record_ptr record(find_raw_text(body, raw) ? qz_record_new_raw(reinterpret_cast<const char *>(raw.p), raw.left())
                                               : qz_record_new());
    std::string name;
    while (body.left() > 0) {
        // Field names must not be empty, unlike map keys; qz_binary_record_write keeps to the same
        // rule.
        if (!body.name(name, false))
            return nullptr;
        ValueHead h;
        if (!get_head(body, 0, h))
            return nullptr;
        if (name == raw_name) {
            if (h.type != QZ_VALUE_TYPE_STRING || !h.defined)
                return nullptr;     // the raw text is always a string
            // Both cursors point into the same input, so equal addresses mean the same field. A
            // second field of this name has another address and is set over the first.
            if (h.body.p != raw.p)  // the first one is in place already
                qz_record_set_string_n(record.get(), raw_name, reinterpret_cast<const char *>(h.body.p),
                                       static_cast<int64_t>(h.body.left()));
            continue;
        }
        OwnedValue v;
        if (!get_body(h, 0, v.v))
            return nullptr;
        // The record takes the payload over.
        qz_record_set_field_value(record.get(), name.c_str(), &v.v);
    }
    return record;
}

}  // namespace

// Takes one record from the front of the unread bytes. NULL means that no whole, valid record
// starts there, and then bufstart and buflen stay as they were.
qz_record_t *reader_binary(qz_module_input_t *input, void *data)
{
    (void)data;
    // Only the buffer fields: modules hand in bare records of their own.
    if (input == nullptr || input->buf == nullptr || input->buflen == 0)
        return nullptr;
    size_t used = 0;
    qz_record_t *record = qz_binary_record_read(input->buf + input->bufstart, input->buflen, &used, nullptr);
    if (record == nullptr)
        return nullptr;
    // The reader never uses more than the length it was given, so buflen cannot wrap below zero.
    // With 100 bytes unread and a record of 40, bufstart grows by 40 and 60 bytes remain.
    input->bufstart += static_cast<uint32_t>(used);
    input->buflen -= static_cast<uint32_t>(used);
    return record;
}

}  // namespace qzrt

using namespace qzrt;

extern "C" {

// Builds the record in a buffer of its own and appends it to out only when complete, so after a
// return of -1 out is unchanged. Since it appends, several records can follow one another in one
// string.
int qz_binary_record_write(const qz_record_t *record, qz_string_t *out)
{
    QZ_ASSERT_RET(record != NULL, -1);
    QZ_ASSERT_RET(out != NULL, -1);
    std::string buf;
    buf.append(QZ_BINARY_MAGIC, QZ_BINARY_MAGIC_LEN);
    put_u32(buf, 0);
    for (const qz_record_field_t *f = record->fields; f != nullptr; f = f->next) {
        const char *name = f->name != nullptr ? f->name : "";
        size_t nlen = strlen(name);
        if (nlen == 0 || !put_name(buf, name, nlen) || !put_value(buf, &f->value, 0))
            return -1;
        // Tested after each field, so an oversized record stops here and the fields after it are
        // not encoded.
        if (buf.size() - QZ_BINARY_HEADER_LEN > QZ_BINARY_MAX_BODY)
            return -1;
    }
    // Fills in the length reserved behind the magic. It counts the body only: one integer field
    // named "a" gives 2 + 1 + 6 + 8 = 17.
    patch_u32(buf, QZ_BINARY_MAGIC_LEN, static_cast<uint32_t>(buf.size() - QZ_BINARY_HEADER_LEN));
    qz_string_append(out, buf.data(), static_cast<int64_t>(buf.size()));
    return 0;
}

// Tells a record that is still incomplete (QZ_BINARY_MORE) from one that can never become valid
// (QZ_BINARY_INVALID). *used stays 0 unless a record is returned, and the caller owns that record.
qz_record_t *qz_binary_record_read(const void *data, size_t len, size_t *used, int *status)
{
    int dummy;
    int &st = status != nullptr ? *status : dummy;
    if (used != nullptr)
        *used = 0;
    // Set in advance, so each return below that does not set a status of its own reports invalid
    // input.
    st = QZ_BINARY_INVALID;
    if (len == 0) {
        st = QZ_BINARY_MORE;
        return nullptr;
    }
    if (data == nullptr)
        return nullptr;
    const auto *p = static_cast<const uint8_t *>(data);
    // With less than the whole magic at hand, the bytes present are compared, so a wrong start is
    // refused at once and not reported as incomplete.
    size_t have = len < QZ_BINARY_MAGIC_LEN ? len : QZ_BINARY_MAGIC_LEN;
    if (memcmp(p, QZ_BINARY_MAGIC, have) != 0)
        return nullptr;
    if (len < QZ_BINARY_HEADER_LEN) {
        st = QZ_BINARY_MORE;
        return nullptr;
    }
    Cursor head{p + QZ_BINARY_MAGIC_LEN, p + QZ_BINARY_HEADER_LEN};
    uint32_t body_len = 0;
    head.u32(body_len);
    // Comes before the test for missing bytes, or the caller would be told to wait for a body that
    // would be refused anyway.
    if (body_len > QZ_BINARY_MAX_BODY)
        return nullptr;
    // The header is known to be there, so the subtraction cannot wrap.
    if (len - QZ_BINARY_HEADER_LEN < body_len) {
        st = QZ_BINARY_MORE;
        return nullptr;
    }
    // All bytes of the body are present from here on, so a failure to decode is final and the
    // status stays invalid.
    record_ptr record = get_record(Cursor{p + QZ_BINARY_HEADER_LEN, p + QZ_BINARY_HEADER_LEN + body_len});
    if (!record)
        return nullptr;
    st = QZ_BINARY_OK;
    if (used != nullptr)
        *used = QZ_BINARY_HEADER_LEN + body_len;
    return record.release();
}

}  // extern "C"
