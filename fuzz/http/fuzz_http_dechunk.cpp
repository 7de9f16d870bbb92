// Bytes as the body of a chunked, gzip-coded response, fed a few bytes at a
// time (the first byte says how many): de-chunking and inflation either give
// a body within the bound or raise a parsing error.
#define QZ_LOGMODULE 2
#include "http_memory_io.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr uint64_t kBound = 256 * 1024;
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n";
    if (size > 1)
        wire.append(reinterpret_cast<const char *>(data) + 1, size - 1);
    qz::http::memory_io io(2048);
    qz_http_ctx_set_max_body(io.ctx(), kBound);
    size_t at = 0;
    size_t step = size > 0 ? 1 + data[0] % 64 : 1;
    bool done = false;
    while (!done && at < wire.size()) {
        size_t n = io.feed(std::string_view(wire).substr(at, step));
        at += n;
        QZ_TRY
        {
            while (qz_http_message_t *m = qz::http::parse_message(io, QZ_HTTP_PARSE_RESPONSE, nullptr, 0)) {
                if (qz_http_message_get_body(m, nullptr) > kBound)
                    abort();
                qz_http_message_free(m);
            }
        }
        QZ_CATCH(e)
        {
            (void)e;
            done = true;
        }
        QZ_END_TRY;
        if (n == 0)
            break;
    }
    return 0;
}
