/* om_dravik: what it reads of the Blob service's XML listings (om_dravik_xml.cpp). */
#ifndef OM_DRAVIK_XML_H
#define OM_DRAVIK_XML_H

#include <string>
#include <string_view>

namespace om_dravik {

/* An XML text with its entities decoded: the five named ones and character
 * references (as UTF-8); any other "&" stays as it is. */
std::string xml_text(std::string_view s);
/* The decoded text of the first <tag> element in xml; false when there is none. */
bool xml_element(std::string_view xml, std::string_view tag, std::string *text);
/* The <element> entry of a listing whose decoded <Name> is name, as the
 * service stores it; empty when none is. A view into listing. */
std::string_view listed_entry(std::string_view listing, std::string_view element, std::string_view name);

}  // namespace om_dravik

#endif
