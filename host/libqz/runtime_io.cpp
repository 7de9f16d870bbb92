/* Per-connection input and output records, and the input readers by name. */
#define QZ_LOGMODULE 3
#include "runtime.h"

#include <apr_strings.h>

#include <cstring>
#include <strings.h>

namespace qzrt {
namespace {

// Builds the input and output records that carry a module's data, and turns buffered bytes into
// event records. A new input takes its buffer size and reader function from the module, and a line
// reader then consumes the buffer through bufstart and buflen. Records live in APR pools: an input
// lives in the caller's pool, while an output owns a child pool that can be freed early. Readers
// can also be found by name in a static table.
qz_input_func_decl_t g_readers[] = {
    {"binary", reader_binary, nullptr},
    {"line", reader_line, nullptr},
};

uint32_t input_size(const qz_module_t *module)
{
    return module->input.bufsize > 0 ? module->input.bufsize : QZ_DEFAULT_BUFSIZE;
}

}  // namespace

// One record per LF-terminated line; raw_event is the line without CR LF.
qz_record_t *reader_line(qz_module_input_t *input, void *data)
{
    (void)data;
    if (input == nullptr || input->buf == nullptr || input->buflen == 0)
        return nullptr;
    const char *start = input->buf + input->bufstart;
    const char *lf = static_cast<const char *>(memchr(start, '\n', input->buflen));
    if (lf == nullptr)
        return nullptr;  // an incomplete last line waits for more
    // With "ab\r\ncd" buffered (buflen 6), the LF is at offset 3, so used is 4 and len drops from
    // 3 to 2. The record gets "ab", bufstart moves on by 4 and buflen becomes 2. The next call
    // finds no LF in "cd" and leaves both fields alone.
    size_t len = static_cast<size_t>(lf - start);
    size_t used = len + 1;
    if (len > 0 && start[len - 1] == '\r')
        --len;
    qz_record_t *record = qz_record_new_raw(start, len);
    input->bufstart += static_cast<uint32_t>(used);
    input->buflen -= static_cast<uint32_t>(used);
    return record;
}

}  // namespace qzrt

using namespace qzrt;

extern "C" {

qz_module_input_t *qz_module_input_new(qz_module_t *module, apr_pool_t *pool)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(pool != NULL, nullptr);
    auto *input = static_cast<qz_module_input_t *>(apr_pcalloc(pool, sizeof(qz_module_input_t)));
    input->pool = pool;
    input->module = module;
    input->desc.type = QZ_DESC_NONE;
    input->bufsize = input_size(module);
    // This memory is not zeroed; buflen, which is 0 from apr_pcalloc, marks how much of it holds
    // data.
    input->buf = static_cast<char *>(apr_palloc(pool, input->bufsize));
    input->inputfunc = module->input.inputfunc;
    input->data = apr_hash_make(pool);
    return input;
}

qz_module_output_t *qz_module_output_new_ex(qz_module_t *module, apr_pool_t *pool, size_t size)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(pool != NULL, nullptr);
    // The record gets a pool of its own, so freeing it never takes the caller's pool along.
    apr_pool_t *own = qz_pool_create_child(pool);
    auto *output = static_cast<qz_module_output_t *>(apr_pcalloc(own, sizeof(qz_module_output_t)));
    output->pool = own;
    output->module = module;
    output->bufsize = size;
    // A size of 0 still allocates one byte, but bufsize stays 0.
    output->buf = static_cast<char *>(apr_palloc(own, size > 0 ? size : 1));
    output->data = module->output_data;
    return output;
}

qz_module_output_t *qz_module_output_new(qz_module_t *module, apr_pool_t *pool)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    // output_bufsize counts for output modules alone; other types, or a value of 0, fall back to
    // the input buffer size.
    size_t step = module->type == QZ_MODULE_TYPE_OUTPUT && module->output_bufsize > 0 ? module->output_bufsize
                                                                                      : input_size(module);
    return qz_module_output_new_ex(module, pool, step);
}

void qz_module_output_free(qz_module_output_t *output)
{
    if (output == nullptr || output->pool == nullptr)
        return;
    // The record itself lies in this pool, so output is dangling after this call and must not be
    // freed again.
    apr_pool_destroy(output->pool);
}

void *qz_module_input_data_get(qz_module_input_t *input, const char *key)
{
    QZ_ASSERT_RET(input != NULL, nullptr);
    QZ_ASSERT_RET(key != NULL, nullptr);
    if (input->data == nullptr)
        return nullptr;
    return apr_hash_get(input->data, key, APR_HASH_KEY_STRING);
}

void qz_module_input_data_set(qz_module_input_t *input, const char *key, void *value)
{
    QZ_ASSERT_RET(input != NULL, );
    QZ_ASSERT_RET(key != NULL, );
    if (input->data == nullptr) {
        QZ_ASSERT_RET(input->pool != NULL, );
        input->data = apr_hash_make(input->pool);
    }
    // The hash keeps the key pointer: keep a copy that lives as long as the input.
    const char *k = value != nullptr ? apr_pstrdup(input->pool, key) : key;
    apr_hash_set(input->data, k, APR_HASH_KEY_STRING, value);
}

void qz_module_input_name_set(qz_module_input_t *input, const char *name)
{
    QZ_ASSERT_RET(input != NULL, );
    QZ_ASSERT_RET(input->pool != NULL, );
    // Names are cut to 255 bytes, and a null name clears the current one.
    input->name = name != nullptr ? apr_pstrndup(input->pool, name, 255) : nullptr;
}

qz_input_func_decl_t *qz_module_input_func_lookup(const char *name)
{
    QZ_ASSERT_RET(name != NULL, nullptr);
    // Case is ignored, so "LINE" finds "line". The result points into the static table and is not
    // the caller's to free.
    for (qz_input_func_decl_t &decl : g_readers)
        if (strcasecmp(decl.name, name) == 0)
            return &decl;
    return nullptr;
}

}  // extern "C"
