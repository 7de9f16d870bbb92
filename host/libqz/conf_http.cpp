/* URL and HTTP header directives, with the HTTP layer's own rules. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include "qz/http_url.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string_view argument_of(const qz_directive_t *directive)
{
    std::string_view s = directive != nullptr && directive->args != nullptr ? directive->args : "";
    while (!s.empty() && qz::http_rules::is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && qz::http_rules::is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

extern "C" {

void qz_cfg_url(const qz_directive_t *directive, qz_http_url_t *url)
{
    QZ_ASSERT_RET(url != NULL, );
    std::string_view text = argument_of(directive);
    std::string_view authority;
    if (const char *msg = qz::http_rules::split_url(text, url, &authority))
        QZ_CONF_ERROR(directive, "%s", msg);
    url->text = directive != nullptr ? directive->args : nullptr;

    // The host parser reads a directive of its own holding only the authority,
    // so the argument is never written and no user information reaches its messages.
    std::string copy(authority);
    qz_directive_t hostpart = {};
    if (directive != nullptr)
        hostpart = *directive;
    hostpart.args = copy.data();
    hostpart.next = nullptr;
    const char *host = nullptr;
    size_t host_len = 0;
    uint16_t port = qz_cfg_host_and_port(&hostpart, &host, &host_len);
    url->host = authority.data() + (host - copy.data());
    url->host_len = static_cast<uint32_t>(host_len);
    url->port = port != 0 ? port : (url->https ? 443 : 80);
}

void qz_cfg_http_header(const qz_directive_t *directive, qz_http_header_parsed_t *parsed)
{
    QZ_ASSERT_RET(parsed != NULL, );
    unsigned char bad = 0;
    if (const char *msg = qz::http_rules::split_header(argument_of(directive), parsed, &bad)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        QZ_CONF_ERROR(directive, msg, bad);
#pragma GCC diagnostic pop
    }
}

}  // extern "C"
