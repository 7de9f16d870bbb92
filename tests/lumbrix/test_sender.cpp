// The lumbrix-send program against the real plug-in: what it prints and its
// exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "certs.h"
#include "lumbrix_fixture.h"

extern char **environ;

using lumbrixtest::Framed;
using lumbrixtest::Receiver;

namespace {

struct SenderRun {
    int status = -1;  // exit status, -1 when it did not exit
    std::string out;
};

// Runs lumbrix-send with the arguments, stdin from the file, while the host runs.
SenderRun RunSender(Receiver &rx, std::vector<std::string> args, const std::string &stdin_file,
                    const std::string &out_file)
{
    args.insert(args.begin(), QZ_TEST_BINARY_DIR "/tools/lumbrix-send/lumbrix-send");
    // Holds pointers into the strings of args, so args must not change from here until the spawn.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    SenderRun run;
    // Returns an error number directly instead of setting errno. On failure the caller gets status
    // -1 and no output.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return run;
    int wstatus = 0;
    // The host runs in this process and only while it is pumped. A blocking waitpid would stop it,
    // and the sender would never get its answers.
    bool exited = rx.run().PumpUntil([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, std::chrono::seconds(30));
    if (!exited) {
        // Past the 30 seconds the child is killed and then reaped, so that it does not outlive the
        // test as a zombie; the status stays -1.
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        return run;
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // Read only after the exit, when the output is complete.
    std::ifstream in(out_file);
    std::stringstream ss;
    ss << in.rdbuf();
    run.out = ss.str();
    return run;
}

TEST(LumbrixSender, PrintsEachAnswerAndExitsNonZeroOnAnError)
{
    qztest::TempDir dir;
    {
        // Covers two kinds of line ending and a last line with none: "two" must arrive without its
        // carriage return, and "three" still counts as a line.
        std::ofstream(dir.file("lines.txt")) << "one\ntwo\r\nthree";
        std::ofstream(dir.file("records.bin"), std::ios::binary) << Framed({"bin one", "bin two"});
    }
    // Three lines with -n 2 give batches of 2 and 1 records, and -i 40 sets the first batch's
    // number. With --line-payload the lines go out without record framing, so the module rejects
    // the batch and the program exits with 1.
    const struct {
        const char *name;
        bool tls;
        std::vector<std::string> args;
        const char *input;
        int status;
        const char *printed;
        std::vector<std::string> delivered;
    } cases[] = {
        {"lines in batches of two",
         false,
         {"-n", "2"},
         "lines.txt",
         0,
         "batch 1: 2 records: OK\nbatch 2: 1 records: OK\n",
         {"one", "two", "three"}},
        {"binary records",
         false,
         {"-f", "binary", "-i", "40"},
         "records.bin",
         0,
         "batch 40: 2 records: OK\n",
         {"bin one", "bin two"}},
        {"lines where records are expected",
         false,
         {"--line-payload"},
         "lines.txt",
         1,
         "batch 1: 3 records: error: invalid decompressed data!\n",
         {}},
        {"over TLS", true, {}, "lines.txt", 0, "batch 1: 3 records: OK\n", {"one", "two", "three"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new Receiver for each case, so delivered() holds that case's lines alone.
        Receiver rx("", c.tls);
        ASSERT_TRUE(rx.ok()) << rx.error();
        std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(rx.port())};
        if (c.tls) {
            const qztest::TestCerts &certs = qztest::GetTestCerts();
            args.insert(args.end(), {"--ca", certs.ca_cert, "--cert", certs.client_cert, "--key", certs.client_key});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        SenderRun run = RunSender(rx, args, dir.file(c.input), dir.file("out.txt"));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.printed);
        rx.Settled();
        EXPECT_EQ(rx.delivered(), c.delivered);
    }
}

}  // namespace
