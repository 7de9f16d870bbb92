/* The first byte picks nothing: every parser sees every input. Checks the
 * round trips that must hold, and that escaped text is valid JSON string
 * content. */
#define QZ_LOGMODULE 3
#include "qz/host.h"
#include "qz/qz.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Calls abort() instead of using assert, so the checks still stop the run in a build with NDEBUG.
void check(bool ok)
{
    if (!ok)
        abort();
}

bool valid_json_content(const qz_string_t *s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s->buf);
    for (uint32_t i = 0; i < s->len; i++) {
        unsigned char c = p[i];
        if (c < 0x20)
            return false;
        if (c == '\\') {
            // Steps over the escaped character, so the quote in \" is not taken for a bare one. A
            // backslash as the last byte has nothing to escape and fails.
            if (++i >= s->len)
                return false;
            continue;
        }
        if (c == '"')
            return false;
        if (c >= 0x80) {
            // Takes the sequence length from the lead byte; 0x80 to 0xC1 cannot start one and give
            // 0. For E2 82 AC, n is 3, both following bytes pass the 0xC0 mask, and i moves on by
            // 2 before the loop adds 1.
            size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            if (n == 0 || i + n > s->len)
                return false;
            for (size_t k = 1; k < n; k++)
                if ((p[i + k] & 0xC0) != 0x80)
                    return false;
            i += static_cast<uint32_t>(n - 1);
        }
    }
    return s->buf[s->len] == '\0';
}

void dates(const char *text)
{
    apr_time_t t = 0;
    const char *end = nullptr;
    // Refusing the text is a valid outcome; the checks below apply only to what was accepted.
    if (qz_date_parse_iso(&t, text, &end, nullptr) != 0)
        return;
    check(end >= text && end <= text + strlen(text));
    // Four-digit years print and read back exactly.
    const apr_time_t lo = apr_time_t(-30610224000LL) * APR_USEC_PER_SEC;  // 1000-01-01
    const apr_time_t hi = apr_time_t(253402300799LL) * APR_USEC_PER_SEC;  // 9999-12-31
    if (t < lo || t > hi)
        return;
    char buf[QZ_DATE_BUFSIZE];
    size_t len = 0;
    check(qz_date_to_string(buf, "iso", &len, t) == 0);
    apr_time_t back = 0;
    check(qz_date_parse_iso(&back, buf, &end, nullptr) == 0 && back == t && *end == '\0');
}

void values(const char *text)
{
    static const int types[] = {QZ_VALUE_TYPE_INTEGER, QZ_VALUE_TYPE_STRING, QZ_VALUE_TYPE_BOOLEAN,
                                QZ_VALUE_TYPE_BINARY,  QZ_VALUE_TYPE_IPADDR, QZ_VALUE_TYPE_DATETIME};
    for (int type : types) {
        qz_value_t *v = nullptr;
        QZ_TRY
        {
            v = qz_value_from_string(text, type);
        }
        QZ_CATCH(e)
        {
            (void)e;
        }
        QZ_END_TRY;
        if (v == nullptr)
            continue;
        char *shown = qz_value_to_string(v);
        // For these types the shown text must read back and show the same again. The input itself
        // is not compared, since a text such as 007 need not be in the form a value prints. Other
        // types are only converted and freed.
        if (type == QZ_VALUE_TYPE_INTEGER || type == QZ_VALUE_TYPE_BINARY || type == QZ_VALUE_TYPE_IPADDR) {
            check(shown != nullptr);
            qz_value_t *again = qz_value_from_string(shown, type);
            char *shown2 = qz_value_to_string(again);
            check(strcmp(shown, shown2) == 0);
            free(shown2);
            qz_value_free(again);
        }
        free(shown);
        qz_value_free(v);
    }
}

void host_port(const char *text)
{
    char *args = strdup(text);
    qz_directive_t d{};
    d.directive = const_cast<char *>("ListenAddr");
    d.args = args;
    d.cfgfile = "fuzz.conf";
    d.line = 1;
    try {
        const char *host = nullptr;
        size_t len = 0;
        qz_cfg_host_and_port(&d, &host, &len);
        // The host is a slice of args given by pointer and length, so it must lie inside that
        // string and not be empty. A conf_error is an equally good result.
        check(host >= args && host + len <= args + strlen(args) && len > 0);
    } catch (const qz::conf_error &) {
    }
    // Freed only after the check, because host points into this copy.
    free(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        qz_ctx_get()->loglevel = QZ_LOGLEVEL_ERROR + 1;  // conf errors log at error level
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char *>(data), size);

    // Built with an explicit length, so NUL bytes inside the input reach the escaper as well.
    qz_string_t *s = qz_string_create(text.data(), static_cast<int64_t>(text.size()));
    qz_string_escape_json(s);
    check(valid_json_content(s));
    qz_string_free(s);

    const char *c = text.c_str();  // stops at the first NUL, as C callers do
    dates(c);
    values(c);
    host_port(c);
    return 0;
}
