/* What the JSON fuzzers compare: a JSON text as the list of yajl's events. */
#ifndef QZ_FUZZ_JSON_EVENTS_H
#define QZ_FUZZ_JSON_EVENTS_H

#include "qz/qz.h"

#include <yajl/yajl_parse.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzjson {

inline void check(bool ok)
{
    if (!ok)
        abort();
}

using Events = std::vector<std::string>;

/* Parse errors are the common case: no log lines. */
inline void Quiet()
{
    static bool done = (qz_ctx_get()->loglevel = QZ_LOGLEVEL_ERROR + 1, true);
    (void)done;
}

/* Events of one strict JSON text; false when yajl refuses it. Numbers keep their text. */
inline bool EventsOf(const std::string &text, Events &out)
{
    static const yajl_callbacks cb = {
        [](void *c) { return static_cast<Events *>(c)->push_back("n"), 1; },
        [](void *c, int b) { return static_cast<Events *>(c)->push_back(b ? "b:1" : "b:0"), 1; },
        nullptr,
        nullptr,
        [](void *c, const char *s, size_t n) {
            return static_cast<Events *>(c)->push_back("i:" + std::string(s, n)), 1;
        },
        [](void *c, const unsigned char *s, size_t n) {
            return static_cast<Events *>(c)->push_back("s:" + std::string(reinterpret_cast<const char *>(s), n)), 1;
        },
        [](void *c) { return static_cast<Events *>(c)->push_back("{"), 1; },
        [](void *c, const unsigned char *s, size_t n) {
            return static_cast<Events *>(c)->push_back("k:" + std::string(reinterpret_cast<const char *>(s), n)), 1;
        },
        [](void *c) { return static_cast<Events *>(c)->push_back("}"), 1; },
        [](void *c) { return static_cast<Events *>(c)->push_back("["), 1; },
        [](void *c) { return static_cast<Events *>(c)->push_back("]"), 1; },
    };
    out.clear();
    yajl_handle h = yajl_alloc(&cb, nullptr, &out);
    check(h != nullptr);
    bool ok = yajl_parse(h, reinterpret_cast<const unsigned char *>(text.data()), text.size()) == yajl_status_ok &&
              yajl_complete_parse(h) == yajl_status_ok;
    yajl_free(h);
    return ok;
}

/* Reads the fuzzer's bytes as small numbers and texts; zeros once they run out. */
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool more() const { return i_ < n_; }
    uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    std::string text()
    {
        size_t len = byte() % 48;
        std::string s;
        while (len-- > 0 && more())
            s += static_cast<char>(byte());
        return s;
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
};

}  // namespace fuzzjson

#endif
