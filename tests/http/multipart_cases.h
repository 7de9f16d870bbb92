// Multipart bodies shaped as real encoders write them, with the parts that
// python's email package reads from each (boundary "b"); every multipart
// reader of the layer must give the same parts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace httptest {

struct MultipartCase {
    const char *name;
    std::string body;
    std::vector<std::string> parts;
    // Per part, its header fields as "name: value", folded lines unfolded.
    std::vector<std::vector<std::string>> headers;
};

inline const std::vector<MultipartCase> &EncoderBodies()
{
    static const std::vector<MultipartCase> cases = {
        {"preamble",
         "This is the preamble.\r\nIt is to be ignored.\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\n\r\n"
         "two\r\n--b--\r\n",
         {"one", "two"},
         {{"Content-Type: text/plain"}, {}}},
        {"header names with digits and other marks",
         "--b\r\nX-Header-2: v2\r\nContent-ID: <1@x>\r\n\r\none\r\n--b\r\nX_Under: u\r\n\r\ntwo\r\n--b--",
         {"one", "two"},
         {{"X-Header-2: v2", "Content-ID: <1@x>"}, {"X_Under: u"}}},
        {"folded header lines",
         "--b\r\nContent-Type: text/plain;\r\n charset=us-ascii\r\nX-Long: "
         "a\r\n\tb\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--",
         {"one", "two"},
         {{"Content-Type: text/plain; charset=us-ascii", "X-Long: a\tb"}, {}}},
        {"transport padding after delimiters",
         "--b  \r\n\r\none\r\n--b\t \r\nX: y\r\n\r\ntwo\r\n--b--  \r\nepilogue",
         {"one", "two"},
         {{}, {"X: y"}}},
        {"all of them",
         "preamble\r\n--b \r\nX-Header-2: a\r\n b\r\n\r\none\r\nline\r\n--b\r\n\r\n\r\n--b--",
         {"one\r\nline", ""},
         {{"X-Header-2: a b"}, {}}},
    };
    return cases;
}

}  // namespace httptest
