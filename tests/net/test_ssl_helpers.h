// Helpers of the TLS tests: directives, daemon frames, loopback sockets and a
// handshake driver for two TLS objects in one thread.
#pragma once

#ifndef QZ_LOGMODULE
#define QZ_LOGMODULE 3
#endif
#include <apr_network_io.h>
#include <apr_portable.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certs.h"
#include "core_helpers.h"
#include "qz/host.h"
#include "qz/qz.h"
#include "qz/ssl.h"

namespace ssltest {

// One directive record whose texts live as long as the object.
class Directive {
public:
    Directive(std::string keyword, std::string args, int line = 1)
        : keyword_(std::move(keyword)), args_(std::move(args))
    {
        d_.directive = keyword_.data();
        d_.args = args_.data();
        d_.next = nullptr;
        d_.cfgfile = "test.conf";
        d_.line = line;
        d_.flags = 0;
    }
    Directive(const Directive &) = delete;
    Directive &operator=(const Directive &) = delete;
    qz_directive_t *get() { return &d_; }

private:
    std::string keyword_;
    std::string args_;
    qz_directive_t d_{};
};

// What f raised inside a daemon frame, or nothing.
struct Raised {
    std::string message;
    apr_status_t status;
};
template <typename F>
std::optional<Raised> Raises(F &&f)
{
    std::optional<Raised> out;
    QZ_TRY
    {
        f();
    }
    QZ_CATCH(e)
    {
        out = Raised{qz_exception_get_message(e, 0), e->status};
    }
    QZ_END_TRY;
    return out;
}

using qztest::conf_failed;

class LogCapture {
public:
    explicit LogCapture(int level = QZ_LOGLEVEL_DEBUG) : saved_level_(qz_ctx_get()->loglevel)
    {
        qz_ctx_get()->loglevel = level;
        qzhost_log_clear();
        qzhost_log_capture(1);
    }
    ~LogCapture()
    {
        qzhost_log_capture(0);
        qzhost_log_clear();
        qz_ctx_get()->loglevel = saved_level_;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string Text() const { return qzhost_log_captured(); }
    bool Has(const std::string &s) const { return Text().find(s) != std::string::npos; }

private:
    int saved_level_;
};

// A module record with its own pool, as the daemon would pass it.
class Module {
public:
    Module() : pool_(qz_pool_create_child(nullptr))
    {
        module_.pool = pool_;
        module_.name = "tls_test";
    }
    ~Module()
    {
        if (pool_ != nullptr)
            apr_pool_destroy(pool_);
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    qz_module_t *get() { return &module_; }
    apr_pool_t *pool() { return pool_; }

private:
    apr_pool_t *pool_;
    qz_module_t module_{};
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// A TLS context made from directives, freed with the module.
inline qz_ssl_ctx_t *MakeCtx(Module &module, const Settings &settings, int mode = 0)
{
    qz_ssl_ctx_t *ctx = nullptr;
    for (const auto &[keyword, value] : settings) {
        Directive d(keyword, value);
        EXPECT_TRUE(qz_ssl_conf_process_ex(module.get(), d.get(), &ctx, mode)) << keyword;
    }
    if (ctx == nullptr)
        ctx = qz_ssl_ctx_init(module.get(), mode);
    apr_pool_cleanup_register(
        module.pool(), ctx,
        [](void *c) -> apr_status_t {
            qz_ssl_ctx_free(static_cast<qz_ssl_ctx_t *>(c));
            return APR_SUCCESS;
        },
        apr_pool_cleanup_null);
    return ctx;
}

// A connected pair of non-blocking TCP sockets on the loopback.
class TcpPair {
public:
    explicit TcpPair(bool ipv6 = false) : pool_(qz_pool_create_child(nullptr))
    {
        int family = ipv6 ? APR_INET6 : APR_INET;
        const char *host = ipv6 ? "::1" : "127.0.0.1";
        apr_sockaddr_t *sa = nullptr;
        apr_socket_t *listener = nullptr;
        Check(apr_sockaddr_info_get(&sa, host, family, 0, 0, pool_));
        Check(apr_socket_create(&listener, family, SOCK_STREAM, APR_PROTO_TCP, pool_));
        Check(apr_socket_bind(listener, sa));
        Check(apr_socket_listen(listener, 4));
        apr_sockaddr_t *bound = nullptr;
        Check(apr_socket_addr_get(&bound, APR_LOCAL, listener));
        apr_sockaddr_t *target = nullptr;
        Check(apr_sockaddr_info_get(&target, host, family, bound->port, 0, pool_));
        Check(apr_socket_create(&client_, family, SOCK_STREAM, APR_PROTO_TCP, pool_));
        Check(apr_socket_connect(client_, target));
        Check(apr_socket_accept(&server_, listener, pool_));
        apr_socket_close(listener);
        for (apr_socket_t *s : {client_, server_}) {
            Check(apr_socket_opt_set(s, APR_SO_NONBLOCK, 1));
            Check(apr_socket_timeout_set(s, 0));
        }
    }
    ~TcpPair() { apr_pool_destroy(pool_); }
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;
    apr_socket_t *client() { return client_; }
    apr_socket_t *server() { return server_; }
    static int Fd(apr_socket_t *s)
    {
        apr_os_sock_t fd = -1;
        apr_os_sock_get(&fd, s);
        return fd;
    }

private:
    static void Check(apr_status_t rv)
    {
        if (rv != APR_SUCCESS) {
            char buf[256];
            ADD_FAILURE() << "APR: " << apr_strerror(rv, buf, sizeof(buf));
        }
    }
    apr_pool_t *pool_;
    apr_socket_t *client_ = nullptr;
    apr_socket_t *server_ = nullptr;
};

// Frees a TLS object through the code under test.
class Tls {
public:
    Tls() = default;
    explicit Tls(SSL *ssl) : ssl_(ssl) {}
    ~Tls() { qz_ssl_destroy(&ssl_); }
    Tls(const Tls &) = delete;
    Tls &operator=(const Tls &) = delete;
    Tls(Tls &&o) noexcept : ssl_(std::exchange(o.ssl_, nullptr)) {}
    Tls &operator=(Tls &&o) noexcept
    {
        std::swap(ssl_, o.ssl_);
        return *this;
    }
    SSL *get() const { return ssl_; }
    SSL **ptr() { return &ssl_; }
    qz_ssl_data_t *data() const { return static_cast<qz_ssl_data_t *>(SSL_get_ex_data(ssl_, qz_ssl_data_idx)); }

private:
    SSL *ssl_ = nullptr;
};

// Library set-up, then a TLS object in client or server state.
inline Tls MakeTls(qz_ssl_ctx_t *ctx, apr_socket_t *sock, bool client, const char *name)
{
    Tls tls;
    auto err = Raises([&] {
        qz_ssl_library_ctx_init(ctx);
        tls = Tls(qz_ssl_from_socket_ex(ctx, sock, 0, name));
    });
    EXPECT_FALSE(err) << err->message;
    if (tls.get() != nullptr) {
        if (client)
            SSL_set_connect_state(tls.get());
        else
            SSL_set_accept_state(tls.get());
    }
    return tls;
}

// How one side's handshake ended.
struct Outcome {
    bool done = false;
    std::string error;  // exception message, or "code N"
    bool ok() const { return done && error.empty(); }
};

// Steps both handshakes as the transport does (handshake, then classify the
// failure) until each side finished or failed.
inline std::pair<Outcome, Outcome> Handshake(SSL *client, SSL *server)
{
    Outcome c, s;
    auto step = [](SSL *ssl, Outcome &o) -> bool {
        if (o.done || !o.error.empty())
            return false;
        ERR_clear_error();
        int r = SSL_do_handshake(ssl);
        if (r == 1) {
            o.done = true;
            return true;
        }
        int code = 0;
        auto err = Raises([&] { code = qz_ssl_check_io_error(ssl, r); });
        if (err)
            o.error = err->message;
        else if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
            o.error = "code " + std::to_string(code);
        return !o.error.empty();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        bool progress = step(client, c);
        progress |= step(server, s);
        bool c_end = c.done || !c.error.empty();
        bool s_end = s.done || !s.error.empty();
        // A failed side ends the exchange: the other one waits for nothing.
        if ((c_end && s_end) || !c.error.empty() || !s.error.empty())
            break;
        if (!progress) {
            struct pollfd fds[2] = {{SSL_get_fd(client), POLLIN, 0}, {SSL_get_fd(server), POLLIN, 0}};
            poll(fds, 2, 100);
        }
    }
    return {c, s};
}

// A PEM certificate or unencrypted key from a file, or NULL.
inline X509 *ReadCert(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return cert;
}

inline EVP_PKEY *ReadKey(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

// Ignores SIGPIPE, as the daemon does, so that writes to a closed peer fail with EPIPE.
inline void IgnoreSigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace ssltest
