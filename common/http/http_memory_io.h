/* A connection over plain memory for tests, fuzz targets and benchmarks:
 * bytes are fed into its input, and what the generator writes stays in its
 * output. Not carried by the plug-ins. */
#ifndef QZ_HTTP_MEMORY_IO_H
#define QZ_HTTP_MEMORY_IO_H

#include "http_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qz::http {

// Stands in for a transport connection with buffers in memory. feed() puts bytes into the input
// that the parser reads through input(), and output() hands the generator space whose contents
// written() returns. The context, the input and any buffer from new_plain() take their memory from
// one pool, while the output buffer is grown with realloc(). End of input, the TLS probe, the url
// info and the module are plain public fields that a caller sets beforehand.
class memory_io final : public conn_io {
public:
    // The pool has to exist before the context and the input, which both use it. A zeroed output
    // makes the first output() call with n above 0 allocate.
    explicit memory_io(uint32_t bufsize = QZ_DEFAULT_BUFSIZE) : bufsize_(bufsize)
    {
        pool_ = qz_pool_create_core();
        ctx_init(&ctx_, pool_);
        input_ = make_input();
        memset(&output_, 0, sizeof(output_));
        output_.pool = pool_;
    }
    ~memory_io() override
    {
        // The context goes first, because its reset still writes to the plain buffer, which lives
        // in the pool.
        qz_http_ctx_cleanup(&ctx_);
        free(output_.buf);
        apr_pool_destroy(pool_);
    }
    memory_io(const memory_io &) = delete;
    memory_io &operator=(const memory_io &) = delete;

    /* Appends what fits into the input; returns the count taken. */
    size_t feed(std::string_view bytes)
    {
        qz_module_input_t *in = input_;
        if (in->buflen == 0)
            in->bufstart = 0;
        // Unread bytes move down only when the new ones would not fit behind them: at size 100,
        // start 60 and 20 unread, feeding 30 moves them and leaves room for 80.
        if (in->bufstart > 0 && in->bufstart + in->buflen + bytes.size() > in->bufsize) {
            memmove(in->buf, in->buf + in->bufstart, in->buflen);
            in->bufstart = 0;
        }
        size_t room = in->bufsize - in->bufstart - in->buflen;
        size_t n = bytes.size() < room ? bytes.size() : room;
        memcpy(in->buf + in->bufstart + in->buflen, bytes.data(), n);
        in->buflen += static_cast<uint32_t>(n);
        // get_input() sets stalled when it waits for bytes, so only a feed that added some clears
        // it.
        if (n > 0)
            in->stalled = 0;
        return n;
    }
    std::string written() const { return std::string(output_.buf + output_.bufstart, output_.buflen); }
    // The allocation stays for the next output.
    void clear_output() { output_.bufstart = output_.buflen = 0; }
    qz_module_input_t *raw() { return input_; }

    bool eof = false;
    bool tls_probe = false;
    qz_http_url_info_t *info = nullptr;
    // info and owner are borrowed, and the destructor leaves them alone.
    qz_module_t *owner = nullptr;

    qz_http_ctx_t *ctx() override { return &ctx_; }
    qz_module_input_t *input() override { return input_; }
    qz_module_input_t *new_plain() override { return make_input(); }
    bool read_eof() override { return eof; }
    const char *peer() override { return "127.0.0.1:8080"; }
    bool looks_like_tls() override
    {
        return tls_probe && input_->buflen > 0 && static_cast<unsigned char>(input_->buf[input_->bufstart]) == 0x16;
    }
    qz_module_output_t *output(uint64_t n) override
    {
        // The cheapest way is tried first: use the space at the end, then move the data to the
        // front, then grow. The last two make earlier pointers into the buffer invalid.
        if (output_.bufsize - output_.bufstart - output_.buflen >= n)
            return &output_;
        if (output_.bufstart > 0) {
            memmove(output_.buf, output_.buf + output_.bufstart, output_.buflen);
            output_.bufstart = 0;
        }
        if (output_.bufsize - output_.buflen < n) {
            // Growing beyond the need spares later calls: 100 bytes held and 1000 wanted gives
            // 6296.
            size_t size = (output_.buflen + n) * 2 + 4096;
            char *grown = static_cast<char *>(realloc(output_.buf, size));
            if (grown == nullptr)
                abort();
            output_.buf = grown;
            output_.bufsize = size;
        }
        return &output_;
    }
    qz_http_url_info_t *url_info() override { return info; }
    qz_module_t *module() override { return owner; }

private:
    // The structure is zeroed but the buffer is not; only the first buflen bytes from bufstart
    // have meaning. Nothing is freed singly, as the pool owns both.
    qz_module_input_t *make_input()
    {
        auto *in = static_cast<qz_module_input_t *>(apr_pcalloc(pool_, sizeof(qz_module_input_t)));
        in->pool = pool_;
        in->bufsize = bufsize_;
        in->buf = static_cast<char *>(apr_palloc(pool_, bufsize_));
        return in;
    }

    uint32_t bufsize_;
    apr_pool_t *pool_ = nullptr;
    qz_http_ctx_t ctx_;
    qz_module_input_t *input_ = nullptr;
    qz_module_output_t output_;
};

}  // namespace qz::http

#endif
