/*
 * libqz internals shared by the core and the runtime half. Not installed;
 * plug-ins never see these.
 */
#ifndef QZ_LIBQZ_INTERNAL_H
#define QZ_LIBQZ_INTERNAL_H

#include "qz/qz.h"

#include <string>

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
