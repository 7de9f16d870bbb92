/*
 * Runs a host inside the test process, with an im_lumbrix input on a loopback port and a JSON
 * lines file as the sink. The constructor writes the configuration and starts the host, which then
 * makes progress only while a test pumps it. Waiting therefore goes through the pump, and a peer
 * that blocks needs its own thread. Results are read back from the sink's file.
 */
#include "lumbrix_fixture.h"

#include <arpa/inet.h>
#include <poll.h>

#include <apr_portable.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include "certs.h"

namespace lumbrixtest {

std::string JsonString(const std::string &line, const std::string &name)
{
    // A plain text search: it matches only a string member written without a space after the
    // colon.
    std::string key = "\"" + name + "\":\"";
    size_t pos = line.find(key);
    if (pos == std::string::npos)
        return "";
    std::string out;
    for (size_t i = pos + key.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            out += line[i] == 'n' ? '\n' : line[i] == 't' ? '\t' : line[i];
        } else {
            out += line[i];
        }
    }
    return out;
}

std::string Framed(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        if (!lumbrix::AppendBinaryLine(l, &out))
            throw std::runtime_error("cannot frame a line");
    return out;
}

bool Readable(int fd)
{
    // The zero timeout makes this a check, not a wait.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

int ServerFd(qz_tcp_conn_t *conn)
{
    // The descriptor still belongs to the connection, so callers must not close it.
    apr_os_sock_t fd = -1;
    apr_os_sock_get(&fd, conn->sock);
    return fd;
}

Receiver::Receiver(const std::string &extra, bool tls, const std::string &output, bool routed) : tls_(tls)
{
    port_ = qztest::FreePort();
    std::string conf =
        "LogLevel INFO\n<Input in>\n    Module im_lumbrix\n    ListenAddr 127.0.0.1:" + std::to_string(port_) + "\n";
    if (tls) {
        const qztest::TestCerts &c = qztest::GetTestCerts();
        conf +=
            "    CertFile " + c.server_cert + "\n    CertKeyFile " + c.server_key + "\n    CAFile " + c.ca_cert + "\n";
    }
    conf += extra;
    conf += "\n</Input>\n<Output out>\n    Module om_jsonl\n    File " + dir_.file("out.jsonl") + "\n" + output +
            "\n</Output>\n";
    if (routed)
        conf += "<Route r>\n    Path in => out\n</Route>\n";
    // Start() is skipped when loading fails, and ok() then reports false.
    started_ = run_.Load(conf) && run_.Start();
}

lumbrix::Options Receiver::options() const
{
    lumbrix::Options o;
    o.host = "127.0.0.1";
    o.port = port_;
    // This timeout also bounds how long WithPeer() has to go on serving a stuck peer.
    o.timeout_ms = 15000;
    if (tls_) {
        const qztest::TestCerts &c = qztest::GetTestCerts();
        o.tls = true;
        o.ca_file = c.ca_cert;
        o.cert_file = c.client_cert;
        o.key_file = c.client_key;
    }
    return o;
}

qz_tcp_conn_t *Receiver::connection()
{
    qz_tcp_conn_t *c = tcp()->connections.first;
    return c != nullptr && c->link.next == nullptr ? c : nullptr;
}

std::vector<std::string> Receiver::delivered()
{
    std::vector<std::string> out;
    for (const std::string &line : run_.SinkLines("out"))
        out.push_back(JsonString(line, "raw_event"));
    return out;
}

size_t Receiver::Settled()
{
    qz_module_t *out = run_.Module("out");
    // The result is ignored: if the deadline passes first, the count is simply what was written by
    // then.
    run_.PumpUntil([&] { return qz_logqueue_size_bytes(out->queue) == 0; });
    return run_.SinkLines("out").size();
}

bool Receiver::WaitDelivered(size_t n)
{
    return run_.PumpUntil([&] { return run_.SinkLines("out").size() >= n; });
}

bool Receiver::WithPeer(const std::function<void()> &peer, std::chrono::milliseconds deadline)
{
    // Set on the peer's thread and read on this one, hence atomic.
    std::atomic<bool> done{false};
    std::thread t([&] {
        peer();
        done = true;
    });
    bool in_time = run_.PumpUntil([&] { return done.load(); }, deadline);
    // The peer's own timeouts end it; keep serving it until then.
    while (!done)
        qzhost_run_once(run_.host(), 10000);
    // The deadline only affects the result. The thread is always joined, as the peer usually
    // captures the caller's locals by reference.
    t.join();
    return in_time;
}

}  // namespace lumbrixtest
