// Cost of a TLS connection's set-up: every TLS object gets its own library
// context, which reads an explicit CA (and CRL, DH) file again; the automatic
// CA locations are read once per process and shared. The goal: handshakes
// with the automatic store at least 0.8 times as many per second as with a
// one-certificate CAFile.
#define QZ_LOGMODULE 3

#include <apr_network_io.h>
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "certs.h"
#include "qz/qz.h"
#include "qz/ssl.h"

namespace {

void Die(const char *what)
{
    std::fprintf(stderr, "bench_tls: %s\n", what);
    std::abort();
}

// Fills in the configuration first and then builds the library context from it. The conf fields
// point into the strings of the test certificates, so those must outlive the context.
qz_ssl_ctx_t *MakeCtx(apr_pool_t *pool, bool server, bool automatic_ca)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    qz_ssl_ctx_t *ctx = qz_ssl_ctx_init_ex(pool, 0);
    // For the automatic store both CA fields stay as the initialiser left them. Otherwise cadir is
    // cleared so that the single CA file is the only source named.
    if (!automatic_ca) {
        ctx->conf.cafile = certs.ca_cert.c_str();
        ctx->conf.cadir = nullptr;
    }
    if (server) {
        ctx->conf.certfile = certs.server_cert.c_str();
        ctx->conf.certkeyfile = certs.server_key.c_str();
        ctx->conf.require_cert.value = 0;
    }
    bool ok = true;
    QZ_TRY
    {
        qz_ssl_library_ctx_init(ctx);
    }
    QZ_CATCH(e)
    {
        ok = false;
    }
    QZ_END_TRY;
    if (!ok)
        Die("TLS set-up failed");
    return ctx;
}

struct Pair {
    apr_socket_t *client = nullptr, *server = nullptr;
};

// Connects and accepts on one thread: the kernel completes a loopback connect against the listen
// backlog, before accept is called. Both sockets belong to pool and close with it.
Pair Connect(apr_pool_t *pool, apr_socket_t *listener, apr_sockaddr_t *addr)
{
    Pair p;
    if (apr_socket_create(&p.client, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) != APR_SUCCESS ||
        apr_socket_connect(p.client, addr) != APR_SUCCESS ||
        apr_socket_accept(&p.server, listener, pool) != APR_SUCCESS)
        Die("connect failed");
    // Switched only after connecting, since a non-blocking connect could return before it is
    // complete. The handshake needs it because both ends share this thread: a blocking read on one
    // would keep the other from ever answering.
    for (apr_socket_t *s : {p.client, p.server}) {
        apr_socket_opt_set(s, APR_SO_NONBLOCK, 1);
        apr_socket_timeout_set(s, 0);
    }
    return p;
}

SSL *NewTls(qz_ssl_ctx_t *ctx, apr_socket_t *sock, const char *name)
{
    SSL *ssl = nullptr;
    QZ_TRY
    {
        ssl = qz_ssl_from_socket_ex(ctx, sock, 0, name);
    }
    QZ_CATCH(e)
    {
        Die(qz_exception_get_message(e, 0));
    }
    QZ_END_TRY;
    return ssl;
}

// Advances one end as far as it can go without waiting. True means finished or waiting for the
// socket, false means the handshake failed; done stays set, so a finished end is left alone while
// the other catches up.
bool Step(SSL *ssl, bool *done)
{
    if (*done)
        return true;
    // OpenSSL's error queue belongs to the thread, which both ends share, so a leftover entry
    // could make a plain "want read" look like a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
        *done = true;
        return true;
    }
    int code = 0;
    QZ_TRY
    {
        code = qz_ssl_check_io_error(ssl, r);
    }
    QZ_CATCH(e)
    {
        Die(qz_exception_get_message(e, 0));
    }
    QZ_END_TRY;
    return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
}

// Binds to port 0 so the kernel picks a free port, then reads the port back to build the address
// that Connect uses.
struct Listener {
    apr_socket_t *sock = nullptr;
    apr_sockaddr_t *addr = nullptr;
    explicit Listener(apr_pool_t *pool)
    {
        apr_sockaddr_t *any = nullptr;
        if (apr_sockaddr_info_get(&any, "127.0.0.1", APR_INET, 0, 0, pool) != APR_SUCCESS ||
            apr_socket_create(&sock, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) != APR_SUCCESS ||
            apr_socket_bind(sock, any) != APR_SUCCESS || apr_socket_listen(sock, 64) != APR_SUCCESS)
            Die("listen failed");
        apr_sockaddr_t *bound = nullptr;
        apr_socket_addr_get(&bound, APR_LOCAL, sock);
        if (apr_sockaddr_info_get(&addr, "127.0.0.1", APR_INET, bound->port, 0, pool) != APR_SUCCESS)
            Die("address failed");
    }
};

// A TLS object for a socket; automatic_ca 1: the automatic CA store; server
// 0: a client's object.
void BM_TlsObject(benchmark::State &state)
{
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    qz_ssl_ctx_t *ctx = MakeCtx(pool, state.range(1) != 0, state.range(0) != 0);
    Listener listener(pool);
    apr_pool_t *conn_pool = qz_pool_create_child(pool);
    // One connected pair serves all iterations, so the loop times only creating and destroying the
    // TLS object. Both values of server wrap this accepted socket; they differ only in the
    // context.
    Pair p = Connect(conn_pool, listener.sock, listener.addr);
    for (auto _ : state) {
        SSL *ssl = NewTls(ctx, p.server, nullptr);
        benchmark::DoNotOptimize(ssl);
        qz_ssl_destroy(&ssl);
    }
    apr_pool_destroy(conn_pool);
    qz_ssl_ctx_free(ctx);
    apr_pool_destroy(pool);
}
// Runs all four combinations; the first value is range(0), automatic_ca, and the second range(1),
// server.
BENCHMARK(BM_TlsObject)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"automatic_ca", "server"});

// Connect, both TLS objects, full handshake, close. automatic_ca 0: the
// client verifies the server against the test CA file; 1: the client uses the
// automatic store, which lacks the test CA, and lets the server in untrusted.
void BM_Handshake(benchmark::State &state)
{
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    qz_ssl_ctx_t *server_ctx = MakeCtx(pool, true, false);
    qz_ssl_ctx_t *client_ctx = MakeCtx(pool, false, state.range(0) != 0);
    if (state.range(0) != 0)
        client_ctx->conf.allow_untrusted.value = 1;
    Listener listener(pool);
    for (auto _ : state) {
        // A pool per iteration closes both sockets at its end; with the outer pool, descriptors
        // would pile up until the benchmark finished.
        apr_pool_t *conn_pool = qz_pool_create_child(pool);
        Pair p = Connect(conn_pool, listener.sock, listener.addr);
        SSL *server = NewTls(server_ctx, p.server, nullptr);
        SSL *client = NewTls(client_ctx, p.client, "localhost");
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
        bool cdone = false, sdone = false;
        // The client steps first because it speaks first. In a TLS 1.3 handshake, for instance,
        // round one sends the ClientHello and the server's reply, and round two lets the client
        // finish and then the server, provided the bytes have arrived; otherwise further rounds
        // follow.
        while (!(cdone && sdone)) {
            if (!Step(client, &cdone) || !Step(server, &sdone))
                Die("handshake failed");
            if (!(cdone && sdone)) {
                struct pollfd fds[2] = {{SSL_get_fd(client), POLLIN, 0}, {SSL_get_fd(server), POLLIN, 0}};
                poll(fds, 2, 0);
            }
        }
        // The TLS objects go before the pool that owns their sockets.
        qz_ssl_destroy(&client);
        qz_ssl_destroy(&server);
        apr_pool_destroy(conn_pool);
    }
    qz_ssl_ctx_free(server_ctx);
    qz_ssl_ctx_free(client_ctx);
    apr_pool_destroy(pool);
}
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->ArgName("automatic_ca");

}  // namespace

int main(int argc, char **argv)
{
    // Without this, writing to a socket whose peer has closed would kill the process instead of
    // returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    qz_ctx_get()->loglevel = QZ_LOGLEVEL_ERROR;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
