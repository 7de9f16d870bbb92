/* Outside JSON and paths through the path extraction: the first line is the
 * path, the rest the document. What "$" gives for a container must be JSON
 * again, and read the same once more. */
#define QZ_LOGMODULE 2
#include "json_events.h"
#include "json_internal.h"
#include "qz/host.h"
#include "qz/json.h"

#include <cstring>
#include <string>

using fuzzjson::check;

namespace {

bool extract(apr_pool_t *pool, const std::string &json, const std::string &path, std::string &out)
{
    qz_string_t *js = qz_string_create_throw(json.data(), static_cast<int64_t>(json.size()));
    qz_string_t *jp = qz_string_create_throw(path.data(), static_cast<int64_t>(path.size()));
    qz_string_t *ret = qz_string_new();
    int16_t failed = -1;
    bool ok = true;
    QZ_TRY
    {
        qz_jsonpath_extract(pool, js, jp, ret, &failed);
    }
    QZ_CATCH(e)
    {
        ok = false;
    }
    QZ_END_TRY;
    check(failed == 0 || failed == 1);
    check(!ok || failed == 0);
    out.assign(ret->buf, ret->len);
    qz_string_free(js);
    qz_string_free(jp);
    qz_string_free(ret);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    apr_pool_t *pool = qz_pool_create_core();
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string path = nl == std::string::npos ? "$" : in.substr(0, nl);
    std::string json = nl == std::string::npos ? in : in.substr(nl + 1);
    std::string out;
    bool ok = extract(pool, json, path, out);
    if (ok && path == "$" && !out.empty() && (out[0] == '{' || out[0] == '[')) {
        check(qz::json::strict_json_value(out.data(), out.size()));
        // Escapes may differ (\ufffd against its bytes): compare what yajl reads.
        std::string again;
        check(extract(pool, out, "$", again));
        fuzzjson::Events a, b;
        check(fuzzjson::EventsOf(out, a) && fuzzjson::EventsOf(again, b) && a == b);
    }
    apr_pool_destroy(pool);
    return 0;
}
