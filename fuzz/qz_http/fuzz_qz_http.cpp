/* The first byte picks the mode. Odd: the rest is fed to a request or a
 * response parser as module input, in two pieces, and every message in it
 * is parsed in turn, then the input ends (exceptions of the parser are
 * caught as the caller's frame would). Even: the rest, cut at NUL bytes, becomes the entries of a
 * request that is generated and parsed back; the entries must survive. */
#define QZ_LOGMODULE 2
#include "qz/qz_http.h"

#include <apr_general.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::vector<std::string> entries(qz_http_t *h)
{
    std::vector<std::string> out;
    for (qz_string_t *e = qz_http_payload_begin(h); e != nullptr; e = qz_http_payload_next(h))
        out.emplace_back(e->buf, e->len);
    return out;
}

void parse(int type, const std::string &bytes, size_t split)
{
    qz_http_parser_t *p = qz_http_parser_new(type);
    qz_http_t *h = nullptr;
    std::string buf = bytes.substr(0, split);
    qz_module_input_t in{};
    QZ_TRY
    {
        for (int round = 0; round < 2; round++) {
            in.buf = buf.data();
            in.bufsize = static_cast<uint32_t>(buf.size());
            in.bufstart = 0;
            in.buflen = static_cast<uint32_t>(buf.size());
            int rc = QZ_HTTP_PARSE_COMPLETE;
            while (in.buflen > 0 && rc == QZ_HTTP_PARSE_COMPLETE) {
                uint32_t before = in.buflen;
                rc = qz_http_parse_input(p, &h, &in);
                check(rc >= 0 && rc <= 2);
                check(in.buflen <= before);
                if (rc == QZ_HTTP_PARSE_COMPLETE)
                    check(qz_http_parser_status(p) == 0);
            }
            buf = buf.substr(in.bufstart, in.buflen) + bytes.substr(split);
            if (rc == QZ_HTTP_PARSE_ERROR)
                qz_http_parser_clear(p);
        }
        // An empty input is the end of the connection.
        in.buf = buf.data();
        in.bufstart = in.buflen = 0;
        check(qz_http_parse_input(p, &h, &in) <= 2);
    }
    QZ_CATCH(e) {}
    QZ_END_TRY;
    qz_http_free(h);
    qz_http_parser_free(p);
}

void round_trip(const std::string &bytes)
{
    qz_http_t *h = qz_http_request_new(HTTP_POST);
    qz_http_request_set_uri(h, "/f");
    std::vector<std::string> want;
    size_t pos = 0;
    while (pos <= bytes.size() && want.size() < 8) {
        size_t nul = bytes.find('\0', pos);
        std::string e = bytes.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
        qz_http_payload_add_str(h, e.data(), e.size(), nullptr);
        want.push_back(e);
        if (nul == std::string::npos)
            break;
        pos = nul + 1;
    }
    qz_string_t *text = qz_http_generate(h);
    check(text != nullptr);
    qz_http_parser_t *p = qz_http_parser_new(0);
    qz_http_t *back = nullptr;
    size_t n = 0;
    check(qz_http_parser_execute(p, &back, text->buf, text->len, &n) == QZ_HTTP_PARSE_COMPLETE);
    check(n == text->len);
    check(entries(back) == want);
    qz_http_free(back);
    qz_http_parser_free(p);
    qz_string_free(text);
    qz_http_free(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = apr_initialize() == APR_SUCCESS;
    check(ready);
    if (size == 0)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1)
        parse(data[0] & 2, rest, rest.empty() ? 0 : (data[0] >> 2) % (rest.size() + 1));
    else
        round_trip(rest);
    return 0;
}
