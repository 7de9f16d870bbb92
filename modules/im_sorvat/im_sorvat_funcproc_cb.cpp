/* The procedure start_scan and the function is_scanning of im_sorvat. */
#define QZ_LOGMODULE 2

#include <apr_atomic.h>

#include "im_sorvat.h"

#include "qz/guard.h"

extern "C" {

// The body runs as a lambda inside raising_guard, so each QZ_ASSERT_RET leaves the lambda and no
// scan is requested.
QZ_EXPORT void qz_expr_proc__im_sorvat_start_scan(qz_expr_eval_ctx_t *eval_ctx, qz_module_t *module,
                                                  qz_expr_list_t *args)
{
    qz::raising_guard(QZ_LOGMODULE, "im_sorvat start_scan()", [&] {
        QZ_ASSERT_RET(module != NULL, );
        QZ_ASSERT(args == NULL);
        QZ_ASSERT_RET(eval_ctx != NULL, );
        QZ_ASSERT_RET(eval_ctx->module != NULL, );
        // Only an expression evaluated for this very instance may start its scan; the pointers are
        // compared, so another instance is refused too. The throw comes before the request, so a
        // refused call schedules nothing.
        if (eval_ctx->module != module)
            QZ_THROW(0, "private procedure %s->start_scan() called from %s", module->name, eval_ctx->module->name);
        QZ_LOG_DEBUG("%s->start_scan() called", module->name);
        // One scan event per module: a pending one is replaced by one due now.
        im_sorvat_request_scan(module);
    });
}

// Answers through retval, which stays as the caller passed it when one of the returning assertions
// fails.
QZ_EXPORT void qz_expr_func__im_sorvat_is_scanning(qz_expr_eval_ctx_t *eval_ctx, qz_module_t *module,
                                                   qz_value_t *retval, int num_arg, qz_expr_list_t *args)
{
    qz::raising_guard(QZ_LOGMODULE, "im_sorvat is_scanning()", [&] {
        (void)eval_ctx;
        (void)args;
        QZ_ASSERT_RET(retval != NULL, );
        QZ_ASSERT(num_arg == 0);
        QZ_ASSERT_RET(module != NULL, );
        QZ_ASSERT_RET(module->config != NULL, );
        auto *conf = static_cast<im_sorvat_conf *>(module->config);
        retval->type = QZ_VALUE_TYPE_BOOLEAN;
        retval->v.boolean = 0;
        // Read atomically because no lock is held here; any non-zero value is reported as 1.
        if (apr_atomic_read32(&conf->scanning) != 0)
            retval->v.boolean = 1;
        retval->defined = 1;
    });
}

// The cast to void * hides the signature from the compiler, so the kind given here must match the
// function's real parameters. The 0 stands where the function table below gives a return type.
QZ_EXPORT qz_api_declaration_t qz_api_declarations_im_sorvat_procs[] = {
    {{nullptr, nullptr, nullptr},
     "start_scan",
     QZ_API_KIND_PROCEDURE,
     reinterpret_cast<void *>(qz_expr_proc__im_sorvat_start_scan),
     0,
     nullptr,
     nullptr},
};

// The declared return type has to agree with the type is_scanning writes into retval.
QZ_EXPORT qz_api_declaration_t qz_api_declarations_im_sorvat_funcs[] = {
    {{nullptr, nullptr, nullptr},
     "is_scanning",
     QZ_API_KIND_FUNCTION,
     reinterpret_cast<void *>(qz_expr_func__im_sorvat_is_scanning),
     QZ_VALUE_TYPE_BOOLEAN,
     nullptr,
     nullptr},
};

}  // extern "C"
