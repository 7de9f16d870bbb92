/*
 * om_dravik: the procedures of the configuration language, add_http_header
 * (the module's own statements only) and reconnect.
 */
#define QZ_LOGMODULE 3

#include <strings.h>

#include "om_dravik.h"
#include "qz/guard.h"
#include "qz/tcp.h"

namespace {

// Signed by the module itself: a statement setting them would break every request.
const char *const kSigningHeaders[] = {"Authorization", "x-ms-date"};

}  // namespace

extern "C" {

// A statement changes conf->headers, the list from which the Table service builds its requests, so
// it takes effect on requests built afterwards. The steps run in a fixed order: caller check,
// evaluation into a scratch list, name check, then the one call that alters the configuration.
QZ_EXPORT void qz_expr_proc__om_dravik_add_http_header(qz_expr_eval_ctx_t *eval_ctx, qz_module_t *module,
                                                       qz_expr_list_t *args)
{
    qz::raising_guard(QZ_LOGMODULE, "om_dravik add_http_header()", [&] {
        QZ_ASSERT_RET(module != NULL, );
        QZ_ASSERT_RET(args != NULL, );
        QZ_ASSERT_RET(eval_ctx != NULL, );
        QZ_ASSERT_RET(eval_ctx->module != NULL, );
        // Modules are compared by pointer, so another instance is refused even when it is of the
        // same kind.
        if (eval_ctx->module != module)
            QZ_THROW(0, "private procedure %s->add_http_header() called from %s", module->name, eval_ctx->module->name);
        om_dravik_conf *conf = om_dravik::conf_of(module);
        // Evaluated and checked aside first, so that a refused header changes nothing.
        qz_http_headers_t scratch;
        QZ_DLIST_INIT(&scratch);
        // Empties the scratch list when the lambda is left, including the early return taken when
        // evaluation yields no header.
        struct clear_on_exit {
            qz_http_headers_t *h;
            ~clear_on_exit() { qz_http_headers_clear(h); }
        } guard{&scratch};
        qz_expr_eval_add_http_header(eval_ctx, &scratch, args);
        QZ_ASSERT_RET(scratch.first != NULL, );
        const qz_http_header_shared_t *h = scratch.first->shared;
        // The comparison ignores letter case, as HTTP header names do: "AUTHORIZATION" is refused
        // just like "Authorization".
        for (const char *reserved : kSigningHeaders)
            if (strcasecmp(h->name->buf, reserved) == 0)
                QZ_THROW(0, "'%s' is signed by %s itself and cannot be added", reserved, module->name);
        // Name and value are cloned because the originals belong to the scratch list, which is
        // cleared on leaving. The changed flag is raised only for a nonzero result; the Table
        // service lowers it again once it has built an insert.
        if (qz_http_set_header(&conf->headers, qz_string_clone(h->name), qz_string_clone(h->value)) != 0)
            conf->headers_changed = 1;
    });
}

// The argument list goes unused but must stay in the signature, because the declaration table
// stores both procedures as untyped pointers.
QZ_EXPORT void qz_expr_proc__om_dravik_reconnect(qz_expr_eval_ctx_t *eval_ctx, qz_module_t *module,
                                                 qz_expr_list_t *unused)
{
    qz::raising_guard(QZ_LOGMODULE, "om_dravik reconnect()", [&] {
        (void)unused;
        QZ_ASSERT_RET(module != NULL, );
        qz_expr_eval_tcp_reconnect(eval_ctx, module);
    });
}

// Names and types are parallel arrays: index 0 describes the name, index 1 the value. Their length
// must match the argc_or_rettype of 2 declared below.
static const char *const add_http_header_names[] = {"name", "value"};
static const int add_http_header_types[] = {QZ_VALUE_TYPE_STRING, QZ_VALUE_TYPE_STRING};

QZ_EXPORT qz_api_declaration_t qz_api_declarations_om_dravik_procs[] = {
    {
        .reserved = {nullptr, nullptr, nullptr},
        .name = "add_http_header",
        .kind = QZ_API_KIND_PROCEDURE,
        .entry = reinterpret_cast<void *>(qz_expr_proc__om_dravik_add_http_header),
        .argc_or_rettype = 2,
        .arg_names = add_http_header_names,
        .arg_types = add_http_header_types,
    },
    {
        .reserved = {nullptr, nullptr, nullptr},
        .name = "reconnect",
        .kind = QZ_API_KIND_PROCEDURE,
        .entry = reinterpret_cast<void *>(qz_expr_proc__om_dravik_reconnect),
        .argc_or_rettype = 0,
        .arg_names = nullptr,
        .arg_types = nullptr,
    },
};

}  // extern "C"
