// Listening, accepting, reads and writes on the real event loop.
#include "test_tcp_module.h"

using namespace tcptest;
using namespace std::chrono_literals;

namespace {

std::string Listen(const char *addr, uint16_t port, const std::string &extra = "")
{
    return "    ListenAddr " + std::string(addr) + ":" + std::to_string(port) + "\n" + extra;
}

TEST(TcpIo, EchoesOverPlainTcp)
{
    Behaviour b;
    Host h(&b);
    uint16_t port = free_port();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    Client c("127.0.0.1", port);
    ASSERT_TRUE(c.connected());
    c.Send("hello transport");
    EXPECT_TRUE(h.PumpUntil([&] { c.Drain(); return c.got.size() >= 15; }));
    EXPECT_EQ(c.got, "hello transport");
    EXPECT_EQ(h.tcp()->active_connections, 1u);
}

}  // namespace
