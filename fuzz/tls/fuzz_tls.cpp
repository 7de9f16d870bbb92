// Feeds arbitrary bytes, as a peer would send them, to a server-state TLS
// object on a loopback connection: the handshake steps and reads run the way
// the transport runs them, with every failure classified inside a frame.
#define QZ_LOGMODULE 3

#include <apr_network_io.h>
#include <openssl/err.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "certs.h"
#include "qz/qz.h"
#include "qz/ssl.h"

namespace {

apr_pool_t *g_pool;
qz_ssl_ctx_t *g_ctx;
apr_sockaddr_t *g_addr;
apr_socket_t *g_listener;
// The context lives in pool memory, which the leak checker does not scan:
// keep what it owns reachable from here.
struct {
    STACK_OF(X509) * certs;
    EVP_PKEY *key;
} g_keep;

void Die(const char *what)
{
    std::fprintf(stderr, "fuzz_tls: %s\n", what);
    std::abort();
}

void Setup()
{
    std::signal(SIGPIPE, SIG_IGN);
    qz_ctx_get()->loglevel = QZ_LOGLEVEL_ERROR + 1;  // quiet
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    g_pool = qz_pool_create_child(nullptr);
    g_ctx = qz_ssl_ctx_init_ex(g_pool, 0);
    g_ctx->conf.certfile = certs.server_cert.c_str();
    g_ctx->conf.certkeyfile = certs.server_key.c_str();
    g_ctx->conf.cafile = certs.ca_cert.c_str();
    g_ctx->conf.cadir = nullptr;
    g_ctx->conf.tls_cert_log.value = 1;
    bool ok = true;
    QZ_TRY
    {
        qz_ssl_library_ctx_init(g_ctx);
    }
    QZ_CATCH(e)
    {
        ok = false;
    }
    QZ_END_TRY;
    if (!ok)
        Die("TLS set-up failed");
    g_keep.certs = g_ctx->lib.certs;
    g_keep.key = g_ctx->lib.key;
    apr_sockaddr_t *any = nullptr;
    if (apr_sockaddr_info_get(&any, "127.0.0.1", APR_INET, 0, 0, g_pool) != APR_SUCCESS ||
        apr_socket_create(&g_listener, APR_INET, SOCK_STREAM, APR_PROTO_TCP, g_pool) != APR_SUCCESS ||
        apr_socket_bind(g_listener, any) != APR_SUCCESS || apr_socket_listen(g_listener, 8) != APR_SUCCESS)
        Die("listen failed");
    apr_sockaddr_t *bound = nullptr;
    apr_socket_addr_get(&bound, APR_LOCAL, g_listener);
    if (apr_sockaddr_info_get(&g_addr, "127.0.0.1", APR_INET, bound->port, 0, g_pool) != APR_SUCCESS)
        Die("address failed");
}

// One step as the transport takes it; false once the connection is finished.
bool Step(SSL *ssl, bool *handshaken)
{
    bool go_on = false;
    QZ_TRY
    {
        if (!*handshaken) {
            ERR_clear_error();
            int r = SSL_do_handshake(ssl);
            if (r == 1) {
                *handshaken = true;
                go_on = true;
            } else {
                int code = qz_ssl_check_io_error(ssl, r);
                go_on = code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
            }
        } else {
            char buf[4096];
            int32_t size = sizeof(buf);
            go_on = qz_ssl_read(ssl, buf, &size) == 0 || size > 0;
        }
    }
    QZ_CATCH(e)
    {
        go_on = false;
    }
    QZ_END_TRY;
    return go_on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (Setup(), true);
    (void)ready;
    // More than the socket buffers hold would block the sender.
    if (size > 65536)
        return 0;
    qz_ssl_probe_tls_record(reinterpret_cast<const char *>(data), size);

    apr_pool_t *pool = qz_pool_create_child(g_pool);
    apr_socket_t *client = nullptr, *server = nullptr;
    if (apr_socket_create(&client, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) != APR_SUCCESS ||
        apr_socket_connect(client, g_addr) != APR_SUCCESS ||
        apr_socket_accept(&server, g_listener, pool) != APR_SUCCESS)
        Die("connect failed");
    apr_size_t len = size;
    if (size > 0 && (apr_socket_send(client, reinterpret_cast<const char *>(data), &len) != APR_SUCCESS || len != size))
        Die("send failed");
    apr_socket_shutdown(client, APR_SHUTDOWN_WRITE);
    apr_socket_opt_set(server, APR_SO_NONBLOCK, 1);
    apr_socket_timeout_set(server, 0);

    SSL *ssl = nullptr;
    QZ_TRY
    {
        ssl = qz_ssl_from_socket_ex(g_ctx, server, 0, nullptr);
    }
    QZ_CATCH(e)
    {
        Die("TLS object failed");
    }
    QZ_END_TRY;
    SSL_set_accept_state(ssl);
    bool handshaken = false;
    // All input is already queued and followed by the end of the stream, so
    // every step either progresses or fails.
    for (int i = 0; i < 256 && Step(ssl, &handshaken); i++) {
    }
    qz_ssl_destroy(&ssl);
    apr_pool_destroy(pool);
    return 0;
}
