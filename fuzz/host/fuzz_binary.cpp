/* Outside bytes through the "binary" framing: the reader must never read past
 * the bytes, and what it accepts must survive a write and a second read. */
#include "qz/binary.h"
#include "qz/qz.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string write_record(const qz_record_t *r)
{
    qz_string_t *s = qz_string_new();
    if (qz_binary_record_write(r, s) != 0)
        abort();  // whatever was read must be writable again
    std::string out(s->buf, s->len);
    qz_string_free(s);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the given size, so any overread is caught.
    auto *copy = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    memcpy(copy, data, size);
    size_t used = 0;
    int status = 0;
    qz_record_t *r = qz_binary_record_read(copy, size, &used, &status);
    if (r == nullptr) {
        if (used != 0 || (status != QZ_BINARY_MORE && status != QZ_BINARY_INVALID))
            abort();
    } else {
        if (status != QZ_BINARY_OK || used < QZ_BINARY_HEADER_LEN || used > size)
            abort();
        // Duplicate names collapse on the first read; after that the bytes are stable.
        std::string once = write_record(r);
        size_t used2 = 0;
        qz_record_t *r2 = qz_binary_record_read(once.data(), once.size(), &used2, nullptr);
        if (r2 == nullptr || used2 != once.size() || write_record(r2) != once)
            abort();
        qz_record_free(r2);
        qz_record_free(r);
    }

    // The input reader on a bare record consumes exactly one record or nothing.
    qz_input_func_decl_t *decl = qz_module_input_func_lookup("binary");
    qz_module_input_t input;
    memset(&input, 0, sizeof(input));
    input.buf = reinterpret_cast<char *>(copy);
    input.bufsize = static_cast<uint32_t>(size);
    input.buflen = static_cast<uint32_t>(size);
    while (qz_record_t *rec = decl->func(&input, decl->data)) {
        if (input.bufstart + input.buflen != size)
            abort();
        qz_record_free(rec);
    }
    free(copy);
    return 0;
}
