/* Records: ordered named fields; the "raw_event" field always holds the raw
 * text, and record->raw_event is that field's string. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Keeps a record as a linked list of named values in the order they were first set, with the raw
// text as a permanent first field. The record, the raw field and one spare field share one
// allocation, and further fields get their own. Setters build a value and pass it to store, which
// moves its payload into the record, replacing a field of the same name. Larger records also get a
// name index, which has to follow appends and removals but can be dropped at any time, because the
// list alone is enough for a lookup.
constexpr const char *raw_name = "raw_event";

// Names rarely share their first byte: comparing it first spares most calls.
bool same_name(const char *a, const char *b)
{
    return a[0] == b[0] && strcmp(a, b) == 0;
}

bool is_raw_name(const char *name)
{
    return same_name(name, raw_name);
}

// A record, its raw_event field and that field's string in one allocation,
// with room for the raw text behind them. One further field with a short
// name (most records get one or two) also lives here.
const char *field_name(const qz_record_field_t *f)
{
    return f->name;
}

// The record must stay the first member, because block_of casts its address to the block's. For
// the same reason the functions here accept only records that new_record made.
struct record_block {
    qz_record_t record;
    qz_record_field_t raw_field;
    qz_string_t raw_string;
    qz_record_field_t spare_field;
    bool spare_used;
    char raw_field_name[sizeof("raw_event")];
    // Fits names of up to 23 characters and their terminator.
    char spare_name[24];
    // Fields by name once the record has many; the list keeps their order.
    qz_name_index<qz_record_field_t, field_name> *index;
    // Counts the raw field too, so a new record starts at 1.
    uint32_t nfields;
};

constexpr size_t min_raw_capacity = 32;

record_block *block_of(const qz_record_t *r)
{
    return reinterpret_cast<record_block *>(const_cast<qz_record_t *>(r));
}

// Asks the index if there is one and otherwise walks the list; null if the name is not there.
qz_record_field_t *find(const qz_record_t *r, const char *name)
{
    if (const auto *idx = block_of(r)->index)
        return idx->find(name);
    for (qz_record_field_t *f = r->fields; f != nullptr; f = f->next)
        if (same_name(f->name, name))
            return f;
    return nullptr;
}

void drop_index(record_block *b)
{
    delete b->index;
    b->index = nullptr;
}

// A field just linked at the end. Without memory for the index the fields
// are searched in order.
void index_field(qz_record_t *r, qz_record_field_t *f)
{
    record_block *b = block_of(r);
    // Counted even when indexing fails. The count then stays at or above the threshold, so the
    // next append tries again to build an index.
    b->nfields++;
    if (b->index != nullptr) {
        if (!b->index->add(f))
            drop_index(b);
        return;
    }
    if (b->nfields < qz_name_index<qz_record_field_t, field_name>::from)
        return;
    b->index = new (std::nothrow) qz_name_index<qz_record_field_t, field_name>;
    // Adds the whole list, including the field just linked. The test of b->index in the loop
    // condition ends the walk once a failed add has dropped the index.
    for (qz_record_field_t *g = r->fields; b->index != nullptr && g != nullptr; g = g->next)
        if (!b->index->add(g))
            drop_index(b);
}

qz_record_t *new_record(size_t room)
{
    // The text's length is 32 bits.
    if (room >= UINT32_MAX)
        QZ_THROW(APR_ENOMEM, "cannot allocate a record");
    // One byte more than the text for its terminator, but at least 32: room for 10 bytes gives 32,
    // room for 40 gives 41. The limit above also keeps this sum within 32 bits.
    size_t cap = room + 1 < min_raw_capacity ? min_raw_capacity : room + 1;
    auto *b = static_cast<record_block *>(malloc(sizeof(record_block) + cap));
    if (b == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot allocate a record");
    // Member by member: clearing the whole block costs more than the rest of the record.
    memcpy(b->raw_field_name, raw_name, sizeof(b->raw_field_name));
    // The text buffer starts right behind the block, in the memory malloc returned with it.
    qz_string_init_inline(&b->raw_string, reinterpret_cast<char *>(b + 1), cap);
    b->raw_field.next = nullptr;
    b->raw_field.name = b->raw_field_name;
    memset(&b->raw_field.value, 0, sizeof(b->raw_field.value));
    b->raw_field.value.type = QZ_VALUE_TYPE_STRING;
    b->raw_field.value.defined = 1;
    b->raw_field.value.v.string = &b->raw_string;
    b->spare_used = false;
    b->index = nullptr;
    b->nfields = 1;
    b->record.next = nullptr;
    b->record.prev = nullptr;
    b->record.fields = &b->raw_field;
    b->record.fields_last = &b->raw_field;
    b->record.raw_event = &b->raw_string;
    b->record.host_seq = 0;
    return &b->record;
}

// The name is kept in the same allocation as the field.
qz_record_field_t *append_field(qz_record_t *r, const char *name)
{
    size_t n = strlen(name);
    record_block *b = block_of(r);
    qz_record_field_t *f;
    // The spare slot is taken by the first field whose name fits, and again after that field has
    // been deleted.
    if (!b->spare_used && n < sizeof(b->spare_name)) {
        f = &b->spare_field;
        b->spare_used = true;
        memset(f, 0, sizeof(*f));
        f->name = b->spare_name;
    } else {
        f = static_cast<qz_record_field_t *>(malloc(sizeof(qz_record_field_t) + n + 1));
        if (f == nullptr)
            QZ_THROW(APR_ENOMEM, "cannot allocate a record field");
        memset(f, 0, sizeof(*f));
        // The name lies directly behind the field struct, so one free releases both.
        f->name = reinterpret_cast<char *>(f + 1);
    }
    memcpy(f->name, name, n + 1);
    if (r->fields_last != nullptr)
        r->fields_last->next = f;
    else
        r->fields = f;
    r->fields_last = f;
    // Must come after linking, since building the index walks the list and would miss the new
    // field.
    index_field(r, f);
    return f;
}

// Any field but the raw text's, unlinked.
void free_field(qz_record_t *r, qz_record_field_t *f)
{
    // Releases the value's payload. The caller has to unlink the field first, or the list would
    // lead to freed memory.
    qz_value_kill(&f->value);
    record_block *b = block_of(r);
    // The index refers to the field itself, so it must forget it before the memory goes.
    if (b->index != nullptr)
        b->index->remove(f);
    b->nfields--;
    // The spare field is part of the record's block and must not be freed on its own; it only
    // becomes available again.
    if (f == &b->spare_field)
        b->spare_used = false;
    else
        free(f);
}

void set_raw_text(qz_record_t *r, const char *text, size_t len)
{
    if (qz_string_set(r->raw_event, text, static_cast<int64_t>(len)) == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot set the raw event");
}

// Stores the value (its payload moves into the record) under the name; the
// value is left undefined and empty.
void store(qz_record_t *r, const char *name, qz_value_t *value)
{
    if (r == nullptr || name == nullptr || value == nullptr)
        return;
    if (is_raw_name(name)) {
        // The raw text stays a string, and the same string.
        if (value->defined && value->type == QZ_VALUE_TYPE_STRING) {
            const qz_string_t *s = value->v.string;
            // The value may hold the record's own raw string. Killing it in the usual way would
            // release the string the record still uses.
            if (s == r->raw_event) {
                // Already the raw text: only the value lets go of it.
                memset(&value->v, 0, sizeof(value->v));
                value->defined = 0;
                return;
            }
            set_raw_text(r, s != nullptr ? s->buf : "", s != nullptr ? s->len : 0);
        } else {
            // Other types are stored as their text. The copy lets the converted text be freed
            // before set_raw_text, which may throw.
            char *text = qz_value_to_string(value);
            std::string copy = text != nullptr ? text : "";
            free(text);
            set_raw_text(r, copy.data(), copy.size());
        }
        // The raw text was copied and not moved, so the value's payload is released here.
        qz_value_kill(value);
        return;
    }
    // A name set again: the last value wins, in the place of the first.
    qz_record_field_t *f = find(r, name);
    // If the append throws, the value has not been touched and still belongs to the caller.
    if (f == nullptr)
        f = append_field(r, name);
    else
        qz_value_kill(&f->value);
    f->value = *value;
    // The payload now has a single owner, the record. Clearing the source keeps a later kill of it
    // from releasing the payload a second time.
    memset(&value->v, 0, sizeof(value->v));
    value->defined = 0;
}

bool needs_quotes(const std::string &s)
{
    // An empty value is quoted so that it shows as name="" and not as a bare name=.
    if (s.empty())
        return true;
    for (char c : s)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"')
            return true;
    return false;
}

}  // namespace

// Creates a record around a copy of the text. The text may be null if len is 0, and need not be
// terminated.
qz_record_t *qz_record_new_raw(const char *text, size_t len)
{
    qz_record_t *r = new_record(len);
    if (len > 0)
        memcpy(r->raw_event->buf, text, len);
    r->raw_event->buf[len] = '\0';
    // The cast loses nothing: new_record has already refused lengths that do not fit in 32 bits.
    r->raw_event->len = static_cast<uint32_t>(len);
    return r;
}

extern "C" {

qz_record_t *qz_record_new(void)
{
    return new_record(0);
}

void qz_record_free(qz_record_t *record)
{
    if (record == nullptr)
        return;
    record_block *b = block_of(record);
    // Dropped up front, so that free_field does not have to take each field out of an index that
    // is going away.
    drop_index(b);
    qz_record_field_t *f = record->fields;
    while (f != nullptr) {
        qz_record_field_t *next = f->next;
        // The raw field lives in the block, so only its string's buffer is released here and the
        // block itself goes last.
        if (f == &b->raw_field)
            qz_string_release_buffer(&b->raw_string);
        else
            free_field(record, f);
        f = next;
    }
    free(b);
}

// Copies the raw text and the other fields in order. The list links and host_seq are not copied;
// the clone has those of a new record.
qz_record_t *qz_record_clone(const qz_record_t *record)
{
    if (record == nullptr)
        return nullptr;
    const qz_string_t *raw = record->raw_event;
    qz_record_t *copy = qz_record_new_raw(raw != nullptr ? raw->buf : "", raw != nullptr ? raw->len : 0);
    try {
        for (const qz_record_field_t *f = record->fields; f != nullptr; f = f->next) {
            if (is_raw_name(f->name))
                continue;  // copied with the record
            qz_value_t v;
            qz_value_clone(&v, &f->value);
            store(copy, f->name, &v);
        }
    } catch (...) {
        // The half-filled copy is freed before the exception goes on, since the caller never
        // receives a pointer to it.
        qz_record_free(copy);
        throw;
    }
    return copy;
}

void qz_record_set_string_n(qz_record_t *record, const char *name, const char *text, int64_t len)
{
    if (record == nullptr || name == nullptr)
        return;
    if (is_raw_name(name)) {
        // A negative length means the text is terminated. A null text counts as empty, whatever
        // length came with it.
        size_t n = text == nullptr ? 0 : len < 0 ? strlen(text) : static_cast<size_t>(len);
        set_raw_text(record, text != nullptr ? text : "", n);
        return;
    }
    qz_value_t v;
    memset(&v, 0, sizeof(v));
    v.type = QZ_VALUE_TYPE_STRING;
    v.defined = 1;
    v.v.string = qz_string_create_throw(text, text != nullptr ? len : 0);
    store(record, name, &v);
}

void qz_record_set_string(qz_record_t *record, const char *name, const char *text)
{
    qz_record_set_string_n(record, name, text, -1);
}

void qz_record_set_integer(qz_record_t *record, const char *name, int64_t value)
{
    qz_value_t v;
    memset(&v, 0, sizeof(v));
    v.type = QZ_VALUE_TYPE_INTEGER;
    v.defined = 1;
    v.v.integer = value;
    store(record, name, &v);
}

void qz_record_set_boolean(qz_record_t *record, const char *name, int value)
{
    qz_value_t v;
    memset(&v, 0, sizeof(v));
    v.type = QZ_VALUE_TYPE_BOOLEAN;
    v.defined = 1;
    v.v.boolean = value ? 1 : 0;
    store(record, name, &v);
}

void qz_record_set_datetime(qz_record_t *record, const char *name, apr_time_t t)
{
    qz_value_t v;
    memset(&v, 0, sizeof(v));
    v.type = QZ_VALUE_TYPE_DATETIME;
    v.defined = 1;
    v.v.datetime = t;
    store(record, name, &v);
}

void qz_record_set_from_string(qz_record_t *record, const char *name, const char *text, int type)
{
    qz_value_t v;
    qz_value_parse_into(&v, text, type);
    try {
        store(record, name, &v);
    } catch (...) {
        qz_value_kill(&v);
        throw;
    }
    // The value is still defined if store returned early because the record or the name was null.
    if (v.defined)
        qz_value_kill(&v);  // what the record did not take
}

// Takes over the value: its payload moves into the record, and a heap-allocated struct is freed,
// so the caller must not use the pointer again. If an argument is null nothing is taken.
void qz_record_set_field_value(qz_record_t *record, const char *name, qz_value_t *value)
{
    if (record == nullptr || name == nullptr || value == nullptr)
        return;
    store(record, name, value);
    // A heap value is the record's now, struct and all.
    if (qz_value_heap_forget(value))
        free(value);
}

const qz_value_t *qz_record_get_field(const qz_record_t *record, const char *name)
{
    if (record == nullptr || name == nullptr)
        return nullptr;
    qz_record_field_t *f = find(record, name);
    // Points into the record, so it must not be used after the field is deleted or the record
    // freed; setting the name again changes the value behind it.
    return f != nullptr ? &f->value : nullptr;
}

int qz_record_delete_field(qz_record_t *record, const char *name)
{
    if (record == nullptr || name == nullptr)
        return 0;
    if (is_raw_name(name)) {
        // The raw text always exists: deleting it empties it.
        set_raw_text(record, "", 0);
        return 1;
    }
    // Walks the list even when there is an index, because unlinking needs the field before this
    // one.
    qz_record_field_t *prev = nullptr;
    for (qz_record_field_t *f = record->fields; f != nullptr; prev = f, f = f->next) {
        if (!same_name(f->name, name))
            continue;
        if (prev != nullptr)
            prev->next = f->next;
        else
            record->fields = f->next;
        // Without this the next append would link its field to freed memory.
        if (record->fields_last == f)
            record->fields_last = prev;
        free_field(record, f);
        return 1;
    }
    return 0;
}

// Rebuilds the raw text from the other defined fields as name=value pairs separated by blanks. A
// field a with 1 and a field b with x y give a=1 b="x y".
void qz_record_set_raw_event(qz_record_t *record)
{
    if (record == nullptr)
        return;
    std::string raw;
    for (const qz_record_field_t *f = record->fields; f != nullptr; f = f->next) {
        if (is_raw_name(f->name))
            continue;
        char *text = qz_value_to_string(&f->value);
        if (text == nullptr)
            continue;  // undefined
        std::string value = text;
        free(text);
        if (!raw.empty())
            raw += ' ';
        raw += f->name;
        raw += '=';
        if (needs_quotes(value)) {
            raw += '"';
            for (char c : value) {
                // Only quoted values are escaped; a value with a backslash but no blank or quote
                // is written as it is.
                if (c == '"' || c == '\\')
                    raw += '\\';
                raw += c;
            }
            raw += '"';
        } else {
            raw += value;
        }
    }
    set_raw_text(record, raw.data(), raw.size());
}

// Writes the fields in list order, the raw text included, as one JSON object. A null record gives
// {}.
qz_string_t *qz_record_to_json_line(const qz_record_t *record)
{
    std::string out = "{";
    bool first = true;
    for (const qz_record_field_t *f = record != nullptr ? record->fields : nullptr; f != nullptr; f = f->next) {
        if (!first)
            out += ',';
        first = false;
        qz_json_append_string(out, f->name, strlen(f->name));
        out += ':';
        qz_value_append_json(out, &f->value);
    }
    out += '}';
    return qz_string_create_throw(out.data(), static_cast<int64_t>(out.size()));
}

// Adds up the contents rather than the memory really allocated: spare room, the index and the
// block's layout are left out. An integer field named pid adds the field struct plus 4 bytes for
// its name.
uint64_t qz_record_size(const qz_record_t *record)
{
    if (record == nullptr)
        return 0;
    uint64_t size = sizeof(qz_record_t);
    for (const qz_record_field_t *f = record->fields; f != nullptr; f = f->next) {
        size += sizeof(qz_record_field_t) + strlen(f->name) + 1;
        const qz_value_t &v = f->value;
        switch (v.type) {
        case QZ_VALUE_TYPE_STRING:
            if (v.v.string != nullptr)
                size += sizeof(qz_string_t) + v.v.string->len + 1;
            break;
        case QZ_VALUE_TYPE_BINARY:
            size += v.v.binary.len;
            break;
        case QZ_VALUE_TYPE_ARRAY:
        case QZ_VALUE_TYPE_MAP: {
            // Arrays and maps are measured by the length of their text form, which makes this call
            // costlier for records that hold them.
            char *text = qz_value_to_string(&v);
            if (text != nullptr) {
                size += strlen(text);
                free(text);
            }
            break;
        }
        // The remaining types add nothing beyond the field struct already counted.
        default:
            break;
        }
    }
    return size;
}

}  // extern "C"
