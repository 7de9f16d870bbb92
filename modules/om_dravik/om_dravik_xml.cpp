/*
 * om_dravik: the Blob service's XML listings, read as far as the service
 * needs them: entries by their decoded names, and the text of an element.
 */
#include "om_dravik_xml.h"

#include <cstdlib>

namespace om_dravik {

// Finds elements by plain string search rather than by parsing. listed_entry cuts out one
// candidate entry after another and hands it to xml_element, which takes the raw text between an
// exact "<tag>" and the next "</tag>" and has xml_text decode it, so names are compared in decoded
// form. The functions share no state, but the view from listed_entry points into the caller's
// listing, which must outlive it.
std::string xml_text(std::string_view s)
{
    static const struct {
        std::string_view name;
        char c;
    } named[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        // Decoding is a single pass: "&amp;lt;" becomes the text "&lt;" and is not decoded again.
        std::string_view rest = s.substr(i + 1);
        bool done = false;
        for (const auto &n : named)
            if (rest.compare(0, n.name.size(), n.name) == 0) {
                out += n.c;
                // Leaves i on the entity's ";", and the loop's increment steps past it: for "&lt;"
                // at 0, i becomes 3.
                i += n.name.size();
                done = true;
                break;
            }
        size_t semi = rest.find(';');
        // At least one and at most eight characters may stand between "#" and ";", so the number
        // cannot overflow unsigned long.
        if (!done && rest.size() > 1 && rest[0] == '#' && semi != std::string_view::npos && semi > 1 && semi < 10) {
            bool hex = rest[1] == 'x' || rest[1] == 'X';
            std::string digits(rest.substr(hex ? 2 : 1, semi - (hex ? 2 : 1)));
            char *stop = nullptr;
            unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            // The whole text must be digits of the base; "&#x;", "&#12z;" and "&#0;" fail here and
            // stay as written.
            if (!digits.empty() && *stop == '\0' && cp > 0 && cp <= 0x10FFFF) {
                // UTF-8, as the names are stored.
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    // For "&#233;", cp is 0xE9 and the two bytes are 0xC3 and 0xA9.
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | (cp >> 18));
                    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
                i += semi + 1;
                done = true;
            }
        }
        if (!done)
            out += '&';
    }
    return out;
}

bool xml_element(std::string_view xml, std::string_view tag, std::string *text)
{
    std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    size_t at = xml.find(open);
    if (at == std::string_view::npos)
        return false;
    size_t end = xml.find(close, at + open.size());
    if (end == std::string_view::npos)
        return false;
    *text = xml_text(xml.substr(at + open.size(), end - at - open.size()));
    return true;
}

std::string_view listed_entry(std::string_view listing, std::string_view element, std::string_view name)
{
    std::string open = "<" + std::string(element) + ">", close = "</" + std::string(element) + ">";
    for (size_t at = listing.find(open); at != std::string_view::npos; at = listing.find(open, at + 1)) {
        size_t end = listing.find(close, at);
        // Without a closing tag the entry runs to the end of the listing.
        std::string_view entry = listing.substr(at, end == std::string_view::npos ? end : end + close.size() - at);
        std::string listed;
        if (xml_element(entry, "Name", &listed) && listed == name)
            return entry;
        // No closing tag after this entry means none after a later one either.
        if (end == std::string_view::npos)
            break;
    }
    return {};
}

}  // namespace om_dravik
