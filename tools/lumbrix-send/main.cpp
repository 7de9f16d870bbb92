// lumbrix-send: sends records to im_lumbrix in batches and prints each answer.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lumbrix_send.h"

namespace {

const char kUsage[] = "usage: lumbrix-send [options] [FILE]\n"
                      "Sends the records of FILE (standard input when absent or \"-\") to im_lumbrix\n"
                      "in batches, waits for each answer and prints it.\n"
                      "  -H, --host HOST        server name or address (default localhost)\n"
                      "  -p, --port PORT        server port (default 2514)\n"
                      "  -t, --tls              use TLS (implied by --ca, --cert and --key)\n"
                      "      --ca FILE          CA certificates (PEM) for the server's certificate;\n"
                      "                         the system's trust store when not given\n"
                      "      --cert FILE        client certificate (PEM)\n"
                      "      --key FILE         its private key (PEM; default: inside --cert)\n"
                      "  -n, --records N        records per batch (default 100)\n"
                      "  -i, --batch-id N       id of the first batch; later batches count up (default 1).\n"
                      "                         A batch whose id repeats the previous one on the\n"
                      "                         connection is acknowledged but not delivered, and a\n"
                      "                         first id of 0 counts as such a repeat.\n"
                      "  -f, --format FORMAT    input: \"lines\" (default), one record per line, or\n"
                      "                         \"binary\", records in the binary framing\n"
                      "  -l, --line-payload     send the lines themselves, LF-terminated, for a module\n"
                      "                         whose input reader is \"line\" (default: each line as a\n"
                      "                         binary-framed record with raw_event set to it)\n"
                      "      --timeout SECONDS  limit for connecting, sending and each answer (default 30)\n"
                      "  -h, --help             this text\n"
                      "Exit status: 0 when every batch was answered \"OK\", 1 otherwise, 2 on bad usage.\n";

// Accepts a plain decimal number up to and including max. *value is written only on success, so a
// default held by the caller survives a rejected argument.
bool ParseNumber(const char *text, unsigned long max, unsigned long *value)
{
    char *end = nullptr;
    // strtoul reports overflow through errno and never clears it, so a value left by an earlier
    // call would make a good number look bad.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    // An empty string leaves end at text, and "12x" leaves it at the x, so both fail. The sign
    // needs its own test because strtoul accepts "-1" and wraps it to ULONG_MAX, which would pass
    // the batch id limit where unsigned long has 32 bits.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max)
        return false;
    *value = v;
    return true;
}

// Returns the exit status for bad usage, so that main can report a problem and leave in a single
// return statement.
int Usage(const std::string &problem)
{
    std::cerr << "lumbrix-send: " << problem << "\n" << kUsage;
    return 2;
}

}  // namespace

// Works in strict phases: parse the options, read the whole input, cut it into records, and only
// then connect and send. An unreadable file or a malformed record therefore ends the run before
// the server sees anything. Answers are printed after SendBatches returns, not as they arrive.
int main(int argc, char **argv)
{
    lumbrix::Options options;
    unsigned long per_batch = 100;
    unsigned long first_id = 1;
    bool binary_input = false;
    bool line_payload = false;

    // Options without a short form start at 256, above every character code, so they cannot
    // collide with the letters getopt_long returns for the others.
    enum { kCa = 256, kCert, kKey, kTimeout };
    static const struct option long_options[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"tls", no_argument, nullptr, 't'},
        {"ca", required_argument, nullptr, kCa},
        {"cert", required_argument, nullptr, kCert},
        {"key", required_argument, nullptr, kKey},
        {"records", required_argument, nullptr, 'n'},
        {"batch-id", required_argument, nullptr, 'i'},
        {"format", required_argument, nullptr, 'f'},
        {"line-payload", no_argument, nullptr, 'l'},
        {"timeout", required_argument, nullptr, kTimeout},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    unsigned long v;
    while ((c = getopt_long(argc, argv, "H:p:tn:i:f:lh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'H':
            options.host = optarg;
            break;
        case 'p':
            // The limit of 65535 keeps the cast to uint16_t below from cutting off bits.
            if (!ParseNumber(optarg, 65535, &v) || v == 0)
                return Usage(std::string("bad port '") + optarg + "'");
            options.port = static_cast<uint16_t>(v);
            break;
        case 't':
            options.tls = true;
            break;
        case kCa:
            options.ca_file = optarg;
            options.tls = true;
            break;
        case kCert:
            options.cert_file = optarg;
            options.tls = true;
            break;
        case kKey:
            options.key_file = optarg;
            options.tls = true;
            break;
        case 'n':
            if (!ParseNumber(optarg, 1000000000, &per_batch) || per_batch == 0)
                return Usage(std::string("bad record count '") + optarg + "'");
            break;
        case 'i':
            // The limit is the largest uint32_t, so the cast at the SendBatches call loses
            // nothing. Zero is let through here, unlike for the other numbers.
            if (!ParseNumber(optarg, 4294967295UL, &first_id))
                return Usage(std::string("bad batch id '") + optarg + "'");
            break;
        case 'f':
            if (std::string(optarg) == "binary")
                binary_input = true;
            else if (std::string(optarg) != "lines")
                return Usage(std::string("unknown format '") + optarg + "'");
            break;
        case 'l':
            line_payload = true;
            break;
        case kTimeout:
            // The limit of one day also keeps the milliseconds within a 32-bit int: 86400 * 1000
            // is 86,400,000.
            if (!ParseNumber(optarg, 86400, &v) || v == 0)
                return Usage(std::string("bad timeout '") + optarg + "'");
            options.timeout_ms = static_cast<int>(v * 1000);
            break;
        case 'h':
            std::cout << kUsage;
            return 0;
        // getopt_long has already printed what was wrong with the option, so only the usage text
        // is added.
        default:
            std::cerr << kUsage;
            return 2;
        }
    }
    if (argc - optind > 1)
        return Usage("at most one input file");
    // Checked after the loop so that the order of the two options on the command line does not
    // matter.
    if (binary_input && line_payload)
        return Usage("--line-payload needs line input");

    std::string data;
    std::string name = optind < argc ? argv[optind] : "-";
    if (name == "-") {
        data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            std::cerr << "lumbrix-send: cannot open '" << name << "'\n";
            return 1;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> records;
    if (binary_input) {
        std::string error;
        if (!lumbrix::SplitBinaryRecords(data, &records, &error)) {
            std::cerr << "lumbrix-send: " << name << ": " << error << "\n";
            return 1;
        }
    } else {
        size_t pos = 0;
        // Each pass takes one line. "a\n\nb" gives three records, the middle one empty, while a
        // final newline adds no extra record.
        while (pos < data.size()) {
            size_t nl = data.find('\n', pos);
            size_t end = nl == std::string::npos ? data.size() : nl;
            std::string_view line(data.data() + pos, end - pos);
            // Drops one CR, so files with CRLF line ends give the same records as files with LF.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line_payload) {
                records.emplace_back(line);
                // Puts back the LF the split removed, and supplies one when the last line of the
                // input had none.
                records.back() += '\n';
            } else {
                std::string framed;
                if (!lumbrix::AppendBinaryLine(line, &framed)) {
                    // Every earlier line added exactly one record, so the count plus one is the
                    // number of the current line, starting from 1.
                    std::cerr << "lumbrix-send: line " << records.size() + 1 << " cannot be framed\n";
                    return 1;
                }
                records.push_back(std::move(framed));
            }
            // Without a final newline, end is data.size(), so this steps past the end and stops
            // the loop.
            pos = end + 1;
        }
    }
    // Empty input counts as success, and no connection is opened for it.
    if (records.empty()) {
        std::cerr << "lumbrix-send: no records to send\n";
        return 0;
    }

    std::string error;
    auto conn = lumbrix::Connection::Open(options, &error);
    if (!conn) {
        std::cerr << "lumbrix-send: " << error << "\n";
        return 1;
    }
    auto results = lumbrix::SendBatches(*conn, records, per_batch, static_cast<uint32_t>(first_id));
    bool all_ok = true;
    size_t sent = 0;
    // A batch that got a bad answer is still in results, so its records count as sent here
    // although the exit status becomes 1.
    for (const auto &r : results) {
        std::cout << "batch " << r.batch_id << ": " << r.records << " records: " << r.answer.Describe() << "\n";
        all_ok = all_ok && r.answer.ok();
        sent += r.records;
    }
    // Covers the batches never tried after a failure. With 250 records in batches of 100 and an
    // error on the second, 200 are counted and 50 are reported as not sent.
    if (sent < records.size()) {
        std::cout << records.size() - sent << " records not sent\n";
        all_ok = false;
    }
    return all_ok ? 0 : 1;
}
