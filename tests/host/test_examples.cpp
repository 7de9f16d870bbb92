/* qzhost itself with every configuration in examples/: it starts, runs, and
 * ends cleanly on SIGTERM. The examples' fixed ports are moved to free ones,
 * so that two runs on one machine do not meet. */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <map>

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> example_configs()
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(std::string(QZ_TEST_SOURCE_DIR) + "/examples"))
        if (e.path().extension() == ".conf")
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A TCP port on 127.0.0.1 that is free now; with pair, the next one is free too.
int bind_loopback(uint16_t port, uint16_t *bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *bound = ntohs(sa.sin_port);
    return fd;
}

uint16_t free_port(bool pair)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        uint16_t port = 0, next = 0;
        int fd = bind_loopback(0, &port);
        if (fd < 0)
            continue;
        int fd2 = pair && port < 65535 ? bind_loopback(static_cast<uint16_t>(port + 1), &next) : -1;
        close(fd);
        if (fd2 >= 0)
            close(fd2);
        if (!pair || fd2 >= 0)
            return port;
    }
    return 0;
}

// The example's text with each of its fixed ports replaced by a free one. The
// Blob example's proxy takes the port after its own for the emulator.
std::string on_free_ports(const std::string &text)
{
    static const char *const fixed[] = {"2514", "8080", "10000", "10002"};
    std::map<std::string, std::string> moved;
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) {
            out += text[i++];
            continue;
        }
        size_t end = i;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
            end++;
        std::string number = text.substr(i, end - i);
        bool is_fixed = false;
        for (const char *port : fixed)
            is_fixed = is_fixed || number == port;
        if (is_fixed) {
            if (moved.count(number) == 0)
                moved[number] = std::to_string(free_port(number == "10000"));
            out += moved[number];
        } else {
            out += number;
        }
        i = end;
    }
    return out;
}

// An example that talks to a peer names the command that starts it in a line
// "# peer: COMMAND"; the peer must say "listening" on standard error once ready.
std::string peer_command(const std::string &text)
{
    const std::string mark = "\n# peer: ";
    size_t at = text.find(mark);
    if (at == std::string::npos)
        return "";
    size_t start = at + mark.size();
    return text.substr(start, text.find('\n', start) - start);
}

pid_t start_peer(const std::string &command, const std::string &dir, const std::string &err)
{
    pid_t pid = fork();
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || log < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && read_file(err).find("listening") == std::string::npos) {
        int status = 0;
        // A peer that is not installed here ends with 77: its example is skipped.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 77 ? 0 : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
}

TEST(Examples, EachRunsUnderQzhostAndStopsCleanlyOnSigterm)
{
    const std::string qzhost = std::string(QZ_TEST_BINARY_DIR) + "/host/qzhost/qzhost";
    std::vector<std::string> configs = example_configs();
    ASSERT_FALSE(configs.empty());
    for (const std::string &conf : configs) {
        SCOPED_TRACE(conf);
        // The examples name paths below the top directory (examples/..., build/...):
        // a scratch top directory gives them those without touching the tree.
        qztest::TempDir top;
        fs::create_symlink(std::string(QZ_TEST_SOURCE_DIR) + "/examples", top.file("examples"));
        fs::create_symlink(std::string(QZ_TEST_SOURCE_DIR) + "/tools", top.file("tools"));
        fs::create_directories(top.file("build/sorvat-watched"));
        std::string text = on_free_ports(read_file(top.file("examples/" + conf)));
        std::ofstream(top.file(conf)) << text;
        std::string peer = peer_command(text);
        pid_t peer_pid = peer.empty() ? -1 : start_peer(peer, top.path(), top.file("peer.txt"));
        if (peer_pid == 0) {
            std::printf("skipping %s: %s", conf.c_str(), read_file(top.file("peer.txt")).c_str());
            continue;
        }
        if (!peer.empty()) {
            ASSERT_NE(read_file(top.file("peer.txt")).find("listening"), std::string::npos)
                << read_file(top.file("peer.txt"));
        }
        const std::string err = top.file("stderr.txt");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int out = open("/dev/null", O_WRONLY);
            int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || log < 0 || chdir(top.path().c_str()) != 0)
                _exit(127);
            dup2(out, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            execl(qzhost.c_str(), "qzhost", "-c", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Running once it says so; only then is SIGTERM its own to handle.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool running = false;
        int status = 0;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(err).find("SIGINT or SIGTERM stops") != std::string::npos) {
                running = true;
                break;
            }
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!exited) {
            kill(pid, SIGTERM);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        if (peer_pid > 0) {
            kill(peer_pid, SIGTERM);
            waitpid(peer_pid, nullptr, 0);
        }
        std::string log = read_file(err);
        EXPECT_TRUE(running) << log;
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << log;
        EXPECT_EQ(WEXITSTATUS(status), 0) << log;
        for (const char *bad : {"ERROR", "FATAL", "PANIC", "assertion failed"})
            EXPECT_EQ(log.find(bad), std::string::npos) << log;
    }
}

}  // namespace
