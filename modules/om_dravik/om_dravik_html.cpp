/*
 * om_dravik: the readable text of an HTML error page, for the log. Searches
 * stay within the body's length: bodies are counted pieces, not C strings.
 */
#include "om_dravik_html.h"

#include <strings.h>

namespace om_dravik {
namespace {

bool find_ci(std::string_view hay, std::string_view needle, size_t from, size_t *at)
{
    for (size_t i = from; needle.size() <= hay.size() && i <= hay.size() - needle.size(); i++) {
        if (strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) {
            *at = i;
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_html_page(std::string_view body)
{
    size_t at = 0;
    return find_ci(body, "<!DOCTYPE html", 0, &at);
}

std::string html_error_text(std::string_view body)
{
    static const std::string_view pairs[][2] = {{"<h3>", "</h3>"}, {"<p>", "</p>"}};
    std::string shown;
    size_t cursor = 0;
    for (const auto &pair : pairs) {
        std::string_view open = pair[0], close = pair[1];
        for (;;) {
            size_t o = 0, c = 0;
            if (!find_ci(body, open, cursor, &o) || !find_ci(body, close, cursor, &c))
                break;
            // A closing tag before its opening one adds nothing; the search goes on behind it.
            if (c >= o + open.size()) {
                if (!shown.empty())
                    shown += ' ';
                shown.append(body.substr(o + open.size(), c - (o + open.size())));
            }
            cursor = c + close.size() - 1;
        }
    }
    return shown;
}

}  // namespace om_dravik
