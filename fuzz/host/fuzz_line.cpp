/* Outside bytes through the "line" reader, fed in two pieces: every record is
 * one line of the input, and nothing is lost or made up. */
#include "qz/qz.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks where the input is split.
    size_t split = data[0] % size;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    if (split > len)
        split = len;

    qz_input_func_decl_t *decl = qz_module_input_func_lookup("line");
    std::string buf(len, '\0');
    qz_module_input_t input;
    memset(&input, 0, sizeof(input));
    input.buf = buf.data();
    input.bufsize = static_cast<uint32_t>(len);

    std::string rebuilt;
    auto drain = [&] {
        while (qz_record_t *r = decl->func(&input, decl->data)) {
            std::string line(r->raw_event->buf, r->raw_event->len);
            if (line.find('\n') != std::string::npos)
                abort();
            rebuilt += line;
            rebuilt += '\n';
            qz_record_free(r);
        }
    };
    memcpy(input.buf, text, split);
    input.buflen = static_cast<uint32_t>(split);
    drain();
    memcpy(input.buf + input.bufstart + input.buflen, text + split, len - split);
    input.buflen += static_cast<uint32_t>(len - split);
    drain();

    // What is left is an incomplete line; the rest is the input with CR dropped before LF.
    std::string rest(input.buf + input.bufstart, input.buflen);
    if (rest.find('\n') != std::string::npos)
        abort();
    std::string want(text, len - rest.size());
    std::string expect;
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == '\r' && i + 1 < want.size() && want[i + 1] == '\n')
            continue;
        expect += want[i];
    }
    if (rebuilt != expect || input.bufstart + input.buflen != len)
        abort();
    return 0;
}
