#include "json_text.h"

#include <yajl/yajl_parse.h>

namespace qz::json {

size_t utf8_sequence(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf; // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0; // overlong
        else if (c == 0xed)
            hi = 0x9f; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90; // overlong
        else if (c == 0xf4)
            hi = 0x8f; // past U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return len;
}

bool utf8_valid(std::string_view text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        size_t k = utf8_sequence(p + i, n - i);
        if (k == 0)
            return false;
        i += k;
    }
    return true;
}

std::string utf8_repaired(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        size_t k = utf8_sequence(p + i, n - i);
        if (k == 0) {
            out += "\xef\xbf\xbd";
            i++;
        } else {
            out.append(text.data() + i, k);
            i += k;
        }
    }
    return out;
}

bool strict_json_value(const char *text, size_t len)
{
    // yajl's own check lets overlong forms and surrogates through.
    if (!utf8_valid(std::string_view(text, len)))
        return false;
    yajl_handle h = yajl_alloc(nullptr, nullptr, nullptr);
    if (h == nullptr)
        return false;
    bool ok = yajl_parse(h, reinterpret_cast<const unsigned char *>(text), len) == yajl_status_ok &&
              yajl_complete_parse(h) == yajl_status_ok;
    yajl_free(h);
    return ok;
}

} // namespace qz::json
