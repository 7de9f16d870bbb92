// Feeds arbitrary byte streams through im_lumbrix's protocol step on a
// connection-like input record, the way the transport hands bytes over: in
// chunks, with answers taken as written and a failure ending the connection.
//
// The first byte picks the chunking: below 128 the stream arrives in one
// piece (as far as the input buffer holds it), else in pieces of 1 to 64
// bytes from a generator seeded by that byte.
#define QZ_LOGMODULE 3

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "im_lumbrix.h"
#include "qz/host.h"
#include "qz/qz.h"

namespace {

int SourceConfig(qz_module_t *)
{
    return 0;
}
void SourceNoop(qz_module_t *) {}
void SourceEvent(qz_module_t *, qz_event_t *) {}

// A module record of the host's, holding the default input reader, in whose
// name the records are handed over.
const qz_module_descriptor_t kSource = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = nullptr,
    .config = SourceConfig,
    .start = SourceNoop,
    .stop = SourceNoop,
    .pause = SourceNoop,
    .resume = SourceNoop,
    .init = nullptr,
    .shutdown = nullptr,
    .event = SourceEvent,
    .reserved = nullptr,
    .exports = nullptr,
};

qz_module_t *g_module;
qz_module_input_t *g_input;
qz_module_output_t *g_output;
size_t g_answers;

void Setup()
{
    qzhost_t *host = qzhost_new();
    qzhost_register_builtin("lumbrix_fuzz_source", &kSource, nullptr);
    char err[512];
    const char *conf = "LogLevel ERROR\n<Input src>\n    Module lumbrix_fuzz_source\n</Input>\n";
    if (qzhost_load_config_text(host, conf, "fuzz.conf", err, sizeof(err)) != 0 ||
        qzhost_start(host, err, sizeof(err)) != 0) {
        std::fprintf(stderr, "fuzz_lumbrix: host set-up failed: %s\n", err);
        std::abort();
    }
    g_module = qzhost_module(host, "src");
    g_module->input.inputfunc = qz_module_input_func_lookup("binary");
    if (g_module->input.inputfunc == nullptr)
        std::abort();
}

// The answer is taken as written at once.
void Answer(qz_module_t *, apr_socket_t *)
{
    if (g_output->buflen < 1 || g_output->buf[g_output->buflen - 1] != '\0')
        std::abort();
    g_output->buflen = 0;
    g_output->bufstart = 0;
    ++g_answers;
    im_lumbrix_answer_written(g_input);
}

// Appends up to want bytes behind the buffered data, compacting as needed.
size_t Feed(qz_module_input_t *in, const uint8_t *data, size_t want)
{
    if (in->buflen == 0)
        in->bufstart = 0;
    if (in->bufstart + in->buflen == in->bufsize && in->bufstart > 0) {
        std::memmove(in->buf, in->buf + in->bufstart, in->buflen);
        in->bufstart = 0;
    }
    size_t room = in->bufsize - in->bufstart - in->buflen;
    size_t n = want < room ? want : room;
    if (n > 0) {
        std::memcpy(in->buf + in->bufstart + in->buflen, data, n);
        in->buflen += static_cast<uint32_t>(n);
        in->stalled = 0;
    }
    return n;
}

// Returns false when the step failed: the connection would be closed.
// *more: the step has work left that needs no new bytes.
bool Step(bool *more)
{
    bool ok = true;
    *more = false;
    QZ_TRY
    {
        *more = im_lumbrix_step(g_module, g_input, g_output, nullptr, Answer) == IM_LUMBRIX_MORE_WORK;
    }
    QZ_CATCH(e)
    {
        ok = false;
        if (qz_exception_get_message(e, 0)[0] == '\0')
            std::abort();
    }
    QZ_END_TRY;
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_module == nullptr)
        Setup();
    if (size == 0)
        return 0;
    uint8_t mode = data[0];
    ++data;
    --size;

    apr_pool_t *pool = qz_pool_create_child(nullptr);
    g_input = qz_module_input_new(g_module, pool);
    g_output = qz_module_output_new(g_module, pool);
    qz_module_input_data_set(g_input, "qz_module_recv_from_str", const_cast<char *>("127.0.0.1"));
    g_answers = 0;

    uint32_t seed = mode;
    size_t off = 0;
    bool more = false;
    // Every round feeds bytes or makes the step progress, so this ends.
    for (size_t rounds = 0; rounds < 4 * size + 64; ++rounds) {
        size_t chunk = size - off;
        if (mode >= 128) {
            seed = seed * 1103515245u + 12345u;
            chunk = std::min<size_t>(chunk, 1 + (seed >> 16) % 64);
        }
        off += Feed(g_input, data + off, chunk);
        if (g_input->buflen == 0 && !more) {
            if (off == size)
                break;
            continue;
        }
        uint32_t before_start = g_input->bufstart, before_len = g_input->buflen;
        size_t before_answers = g_answers;
        if (!Step(&more))
            break;
        bool progress =
            more || g_input->bufstart != before_start || g_input->buflen != before_len || g_answers != before_answers;
        if (!progress && off == size)
            break;
    }
    apr_pool_destroy(pool);
    return 0;
}
