/* Outside JSON through the field-list reader: the list, and every nested
 * list, must stay linked both ways and hold only the types the reader makes;
 * nothing of the parse state may be left behind. */
#define QZ_LOGMODULE 2
#include "json_events.h"
#include "json_internal.h"
#include "qz/host.h"
#include "qz/json.h"

#include <cstdlib>

using fuzzjson::check;

namespace {

void walk(const qz_jsondata_t *list)
{
    const qz_jsondata_field_t *prev = nullptr;
    for (const qz_jsondata_field_t *f = list->first; f != nullptr; prev = f, f = f->next) {
        check(f->prev == prev && f->key != nullptr && f->value != nullptr);
        const qz_json_value_t *v = f->value;
        if (v->type == QZ_JSON_VALUE_OBJECT)
            walk(v->v.object->jsondata);
        else
            check(v->type == QZ_JSON_VALUE_BOOLEAN || v->type == QZ_JSON_VALUE_INTEGER ||
                  v->type == QZ_JSON_VALUE_STRING);
    }
    check(list->last == prev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzjson::Quiet();
    auto *ctx = static_cast<qz_jsondata_parser_ctx_t *>(calloc(1, sizeof(qz_jsondata_parser_ctx_t)));
    ctx->jsondata = static_cast<qz_jsondata_t *>(calloc(1, sizeof(qz_jsondata_t)));
    QZ_TRY
    {
        qz_jsondata_parse(ctx, reinterpret_cast<const char *>(data), static_cast<int64_t>(size));
    }
    QZ_CATCH(e) {}
    QZ_END_TRY;
    check(ctx->tmpstr == nullptr && ctx->key == nullptr);
    walk(ctx->jsondata);
    qz_jsondata_parser_ctx_free(ctx);
    return 0;
}
