// Stored bytes through im_sorvat's baseline entry decoder: a value read back
// from the store's files is never trusted. What decodes must encode to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "im_sorvat.h"
#include "qz/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        apr_initialize();
        return true;
    }();
    (void)ready;
    qz_string_t *dec = qz_string_new();
    qz_string_t *enc = qz_string_new();
    qz_kvs_item item{"/var/log/syslog", data, static_cast<uint32_t>(size)};
    const im_sorvat_file_info *info = kvs2file(&item, dec);
    if (info != nullptr) {
        qz_kvs_item back = file2kvs(info, enc);
        if (strcmp(back.key, item.key) != 0 || back.data_len != size || memcmp(back.data, data, size) != 0)
            abort();
    }
    qz_string_free(dec);
    qz_string_free(enc);
    return 0;
}
