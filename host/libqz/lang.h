/*
 * Internals of the configuration language: statements and their runs.
 * Expressions themselves are the public qz_expr_* calls (qz/expr.h).
 */
#ifndef QZ_LIBQZ_LANG_H
#define QZ_LIBQZ_LANG_H

#include "internal.h"
#include "qz/expr.h"

#include <string>

namespace qzrt {

/* Host-private expression kinds; QZ_EXPR_TYPE_VALUE (1) is the constant. */
enum ExprKind : int {
    kExprField = 2,
    kExprAdd = 3,
    kExprHostCall = 4,
    kExprFuncCall = 5,
};

struct Statement;

/* Statements of one Exec directive, a Schedule or a qzhost_exec text, in
 * order. Lives in the pool it was parsed into. */
struct StatementList {
    Statement *first;
    Statement *last;
};

/* An expression; NULL with the reason in err. module is the caller (may be NULL). */
qz_expr_t *expr_parse(qz_module_t *module, const char *text, apr_pool_t *pool, const char *file, int line,
                      std::string &err);

/* Statements; NULL with the reason in err. with_record false: field
 * assignments are refused (a Schedule has no record). */
StatementList *statements_parse(qz_module_t *module, const char *text, apr_pool_t *pool, const char *file, int line,
                                bool with_record, std::string &err);

/* Appends the statements of more to list (both from the same pool). */
void statements_append(StatementList *list, StatementList *more);

/* Runs each statement in its own exception frame: a failing one is logged and
 * the next still runs. Returns the number of statements that failed. */
int statements_run(const StatementList *list, qz_module_t *caller, qz_record_t *record);

}  // namespace qzrt

#endif
