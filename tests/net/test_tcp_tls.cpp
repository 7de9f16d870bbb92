// The transport over TLS: handshake, bulk data both ways, logging, failures.
#include "test_tcp_module.h"

#include "certs.h"

using namespace tcptest;
using namespace std::chrono_literals;

namespace {

std::string TlsBlock(uint16_t port, const std::string &extra = "")
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    return "    ListenAddr 127.0.0.1:" + std::to_string(port) + "\n    CertFile " + certs.server_cert +
           "\n    CertKeyFile " + certs.server_key + "\n    CAFile " + certs.ca_cert + "\n" + extra;
}

qz_tcp_conn_t *OnlyConn(Host &h)
{
    qz_tcp_conn_t *c = h.tcp()->connections.first;
    return c != nullptr && c == h.tcp()->connections.last ? c : nullptr;
}

// A small input buffer keeps most of every TLS record inside OpenSSL, so the
// echo only finishes when that held-back plaintext is drained.
TEST(TcpTls, OneMebibyteEachWayIntact)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(TlsBlock(port, "    BufferSize 4113\n")), "");
    TlsClient c("127.0.0.1", port, certs.ca_cert, certs.client_cert, certs.client_key);
    const std::string data = Pattern(1 << 20);
    c.outgoing = data;
    // Send all of it before reading any: the server's output backs up behind
    // a TLS write that has to be retried from a moved, grown buffer.
    ASSERT_TRUE(h.PumpUntil([&] { return c.failed || c.sent == data.size(); }, 30s, [&] { c.Step(); }));
    ASSERT_FALSE(c.failed);
    EXPECT_TRUE(h.PumpUntil([&] { return c.failed || c.got.size() >= data.size(); }, 30s, [&] { c.Step(); }));
    EXPECT_FALSE(c.failed);
    EXPECT_EQ(c.got.size(), data.size());
    EXPECT_TRUE(c.got == data);
    EXPECT_TRUE(b.received == data);
    ASSERT_NE(OnlyConn(h), nullptr);
    EXPECT_TRUE(qz_tcp_conn_is_ssl_enabled(h.module(), OnlyConn(h)->sock));
    EXPECT_TRUE(qz_tcp_is_ssl_enabled(h.tcp()));
    // The peer's certificate names the input.
    ASSERT_NE(OnlyConn(h)->input->name, nullptr);
    EXPECT_STREQ(OnlyConn(h)->input->name, "test-client (127.0.0.1)");
}

TEST(TcpTls, HandshakeIsLoggedWithItsParameters)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(TlsBlock(port, "    TLSConnectLog TRUE\n    RequireCert FALSE\n")), "");
    TlsClient c("127.0.0.1", port, certs.ca_cert);
    c.outgoing = "ping";
    ASSERT_TRUE(h.PumpUntil([&] { return c.failed || c.got == "ping"; }, 10s, [&] { c.Step(); }));
    std::string log = h.Log();
    size_t at = log.find("SSL handshake successful");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    for (const char *tag : {"RemoteIP", "RemotePort", "LocalPort", "Cipher", "Protocol"})
        EXPECT_NE(line.find(tag), std::string::npos) << line;
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
}

TEST(TcpTls, FailedHandshakesCloseTheConnection)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    const struct {
        const char *name;
        bool plain;      // a client that speaks no TLS
        bool with_cert;  // a client certificate (RequireCert is on)
    } cases[] = {{"plain text to a TLS port", true, false}, {"no client certificate", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(TlsBlock(port)), "");
        if (c.plain) {
            Client cl("127.0.0.1", port);
            cl.Send(std::string("GET / HTTP/1.0\r\n\r\n"));
            EXPECT_TRUE(h.PumpUntil([&] { return cl.eof; }, 10s, [&] { cl.Drain(); }));
        } else {
            TlsClient cl("127.0.0.1", port, certs.ca_cert);
            cl.outgoing = "x";
            EXPECT_TRUE(h.PumpUntil([&] { return cl.failed || cl.eof; }, 10s, [&] { cl.Step(); }));
        }
        EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
        EXPECT_EQ(h.tcp()->active_connections, 0u);
        EXPECT_EQ(b.received, "");
    }
}

TEST(TcpTls, ProbeRecognisesATlsRecordAtTheFirstUnconsumedByte)
{
    Behaviour b;
    b.on_input = [](qz_module_t *, apr_socket_t *, qz_module_input_t *) {};
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start("    ListenAddr 127.0.0.1:" + std::to_string(port) + "\n"), "");
    Client c("127.0.0.1", port);
    c.Send(std::string("xx\x16\x03\x01\x00\x05", 7));
    ASSERT_TRUE(h.PumpUntil([&] { return OnlyConn(h) != nullptr && OnlyConn(h)->input != nullptr &&
                                         OnlyConn(h)->input->buflen == 7; }));
    apr_socket_t *sock = OnlyConn(h)->sock;
    EXPECT_FALSE(qz_tcp_probe_input_protocol(h.module(), sock));
    OnlyConn(h)->input->bufstart += 2;
    OnlyConn(h)->input->buflen -= 2;
    EXPECT_TRUE(qz_tcp_probe_input_protocol(h.module(), sock));
}

}  // namespace
