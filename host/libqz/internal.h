/*
 * libqz internals shared by the core and the runtime half. Not installed;
 * plug-ins never see these.
 */
#ifndef QZ_LIBQZ_INTERNAL_H
#define QZ_LIBQZ_INTERNAL_H

#include "qz/qz.h"

#include <string>
#include <string_view>
#include <vector>

/* Initialises APR, the global pool, the lock and the global context once.
 * Every public call that needs them goes through here, so the library works
 * in a process that never makes a host. */
void qz_core_init(void);

/* The global pool (made on first use). */
apr_pool_t *qz_core_global_pool(void);

/* Names the module whose entry point is being dispatched; NULL when none.
 * The name must stay valid until replaced (the module record's name). */
void qz_log_set_current_module(const char *name);
const char *qz_log_current_module(void);

/* Set before the modules' stop entries run; cleared on a fresh start. */
void qz_set_terminate_req(int on);

/* Drops the in-memory configuration cache without writing it, so the next
 * use loads it again from CacheDir (a new host, or a test of persistence). */
void qz_config_cache_reset(void);

/* Makes str an empty string whose first buffer (cap bytes) the caller placed,
 * in the same allocation as the string or as its owner; growing moves the
 * text to a buffer of its own. */
void qz_string_init_inline(qz_string_t *str, char *buf, size_t cap);
/* Frees what a string owns apart from its record (a string that lives
 * inside another allocation). */
void qz_string_release_buffer(qz_string_t *str);

/* A new record whose raw text is the len bytes at text, in one allocation. */
qz_record_t *qz_record_new_raw(const char *text, size_t len);

/* qz_value_from_string into a value that lives elsewhere (stack, record). */
void qz_value_parse_into(qz_value_t *out, const char *text, int type);

/* Heap values: those qz_value_new* and friends made, and not yet freed.
 * Adding one that holds no payload yet; when that fails it is freed and
 * the call raises. */
void qz_value_heap_add(qz_value_t *value);
/* Forgets a heap value (true when it was one); the caller frees the struct. */
bool qz_value_heap_forget(qz_value_t *value);

/* Finds the members of a long list (map pairs, record fields) by name in
 * constant time; the list itself keeps the order. Shorter lists are searched
 * in order. An open table of (hash, entry) slots: one probe touches one cache
 * line, however long the list. NameOf gives an entry's name, whose text lives
 * as long as the entry. */
template <typename T, const char *(*NameOf)(const T *)>
class qz_name_index {
public:
    static constexpr uint32_t from = 16;

    T *find(std::string_view name) const
    {
        if (slots_.empty())
            return nullptr;
        size_t h = hash(name);
        for (size_t i = h & mask(); slots_[i].item != nullptr; i = (i + 1) & mask())
            if (slots_[i].hash == h && name == NameOf(slots_[i].item))
                return slots_[i].item;
        return nullptr;
    }
    /* The first entry of a name stays; false when memory ran out. */
    bool add(T *item) noexcept
    {
        if ((used_ + 1) * 2 > slots_.size() && !grow())
            return false;
        put(hash(NameOf(item)), item);
        return true;
    }
    void remove(const T *item) noexcept
    {
        if (slots_.empty())
            return;
        size_t i = hash(NameOf(item)) & mask();
        while (slots_[i].item != nullptr && slots_[i].item != item)
            i = (i + 1) & mask();
        if (slots_[i].item == nullptr)
            return;
        // Later slots of the same run move back into the gap, so that no
        // search stops short of them.
        for (size_t j = (i + 1) & mask(); slots_[j].item != nullptr; j = (j + 1) & mask()) {
            size_t home = slots_[j].hash & mask();
            if (((j - home) & mask()) >= ((j - i) & mask())) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = slot{};
        used_--;
    }

private:
    struct slot {
        size_t hash = 0;
        T *item = nullptr;
    };
    static size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
    size_t mask() const { return slots_.size() - 1; }
    void put(size_t h, T *item)
    {
        size_t i = h & mask();
        while (slots_[i].item != nullptr) {
            if (slots_[i].hash == h && std::string_view(NameOf(item)) == NameOf(slots_[i].item))
                return;
            i = (i + 1) & mask();
        }
        slots_[i] = slot{h, item};
        used_++;
    }
    bool grow() noexcept
    {
        std::vector<slot> old;
        try {
            old.swap(slots_);
            slots_.assign(old.empty() ? 64 : old.size() * 2, slot{});
        } catch (...) {
            slots_.swap(old);
            return false;
        }
        used_ = 0;
        for (const slot &s : old)
            if (s.item != nullptr)
                put(s.hash, s.item);
        return true;
    }

    std::vector<slot> slots_;
    size_t used_ = 0;
};

/* Formats like vsnprintf into a std::string. */
std::string qz_vformat(const char *fmt, va_list ap);
std::string qz_format(const char *fmt, ...) QZ_PRINTF(1, 2);

/* Appends the JSON text of a value: strings escaped and quoted, integers and
 * booleans bare, dates, addresses and binary as strings, undefined as null. */
void qz_value_append_json(std::string &out, const qz_value_t *value);
/* Appends text escaped for the inside of a JSON string: quote, backslash and
 * control characters escaped, bytes that are not UTF-8 as \ufffd, so the
 * result is always valid JSON. */
void qz_json_escape_into(std::string &out, const char *text, size_t len);
/* The same between double quotes. */
void qz_json_append_string(std::string &out, const char *text, size_t len);

#endif
