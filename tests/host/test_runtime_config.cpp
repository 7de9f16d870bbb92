/* The configuration file: errors with file and line, directives handed to the
 * modules, the host's own module directives. */
#include "host_fixture.h"
#include "test_runtime_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// Gives configuration texts to a host and checks the error messages, the directives that reach the
// modules and the settings the host applies itself. Bad texts come from tables and fail at one of
// two stages: at load, before any module is called, or at start, when a module refuses its own
// directives. The probe modules note their calls and directives in shared state, so that state has
// to be reset before each run. The last test loads from a real file, where messages carry its
// path.
struct BadConfig {
    const char *name;
    const char *text;
    const char *error;  // the whole of Error()
};

const BadConfig kBadConfigs[] = {
    {"unknown global directive", "LogLevel INFO\nListenAddr 1.2.3.4\n",
     "test.conf:2: unknown global directive 'ListenAddr'"},
    {"bad log level", "LogLevel LOUD\n",
     "test.conf:1: invalid LogLevel 'LOUD' (DEBUG, INFO, WARNING or ERROR expected)"},
    {"global without value", "CacheDir\n", "test.conf:1: 'CacheDir' needs a value"},
    {"unknown module", "# comment\n<Input a>\n  Module no_such_module\n</Input>\n",
     "test.conf:3: unknown module 'no_such_module'"},
    {"module name that is a path", "<Input a>\nModule ../probe_in\n</Input>\n",
     "test.conf:2: invalid module name '../probe_in'"},
    {"missing Module", "\n<Input a>\n  File x\n</Input>\n", "test.conf:2: block <Input a> has no Module directive"},
    {"Module twice", "<Input a>\nModule probe_in\nModule probe_in\n</Input>\n",
     "test.conf:3: 'Module' is already defined"},
    {"unterminated block", "<Output o>\n  Module probe_out\n\n", "test.conf:1: unterminated block <Output o>"},
    {"wrong closing tag", "<Input a>\nModule probe_in\n</Output>\n", "test.conf:3: </Output> does not close <Input a>"},
    {"closing tag without block", "</Input>\n", "test.conf:1: </Input> without an open block"},
    {"nested block", "<Input a>\n<Output b>\n", "test.conf:2: <Output> inside <Input a>"},
    {"unknown block", "<Processor p>\n</Processor>\n", "test.conf:1: unknown block type 'Processor'"},
    {"block without name", "<Input>\n</Input>\n", "test.conf:1: invalid or missing name in <Input>"},
    {"duplicate instance", "<Input a>\nModule probe_in\n</Input>\n<Output a>\nModule probe_out\n</Output>\n",
     "test.conf:4: duplicate instance name 'a'"},
    {"old API version", "<Input a>\nModule probe_old\n</Input>\n",
     "test.conf:2: module 'probe_old' has API version 4, 5 required"},
    {"input module in an Output block", "<Output o>\nModule probe_in\n</Output>\n",
     "test.conf:2: module 'probe_in' has type 1, an Output block needs type 4"},
    {"route to unknown instance", "<Input a>\nModule probe_in\n</Input>\n<Route r>\nPath a => nowhere\n</Route>\n",
     "test.conf:5: route 'r' names unknown instance 'nowhere'"},
    {"route the wrong way",
     "<Input a>\nModule probe_in\n</Input>\n<Output o>\nModule probe_out\n</Output>\n"
     "<Route r>\nPath o => a\n</Route>\n",
     "test.conf:8: route 'r': 'o' is not an input instance"},
    {"route without arrow", "<Input a>\nModule probe_in\n</Input>\n<Route r>\nPath a\n</Route>\n",
     "test.conf:5: invalid Path 'a' (inputs => outputs expected)"},
    {"route without path", "<Route r>\n</Route>\n", "test.conf:1: route 'r' has no Path"},
    {"bad buffer size", "<Input a>\nModule probe_in\nBufferSize 0\n</Input>\n", "test.conf:3: invalid BufferSize '0'"},
    {"unknown input type", "<Input a>\nModule probe_in\nInputType xml\n</Input>\n",
     "test.conf:3: unknown InputType 'xml'"},
};

TEST(HostConfig, RefusesBadConfigurationsWithFileAndLine)
{
    // Registering once serves the whole table, while the noted calls are reset for each case, so a
    // call can be blamed on the text that caused it.
    probe::register_all();
    for (const BadConfig &c : kBadConfigs) {
        SCOPED_TRACE(c.name);
        probe::reset();
        qztest::HostRun run;
        EXPECT_FALSE(run.Load(c.text));
        // Compares as many characters as the expected text has, so a case does not depend on what
        // may follow it.
        EXPECT_EQ(run.Error().substr(0, strlen(c.error)), c.error);
        EXPECT_TRUE(probe::state().calls.empty());  // no module was called
    }
}

TEST(HostConfig, ModuleConfigurationErrorFailsTheStartBeforeAnythingStarts)
{
    probe::register_all();
    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"<Input a>\nModule probe_in\n</Input>\n<Input b>\n  Module probe_in\n  Fail because\n</Input>\n",
         "test.conf:6: probe refuses 'because'"},
        {"<Input a>\nModule probe_in\n</Input>\n<Output o>\nModule om_jsonl\nBogus 1\n</Output>\n",
         "test.conf:6: Invalid keyword: 'Bogus'"},
        {"<Input a>\nModule probe_in\n</Input>\n<Input l>\nModule im_lines\n</Input>\n",
         "test.conf:5: 'File' is required for module l"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        probe::reset();
        {
            // The host ends with this inner block, so calls made while it is taken down are also
            // among those checked below.
            qztest::HostRun run;
            ASSERT_TRUE(run.Load(c.text)) << run.Error();
            EXPECT_FALSE(run.Start());
            EXPECT_EQ(run.Error(), c.error);
        }
        // Finding "config:" at position 0 means that the call begins with it. Any other call would
        // mean that a module was started, or stopped without having started.
        for (const std::string &call : probe::state().calls)
            EXPECT_EQ(call.rfind("config:", 0), 0u) << call << " was called after a failed configuration";
    }
}

TEST(HostConfig, ModulesGetTheirDirectivesUnchangedWithTheHostsOwnApplied)
{
    probe::reset();
    probe::register_all();
    qztest::HostRun run;
    // Mixed case, tabs, trailing blanks, quotes and a directive without a value are all here on
    // purpose. The lower-case output block must work like the others.
    ASSERT_TRUE(run.Load("# globals\n"
                         "LogLevel debug\n"
                         "IdleTimeout 15\n"
                         "EscapeGlobPatterns FALSE\n"
                         "<Input a>\n"
                         "    Module     probe_in\n"
                         "    BufferSize 5000\n"
                         "    InputType  line\n"
                         "\tListenAddr  \"[::1]:514\"  \n"
                         "    Flag\n"
                         "</Input>\n"
                         "<output o>\n"
                         "  module probe_out\n"
                         "  buffersize 7000\n"
                         "  BatchSize 2\n"
                         "</output>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    const auto &d = probe::state().directives;
    // Five directives from a and three from o. Those the host uses itself, such as BufferSize and
    // InputType, are still handed on to the module; the globals above the blocks are not.
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(d[0].keyword, "Module");
    EXPECT_EQ(d[0].args, "probe_in");
    EXPECT_EQ(d[0].line, 6);
    EXPECT_EQ(d[0].file, "test.conf");
    EXPECT_EQ(d[3].keyword, "ListenAddr");
    // The blanks around the argument are gone but the quotes stay, so taking them off is left to
    // the module.
    EXPECT_EQ(d[3].args, "\"[::1]:514\"");
    EXPECT_EQ(d[3].line, 9);
    EXPECT_EQ(d[4].keyword, "Flag");
    EXPECT_EQ(d[4].args, "");
    // Index 6 is the second directive of o. The keyword arrives as written, although the host
    // matched it without regard to case.
    EXPECT_EQ(d[6].keyword, "buffersize");

    // The directive counts seconds and the context holds APR time in microseconds, so 15 becomes
    // 15000000.
    EXPECT_EQ(qz_ctx_get()->idle_timeout, 15 * APR_USEC_PER_SEC);
    EXPECT_EQ(qz_ctx_get()->escape_glob_patterns, 0);

    qz_module_t *a = run.Module("a");
    qz_module_t *o = run.Module("o");
    EXPECT_EQ(a->input.bufsize, 5000u);
    ASSERT_NE(a->input.inputfunc, nullptr);
    EXPECT_STREQ(a->input.inputfunc->name, "line");
    // A child of a's pool, so that the buffers made here can go together without touching the
    // module's own pool.
    apr_pool_t *pool = qz_pool_create_child(a->pool);
    EXPECT_EQ(qz_module_input_new(a, pool)->bufsize, 5000u);
    EXPECT_EQ(qz_module_output_new(a, pool)->bufsize, 5000u);  // an input's output records
    EXPECT_EQ(qz_module_output_new(o, pool)->bufsize, 7000u);
    // The size passed in wins over the module's BufferSize: 123 here, where the plain call for o
    // gave 7000.
    qz_module_output_t *exact = qz_module_output_new_ex(o, pool, 123);
    EXPECT_EQ(exact->bufsize, 123u);
    // Freed before its pool is destroyed, as it was made from that pool.
    qz_module_output_free(exact);
    apr_pool_destroy(pool);
}

TEST(HostConfig, ReadsAConfigurationFile)
{
    qztest::TempDir dir;
    std::string path = dir.file("host.conf");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the host reads it.
    std::ofstream(path) << "LogLevel INFO\n<Output o>\nModule om_jsonl\nFile " << dir.file("out.jsonl")
                        << "\n</Output>\nBad directive\n";
    qztest::HostRun run;
    char err[512];
    EXPECT_EQ(qzhost_load_config_file(run.host(), path.c_str(), err, sizeof(err)), 1);
    // The block before the bad line is complete and valid, yet the load as a whole fails. The
    // keyword ends at the first blank, so the message names 'Bad' alone.
    EXPECT_EQ(std::string(err), path + ":6: unknown global directive 'Bad'");
    EXPECT_EQ(qzhost_load_config_file(run.host(), dir.file("missing.conf").c_str(), err, sizeof(err)), 1);
    EXPECT_NE(std::string(err).find("missing.conf"), std::string::npos);
}

}  // namespace
