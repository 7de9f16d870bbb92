// Texts through qz_tcp_parse_host_and_port and qz_tcp_parse_port: either a
// daemon exception, or a host that lies inside the text and a valid port;
// the text is always left as it was.
#define QZ_LOGMODULE 2
#include "qz/tcp.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    const std::string before = text;
    QZ_TRY
    {
        const char *host = nullptr;
        size_t len = 0;
        qz_tcp_parse_host_and_port(text.data(), &host, &len);
        if (host == nullptr || len == 0 || host < text.data() || host + len > text.data() + text.size())
            abort();
    }
    QZ_CATCH(e)
    {
        (void)e;
    }
    QZ_END_TRY;
    if (text != before)
        abort();
    QZ_TRY
    {
        uint16_t port = qz_tcp_parse_port(text.c_str());
        if (port == 0)
            abort();
    }
    QZ_CATCH(e)
    {
        (void)e;
    }
    QZ_END_TRY;
    return 0;
}
