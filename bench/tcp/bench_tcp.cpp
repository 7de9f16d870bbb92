// Echo throughput through the transport: a loopback client sends a block,
// the module echoes every byte it reads, the client reads it all back.
#include "certs.h"
#include "tcp_module.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace tcptest;

namespace {

void Die(const char *what)
{
    std::fprintf(stderr, "bench_tcp: %s\n", what);
    std::abort();
}

// Builds the module's configuration lines for one run. With tls the test certificate and key are
// added, and RequireCert is FALSE because the client below is handed only a CA file.
std::string Block(uint16_t port, bool tls, int64_t bufsize)
{
    std::string b =
        "    ListenAddr 127.0.0.1:" + std::to_string(port) + "\n    BufferSize " + std::to_string(bufsize) + "\n";
    if (tls) {
        const qztest::TestCerts &certs = qztest::GetTestCerts();
        b +=
            "    CertFile " + certs.server_cert + "\n    CertKeyFile " + certs.server_key + "\n    RequireCert FALSE\n";
    }
    return b;
}

void BM_EchoPlain(benchmark::State &state)
{
    const size_t size = 16 << 20;
    const std::string data = Pattern(size);
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    if (!h.Start(Block(port, false, state.range(0)), "LogLevel WARNING\n").empty())
        Die("start failed");
    // The host is started once, outside the timed loop, but each iteration opens its own
    // connection, so connecting is part of the measured time.
    for (auto _ : state) {
        b.received.clear();
        Client c("127.0.0.1", port);
        size_t sent = 0;
        bool ok = h.PumpUntil([&] { return c.got.size() >= size || c.eof; }, std::chrono::seconds(60),
                              [&] {
                                  // Offers at most 1 MiB at a time and advances by what Send
                                  // reports, so a partial send resumes at the right byte. Draining
                                  // after each piece keeps the echo moving; if the client only
                                  // sent, the socket buffers in both directions could fill and
                                  // stall the transfer.
                                  if (sent < size)
                                      sent += c.Send(data.substr(sent, std::min<size_t>(1 << 20, size - sent)));
                                  c.Drain();
                              });
        // The full comparison also catches an early end of the connection, where the wait ends
        // with fewer than 16 MiB received.
        if (!ok || c.got != data)
            Die("echo incomplete");
    }
    // Each byte counts twice, out and back: 16 MiB of data is 32 MiB per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

void BM_EchoTls(benchmark::State &state)
{
    const size_t size = 16 << 20;
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    const std::string data = Pattern(size);
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    if (!h.Start(Block(port, true, state.range(0)), "LogLevel WARNING\n").empty())
        Die("start failed");
    for (auto _ : state) {
        b.received.clear();
        TlsClient c("127.0.0.1", port, certs.ca_cert);
        c.outgoing = data;
        bool ok =
            h.PumpUntil([&] { return c.got.size() >= size || c.failed; }, std::chrono::seconds(60), [&] { c.Step(); });
        if (!ok || c.got != data)
            Die("TLS echo incomplete");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

}  // namespace

// The argument reaches the module as BufferSize through state.range(0).
BENCHMARK(BM_EchoPlain)->Arg(4113)->Arg(65000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoTls)->Arg(4113)->Arg(65000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
