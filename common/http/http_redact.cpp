/*
 * Credentials that a peer may echo back (a proxy or server that copies the
 * request into its answer) are blanked before any of its text is logged.
 */
#include <string>
#include <string_view>

#include "qz/http.h"

namespace {

bool same_nocase(std::string_view text, size_t at, std::string_view word)
{
    if (text.size() - at < word.size())
        return false;
    for (size_t i = 0; i < word.size(); i++) {
        char a = text[at + i], b = word[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// Where a credential token ends: at a blank, a line end, or a quoting or markup character.
size_t token_end(std::string_view text, size_t at)
{
    while (at < text.size() && !blank(text[at]) && text[at] != '\r' && text[at] != '\n' && text[at] != '"' &&
           text[at] != '\'' && text[at] != '<' && text[at] != ',' && text[at] != ';')
        at++;
    return at;
}

}  // namespace

namespace qz::http {

std::string redact_secrets(std::string_view text)
{
    constexpr std::string_view kAuthorization = "authorization", kSharedKey = "sharedkey", kLite = "lite";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (same_nocase(text, i, kAuthorization)) {
            // "Authorization:" (and Proxy-Authorization:): the rest of its line.
            size_t colon = i + kAuthorization.size();
            while (colon < text.size() && blank(text[colon]))
                colon++;
            if (colon < text.size() && text[colon] == ':') {
                out.append(text.substr(i, colon + 1 - i)).append(" [redacted]");
                i = colon + 1;
                while (i < text.size() && text[i] != '\r' && text[i] != '\n')
                    i++;
                continue;
            }
        }
        if (same_nocase(text, i, kSharedKey)) {
            // "SharedKey ACCOUNT:SIGNATURE" and "SharedKeyLite ACCOUNT:SIGNATURE" wherever they stand.
            size_t scheme = i + kSharedKey.size();
            if (same_nocase(text, scheme, kLite))
                scheme += kLite.size();
            size_t cred = scheme;
            while (cred < text.size() && blank(text[cred]))
                cred++;
            size_t end = token_end(text, cred);
            if (cred > scheme && end > cred) {
                out.append(text.substr(i, cred - i)).append("[redacted]");
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace qz::http
