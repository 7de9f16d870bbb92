/* Outside text through the configuration language: expressions and
 * statements parse or are refused, and what parses evaluates or raises, with
 * and without a record. */
#define QZ_LOGMODULE 3
#include "qz/expr.h"
#include "qz/host.h"

#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

void evaluate(const qz_expr_t *e, qz_record_t *record)
{
    qz_expr_eval_ctx_t ctx;
    qz_expr_eval_ctx_make(&ctx, record, nullptr, nullptr);
    qz_value_t v{};
    QZ_TRY
    {
        qz_expr_evaluate(&ctx, &v, e);
        // A constant evaluates to itself.
        if (e->type == QZ_EXPR_TYPE_VALUE)
            check(v.defined == e->value.defined);
    }
    QZ_CATCH(ex)
    {
        check(qz_exception_get_message(ex, 0)[0] != '\0');
    }
    QZ_END_TRY;
    qz_value_kill(&v);
    qz_expr_eval_ctx_destroy(&ctx);
}

qzhost_t *host()
{
    static qzhost_t *h = [] {
        qzhost_t *made = qzhost_new();
        char err[256];
        if (made == nullptr || qzhost_load_config_text(made, "", "fuzz.conf", err, sizeof(err)) != 0)
            abort();
        qz_ctx_get()->loglevel = QZ_LOGLEVEL_ERROR + 1;  // the reasons are many; none is printed
        return made;
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qzhost_t *h = host();
    static qz_record_t *record = [] {
        qz_record_t *r = qz_record_new();
        qz_record_set_string(r, "s", "text");
        qz_record_set_integer(r, "n", 3);
        return r;
    }();
    std::string text(reinterpret_cast<const char *>(data), size);
    apr_pool_t *pool = qz_pool_create_core();
    qz_expr_t *e = qz_expr_parse(nullptr, text.c_str(), pool, "fuzz.conf", 1, 0);
    if (e != nullptr) {
        check(e->line == 1);
        evaluate(e, nullptr);
        evaluate(e, record);
    }
    apr_pool_destroy(pool);
    qz_record_t *copy = qz_record_clone(record);
    qzhost_exec_record(h, nullptr, text.c_str(), copy);
    qz_record_free(copy);
    return 0;
}
