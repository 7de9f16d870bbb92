/* om_dravik: the text of an HTML error page (om_dravik_html.cpp). */
#ifndef OM_DRAVIK_HTML_H
#define OM_DRAVIK_HTML_H

#include <string>
#include <string_view>

namespace om_dravik {

/* The body holds "<!DOCTYPE html", in any letter case. */
bool is_html_page(std::string_view body);
/* The texts of its h3 elements, then of its p elements, joined by blanks. */
std::string html_error_text(std::string_view body);

}  // namespace om_dravik

#endif
