// A pattern text, parsed as an expression and evaluated over the record of
// the host's names; whatever the evaluation raises is caught in a frame.
#define QZ_LOGMODULE 3

#include <cstddef>
#include <cstdint>
#include <string>

#include "qz/expr.h"
#include "qz/qz.h"
#include "qz/ssl_cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qz_module_t module = [] {
        qz_ctx_get()->loglevel = QZ_LOGLEVEL_ERROR + 1;  // quiet
        qz_module_t m{};
        m.pool = qz_pool_create_child(nullptr);
        m.name = "fuzz_cert_pattern";
        return m;
    }();
    std::string text(reinterpret_cast<const char *>(data), size);
    apr_pool_t *pool = qz_pool_create_child(module.pool);
    QZ_TRY
    {
        qz_expr_t *expr = qz_expr_parse(&module, text.c_str(), pool, "fuzz.conf", 1, 0);
        const char *result = nullptr;
        if (qz_ssl_evaluate_cert_pattern(&module, pool, expr, &result) == TRUE && result == nullptr)
            __builtin_trap();
    }
    QZ_CATCH(e) {}
    QZ_END_TRY;
    apr_pool_destroy(pool);
    return 0;
}
