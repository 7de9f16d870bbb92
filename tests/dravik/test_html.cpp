// The text of an HTML error page that om_dravik logs.
#include <gtest/gtest.h>

#include <ostream>

#include "om_dravik_html.h"

namespace {

// One body with what both functions must give for it: is_html_page yields html, html_error_text
// yields text. An empty text is expected both for a body that is not HTML and for a page with
// neither element, so only html tells those two apart.
struct HtmlCase {
    const char *name;
    const char *body;
    bool html;
    const char *text;
};

// gtest finds this by argument-dependent lookup and shows the case's name in a failure.
void PrintTo(const HtmlCase &c, std::ostream *os)
{
    *os << c.name;
}

class HtmlText : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlText, Extracted)
{
    EXPECT_EQ(om_dravik::is_html_page(GetParam().body), GetParam().html);
    EXPECT_EQ(om_dravik::html_error_text(GetParam().body), GetParam().text);
}

// An h3 that never closes adds nothing, yet the p after it still counts.
INSTANTIATE_TEST_SUITE_P(
    Dravik, HtmlText,
    ::testing::Values(HtmlCase{"HeadingThenParagraphs", "<!DOCTYPE html><h3>Title</h3><p>one</p><p>two</p>", true,
                               "Title one two"},
                      HtmlCase{"NeitherElement", "<!DOCTYPE html><html><body>oops</body></html>", true, ""},
                      HtmlCase{"AnyLetterCase", "<!doctype HTML><H3>T</H3><P>x</P>", true, "T x"},
                      HtmlCase{"ClosingTagFirst", "<!DOCTYPE html></p><p>x</p>", true, "x"},
                      HtmlCase{"OpenWithoutClose", "<!DOCTYPE html><h3>never closed<p>p</p>", true, "p"},
                      HtmlCase{"NotHtml", "InvalidDataFormat", false, ""}, HtmlCase{"EmptyBody", "", false, ""}),
    [](const ::testing::TestParamInfo<HtmlCase> &p) { return std::string(p.param.name); });

}  // namespace
