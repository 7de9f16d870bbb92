// A List Blobs or List Containers answer, as a peer sends it, through what
// om_dravik reads of it. The first line is the name looked for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "om_dravik_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly size bytes: reading one past it is caught.
    std::string copy(reinterpret_cast<const char *>(data), size);
    std::string_view all(copy.data(), copy.size());
    size_t eol = all.find('\n');
    std::string_view name = all.substr(0, eol);
    std::string_view listing = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
    // Every entity is longer than what it stands for.
    if (om_dravik::xml_text(listing).size() > listing.size())
        std::abort();
    for (std::string_view element : {"Blob", "Container"}) {
        std::string_view entry = om_dravik::listed_entry(listing, element, name);
        if (entry.empty())
            continue;
        // The entry lies within the listing, and its name is the one looked for.
        if (entry.data() < listing.data() || entry.data() + entry.size() > listing.data() + listing.size())
            std::abort();
        std::string listed;
        if (!om_dravik::xml_element(entry, "Name", &listed) || listed != name)
            std::abort();
    }
    return 0;
}
