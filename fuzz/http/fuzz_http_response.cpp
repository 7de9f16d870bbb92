// Bytes as a connection's input through the response parser, fed in two
// pieces split where the first byte says (its low bits also mark which of the
// requests written were HEADs), with the peer closing at the end.
// Every message that comes out keeps its body within the bound.
#define QZ_LOGMODULE 2
#include "http_memory_io.h"

#include <cstdlib>
#include <string_view>

namespace {

constexpr uint64_t kBound = 256 * 1024;

bool drain(qz::http::memory_io &io)
{
    for (;;) {
        qz_http_message_t *m = nullptr;
        bool failed = false;
        QZ_TRY
        {
            m = qz::http::parse_message(io, QZ_HTTP_PARSE_RESPONSE, nullptr, 0);
        }
        QZ_CATCH(e)
        {
            (void)e;
            failed = true;
        }
        QZ_END_TRY;
        if (failed || m == nullptr)
            return !failed;
        const char *data = nullptr;
        if (qz_http_message_get_body(m, &data) > kBound)
            abort();
        for (qz_http_message_t *p = qz_http_message_get_next_part(m, nullptr); p != nullptr;
             p = qz_http_message_get_next_part(m, p))
            qz_http_message_get_body(p, &data);
        qz_http_message_free(m);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t split = size > 1 ? data[0] % size : 0;
    if (split > bytes.size())
        split = bytes.size();
    qz::http::memory_io io(4096);
    qz_http_ctx_set_max_body(io.ctx(), kBound);
    // The low bits of the first byte also say which of four requests written were HEADs.
    for (int i = 0; i < 4; i++)
        qz::http::request_sent(io.ctx(), (data[0] >> i) & 1);
    std::string_view parts[] = {bytes.substr(0, split), bytes.substr(split)};
    for (std::string_view part : parts) {
        while (!part.empty()) {
            size_t n = io.feed(part);
            part.remove_prefix(n);
            if (!drain(io))
                return 0;
            if (n == 0)
                return 0;
        }
    }
    io.eof = true;
    drain(io);
    return 0;
}
