// Checks how URL and HTTP header directives are split into parts. Both parsers return pointers and
// lengths into the directive's argument, so the tests keep that string alive and confirm that it
// is unchanged afterwards. The tables of valid input compare the parts; the tables of bad input
// compare the exact message. Where a URL holds a password, neither the message nor the log may
// show it.
#define QZ_LOGMODULE 3
#include "core_helpers.h"

#include "qz/http_url.h"

#include <gtest/gtest.h>

#include <string>

using qztest::conf_failed;
using qztest::directive;
using qztest::log_capture;

namespace {

// Keeps an absent part (null pointer) apart from one that is present but empty.
std::string part(const char *p, uint32_t len)
{
    return p != nullptr ? std::string(p, len) : std::string("<none>");
}

TEST(CoreConfHttp, UrlDirectives)
{
    static const struct {
        const char *text;
        int https;
        const char *user;
        const char *password;
        const char *host;
        // Without a port in the text, the scheme decides: 443 for https and 80 for http.
        uint16_t port;
        // The path starts at the first slash after the host and keeps the query, so an @ in it is
        // no credential separator. Before that slash the last @ counts: "u:p@ss@h:1" gives the
        // password "p@ss" and the host "h".
        const char *path;
    } cases[] = {
        {"HTTPS://h", 1, "<none>", "<none>", "h", 443, "<none>"},
        {"http://h", 0, "<none>", "<none>", "h", 80, "<none>"},
        {"http://u@h:8080/p", 0, "u", "<none>", "h", 8080, "/p"},
        {"https://u:pw@h/p?q=1", 1, "u", "pw", "h", 443, "/p?q=1"},
        {"https://u:pw@h", 1, "u", "pw", "h", 443, "<none>"},
        {"https://u:p@ss@h:1/", 1, "u", "p@ss", "h", 1, "/"},
        {"http://h/a@b", 0, "<none>", "<none>", "h", 80, "/a@b"},
        {"http://[::1]:9/x", 0, "<none>", "<none>", "::1", 9, "/x"},
        {"  http://h:81/  ", 0, "<none>", "<none>", "h", 81, "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string args = c.text;
        qz_directive_t d = directive("Url", args.data());
        qz_http_url_t url;
        qz_cfg_url(&d, &url);
        // Surrounding blanks are skipped through offsets; text still points at the start of the
        // argument.
        EXPECT_EQ(url.text, args.data());
        EXPECT_EQ(url.https, c.https);
        EXPECT_EQ(part(url.user, url.user_len), c.user);
        EXPECT_EQ(part(url.password, url.password_len), c.password);
        EXPECT_EQ(part(url.host, url.host_len), c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(part(url.path, url.path_len), c.path);
        EXPECT_EQ(args, c.text);
    }
}

TEST(CoreConfHttp, BadUrlsEndTheConfigurationWithoutShowingCredentials)
{
    static const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"ftp://h/", "Invalid URL scheme (must be either 'http' or 'https')"},
        {"h:80", "Invalid URL scheme (must be either 'http' or 'https')"},
        {"http://u:@h/p", "Password cannot be empty"},
        {"http://@h/p", "Username cannot be empty"},
        {"http://:secret@h/p", "Username cannot be empty"},
        {"http://u:secret@/p", "Hostname/ip cannot be empty for Url: ''"},
        {"https://u:secret@h:99999", "Invalid port number for Url: 'h:99999'"},
        {"http://u:secret@h x/", "Unexpected characters after hostname/ip for Url: 'h x'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each row, so a line logged for an earlier URL cannot satisfy the
        // search.
        log_capture cap;
        std::string args = c.text;
        qz_directive_t d = directive("Url", args.data(), "out.conf", 4);
        qz_http_url_t url;
        auto err = conf_failed([&] { qz_cfg_url(&d, &url); });
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, c.message);
        EXPECT_NE(cap.text().find(std::string(c.message) + " at out.conf:4"), std::string::npos) << cap.text();
        // Searching the log as well catches a password written anywhere on the way, not just in
        // the final error.
        EXPECT_EQ(cap.text().find("secret"), std::string::npos) << cap.text();
        EXPECT_EQ(args, c.text);
    }
}

TEST(CoreConfHttp, HeaderDirectives)
{
    // Blanks and tabs around name and value are trimmed, while a tab inside the value stays. An
    // empty value is legal, and bytes above 0x7F pass unchanged.
    static const struct {
        const char *text;
        const char *name;
        const char *value;
    } cases[] = {
        {"X-A: b", "X-A", "b"},
        {"X-A:", "X-A", ""},
        {"X-A :  b c \t", "X-A", "b c"},
        {"X-A:b\tc", "X-A", "b\tc"},
        {"X-A: caf\xc3\xa9", "X-A", "caf\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string args = c.text;
        qz_directive_t d = directive("AddHeader", args.data());
        qz_http_header_parsed_t h;
        qz_cfg_http_header(&d, &h);
        EXPECT_EQ(std::string(h.name, h.name_len), c.name);
        EXPECT_EQ(std::string(h.value, h.value_len), c.value);
        EXPECT_EQ(args, c.text);
    }
}

TEST(CoreConfHttp, BadHeaderDirectives)
{
    // A raw CR could end the header and start another one, so control characters are refused and
    // shown in hex. The vertical tab is written \v because in "\x0bc" the c would be read as a
    // further hex digit.
    static const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"X-A", "Missing ':' separator after HTTP header name"},
        {"X-A b: c", "Missing ':' separator after HTTP header name"},
        {": b", "HTTP header name cannot be empty"},
        {"", "HTTP header name cannot be empty"},
        {"X-A: b\vc", "Invalid character (0x0B) in HTTP header value"},
        {"X-A: b\rSet-Cookie: c", "Invalid character (0x0D) in HTTP header value"},
        {"X-A: b\x7f", "Invalid character (0x7F) in HTTP header value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string args = c.text;
        qz_directive_t d = directive("AddHeader", args.data());
        qz_http_header_parsed_t h;
        auto err = conf_failed([&] { qz_cfg_http_header(&d, &h); });
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, c.message);
        // A refused argument must be intact too, since the parser works on the directive's own
        // text.
        EXPECT_EQ(args, c.text);
    }
}

}  // namespace
