// An in-process input module that drives the transport from the test, a host
// that runs it on the real event loop, and plain and TLS clients for loopback.
#pragma once

#include "host_fixture.h"
#include "test_module.h"
#include "qz/host.h"
#include "qz/ssl.h"
#include "qz/tcp.h"

#include <gtest/gtest.h>

#include <apr_portable.h>
#include <apr_strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tcptest {

// What the test module does with the bytes of a connection.
enum class Mode {
    Echo,     // consume everything and send it back
    Collect,  // consume everything, send nothing
    Hold,     // consume nothing and mark the input stalled
};

// The test sets the mode and flags, the hooks fill in received and the counters, and the test
// reads those after pumping the host.
struct Behaviour {
    Mode mode = Mode::Echo;
    std::string received;
    int read_events = 0;
    int poll_events = 0;
    int reconnect_events = 0;
    apr_socket_t *last_conn = nullptr;
    bool discard = false;            // read in discard mode
    bool read_while_paused = false;  // hand read events to the transport even while paused
    bool hands_off = false;          // read and write events of connections are left to the test
    // When set, runs instead of the mode for a connection that has input.
    std::function<void(qz_module_t *, apr_socket_t *, qz_module_input_t *)> on_input;
};

// Returns a reference to the pointer itself, so that Host can set and clear it. The hooks are
// static functions without a context argument and reach the test's data through this one pointer,
// so only one Host can be in use at a time.
inline Behaviour *&behaviour()
{
    static Behaviour *b = nullptr;
    return b;
}

// Consuming means moving bufstart past the bytes and setting buflen to 0: 5 bytes at bufstart 0
// leave bufstart 5 and buflen 0. Hold changes neither, so the bytes stay in the record.
inline void echo_step(qz_module_t *module, apr_socket_t *sock, qz_module_input_t *in)
{
    Behaviour &b = *behaviour();
    switch (b.mode) {
    case Mode::Hold:
        in->stalled = 1;
        return;
    case Mode::Collect:
        b.received.append(in->buf + in->bufstart, in->buflen);
        in->bufstart += in->buflen;
        in->buflen = 0;
        return;
    case Mode::Echo: {
        b.received.append(in->buf + in->bufstart, in->buflen);
        // Room for the whole input is requested before the copy. New bytes go behind those still
        // queued: with bufstart 10 and buflen 20 the copy starts at buf + 30.
        qz_module_output_t *out = qz_tcp_get_output(module, sock, in->buflen);
        memcpy(out->buf + out->bufstart + out->buflen, in->buf + in->bufstart, in->buflen);
        out->buflen += in->buflen;
        in->bufstart += in->buflen;
        in->buflen = 0;
        qz_tcp_write(module, sock, 0);
        return;
    }
    }
}

// The listening test module: each hook does what the current Behaviour asks.
struct TestHooks {
    static constexpr int32_t type = QZ_MODULE_TYPE_INPUT;

    // The transport is created first because the ListenAddr branch adds its host to module->tcp.
    // Each directive is offered to the common keywords, then to the transport, then compared with
    // ListenAddr; one that none of them takes is a configuration error.
    static int config(qz_module_t *module)
    {
        module->tcp = qz_tcp_new(module->pool, QZ_TCP_PROTOCOL_TCP);
        for (qz_directive_t *d = module->directives; d != nullptr; d = d->next) {
            if (qz_module_common_keyword(d->directive))
                continue;
            if (qz_tcp_config_keyword(module, d, 1))
                continue;
            if (strcasecmp(d->directive, "ListenAddr") == 0) {
                const char *host = nullptr;
                size_t len = 0;
                uint16_t port = qz_cfg_host_and_port(d, &host, &len);
                qz_tcp_add_host(module->tcp, host, static_cast<int64_t>(len), port);
                continue;
            }
            QZ_CONF_ERROR(d, "Invalid keyword: '%s'", d->directive);
        }
        if (module->input.inputfunc == nullptr)
            module->input.inputfunc = qz_module_input_func_lookup("binary");
        return qz_tcp_config_check(module, 1, 2);
    }
    static void start(qz_module_t *module)
    {
        qz_tcp_listen(module);
        qz_tcp_add_poll_event(module);
    }
    static void pause(qz_module_t *module) { qz_tcp_pause_connections(module); }
    static void resume(qz_module_t *module)
    {
        qz_tcp_resume_connections(module);
        qz_tcp_add_poll_event(module);
    }
    static void poll(qz_module_t *module)
    {
        behaviour()->poll_events++;
        qz_tcp_event_poll(module);
    }
    // The event is counted before any check, so read_events includes reads that are then ignored
    // because the module is not running.
    static void read(qz_module_t *module, apr_socket_t *sock)
    {
        Behaviour &b = *behaviour();
        b.read_events++;
        if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING && !b.read_while_paused)
            return;
        apr_socket_t *accepted = qz_tcp_accept(module, sock);
        if (accepted != nullptr)
            b.last_conn = accepted;
        // Tested after the accept, so new connections still come in with hands_off set; only
        // reading from connection sockets is left to the test.
        if (b.hands_off && qz_socket_get_type(sock) == QZ_SOCKET_TYPE_CONNECTION)
            return;
        qz_module_input_t *in = qz_tcp_read(module, sock, b.discard ? 1 : 0);
        if (in == nullptr)
            return;
        if (b.on_input)
            b.on_input(module, sock, in);
        else
            echo_step(module, sock, in);
    }
    static void write(qz_module_t *module, apr_socket_t *sock)
    {
        if (!behaviour()->hands_off)
            qz_tcp_write(module, sock, 0);
    }
    static void reconnect(qz_module_t *module)
    {
        behaviour()->reconnect_events++;
        qz_tcp_listen(module);
        qz_tcp_add_poll_event(module);
    }
};

inline const qz_module_descriptor_t *descriptor()
{
    return qztest::module_descriptor<TestHooks>();
}

using qztest::FreePort;

using Clock = std::chrono::steady_clock;

// A host running one block of a built-in module.
class ModuleHost {
public:
    // Stores the pointers without copying the strings, so whatever they point to must outlive the
    // object. Nothing is registered or loaded until Start.
    ModuleHost(const char *module, const qz_module_descriptor_t *d, const char *kind, const char *block)
        : module_(module), descriptor_(d), kind_(kind), block_(block)
    {
    }
    virtual ~ModuleHost() = default;

    // Loads the block and starts; returns the error text or "".
    std::string Start(const std::string &block_directives, const std::string &globals = "")
    {
        // Registered before the load, because the text names the module in its Module line. For
        // Host the text is "<Input t>", "    Module tcp_test", the caller's directives and
        // "</Input>". block_directives must end with a newline, or the closing tag lands on its
        // last line.
        qzhost_register_builtin(module_, descriptor_, qz_event_tcp_idle_detect);
        run_ = std::make_unique<qztest::HostRun>();
        std::string text = globals + "<" + kind_ + " " + block_ + ">\n    Module " + module_ + "\n" + block_directives +
                           "</" + kind_ + ">\n";
        if (!run_->Load(text) || !run_->Start())
            return run_->Error().empty() ? "start failed" : run_->Error();
        return "";
    }

    // run_ is empty until Start, so this accessor, those below and the pump methods may be used
    // only after it.
    qz_module_t *module() { return run_->Module(block_); }
    qz_tcp_t *tcp() { return module()->tcp; }
    qzhost_t *raw() { return run_->host(); }
    int Pending(int type) { return qzhost_pending_events(raw(), block_, type); }

    // Runs the event loop until cond holds or the deadline passes; each runs before every check.
    bool PumpUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                   const std::function<void()> &each = nullptr)
    {
        return run_->PumpUntil(
            [&] {
                // A place to drive non-blocking clients between turns of the event loop, for
                // example with TlsClient::Step, so that cond sees their latest state.
                if (each)
                    each();
                return cond();
            },
            limit);
    }
    void PumpFor(std::chrono::milliseconds d) { run_->PumpFor(d); }
    bool PumpUntilSettled() { return run_->PumpUntilSettled(); }

    std::string Log() const { return run_->Log(); }
    bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }
    // Overlapping matches count, since the search resumes one character after each hit: "aa" is
    // found 3 times in "aaaa".
    size_t Count(const std::string &text) const
    {
        std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    void Stop() { run_->Stop(); }

protected:
    void Reset() { run_.reset(); }

private:
    const char *module_;
    const qz_module_descriptor_t *descriptor_;
    const char *kind_;
    const char *block_;
    std::unique_ptr<qztest::HostRun> run_;
};

// A host running the listening test module in a block named "t".
class Host : public ModuleHost {
public:
    explicit Host(Behaviour *b) : ModuleHost("tcp_test", descriptor(), "Input", "t") { behaviour() = b; }
    ~Host() override
    {
        // The host must go first: a hook that runs during its teardown would dereference
        // behaviour(), which is null after the next line.
        Reset();
        behaviour() = nullptr;
    }
};

// A non-blocking plain client.
class Client {
public:
    // Connects while the socket is still blocking, so connected() is final when the constructor
    // returns. On loopback the kernel completes the connection from the listen backlog, so the
    // host need not be pumped meanwhile. Non-blocking mode is switched on afterwards for Send and
    // Drain.
    Client(const char *ip, uint16_t port, bool v6 = false)
    {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            inet_pton(AF_INET6, ip, &a.sin6_addr);
            a.sin6_port = htons(port);
            rc = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, ip, &a.sin_addr);
            a.sin_port = htons(port);
            rc = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        }
        connected_ = rc == 0;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Client() { Close(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Sends what the socket takes now; returns the count.
    size_t Send(const std::string &data)
    {
        // May take only part of the data, and gives 0 for a full send buffer as well as for an
        // error. MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE.
        ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Appends what is readable now; false once the peer has closed.
    bool Drain()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            // A reset or another error counts as the end too; only a would-block result leaves eof
            // unset.
            if (n == 0)
                eof = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                eof = true;
            return !eof;
        }
    }
    // Resets the connection (RST instead of FIN).
    void Reset()
    {
        // Linger switched on with a zero timeout makes close drop unsent data and send the RST.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        Close();
    }
    void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        // Keeps the destructor, which runs after an explicit Close or Reset, from closing a number
        // that may by then belong to another descriptor.
        fd_ = -1;
    }

    std::string got;
    bool eof = false;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// True when ::1 can be bound here; machines without IPv6 loopback skip only the IPv6 cases.
inline bool HaveIpv6Loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // The port stays 0, so the kernel picks a free one and a port already in use cannot spoil the
    // check.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A loopback TCP socket bound to port 0. With a backlog it listens (non-blocking accept);
// without one it is only bound, so connects to its port are refused.
class Peer {
public:
    explicit Peer(bool v6 = false, std::optional<int> backlog = 16)
    {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        bind(fd_, reinterpret_cast<sockaddr *>(&ss), len);
        // Overwrites the requested address with the bound one, which holds the port the kernel
        // chose in place of 0.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        if (backlog) {
            listen(fd_, *backlog);
            // Accept loops until accept fails, so the listening socket must not block when no
            // connection is waiting.
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Peer()
    {
        // The Peer owns the accepted descriptors; a test that closes one itself must also take it
        // out of the list.
        for (int c : accepted)
            close(c);
        close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    uint16_t port() const { return port_; }
    // Accepts what waits; the new descriptors (non-blocking) go to accepted.
    void Accept()
    {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one.
            fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
            accepted.push_back(c);
        }
    }
    std::vector<int> accepted;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct SslCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};

// A non-blocking TLS client over a Client socket.
class TlsClient {
public:
    TlsClient(const char *ip, uint16_t port, const std::string &ca, const std::string &cert = "",
              const std::string &key = "")
        : tcp_(ip, port)
    {
        // tcp_ is connected by now, and only the TLS state is prepared here. The handshake is left
        // to Step, so that a server in the same thread can be pumped between its round trips.
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        if (!cert.empty()) {
            SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
        }
        ssl_.reset(SSL_new(ctx_.get()));
        // outgoing may grow and move in memory between steps, so a retried write can come from
        // another address. Partial writes let SSL_write return after a single record.
        SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_fd(ssl_.get(), tcp_.fd());
        SSL_set_connect_state(ssl_.get());
    }

    // One non-blocking step: handshake, send what is queued, read what is there.
    void Step()
    {
        if (failed)
            return;
        if (!SSL_is_init_finished(ssl_.get())) {
            int rc = SSL_do_handshake(ssl_.get());
            // A WANT result means that a later Step continues the handshake. Other errors set
            // failed, which turns every later Step into a no-op.
            if (rc != 1) {
                int err = SSL_get_error(ssl_.get(), rc);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                    failed = true;
                return;
            }
        }
        // sent is an offset into outgoing, so a test may append to outgoing but must not trim it;
        // a retried write also has to offer the same bytes. With 40000 bytes and full 16384-byte
        // records, sent goes 16384, 32768, 40000.
        while (sent < outgoing.size()) {
            int n = SSL_write(ssl_.get(), outgoing.data() + sent, static_cast<int>(outgoing.size() - sent));
            if (n <= 0) {
                int err = SSL_get_error(ssl_.get(), n);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                    failed = true;
                // Leaves the write loop only. Input is still read when the socket takes no more,
                // so two sides with full buffers can get moving again.
                break;
            }
            sent += static_cast<size_t>(n);
        }
        char buf[16384];
        for (;;) {
            int n = SSL_read(ssl_.get(), buf, sizeof(buf));
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            // Reads until TLS wants more from the socket, because decrypted bytes held in the SSL
            // object would not show up in a poll of the descriptor. A close_notify sets eof; a
            // connection that ends without one sets failed.
            int err = SSL_get_error(ssl_.get(), n);
            if (err == SSL_ERROR_ZERO_RETURN)
                eof = true;
            else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                failed = true;
            break;
        }
    }
    bool handshake_done() { return SSL_is_init_finished(ssl_.get()); }
    int fd() const { return tcp_.fd(); }

    std::string outgoing;
    size_t sent = 0;
    std::string got;
    bool eof = false;
    bool failed = false;

private:
    // Members are destroyed in reverse order: the SSL object, then its context, then the socket.
    Client tcp_;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

// Swaps a new transport into the module for the lifetime of the object.
class Fresh {
public:
    // saved_ is taken in the initialiser list, before the body replaces m->tcp. The new transport
    // is made in a child pool, which the destructor can destroy without touching the module's own.
    explicit Fresh(qz_module_t *m, int protocol = QZ_TCP_PROTOCOL_TCP) : m_(m), saved_(m->tcp)
    {
        pool_ = qz_pool_create_child(m->pool);
        m->tcp = qz_tcp_new(pool_, protocol);
        log_start_ = strlen(qzhost_log_captured());
    }
    ~Fresh()
    {
        // The order matters: the sockets are closed while m_->tcp is still the temporary
        // transport, its reconnect events are removed so that none fires on the restored one, and
        // the pool goes last because the transport was made in it.
        qz_tcp_socket_close_all(m_);
        qz_module_remove_events_by_type(m_, QZ_EVENT_RECONNECT);
        m_->tcp = saved_;
        apr_pool_destroy(pool_);
    }
    qz_tcp_t *tcp() { return m_->tcp; }

    // Runs one directive; the configuration error's text, or nullopt.
    std::optional<std::string> Apply(const std::string &kw, const std::string &args, int ssl_allowed = 1,
                                     qz_bool_t *consumed = nullptr)
    {
        // The record lives as long as the Fresh, so pointers that the transport may keep into its
        // text stay valid. unique_ptr keeps each Directive in place while the vector grows.
        keep_.push_back(std::make_unique<Directive>(kw, args));
        Directive &d = *keep_.back();
        try {
            // consumed is written only when no error is raised. Exceptions other than
            // qz::conf_error pass through to the test.
            qz_bool_t r = qz_tcp_config_keyword(m_, &d.rec, ssl_allowed);
            if (consumed != nullptr)
                *consumed = r;
        } catch (const qz::conf_error &e) {
            return std::string(e.message);
        }
        return std::nullopt;
    }
    // Returns only what was logged since construction. The captured log must not have been emptied
    // meanwhile, as substr throws when the start lies past the end.
    std::string Log() const { return std::string(qzhost_log_captured()).substr(log_start_); }

private:
    struct Directive {
        Directive(const std::string &k, const std::string &a) : kw(k), args(a)
        {
            // rec points into this object's own strings, so a Directive must not be copied or
            // moved. The file name and line are fixed, which makes error texts that contain them
            // predictable.
            rec.directive = kw.data();
            rec.args = args.data();
            rec.cfgfile = "test.conf";
            rec.line = 7;
        }
        std::string kw, args;
        qz_directive_t rec{};
    };
    qz_module_t *m_;
    qz_tcp_t *saved_;
    apr_pool_t *pool_;
    size_t log_start_;
    std::vector<std::unique_ptr<Directive>> keep_;
};

// Queues data on a connection in steps, writing after each: the output record has to make room.
inline void QueueAndWrite(qz_module_t *m, apr_socket_t *sock, const std::string &data, size_t step = 100000)
{
    // With the default step, 250000 bytes go out as 100000, 100000 and 50000. step must be above
    // 0, or the loop would not advance. A failed ASSERT returns from this function only, so the
    // calling test runs on unless it checks for the failure.
    for (size_t queued = 0; queued < data.size();) {
        size_t n = std::min(step, data.size() - queued);
        qz_module_output_t *out = qz_tcp_get_output(m, sock, n);
        ASSERT_NE(out, nullptr);
        ASSERT_GE(QZ_BUFFER_AVAIL(out), n);
        memcpy(out->buf + out->bufstart + out->buflen, data.data() + queued, n);
        out->buflen += n;
        queued += n;
        qz_tcp_write(m, sock, 0);
    }
}

// Delivers an event to the module now, as the poll would.
inline void PostEvent(qz_module_t *m, int type, void *data)
{
    qz_event_t *ev = qz_event_new();
    ev->module = m;
    ev->type = type;
    // For read, write and disconnect events data must be an apr_socket_t, since the module's event
    // switch casts it to one.
    ev->data = data;
    ev->priority = m->priority;
    ev->time = apr_time_now();
    qz_event_add(ev);
}

// Bytes waiting in a socket's receive queue.
inline int Unread(apr_socket_t *sock)
{
    apr_os_sock_t fd = -1;
    apr_os_sock_get(&fd, sock);
    // Stays 0 if the ioctl fails. Bytes already moved into the module's input record are not
    // included.
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// Repeatable test data: the same n gives the same bytes, and a shorter pattern is a prefix of a
// longer one, so lost, repeated or reordered data shows up in a comparison. Zero bytes can occur.
// The start value must not be 0, because the shifts and XORs would then produce only zeros.
inline std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

}  // namespace tcptest
