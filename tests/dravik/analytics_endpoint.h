// A Log Analytics data collector of the tests' own on 127.0.0.1: checks each
// request's SharedKey signature the way the public documentation describes
// it, its Log-Type and its JSON array, answers what the test asks for and
// records what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravik {

// What the endpoint does with one request.
enum class Answer {
    Ok,  // 200
    Error500,
    Forbidden,   // 403
    TooMany,     // 429
    BadRequest,  // 400
    Slow,        // 200 after the slow delay
    Half,        // half of a 200 answer, then the connection is closed
    Vanish,      // the connection is closed without an answer
    Silent,      // no answer, now or later, on this connection
    Html500,     // 500 with an HTML error page
    Echo502,     // 502 whose body echoes the request's head and its Authorization value, as some proxies do
    Empty429,    // 429 with an empty body
    Empty500,    // 500 with an empty body
    Garbage,     // bytes that are no TLS record (plain: no HTTP), then the connection is closed
    Reset,       // the connection is reset without an answer
};

struct Request {
    int connection = 0;  // numbered in accept order, from 1
    std::string method, target;
    std::string log_type, content_type, date, authorization;
    std::string head;  // the header lines as they came
    std::string body;
    bool signature_ok = false;  // Authorization matches the documented string to sign
    bool json_ok = false;       // the body is a JSON array of objects
    bool log_type_ok = false;
    std::vector<std::string> records;  // each object's raw_event member, else the object's text
    Answer answer = Answer::Ok;
};

struct EndpointOptions {
    std::string workspace = "ws-test";
    std::string key_b64;
    bool tls = false;
    std::string cert_file, key_file;          // TLS: the server's certificate
    std::chrono::milliseconds idle_close{0};  // 0: idle connections stay
    std::chrono::milliseconds slow_delay{300};
    std::string refuse_marker;  // a request holding a record with it gets 400
};

class AnalyticsEndpoint {
public:
    explicit AnalyticsEndpoint(EndpointOptions options);
    ~AnalyticsEndpoint();
    AnalyticsEndpoint(const AnalyticsEndpoint &) = delete;
    AnalyticsEndpoint &operator=(const AnalyticsEndpoint &) = delete;

    uint16_t port() const { return port_; }

    // Answers for the next requests, in order; every later one gets the default.
    void Script(const std::vector<Answer> &answers);
    void SetDefault(Answer answer);

    std::vector<Request> Requests();
    // Records of the requests answered 200, in arrival order.
    std::vector<std::string> Accepted();
    int Accepts() const { return accepts_.load(); }
    int OpenConnections() const { return open_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd, int id);
    Answer Next();

    EndpointOptions opt_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    void *ssl_ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepts_{0};
    std::atomic<int> open_{0};
    std::mutex mu_;
    std::deque<Answer> script_;
    Answer default_ = Answer::Ok;
    std::vector<Request> requests_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// A chunked body's bytes.
std::string Dechunk(const std::string &body);

// Base64 of bytes, and its inverse (empty on bad text).
std::string Base64(const std::string &bytes);
std::string Unbase64(const std::string &text);

}  // namespace dravik
