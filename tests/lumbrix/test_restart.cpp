// qzhost itself under load, stopped with SIGTERM and started again: every
// line that im_lumbrix acknowledged is in the output, run after run.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "lumbrix_fixture.h"

namespace {

const char kQzhost[] = QZ_TEST_BINARY_DIR "/host/qzhost/qzhost";

// Starts qzhost in a child process with its output and errors going to the log file. Returns -1
// when fork fails; otherwise the caller has to reap the child with waitpid.
pid_t Spawn(const std::string &conf, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(kQzhost, kQzhost, "-c", conf.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit ends the child without running the exit handlers
        // and buffered output it shares with the test process.
        _exit(127);
    }
    return pid;
}

// Probes by really connecting and closing at once, so the host sees a short connection without
// data.
bool Listening(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

template <class F>
bool WaitFor(F &&cond, std::chrono::seconds deadline = std::chrono::seconds(30))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tried before the clock, so it runs at least once and a result that is
    // already there counts even with a deadline of zero.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Senders on two connections, each batch of lines numbered uniquely; the
// lines of every batch answered "OK" are kept.
struct Load {
    std::atomic<bool> stop{false};
    std::atomic<size_t> acked_batches{0};
    // Needs no lock: it gets its full size before the threads start, each thread touches only its
    // own element, and the test reads it after Join.
    std::vector<std::vector<std::string>> acked;  // per sender
    std::vector<std::thread> threads;

    Load(uint16_t port, int run, size_t senders, size_t per_batch) : acked(senders)
    {
        for (size_t s = 0; s < senders; ++s) {
            threads.emplace_back([this, port, run, s, per_batch] {
                lumbrix::Options o;
                o.host = "127.0.0.1";
                o.port = port;
                o.timeout_ms = 15000;
                std::string err;
                auto conn = lumbrix::Connection::Open(o, &err);
                // Ids start at 1 because a new connection counts 0 as already seen. If Open
                // failed, the loop does not run and acked_batches never grows.
                for (uint32_t id = 1; conn && !stop; ++id) {
                    std::vector<std::string> lines;
                    for (size_t l = 0; l < per_batch; ++l)
                        lines.push_back("run " + std::to_string(run) + " sender " + std::to_string(s) + " batch " +
                                        std::to_string(id) + " line " + std::to_string(l));
                    // A batch without an "OK" may or may not have been written. It is not kept, so
                    // it can never count as lost.
                    if (!conn->Send(lumbrix::Request(lumbrixtest::Framed(lines), id)) || !conn->ReadAnswer().ok())
                        break;
                    acked[s].insert(acked[s].end(), lines.begin(), lines.end());
                    ++acked_batches;
                }
            });
        }
    }
    void Join()
    {
        for (auto &t : threads)
            t.join();
    }
};

// Runs qzhost five times per case on the same port, each time with an output file and a log of its
// own, and compares the lines acknowledged in a run with that run's output.
TEST(LumbrixRestart, NoAcknowledgedLineIsLostOverSigtermAndRestart)
{
    const struct {
        const char *name;
        const char *output_directives;
    } cases[] = {
        {"default batch size", ""},
        {"BatchSize 1", "    BatchSize 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qztest::TempDir dir;
        const uint16_t port = qztest::FreePort();
        size_t lost = 0, total = 0;
        for (int run = 1; run <= 5; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const std::string out = dir.file("out" + std::to_string(run) + ".jsonl");
            const std::string conf = dir.file("qz.conf");
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before Spawn reads it.
            std::ofstream(conf) << "LogLevel WARNING\nModuleDir " QZ_TEST_MODULE_DIR "\n"
                                << "<Input in>\n    Module im_lumbrix\n    ListenAddr 127.0.0.1:" << port
                                << "\n</Input>\n<Output out>\n    Module om_jsonl\n    File " << out << "\n"
                                << c.output_directives << "</Output>\n<Route r>\n    Path in => out\n</Route>\n";
            const std::string log = dir.file("qzhost" + std::to_string(run) + ".log");
            pid_t pid = Spawn(conf, log);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(WaitFor([&] { return Listening(port); })) << ReadFile(log);
            Load load(port, run, 2, 50);
            // Under load, then the stop.
            ASSERT_TRUE(WaitFor([&] { return load.acked_batches >= 200; })) << ReadFile(log);
            // The senders are still running here. They are told to stop only after the host has
            // exited, so batches keep arriving during the shutdown.
            kill(pid, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            load.stop = true;
            // The acked lines may be read only after this, when no thread can add to them.
            load.Join();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(log);
            EXPECT_EQ(ReadFile(log).find("could not be written"), std::string::npos) << ReadFile(log);

            std::set<std::string> written;
            std::ifstream in(out);
            for (std::string line; std::getline(in, line);)
                written.insert(lumbrixtest::JsonString(line, "raw_event"));
            for (const auto &lines : load.acked) {
                for (const std::string &l : lines) {
                    ++total;
                    // Adds 1 when the line is missing. Lines written without an acknowledgement,
                    // or written twice, do not matter here.
                    lost += written.count(l) == 0;
                }
            }
        }
        EXPECT_EQ(lost, 0u) << "of " << total << " acknowledged lines";
        // Without this, a test in which nothing was acknowledged would pass with 0 lost.
        EXPECT_GT(total, 0u);
    }
}

}  // namespace
