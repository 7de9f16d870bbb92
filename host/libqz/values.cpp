/* Typed values: scalars, binary, IP addresses, arrays and maps. */
#define QZ_LOGMODULE 3
#include "internal.h"
#include "qz/own.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <string_view>
#include <sys/socket.h>

namespace {

// Values are tagged records: type says which part of the union counts, defined whether there is a
// value at all. Standalone values are entered in a locked registry, and qz_value_free frees just
// what it finds there; elements of arrays and maps stay out of it and go with their container.
// Setting and pushing store deep copies, so the caller keeps its own value. Cloning and parsing
// fill a temporary and hand it over at the end, so an error leaves the target as it was. Plain
// values become text through scalar_text, containers through the JSON writer.
void *xcalloc(size_t n, size_t size)
{
    void *p = calloc(n, size);
    if (p == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot allocate a value");
    return p;
}

// Gives a zeroed value that is already in the registry. It makes no container or string; that is
// up to the caller.
qz_value_t *alloc_value(int type, int defined)
{
    auto *v = static_cast<qz_value_t *>(xcalloc(1, sizeof(qz_value_t)));
    v->type = type;
    v->defined = defined;
    qz_value_heap_add(v);
    return v;
}

// Values of the heap, so that a record can take one over whole and a second
// free of it does nothing. Never destroyed: values may be freed late.
struct heap_values {
    // Guards live, as values may be made and freed on different threads.
    std::mutex mutex;
    std::unordered_set<const qz_value_t *> live;
};

heap_values &heap()
{
    // A static local is set up once even when several threads get here first.
    static auto *h = [] {
        auto *made = new heap_values;
        made->live.reserve(4096);  // few rehashes while values come and go
        return made;
    }();
    return *h;
}

void free_element(qz_value_t *v);

// Takes over elt even on failure: it is freed before the throw. Only the table of pointers moves
// when the array grows (4, 8, 16 and so on), so pointers to elements stay good.
qz_value_t *push_element(qz_value_array_t *a, qz_value_t *elt)
{
    if (a->nelts == a->nalloc) {
        uint32_t n = a->nalloc == 0 ? 4 : a->nalloc * 2;
        auto **elts = static_cast<qz_value_t **>(realloc(a->elts, n * sizeof(qz_value_t *)));
        if (elts == nullptr) {
            free_element(elt);
            QZ_THROW(APR_ENOMEM, "cannot grow an array value");
        }
        a->elts = elts;
        a->nalloc = n;
    }
    a->elts[a->nelts++] = elt;
    return elt;
}

const char *pair_key(const qz_value_pair_t *p)
{
    return p->key;
}
using member_index = qz_name_index<qz_value_pair_t, pair_key>;

// Null as long as the map has no index.
member_index *index_of(const qz_value_map_t *m)
{
    return static_cast<member_index *>(m->index);
}

// The index refers to the pairs but does not own them. Without it, lookups walk the list again.
void drop_index(qz_value_map_t *m)
{
    delete index_of(m);
    m->index = nullptr;
}

// A pair just linked at the end: the index is made once the map is long
// enough. Without memory for it the map is searched in order.
void index_member(qz_value_map_t *m, qz_value_pair_t *pair)
{
    member_index *idx = index_of(m);
    if (idx != nullptr) {
        if (!idx->add(pair))
            drop_index(m);
        return;
    }
    // The caller has already counted the new pair.
    if (m->count < member_index::from)
        return;
    m->index = idx = new (std::nothrow) member_index;
    // The new pair is in the list by now, so this walk takes it in too. If the index cannot be
    // finished it is dropped whole, since a partial one would hide members; the next new member
    // tries again.
    for (qz_value_pair_t *p = m->first; idx != nullptr && p != nullptr; p = p->next)
        if (!idx->add(p)) {
            drop_index(m);
            idx = nullptr;
        }
}

qz_value_pair_t *find_member(const qz_value_map_t *m, const char *key)
{
    if (const member_index *idx = index_of(m))
        return idx->find(key);
    // Keys are compared with case, up to their terminator.
    for (qz_value_pair_t *p = m->first; p != nullptr; p = p->next)
        if (strcmp(p->key, key) == 0)
            return p;
    return nullptr;
}

// Scalars are left alone. The new container is empty, and an older pointer in the value would be
// lost, so it must have none.
void make_container(qz_value_t *v)
{
    if (v->type == QZ_VALUE_TYPE_ARRAY)
        v->v.array = static_cast<qz_value_array_t *>(xcalloc(1, sizeof(qz_value_array_t)));
    else if (v->type == QZ_VALUE_TYPE_MAP)
        v->v.map = static_cast<qz_value_map_t *>(xcalloc(1, sizeof(qz_value_map_t)));
}

// A container's elements are its own, not heap values of their own: a free
// of one does nothing, the container frees them. Large trees so cost no
// bookkeeping per element.
qz_value_t *copy_of(const qz_value_t *src)
{
    // Taken straight from xcalloc rather than alloc_value, which would enter it in the registry.
    auto *v = static_cast<qz_value_t *>(xcalloc(1, sizeof(qz_value_t)));
    if (src == nullptr) {
        // A null source becomes an undefined element, which keeps its place in an array and shows
        // as null in JSON.
        v->type = QZ_VALUE_TYPE_UNKNOWN;
        return v;
    }
    try {
        qz_value_clone(v, src);
    } catch (...) {
        // A failed clone leaves v without contents, so freeing the record itself is enough.
        free(v);
        throw;
    }
    return v;
}

// For elements from copy_of, which qz_value_free would not find in the registry and so would leave
// alone.
void free_element(qz_value_t *v)
{
    qz_value_kill(v);
    free(v);
}

[[noreturn]] void not_convertible(const char *text, int type)
{
    QZ_THROW(APR_EINVAL, "cannot convert '%.200s' to %s", text, qz_value_type_to_string(type));
}

// Takes a whole decimal number with an optional sign, and leaves *out alone on failure.
bool parse_int(const char *text, int64_t *out)
{
    const char *p = text;
    if (*p == '+' || *p == '-')
        p++;
    // strtoll would skip leading blanks and accept a text without digits, so the first digit is
    // checked here: " 5", "-" and "" all fail.
    if (*p < '0' || *p > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // errno catches numbers beyond 64 bits, and the end check catches trailing text such as "12x".
    if (errno != 0 || end == nullptr || *end != '\0')
        return false;
    *out = v;
    return true;
}

bool parse_ipaddr_text(const char *text, qz_value_ipaddr_t *out)
{
    qz_value_ipaddr_t ip;
    // Clears the bytes an IPv4 address leaves unused: it fills 4 of them.
    memset(&ip, 0, sizeof(ip));
    if (inet_pton(AF_INET, text, ip.addr) == 1)
        ip.family = AF_INET;
    else if (inet_pton(AF_INET6, text, ip.addr) == 1)
        ip.family = AF_INET6;
    else
        return false;
    *out = ip;
    return true;
}

// Records of one connection carry the same peer address one after another:
// the last text parsed is remembered.
struct LastAddress {
    char text[INET6_ADDRSTRLEN];
    qz_value_ipaddr_t addr;
    bool valid;
};
// Out of line, so the thread's block is looked up once per parse, not per byte.
__attribute__((noinline)) LastAddress &last_address()
{
    // One per thread, so no lock is needed. It starts zeroed, which makes valid false until the
    // first parse.
    thread_local LastAddress last;
    return last;
}

bool parse_ipaddr(const char *text, qz_value_ipaddr_t *out)
{
    LastAddress &last = last_address();
    // The stored text ends within the buffer, so the comparison does too.
    if (last.valid && strncmp(text, last.text, sizeof(last.text)) == 0) {
        *out = last.addr;
        return true;
    }
    if (!parse_ipaddr_text(text, out))
        return false;
    size_t n = strnlen(text, sizeof(last.text));
    // Text that does not fit with its terminator is not remembered; the address is returned all
    // the same.
    if (n < sizeof(last.text)) {
        memcpy(last.text, text, n + 1);
        last.addr = *out;
        last.valid = true;
    }
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Also how qz_value_parse_into finds characters that are not hex digits.
    return -1;
}

// Two upper-case digits per byte, the high half first: 0x3F gives 3 and 15, so "3F".
std::string hex_of(const uint8_t *data, uint32_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len * 2);
    for (uint32_t i = 0; i < len; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The text of a scalar; false for an undefined value or a container.
bool scalar_text(const qz_value_t *v, std::string &out)
{
    if (v == nullptr || !v->defined)
        return false;
    switch (v->type) {
    // The plain spelling differs from JSON: booleans are upper case here, and strings have neither
    // quotes nor escapes.
    case QZ_VALUE_TYPE_INTEGER:
        out = std::to_string(v->v.integer);
        return true;
    case QZ_VALUE_TYPE_STRING:
        if (v->v.string != nullptr && v->v.string->buf != nullptr)
            out.assign(v->v.string->buf, v->v.string->len);
        else
            out.clear();
        return true;
    case QZ_VALUE_TYPE_DATETIME: {
        char buf[QZ_DATE_BUFSIZE];
        size_t len = 0;
        if (qz_date_to_string(buf, nullptr, &len, v->v.datetime) != 0)
            return false;
        out.assign(buf, len);
        return true;
    }
    case QZ_VALUE_TYPE_BOOLEAN:
        out = v->v.boolean ? "TRUE" : "FALSE";
        return true;
    case QZ_VALUE_TYPE_BINARY:
        out = hex_of(v->v.binary.data, v->v.binary.len);
        return true;
    case QZ_VALUE_TYPE_IPADDR: {
        char buf[INET6_ADDRSTRLEN];
        // A family other than IPv6 is read as IPv4.
        int family = v->v.ipaddr.family == AF_INET6 ? AF_INET6 : AF_INET;
        if (inet_ntop(family, v->v.ipaddr.addr, buf, sizeof(buf)) == nullptr)
            return false;
        out = buf;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

namespace {

// Length of the well-formed UTF-8 sequence at p, or 0.
size_t utf8_sequence(const unsigned char *p, size_t left)
{
    unsigned char c = p[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // Bytes 0x80 to 0xC1 fall through to 0: they are continuation bytes or would begin an overlong
    // form.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;  // no overlong forms
        else if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off at the end is not read past it. For E2 82
    // AC, n is 3 and 82 lies in the default bounds.
    if (left < n || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

}  // namespace

// Appends to out without adding quotes. Valid UTF-8 passes through as it is, and the length, not a
// terminator, ends the text.
void qz_json_escape_into(std::string &out, const char *text, size_t len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        if (c >= 0x80) {
            size_t n = utf8_sequence(p + i, len - i);
            if (n == 0) {
                out += "\\ufffd";
                i++;
            } else {
                out.append(text + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        i++;
    }
}

void qz_json_append_string(std::string &out, const char *text, size_t len)
{
    out += '"';
    qz_json_escape_into(out, text, len);
    out += '"';
}

// Appends to out and calls itself for elements, so the depth of the calls follows the nesting. Map
// members come in the order their keys were first set.
void qz_value_append_json(std::string &out, const qz_value_t *value)
{
    const qz_value_t *v = qz_value_real_value(value);
    if (v == nullptr || !v->defined) {
        out += "null";
        return;
    }
    switch (v->type) {
    case QZ_VALUE_TYPE_INTEGER:
        out += std::to_string(v->v.integer);
        return;
    case QZ_VALUE_TYPE_BOOLEAN:
        out += v->v.boolean ? "true" : "false";
        return;
    case QZ_VALUE_TYPE_ARRAY: {
        out += '[';
        const qz_value_array_t *a = v->v.array;
        // The array may be null in a value built in place; it then prints as [].
        for (uint32_t i = 0; a != nullptr && i < a->nelts; i++) {
            if (i > 0)
                out += ',';
            qz_value_append_json(out, a->elts[i]);
        }
        out += ']';
        return;
    }
    case QZ_VALUE_TYPE_MAP: {
        out += '{';
        bool first = true;
        for (const qz_value_pair_t *p = v->v.map != nullptr ? v->v.map->first : nullptr; p != nullptr; p = p->next) {
            if (!first)
                out += ',';
            first = false;
            qz_json_append_string(out, p->key, strlen(p->key));
            out += ':';
            qz_value_append_json(out, p->value);
        }
        out += '}';
        return;
    }
    // Strings, dates, binary data and addresses are written as quoted text. A type that has no
    // text becomes null.
    default: {
        std::string text;
        if (!scalar_text(v, text)) {
            out += "null";
            return;
        }
        qz_json_append_string(out, text.data(), text.size());
    }
    }
}

// The value must come from malloc or calloc. If it cannot be entered, the record is freed before
// the throw but not what it points to, so callers fill it in afterwards or keep their own hold on
// the contents.
void qz_value_heap_add(qz_value_t *value)
{
    heap_values &h = heap();
    try {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.live.insert(value);
        return;
    } catch (const std::bad_alloc &) {
    }
    free(value);
    QZ_THROW(APR_ENOMEM, "cannot allocate a value");
}

// True for just one caller per entry, even when two threads ask at once. That caller then owns the
// memory, and a later qz_value_free of the pointer does nothing.
bool qz_value_heap_forget(qz_value_t *value)
{
    heap_values &h = heap();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.live.erase(value) != 0;
}

// Writes out only after the text has been converted. The old contents of out are overwritten, not
// freed, so it must own nothing.
void qz_value_parse_into(qz_value_t *out, const char *text, int type)
{
    if (text == nullptr)
        QZ_THROW(APR_EINVAL, "no text to convert to %s", qz_value_type_to_string(type));
    if (type == QZ_VALUE_TYPE_IPADDR) {
        // The common case of a peer address, without the detour through a copy.
        qz_value_ipaddr_t ip;
        if (!parse_ipaddr(text, &ip))
            not_convertible(text, type);
        out->type = type;
        out->defined = 1;
        memset(&out->v, 0, sizeof(out->v));
        out->v.ipaddr = ip;
        return;
    }
    qz_value_t v;
    memset(&v, 0, sizeof(v));
    v.type = type;
    v.defined = 1;
    switch (type) {
    case QZ_VALUE_TYPE_INTEGER:
        v.v.integer = qz_value_parse_int(text);
        break;
    case QZ_VALUE_TYPE_STRING:
        v.v.string = qz_string_create(text, -1);
        if (v.v.string == nullptr)
            QZ_THROW(APR_ENOMEM, "cannot allocate a string value");
        break;
    case QZ_VALUE_TYPE_BOOLEAN:
        if (strcasecmp(text, "TRUE") == 0)
            v.v.boolean = 1;
        else if (strcasecmp(text, "FALSE") == 0)
            v.v.boolean = 0;
        else
            not_convertible(text, type);
        break;
    case QZ_VALUE_TYPE_DATETIME: {
        apr_time_t t = 0;
        const char *end = nullptr;
        // Text left over after the date is an error, not ignored.
        if (qz_date_parse_iso(&t, text, &end, nullptr) != 0 || end == nullptr || *end != '\0')
            not_convertible(text, type);
        v.v.datetime = t;
        break;
    }
    case QZ_VALUE_TYPE_BINARY: {
        size_t n = strlen(text);
        // Each byte needs two digits, and the length has to fit its 32-bit field.
        if (n % 2 != 0 || n / 2 > UINT32_MAX)
            not_convertible(text, type);
        // All digits are checked before the buffer is allocated, so a bad one cannot leak it.
        for (size_t i = 0; i < n; i++)
            if (hex_digit(text[i]) < 0)
                not_convertible(text, type);
        if (n > 0) {
            v.v.binary.data = static_cast<uint8_t *>(malloc(n / 2));
            if (v.v.binary.data == nullptr)
                QZ_THROW(APR_ENOMEM, "cannot allocate a binary value");
            // "0A1f" has n = 4 and gives the two bytes 0x0A and 0x1F.
            for (size_t i = 0; i < n / 2; i++)
                v.v.binary.data[i] = static_cast<uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
            v.v.binary.len = static_cast<uint32_t>(n / 2);
        }
        break;
    }
    default:
        not_convertible(text, type);
    }
    *out = v;
}

extern "C" {

qz_value_t *qz_value_new(int type)
{
    // A string value starts without a string: callers put their own in.
    qz_value_t *v = alloc_value(type, 1);
    // A new map or array is thus an empty container and prints as {} or []; a new integer is 0.
    make_container(v);
    return v;
}

// Makes no container even for a map or array: the first set or push adds it and marks the value
// defined.
qz_value_t *qz_value_new_undef(int type)
{
    return alloc_value(type, 0);
}

qz_value_t *qz_value_new_map(void)
{
    return qz_value_new(QZ_VALUE_TYPE_MAP);
}

qz_value_t *qz_value_new_array(void)
{
    return qz_value_new(QZ_VALUE_TYPE_ARRAY);
}

// The text is copied; a negative len takes it up to its terminator.
qz_value_t *qz_value_new_string_n(const char *text, int64_t len)
{
    qz_value_t *v = alloc_value(QZ_VALUE_TYPE_STRING, 1);
    v->v.string = qz_string_create(text, len);
    if (v->v.string == nullptr) {
        free(v);
        QZ_THROW(APR_ENOMEM, "cannot allocate a string value");
    }
    return v;
}

qz_value_t *qz_value_new_integer(int64_t value)
{
    qz_value_t *v = alloc_value(QZ_VALUE_TYPE_INTEGER, 1);
    v->v.integer = value;
    return v;
}

qz_value_t *qz_value_new_boolean(int value)
{
    qz_value_t *v = alloc_value(QZ_VALUE_TYPE_BOOLEAN, 1);
    v->v.boolean = value ? 1 : 0;
    return v;
}

qz_value_t *qz_value_new_datetime(apr_time_t t)
{
    qz_value_t *v = alloc_value(QZ_VALUE_TYPE_DATETIME, 1);
    v->v.datetime = t;
    return v;
}

// Frees what the value owns but not the record itself, so it also serves values on the stack and
// inside a member's block.
void qz_value_kill(qz_value_t *value)
{
    if (value == nullptr)
        return;
    switch (value->type) {
    case QZ_VALUE_TYPE_STRING:
        qz_string_free(value->v.string);
        break;
    case QZ_VALUE_TYPE_BINARY:
        free(value->v.binary.data);
        break;
    case QZ_VALUE_TYPE_ARRAY:
        if (value->v.array != nullptr) {
            for (uint32_t i = 0; i < value->v.array->nelts; i++)
                free_element(value->v.array->elts[i]);
            free(value->v.array->elts);
            free(value->v.array);
        }
        break;
    case QZ_VALUE_TYPE_MAP:
        if (value->v.map != nullptr) {
            // Goes before the pairs it points to.
            drop_index(value->v.map);
            qz_value_pair_t *p = value->v.map->first;
            while (p != nullptr) {
                // Read before the free, which takes the link away with the pair.
                qz_value_pair_t *next = p->next;
                // Not free_element: the value lies inside the pair's block and has no allocation
                // of its own.
                qz_value_kill(p->value);
                free(p);  // the member's block: pair, value and key
                p = next;
            }
            free(value->v.map);
        }
        break;
    default:
        break;
    }
    // With its pointers cleared, a value can be killed again or filled anew. The type stays.
    memset(&value->v, 0, sizeof(value->v));
    value->defined = 0;
}

void qz_value_free(qz_value_t *value)
{
    // Leaving the registry comes first, so of two frees just one goes on to the contents. Elements
    // of a container are not found here and are left alone.
    if (value == nullptr || !qz_value_heap_forget(value))
        return;
    qz_value_kill(value);
    free(value);
}

// With a null dst the copy is a new registered value. Otherwise dst is overwritten without freeing
// what it held, so it must own nothing. A null src changes nothing and returns dst.
qz_value_t *qz_value_clone(qz_value_t *dst, const qz_value_t *src)
{
    if (src == nullptr)
        return dst;
    if (dst == src)
        return dst;
    qz_value_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.type = src->type;
    tmp.defined = src->defined;
    // What is copied so far goes when a copy fails part-way.
    qz::value_guard partial(&tmp);
    switch (src->type) {
    case QZ_VALUE_TYPE_STRING:
        if (src->v.string != nullptr) {
            tmp.v.string = qz_string_clone(src->v.string);
            if (tmp.v.string == nullptr)
                QZ_THROW(APR_ENOMEM, "cannot copy a string value");
        }
        break;
    case QZ_VALUE_TYPE_BINARY:
        if (src->v.binary.len > 0) {
            tmp.v.binary.data = static_cast<uint8_t *>(malloc(src->v.binary.len));
            if (tmp.v.binary.data == nullptr)
                QZ_THROW(APR_ENOMEM, "cannot copy a binary value");
            memcpy(tmp.v.binary.data, src->v.binary.data, src->v.binary.len);
            tmp.v.binary.len = src->v.binary.len;
        }
        break;
    // A copy has its container even where the source (built in place) has none.
    case QZ_VALUE_TYPE_ARRAY:
        make_container(&tmp);
        if (src->v.array != nullptr)
            for (uint32_t i = 0; i < src->v.array->nelts; i++)
                qz_value_array_push(&tmp, src->v.array->elts[i]);
        break;
    case QZ_VALUE_TYPE_MAP:
        make_container(&tmp);
        if (src->v.map != nullptr)
            for (const qz_value_pair_t *p = src->v.map->first; p != nullptr; p = p->next)
                qz_value_map_set(&tmp, p->value, p->key);
        break;
    default:
        // Numbers, dates, booleans and addresses lie wholly in the union, so copying it is enough.
        tmp.v = src->v;
        break;
    }
    if (dst == nullptr) {
        dst = static_cast<qz_value_t *>(calloc(1, sizeof(qz_value_t)));
        if (dst == nullptr)
            QZ_THROW(APR_ENOMEM, "cannot allocate a value");
        qz_value_heap_add(dst);
    }
    *dst = tmp;
    // dst owns the contents now; a guard still in charge would free them under it.
    partial.release();
    return dst;
}

// Stores a copy of the value and returns the map's own, which stays the map's to free. A null
// value is stored as an undefined member.
qz_value_t *qz_value_map_set(qz_value_t *map, const qz_value_t *value, const char *key)
{
    if (map == nullptr || map->type != QZ_VALUE_TYPE_MAP || key == nullptr)
        QZ_THROW(APR_EINVAL, "not a map value");
    if (map->v.map == nullptr)
        make_container(map);
    map->defined = 1;
    qz_value_map_t *m = map->v.map;
    // Copied before anything in the map is touched, so value may be the very member that is about
    // to be replaced, and a failed copy leaves the members as they were.
    qz_value_t copy;
    memset(&copy, 0, sizeof(copy));
    copy.type = QZ_VALUE_TYPE_UNKNOWN;
    if (value != nullptr)
        qz_value_clone(&copy, value);
    if (qz_value_pair_t *p = find_member(m, key)) {
        // A key set again: the last value wins, at the position and address
        // of the first.
        qz_value_kill(p->value);
        *p->value = copy;
        return p->value;
    }
    // A member is one block: its pair, its value and its key.
    struct member {
        qz_value_pair_t pair;
        qz_value_t value;
    };
    size_t n = strlen(key);
    // The key goes right behind the struct: "ip" needs 3 more bytes with its terminator. One free
    // then releases the whole member.
    auto *b = static_cast<member *>(calloc(1, sizeof(member) + n + 1));
    if (b == nullptr) {
        qz_value_kill(&copy);
        QZ_THROW(APR_ENOMEM, "cannot allocate a map member");
    }
    qz_value_pair_t *pair = &b->pair;
    pair->key = reinterpret_cast<char *>(b + 1);
    memcpy(pair->key, key, n + 1);
    b->value = copy;
    pair->value = &b->value;
    if (m->last != nullptr)
        m->last->next = pair;
    else
        m->first = pair;
    m->last = pair;
    m->count++;
    // Has to follow the linking and counting above, as it relies on both.
    index_member(m, pair);
    return pair->value;
}

// Returns the map's own value, not a copy. Null means there is no such key or no map; a member set
// without a value comes back as an undefined value instead.
qz_value_t *qz_value_map_get(const qz_value_t *map, const char *key)
{
    if (map == nullptr || map->type != QZ_VALUE_TYPE_MAP || map->v.map == nullptr || key == nullptr)
        return nullptr;
    qz_value_pair_t *p = find_member(map->v.map, key);
    return p != nullptr ? p->value : nullptr;
}

// Returns the array's own element, or null when the index is past the end.
qz_value_t *qz_value_array_get(const qz_value_t *array, uint32_t index)
{
    if (array == nullptr || array->type != QZ_VALUE_TYPE_ARRAY || array->v.array == nullptr ||
        index >= array->v.array->nelts)
        return nullptr;
    return array->v.array->elts[index];
}

qz_value_t *qz_value_array_push(qz_value_t *array, const qz_value_t *value)
{
    if (array == nullptr || array->type != QZ_VALUE_TYPE_ARRAY)
        QZ_THROW(APR_EINVAL, "not an array value");
    if (array->v.array == nullptr)
        make_container(array);
    array->defined = 1;
    // The copy is finished before the array grows, so even the array itself or one of its elements
    // can be pushed.
    return push_element(array->v.array, copy_of(value));
}

// Counts direct elements only, not those nested deeper; a scalar has 0.
uint32_t qz_value_containersize(const qz_value_t *value)
{
    if (value == nullptr)
        return 0;
    if (value->type == QZ_VALUE_TYPE_ARRAY && value->v.array != nullptr)
        return value->v.array->nelts;
    if (value->type == QZ_VALUE_TYPE_MAP && value->v.map != nullptr)
        return value->v.map->count;
    return 0;
}

// Throws where parse_int returns false, so 0 as a result means the text really was a zero.
int64_t qz_value_parse_int(const char *text)
{
    int64_t v = 0;
    if (text == nullptr || !parse_int(text, &v))
        not_convertible(text != nullptr ? text : "", QZ_VALUE_TYPE_INTEGER);
    return v;
}

qz_value_t *qz_value_from_string(const char *text, int type)
{
    qz_value_t tmp;
    qz_value_parse_into(&tmp, text, type);
    auto *v = static_cast<qz_value_t *>(malloc(sizeof(qz_value_t)));
    if (v == nullptr) {
        // Freed by hand, as the guard is set up only further down.
        qz_value_kill(&tmp);
        QZ_THROW(APR_ENOMEM, "cannot allocate a value");
    }
    // If the registry cannot take v, that call frees v but not the contents, which tmp still
    // holds; the guard frees those.
    qz::value_guard keep(&tmp);
    qz_value_heap_add(v);
    *v = tmp;
    keep.release();
    return v;
}

const qz_value_t *qz_value_real_value(const qz_value_t *value)
{
    // No reference type exists: every value stands for itself.
    return value;
}

// Returns a block from malloc that the caller has to free, or null for an undefined value, a type
// without text or a lack of memory. A string comes out bare here but quoted inside a container.
char *qz_value_to_string(const qz_value_t *value)
{
    const qz_value_t *v = qz_value_real_value(value);
    std::string text;
    if (v == nullptr || !v->defined)
        return nullptr;
    if (v->type == QZ_VALUE_TYPE_ARRAY || v->type == QZ_VALUE_TYPE_MAP)
        qz_value_append_json(text, v);
    else if (!scalar_text(v, text))
        return nullptr;
    char *out = static_cast<char *>(malloc(text.size() + 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// The names are constants and must not be freed. An unlisted type gives "unknown" rather than
// null, so error messages can print it directly.
const char *qz_value_type_to_string(int type)
{
    switch (type) {
    case QZ_VALUE_TYPE_INTEGER:
        return "integer";
    case QZ_VALUE_TYPE_STRING:
        return "string";
    case QZ_VALUE_TYPE_DATETIME:
        return "datetime";
    case QZ_VALUE_TYPE_BOOLEAN:
        return "boolean";
    case QZ_VALUE_TYPE_BINARY:
        return "binary";
    case QZ_VALUE_TYPE_IPADDR:
        return "ipaddr";
    case QZ_VALUE_TYPE_ARRAY:
        return "array";
    case QZ_VALUE_TYPE_MAP:
        return "map";
    default:
        return "unknown";
    }
}

}  // extern "C"
