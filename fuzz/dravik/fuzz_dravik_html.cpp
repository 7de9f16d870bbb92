// An answer body, as a peer sends it, through om_dravik's HTML error text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "om_dravik_html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly size bytes: reading one past it is caught.
    std::string copy(reinterpret_cast<const char *>(data), size);
    std::string_view body(copy.data(), copy.size());
    om_dravik::is_html_page(body);
    std::string text = om_dravik::html_error_text(body);
    // What is shown is taken from the body: it can never be longer, blanks included.
    if (text.size() > body.size())
        std::abort();
    return 0;
}
