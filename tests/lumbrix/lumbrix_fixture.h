// A host running the real im_lumbrix plug-in on a loopback port, feeding an
// om_jsonl sink, with lumbrix-send's library as the peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "lumbrix_send.h"
#include "qz/tcp.h"

namespace lumbrixtest {

// The value of a string member of a JSON line ("" when missing).
std::string JsonString(const std::string &line, const std::string &name);

// Requests built from lines: each line one "binary" framed record.
std::string Framed(const std::vector<std::string> &lines);

// Whether fd has bytes to read (or its end) right now.
bool Readable(int fd);

// The module's socket of a connection.
int ServerFd(qz_tcp_conn_t *conn);

class Receiver {
public:
    // extra: more directives for the im_lumbrix block; tls: the test
    // certificates, client certificates required; output: more directives
    // for the om_jsonl block; routed: false leaves the sink without a route,
    // so that the host drops every record it is handed.
    explicit Receiver(const std::string &extra = "", bool tls = false, const std::string &output = "",
                      bool routed = true);

    bool ok() const { return started_; }
    const std::string &error() const { return run_.Error(); }

    qztest::HostRun &run() { return run_; }
    qz_module_t *module() { return run_.Module("in"); }
    qz_tcp_t *tcp() { return module()->tcp; }
    uint16_t port() const { return port_; }
    // What a peer uses to reach this receiver.
    lumbrix::Options options() const;

    unsigned connections() { return tcp()->active_connections; }
    // The only connection (NULL unless exactly one is open).
    qz_tcp_conn_t *connection();

    // raw_event of every record the sink has written, in order.
    std::vector<std::string> delivered();
    // Records handed to the host so far: pumps until the sink has written
    // every queued one, and counts what it wrote.
    size_t Settled();
    // Pumps until n records were written by the sink; false on the deadline.
    bool WaitDelivered(size_t n);

    // Runs peer on a thread while pumping the host, until it returns.
    // False when that took longer than the deadline.
    bool WithPeer(const std::function<void()> &peer, std::chrono::milliseconds deadline = std::chrono::seconds(30));

private:
    qztest::TempDir dir_;
    qztest::HostRun run_;
    uint16_t port_ = 0;
    bool tls_ = false;
    bool started_ = false;
};

}  // namespace lumbrixtest
