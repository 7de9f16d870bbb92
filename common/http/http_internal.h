/* Shared inside the HTTP layer only. */
#ifndef QZ_HTTP_INTERNAL_H
#define QZ_HTTP_INTERNAL_H

#include "qz/http.h"

#include <string_view>

namespace qz::http {

inline bool name_is(const char *a, size_t alen, std::string_view b)
{
    if (alen != b.size())
        return false;
    for (size_t i = 0; i < alen; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

inline bool name_is(const qz_string_t *s, std::string_view b)
{
    return s != nullptr && name_is(s->buf, s->len, b);
}

/* The connection as the generator and the parser see it. The transport gives
 * the real one; benchmarks and fuzz targets give one over plain memory. */
class conn_io {
public:
    virtual ~conn_io() = default;
    virtual qz_http_ctx_t *ctx() = 0;
    virtual qz_module_input_t *input() = 0;
    virtual qz_module_input_t *new_plain() = 0;
    virtual bool read_eof() = 0;
    virtual const char *peer() = 0;
    virtual bool looks_like_tls() = 0;
    /* The output with at least n free bytes after its data. */
    virtual qz_module_output_t *output(uint64_t n) = 0;
    /* The url info of the connection's current host, or NULL. */
    virtual qz_http_url_info_t *url_info() = 0;
    virtual qz_module_t *module() = 0;
};

/* A context not tied to a connection (fuzzing, benchmarks, tests). */
void ctx_init(qz_http_ctx_t *ctx, apr_pool_t *pool);

/* A request went out on the connection; its answer has no body when it is
 * the answer to a HEAD. */
void request_sent(qz_http_ctx_t *ctx, bool answer_has_no_body);
/* Takes the oldest unanswered request: true when its answer has no body
 * (false too when the layer wrote no request on this connection). */
bool answer_has_no_body(qz_http_ctx_t *ctx);

qz_http_message_t *parse_message(conn_io &io, int mode, qz_http_header_func_t callback, int discard);
int message_fill_output(conn_io &io, qz_http_message_t *message, const qz_http_compression_t *compression);
int fill_output(conn_io &io, qz_http_messages_t *queue, int all, const qz_http_compression_t *compression);

}  // namespace qz::http

namespace qz::http {

/* The transport's connection. */
class tcp_io final : public conn_io {
public:
    tcp_io(qz_module_t *module, apr_socket_t *sock) : module_(module), sock_(sock) {}
    qz_http_ctx_t *ctx() override { return qz_http_ctx_get(module_, sock_); }
    qz_module_input_t *input() override { return qz_tcp_get_input(module_, sock_); }
    qz_module_input_t *new_plain() override
    {
        return qz_module_input_new(module_, qz_tcp_get_conn_pool(module_, sock_));
    }
    bool read_eof() override { return qz_tcp_conn_is_read_eof(module_, sock_) != 0; }
    const char *peer() override { return qz_tcp_get_remote_conn_str(module_, sock_); }
    bool looks_like_tls() override { return qz_tcp_probe_input_protocol(module_, sock_) != 0; }
    qz_module_output_t *output(uint64_t n) override { return qz_tcp_get_output(module_, sock_, n); }
    qz_http_url_info_t *url_info() override
    {
        qz_tcp_host_t *host = qz_tcp_get_current_host(module_, sock_);
        if (host == nullptr)
            return nullptr;
        return static_cast<qz_http_url_info_t *>(qz_tcp_get_host_opaque_ptr(module_->tcp, host, 0));
    }
    qz_module_t *module() override { return module_; }

private:
    qz_module_t *module_;
    apr_socket_t *sock_;
};

}  // namespace qz::http

namespace qz::http {

/* The body input (http_body.cpp), shared with the parser. */
void consume(qz_module_input_t *in, size_t n);
void detach_all(qz_http_ctx_t *ctx);
[[noreturn]] void parsing_errorv(qz_http_ctx_t *ctx, const char *fmt, va_list ap);
[[noreturn]] void perror_(qz_http_ctx_t *ctx, const char *fmt, ...) QZ_PRINTF(2, 3);
// The end of the line that starts at pos (just past its LF), or 0 while no LF
// has arrived. Lines may end in CR LF or in LF alone.
uint64_t line_end(const char *base, uint64_t pos, uint64_t len);
int dechunk(qz_http_ctx_t *ctx, qz_module_input_t *in);
qz_module_input_t *get_input(conn_io &io, qz_http_ctx_t *ctx);

}  // namespace qz::http

#endif
