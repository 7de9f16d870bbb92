/*
 * The host in-process for tests: a temporary directory, and a host that reads
 * a configuration text, starts its modules and runs its event loop on demand.
 *
 *   qztest::HostRun run;
 *   ASSERT_TRUE(run.Load("<Input in>\n Module im_lines\n File " + path + "\n</Input>\n...")) << run.Error();
 *   ASSERT_TRUE(run.Start()) << run.Error();
 *   ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("out").size() == 3; }));
 *
 * Load reads the configuration and loads the plug-ins (errors of the file, an
 * unknown module, a wrong API version or type). Start calls config, init and
 * start of every module, so a module's own configuration errors come from
 * Start. Both return false with "FILE:LINE: message" in Error(); the file name
 * of a loaded text is "test.conf".
 */
#ifndef QZ_TEST_HOST_FIXTURE_H
#define QZ_TEST_HOST_FIXTURE_H

#include "qz/host.h"
#include "qz/qz.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qztest {

// A TCP port free on 127.0.0.1 and ::1, chosen below the ephemeral range so
// that no client connection of a parallel test takes it before the module binds.
uint16_t FreePort();

/* A fresh directory under TMPDIR (or /tmp), removed with everything in it. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const;
    /* path() + "/" + name; nothing is created. */
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

/* One host at a time per process; a new one may follow when the last is gone.
 * Log capture is on and the log level is DEBUG (a LogLevel directive in the
 * configuration overrides it). The destructor stops and frees the host, and
 * fails the test when assertion failures other than the expected ones were
 * reported meanwhile, or when events are still queued after the stop. */
class HostRun {
public:
    HostRun();
    ~HostRun();
    HostRun(const HostRun &) = delete;
    HostRun &operator=(const HostRun &) = delete;

    bool Load(const std::string &config_text); /* false: Error() holds "FILE:LINE: message" */
    bool Start();
    const std::string &Error() const;

    /* Runs the event loop until cond() holds (true) or the deadline passes (false). */
    bool PumpUntil(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    /* Runs the event loop for the given time. */
    void PumpFor(std::chrono::milliseconds d);
    /* Runs the event loop until no event is due: what is still queued waits
     * for a later time (a poll step, a timer). Ready sockets are looked at on
     * the way. This is how a test shows that nothing more happens now, without
     * waiting for a guessed time; false when still busy at the deadline. */
    bool PumpUntilSettled(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    /* Events of the module (all when NULL) and type (0: any) that are due by the time. */
    int EventsDue(const char *module, int type, apr_time_t by);

    qz_module_t *Module(const char *name);
    /* Lines an om_jsonl instance has written so far, without their line feeds. */
    std::vector<std::string> SinkLines(const char *sink_name);
    /* Log lines captured since this object was made. */
    std::string Log() const;
    /* Stops every module (stop, shutdown); the destructor does it when not done. */
    void Stop();
    qzhost_t *host();

private:
    qzhost_t *host_ = nullptr;
    int assertions_at_start_ = 0;
    friend void ExpectAssertionFailures(int);
    std::string error_;
    size_t log_start_ = 0;
};

/* The running test provokes n more assertion failures on purpose; the live
 * HostRun does not count them against it. */
void ExpectAssertionFailures(int n);

}  // namespace qztest

#endif
