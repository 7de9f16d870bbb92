// The sending side of the lumbrix batch protocol: request framing, a blocking
// TCP or TLS connection that reads the answers, and a batcher. Used by the
// lumbrix-send program and, as the reference peer, by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumbrix {

inline constexpr size_t kHeaderLen = 17;
inline constexpr unsigned char kMagic[5] = {0x00, 'Q', 'Z', 0x08, 0x01};

// The zlib stream (RFC 1950) of data.
std::string Compress(std::string_view data, int level = -1);

// The 17-byte request header with the given fields, as they go on the wire.
std::string Header(uint32_t total_len, int32_t decompressed_len, uint32_t batch_id);

// One whole request: header and the compressed payload.
std::string Request(std::string_view payload, uint32_t batch_id);

// Frames one line as a record of the "binary" framing whose raw_event is the line.
// Returns false when the line cannot be framed.
bool AppendBinaryLine(std::string_view line, std::string *out);

// Splits a byte stream of "binary" framed records into the records' bytes.
// Returns false (with a reason) when the stream holds something else.
bool SplitBinaryRecords(std::string_view data, std::vector<std::string> *records, std::string *error);

struct Options {
    std::string host = "localhost";
    uint16_t port = 2514;
    bool tls = false;
    std::string ca_file;    // trust anchors for the server; the system's when empty
    std::string cert_file;  // client certificate, and its key
    std::string key_file;
    int timeout_ms = 30000;  // for connecting, each send and each answer
};

struct Answer {
    enum Kind {
        kOk,       // "OK" and its zero byte
        kError,    // another text, with or without its zero byte
        kClosed,   // the connection closed without an answer
        kTimeout,  // nothing within the timeout
    };
    Kind kind = kClosed;
    std::string text;  // without the zero byte

    bool ok() const { return kind == kOk; }
    std::string Describe() const;
};

class Connection {
public:
    // Connects (and does the TLS handshake); NULL with the reason in *error.
    static std::unique_ptr<Connection> Open(const Options &options, std::string *error);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Sends every byte; false with the reason when that fails.
    bool Send(std::string_view bytes, std::string *error = nullptr);
    // The next answer: the bytes up to a zero byte.
    Answer ReadAnswer();
    // Waits for the peer to close; true when it did (not a timeout), draining what it sent.
    bool WaitClosed(std::string *received = nullptr);
    // Ends the sending direction, keeps reading.
    void ShutdownWrite();
    // Closes at once with a reset, leaving unread data behind.
    void Reset();

    int fd() const { return fd_; }

private:
    struct Tls;
    Connection(int fd, int timeout_ms);
    // Bytes received, 0 at the end, -1 on a failure, -2 on a timeout.
    long Receive(char *buf, size_t len);

    int fd_;
    int timeout_ms_;
    std::unique_ptr<Tls> tls_;
    std::string pending_;  // received bytes past the last answer
};

// The outcome of one batch.
struct BatchResult {
    uint32_t batch_id = 0;
    size_t records = 0;
    Answer answer;
};

// Sends records (each already framed for the module's input reader) in batches
// of up to per_batch, with ids counting up from first_id, waiting for each
// answer. Stops after the first answer that is not "OK".
std::vector<BatchResult> SendBatches(Connection &conn, const std::vector<std::string> &records, size_t per_batch,
                                     uint32_t first_id);

}  // namespace lumbrix
