/* The first byte picks where the body is split in two calls. Both runs must
 * stop at the same byte; when the body is consumed, the events of the split
 * run, with runs of one kind joined, must equal the whole run's. Names that
 * no value follows are left out of the comparison: a name that a CR or a
 * stop cuts off is never reported whole, but its start is reported at the
 * end of the first call. No run may claim more bytes than it was given. */
#include "qz/multipart.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

using Events = std::vector<std::string>;

void add(multipart_parser *p, char kind, const char *at, size_t n)
{
    auto *ev = static_cast<Events *>(multipart_parser_get_data(p));
    bool data = kind == 'n' || kind == 'v' || kind == 'd';
    if (data && !ev->empty() && !ev->back().empty() && ev->back()[0] == kind) {
        ev->back().append(at, n);
        return;
    }
    if (kind == 'd' && n == 0)
        return;
    ev->push_back(std::string(1, kind) + std::string(at, n));
}

const multipart_callbacks kCallbacks = {
    .on_header_field = [](multipart_parser *p, const char *at, size_t n) { return add(p, 'n', at, n), 0; },
    .on_header_value = [](multipart_parser *p, const char *at, size_t n) { return add(p, 'v', at, n), 0; },
    .on_part_data = [](multipart_parser *p, const char *at, size_t n) { return add(p, 'd', at, n), 0; },
    .on_part_data_begin = [](multipart_parser *p) { return add(p, 'B', "", 0), 0; },
    .on_headers_complete = [](multipart_parser *p) { return add(p, 'H', "", 0), 0; },
    .on_part_data_end = [](multipart_parser *p) { return add(p, 'E', "", 0), 0; },
    .on_body_end = [](multipart_parser *p) { return add(p, 'Z', "", 0), 0; },
};

Events named(const Events &ev)
{
    Events out;
    for (size_t i = 0; i < ev.size(); i++)
        if (ev[i][0] != 'n' || (i + 1 < ev.size() && ev[i + 1][0] == 'v'))
            out.push_back(ev[i]);
    return out;
}

size_t run(const char *body, size_t len, size_t split, Events &ev)
{
    multipart_parser *p = multipart_parser_init("--bnd", &kCallbacks);
    check(p != nullptr);
    multipart_parser_set_data(p, &ev);
    size_t n = multipart_parser_execute(p, body, split);
    check(n <= split);
    if (n == split && split < len) {
        size_t m = multipart_parser_execute(p, body + split, len - split);
        check(m <= len - split);
        n += m;
    }
    multipart_parser_free(p);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *body = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    size_t split = len > 0 ? data[0] % (len + 1) : 0;
    Events whole, parts;
    size_t a = run(body, len, len, whole);
    size_t b = run(body, len, split, parts);
    check(a == b);
    check(a < len || named(whole) == named(parts));
    return 0;
}
