/*
 * Parsed URLs and header lines: the records that libqz's directive parsers
 * and the HTTP layer both fill, and the rules they share.
 */
#ifndef QZ_HTTP_URL_H
#define QZ_HTTP_URL_H

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A parsed http or https URL; every pointer points into the parsed text. */
typedef struct qz_http_url_t {
    const char *text; /* the whole URL text (set by the directive parser only) */
    int32_t https;
    const char *user;
    uint32_t user_len;
    const char *password;
    uint32_t password_len;
    const char *host;
    uint32_t host_len;
    uint16_t port;    /* never 0 after parsing */
    const char *path; /* from the first "/" after the authority, or NULL */
    uint32_t path_len;
} qz_http_url_t;

/* One header line split into name and value, pointing into the line. */
typedef struct qz_http_header_parsed_t {
    const char *name;
    uint32_t name_len;
    const char *value;
    uint32_t value_len;
} qz_http_header_parsed_t;

/* Reads a URL directive (http or https) into url; a bad URL ends the
 * configuration. The argument text is left as it was. */
QZ_API void qz_cfg_url(const qz_directive_t *directive, qz_http_url_t *url);
/* Reads a "Name: value" directive; the value may be empty. */
QZ_API void qz_cfg_http_header(const qz_directive_t *directive, qz_http_header_parsed_t *parsed);

#ifdef __cplusplus
}

#include <string_view>

namespace qz::http_rules {

inline bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

/* The scheme, the user information and the path of a URL. On success the
 * authority (host and port, user information removed) is returned in
 * *authority for the caller's host parser, and the result is NULL; else the
 * result is the message. No message ever carries the URL's text, which may
 * hold a password. */
inline const char *split_url(std::string_view text, qz_http_url_t *url, std::string_view *authority)
{
    const char *base = text.data();
    url->https = 0;
    url->user = url->password = url->host = url->path = nullptr;
    url->user_len = url->password_len = url->host_len = url->path_len = 0;
    url->port = 0;
    auto starts_with_ci = [&](std::string_view prefix) {
        if (text.size() < prefix.size())
            return false;
        for (size_t i = 0; i < prefix.size(); i++) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i])
                return false;
        }
        return true;
    };
    size_t start;
    if (starts_with_ci("https://")) {
        url->https = 1;
        start = 8;
    } else if (starts_with_ci("http://")) {
        start = 7;
    } else {
        return "Invalid URL scheme (must be either 'http' or 'https')";
    }
    if (text.size() - start > UINT32_MAX)
        return "URL is too long";
    size_t slash = text.find('/', start);
    size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (slash != std::string_view::npos) {
        url->path = base + slash;
        url->path_len = static_cast<uint32_t>(text.size() - slash);
    }
    // User information is looked for with or without a path, so that it never
    // reaches the host parser (and its messages). The last "@" ends it: a host
    // holds none, a password might.
    std::string_view auth = text.substr(start, end - start);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view info = auth.substr(0, at);
        size_t colon = info.find(':');
        std::string_view user = colon == std::string_view::npos ? info : info.substr(0, colon);
        if (user.empty())
            return "Username cannot be empty";
        url->user = user.data();
        url->user_len = static_cast<uint32_t>(user.size());
        if (colon != std::string_view::npos) {
            std::string_view password = info.substr(colon + 1);
            if (password.empty())
                return "Password cannot be empty";
            url->password = password.data();
            url->password_len = static_cast<uint32_t>(password.size());
        }
        auth.remove_prefix(at + 1);
    }
    *authority = auth;
    return nullptr;
}

/* The result of split_header: NULL, or the message; bad holds the character
 * of an "Invalid character" message. */
inline const char *split_header(std::string_view line, qz_http_header_parsed_t *parsed, unsigned char *bad)
{
    size_t p = 0;
    while (p < line.size() && is_ws(line[p]))
        p++;
    size_t name = p;
    while (p < line.size() && line[p] != ':' && !is_ws(line[p]))
        p++;
    if (p == name)
        return "HTTP header name cannot be empty";
    size_t name_end = p;
    while (p < line.size() && is_ws(line[p]))
        p++;
    if (p >= line.size() || line[p] != ':')
        return "Missing ':' separator after HTTP header name";
    p++;
    // Around the value only blanks and TABs count as space, so that any other
    // control character is refused rather than trimmed away.
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
        p++;
    size_t value = p;
    size_t value_end = line.size();
    while (value_end > value && (line[value_end - 1] == ' ' || line[value_end - 1] == '\t'))
        value_end--;
    for (size_t i = value; i < value_end; i++) {
        auto c = static_cast<unsigned char>(line[i]);
        if ((c < 32 && c != '\t') || c == 127) {
            *bad = c;
            return "Invalid character (0x%02X) in HTTP header value";
        }
    }
    if (name_end - name > UINT32_MAX || value_end - value > UINT32_MAX)
        return "HTTP header line is too long";
    parsed->name = line.data() + name;
    parsed->name_len = static_cast<uint32_t>(name_end - name);
    parsed->value = line.data() + value;
    parsed->value_len = static_cast<uint32_t>(value_end - value);
    return nullptr;
}

}  // namespace qz::http_rules
#endif /* __cplusplus */

#endif /* QZ_HTTP_URL_H */
