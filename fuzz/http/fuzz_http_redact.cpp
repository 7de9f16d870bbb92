// A peer's text, as it may echo a request, through the redaction that comes
// before any of it is logged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qz/http.h"

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string copy(reinterpret_cast<const char *>(data), size);
    std::string out = qz::http::redact_secrets(std::string_view(copy.data(), copy.size()));
    // Once redacted, nothing is left to redact: the same text comes back.
    if (qz::http::redact_secrets(out) != out)
        std::abort();
    // Whatever follows "Authorization:" on its line is the mark alone.
    std::string low(out);
    for (char &c : low)
        c = lower(c);
    for (size_t at = low.find("authorization"); at != std::string::npos; at = low.find("authorization", at + 1)) {
        size_t colon = at + 13;
        while (colon < low.size() && (low[colon] == ' ' || low[colon] == '\t'))
            colon++;
        if (colon >= low.size() || low[colon] != ':')
            continue;
        std::string_view rest = std::string_view(out).substr(colon + 1);
        rest = rest.substr(0, rest.find_first_of("\r\n"));
        if (rest != " [redacted]")
            std::abort();
    }
    return 0;
}
