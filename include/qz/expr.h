/*
 * libqz: expressions and statements of the configuration language, and the
 * calling convention of the procedures and functions that plug-ins export.
 */
#ifndef QZ_EXPR_H
#define QZ_EXPR_H

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qz_expr_t qz_expr_t;
typedef struct qz_expr_arg_t qz_expr_arg_t;
typedef struct qz_expr_list_t qz_expr_list_t;

/* A parsed expression. Only the fields below are for plug-ins; the rest is
 * the host's. A constant is folded to type QZ_EXPR_TYPE_VALUE with its value. */
struct qz_expr_t {
    int type;         /* QZ_EXPR_TYPE_VALUE for a constant; other kinds are host-private */
    int rettype;      /* QZ_VALUE_TYPE_*; QZ_VALUE_TYPE_UNKNOWN when known only at run time */
    qz_value_t value; /* the constant when type == QZ_EXPR_TYPE_VALUE */
    const char *file; /* where the expression was written */
    int line;
    void *priv; /* host-private */
};

/* One argument of a call: its parsed expression. */
struct qz_expr_arg_t {
    qz_expr_arg_t *next;
    qz_expr_t *expr;
};

/* The arguments of a call, in order. A call without arguments gets NULL. */
struct qz_expr_list_t {
    qz_expr_arg_t *first;
    qz_expr_arg_t *last;
    int count;
};

/* Exported entries. `module` is the exporting instance, ctx->module the caller. */
typedef void (*qz_expr_proc_t)(qz_expr_eval_ctx_t *ctx, qz_module_t *module, qz_expr_list_t *args);
typedef void (*qz_expr_func_t)(qz_expr_eval_ctx_t *ctx, qz_module_t *module, qz_value_t *retval, int num_args,
                               qz_expr_list_t *args);

/* Parses one expression; NULL (with the reason logged with file and line) on a bad text.
 * The expression lives in pool. */
QZ_API qz_expr_t *qz_expr_parse(qz_module_t *module, const char *text, apr_pool_t *pool, const char *file, int line,
                                int flags);

/* Prepares an evaluation context: the record may be NULL; the module is the caller. */
QZ_API void qz_expr_eval_ctx_make(qz_expr_eval_ctx_t *ctx, qz_record_t *record, qz_module_t *module, void *reserved);

/* Releases what evaluations left in the context. Harmless on a context that holds nothing. */
QZ_API void qz_expr_eval_ctx_destroy(qz_expr_eval_ctx_t *ctx);

/* Evaluates expr into value (the caller frees it with qz_value_kill). Raises on
 * evaluation errors. A field missing from the record, or no record, gives undef. */
QZ_API void qz_expr_evaluate(qz_expr_eval_ctx_t *ctx, qz_value_t *value, const qz_expr_t *expr);

#ifdef __cplusplus
}
#endif

#endif
