/* Configuration warnings for directives that exclude or need each other. */
#define QZ_LOGMODULE 3
#include "qz/ssl.h"

#include <cstdarg>

namespace {

const char *text(const char *s)
{
    // A null pointer passed for %s is undefined behaviour, so absent names, prefixes and file
    // names are logged as empty text.
    return s != nullptr ? s : "";
}

bool configured(const qz_cfg_nv_t *pair)
{
    // Only null means "not set": a directive given an empty string still counts as configured.
    return pair != nullptr && pair->name != nullptr && pair->value != nullptr;
}

}  // namespace

extern "C" {

void qz_cfg_warn_exclusive_ex(const qz_directive_t *directive, const char *prefix, const qz_cfg_nv_t *exclusive,
                              const qz_cfg_nv_t *first, ...)
{
    QZ_ASSERT_RET(directive != NULL, );
    QZ_ASSERT_RET(exclusive != NULL, );
    if (exclusive->value == nullptr)
        return;
    va_list ap;
    va_start(ap, first);
    // The list must end with a typed null pointer, as va_arg reads pointers until it meets one. A
    // null first is an empty list.
    for (const qz_cfg_nv_t *pair = first; pair != nullptr; pair = va_arg(ap, const qz_cfg_nv_t *)) {
        if (configured(pair)) {
            QZ_LOG_WARNING("'%s%s' and '%s%s' directives are mutually exclusive at %s:%d", text(prefix), pair->name,
                           text(prefix), text(exclusive->name), text(directive->cfgfile), directive->line);
            // One warning per call is enough, even if several pairs conflict. Leaving by break
            // still reaches va_end.
            break;
        }
    }
    va_end(ap);
}

void qz_cfg_warn_exclusive(const qz_directive_t *directive, const char *first, const char *first_value,
                           const char *second, const char *second_value, const char *prefix)
{
    const qz_cfg_nv_t exclusive = {second, second_value};
    const qz_cfg_nv_t pair = {first, first_value};
    // The cast matters: a bare NULL may be passed through the ellipsis as an int, narrower than
    // the pointer va_arg reads.
    qz_cfg_warn_exclusive_ex(directive, prefix, &exclusive, &pair, static_cast<const qz_cfg_nv_t *>(nullptr));
}

void qz_cfg_warn_missing(const qz_directive_t *directive, const char *first, const char *first_value,
                         const char *second, const char *second_value, const char *prefix)
{
    QZ_ASSERT_RET(directive != NULL, );
    // Both set or both absent is consistent. With first_value null and second_value "x", have
    // becomes second and missing becomes first.
    if ((first_value != nullptr) == (second_value != nullptr))
        return;
    const char *have = first_value != nullptr ? first : second;
    const char *missing = first_value != nullptr ? second : first;
    QZ_LOG_WARNING("'%s%s' is configured, but the corresponding '%s%s' is missing at %s:%d", text(prefix), text(have),
                   text(prefix), text(missing), text(directive->cfgfile), directive->line);
}

void cfg_error_exclusive(const qz_directive_t *directive, const char *first, const char *first_value,
                         const char *second, const char *second_value, const char *prefix)
{
    if (first_value == nullptr || second_value == nullptr)
        return;
    QZ_CONF_ERROR(directive, "'%s%s' and '%s%s' directives are mutually exclusive at %s:%d", text(prefix), text(first),
                  text(prefix), text(second), directive != nullptr ? text(directive->cfgfile) : "",
                  directive != nullptr ? directive->line : 0);
}

}  // extern "C"
