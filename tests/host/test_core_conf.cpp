// Exercises configuration errors, the parsers for directive arguments and the on-disk
// configuration cache. Parser tests build a directive around a writable copy of the text, run the
// parser through conf_failed, and look at either the result or the message. Configuration errors
// travel as C++ exceptions that daemon QZ_CATCH frames do not stop. The cache tests share a
// fixture that points the global context's cachedir at temporary directories; switching to another
// directory and back forces the file to be read again.
#define QZ_LOGMODULE 3
#include "core_helpers.h"

#include <gtest/gtest.h>

#include <apr_strings.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using qztest::conf_failed;
using qztest::directive;
using qztest::log_capture;

namespace {

TEST(CoreConf, ErrorCarriesFileAndLineAndSkipsDaemonFrames)
{
    log_capture cap;
    char args[] = "70000";
    qz_directive_t d = directive("Port", args, "/etc/qz.conf", 12);
    bool frame_caught = false;
    // The C++ try encloses a daemon frame on purpose: the error has to pass QZ_CATCH untouched and
    // arrive at the outer handler.
    try {
        QZ_TRY
        {
            QZ_CONF_ERROR(&d, "'%s' is bad", "Port");
        }
        QZ_CATCH(e)
        {
            (void)e;
            frame_caught = true;
        }
        QZ_END_TRY;
        FAIL() << "returned";
    } catch (const qz::conf_error &err) {
        EXPECT_STREQ(err.message, "'Port' is bad");
        EXPECT_STREQ(err.file, "/etc/qz.conf");
        EXPECT_EQ(err.line, 12);
    }
    EXPECT_FALSE(frame_caught);
    // Unwinding must also take the daemon frame off the context's stack. A depth left at 1 would
    // make a later throw aim at a frame that is gone.
    EXPECT_EQ(qz_get_exception_context()->depth, 0);
    EXPECT_NE(cap.text().find("ERROR 'Port' is bad at /etc/qz.conf:12\n"), std::string::npos) << cap.text();

    try {
        // Without a directive there is no location, so the file is an empty string, not null, and
        // the line is 0.
        QZ_CONF_ERROR(nullptr, "no %s", "directive");
    } catch (const qz::conf_error &err) {
        EXPECT_STREQ(err.message, "no directive");
        EXPECT_STREQ(err.file, "");
        EXPECT_EQ(err.line, 0);
    }
}

TEST(CoreConf, WarningAppendsTheLocation)
{
    log_capture cap;
    char args[] = "5";
    qz_directive_t d = directive("MaxConnections", args, "a.conf", 3);
    // The message ends in "Declared" so that the appended " at a.conf:3" completes the sentence.
    QZ_CONF_WARN(&d, "'MaxConnections' is already defined %u. Declared", 4u);
    EXPECT_NE(cap.text().find("WARNING 'MaxConnections' is already defined 4. Declared at a.conf:3\n"),
              std::string::npos)
        << cap.text();
}

TEST(CoreConf, HostAndPort)
{
    struct Case {
        const char *text;
        const char *host;
        // 0 stands for no port in the text. That is unambiguous, because a written port of 0 is
        // refused below.
        uint16_t port;
    };
    // A single colon splits off a port, while a bare IPv6 literal such as 2001:db8::7 is taken
    // whole. An IPv6 address therefore needs brackets to carry a port. Blanks around the host are
    // dropped.
    static const Case valid[] = {
        {"logs.example", "logs.example", 0},
        {"logs.example:514", "logs.example", 514},
        {"10.0.0.1:65535", "10.0.0.1", 65535},
        {"[::1]:514", "::1", 514},
        {"[fe80::1]", "fe80::1", 0},
        {"::1", "::1", 0},
        {"2001:db8::7", "2001:db8::7", 0},
        {"name :80", "name", 80},
        {"  name:1  ", "name", 1},
    };
    for (const Case &c : valid) {
        SCOPED_TRACE(c.text);
        char *args = strdup(c.text);
        qz_directive_t d = directive("ListenAddr", args);
        const char *host = nullptr;
        size_t len = 0;
        uint16_t port = 0;
        auto err = conf_failed([&] { port = qz_cfg_host_and_port(&d, &host, &len); });
        EXPECT_EQ(err, std::nullopt);
        // The host is a slice, not a terminated string: for "[::1]:514" it starts after the
        // bracket and has length 3.
        EXPECT_EQ(std::string(host, len), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_TRUE(host >= args && host + len <= args + strlen(args));  // points into the argument
        free(args);
    }

    struct Bad {
        const char *text;
        const char *message;
    };
    static const Bad invalid[] = {
        {":80", "Hostname/ip cannot be empty"},
        {"", "Hostname/ip cannot be empty"},
        {"[::1", "Missing ']' for IPv6 address"},
        {"[:: 1]:5", "Invalid IPv6 address"},
        {"[10.0.0.1]:5", "Invalid IPv6 address"},
        {"a b:1", "Unexpected characters after hostname/ip"},
        {"[::1]x", "Unexpected characters after hostname/ip"},
        {"host:0", "Invalid port number"},
        {"host:65536", "Invalid port number"},
        {"host:8o", "Invalid port number"},
        {"host:", "Invalid port number"},
        {"a:b:c", "Invalid port number"},
    };
    for (const Bad &c : invalid) {
        SCOPED_TRACE(c.text);
        char *args = strdup(c.text);
        qz_directive_t d = directive("ListenAddr", args);
        const char *host;
        size_t len;
        auto err = conf_failed([&] { qz_cfg_host_and_port(&d, &host, &len); });
        ASSERT_TRUE(err.has_value());
        // The message must begin with the reason and also name the directive, so the user can find
        // the entry.
        EXPECT_EQ(err->rfind(c.message, 0), 0u) << *err;
        EXPECT_NE(err->find("ListenAddr"), std::string::npos) << *err;
        free(args);
    }
}

TEST(CoreConf, PortAndBoolean)
{
    struct PortCase {
        const char *text;
        // An int, because uint16_t could not hold both 65535 and the -1 marker.
        int port;  // -1: refused
    };
    // Surrounding blanks are accepted, inner ones are not. 65536 would wrap to 0 in 16 bits and
    // 99999999999 does not fit in 32, so the range has to be checked before narrowing.
    static const PortCase ports[] = {
        {"1", 1},   {"65535", 65535}, {" 514 ", 514}, {"0", -1},           {"65536", -1},
        {"-1", -1}, {"", -1},         {"80x", -1},    {"99999999999", -1}, {"8 0", -1},
    };
    for (const PortCase &c : ports) {
        SCOPED_TRACE(c.text);
        char *args = strdup(c.text);
        qz_directive_t d = directive("Port", args);
        uint16_t got = 0;
        auto err = conf_failed([&] { got = qz_cfg_port(&d); });
        if (c.port < 0) {
            ASSERT_TRUE(err.has_value());
            EXPECT_NE(err->find("Port"), std::string::npos);
        } else {
            EXPECT_EQ(err, std::nullopt);
            EXPECT_EQ(got, c.port);
        }
        free(args);
    }

    struct BoolCase {
        const char *text;
        int value;  // -1: refused
    };
    // The two words match in any case, but the whole argument must be the word: "TRUEX", "yes" and
    // "1" are refused.
    static const BoolCase bools[] = {
        {"TRUE", 1}, {"true", 1}, {"False", 0}, {" FALSE ", 0}, {"yes", -1}, {"1", -1}, {"", -1}, {"TRUEX", -1},
    };
    for (const BoolCase &c : bools) {
        SCOPED_TRACE(c.text);
        char *args = strdup(c.text);
        qz_directive_t d = directive("RequireCert", args);
        // 7 is neither boolean value, so a parser that succeeds without writing its result is
        // noticed.
        int value = 7, aux = 0, evaluated = 7;
        auto err = conf_failed([&] { qz_cfg_boolean(&d, &value); });
        // The second parser must agree with the first on the same text. On success it also sets
        // aux to 1, which tells a given FALSE from a directive that was absent.
        auto err2 = conf_failed([&] { qz_cfg_eval_boolean_directive(&d, 0, 1, &aux, &evaluated); });
        if (c.value < 0) {
            ASSERT_TRUE(err.has_value());
            EXPECT_NE(err->find("RequireCert"), std::string::npos) << *err;
            EXPECT_TRUE(err2.has_value());
        } else {
            EXPECT_EQ(err, std::nullopt);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(evaluated, c.value);
            EXPECT_EQ(aux, 1);
        }
        free(args);
    }
}

TEST(CoreConf, LookupsUnquoteAndCommonKeywords)
{
    char a1[] = "first", a2[] = "second", a3[] = "TRUE";
    qz_directive_t d1 = directive("Digest", a1);
    qz_directive_t d2 = directive("DIGEST", a2);
    qz_directive_t d3 = directive("Recursive", a3);
    // The list is linked by hand on the stack. "Digest" and "DIGEST" match the same lookup, and
    // the first in the list wins.
    d1.next = &d2;
    d2.next = &d3;
    EXPECT_STREQ(qz_cfg_get_value(&d1, "digest"), "first");
    EXPECT_EQ(qz_cfg_get_value(&d1, "missing"), nullptr);
    EXPECT_EQ(qz_cfg_get_directive(&d1, "recursive"), &d3);
    int value = 0;
    qz_cfg_get_boolean(&d1, "recursive", &value);
    EXPECT_EQ(value, 1);
    // An absent directive leaves the variable alone, so callers can store their default
    // beforehand.
    value = 5;
    qz_cfg_get_boolean(&d1, "absent", &value);
    EXPECT_EQ(value, 5);

    apr_pool_t *pool = qz_pool_create_child(nullptr);
    // Only a matching pair of quotes is removed; a lone opening quote stays part of the text.
    // Results are read before the pool is destroyed, since they may live in it.
    EXPECT_STREQ(qz_cfg_unquote_string("\"/etc/ca.pem\"", pool), "/etc/ca.pem");
    EXPECT_STREQ(qz_cfg_unquote_string("'x y'", pool), "x y");
    EXPECT_STREQ(qz_cfg_unquote_string("plain", pool), "plain");
    EXPECT_STREQ(qz_cfg_unquote_string("\"unbalanced", pool), "\"unbalanced");
    apr_pool_destroy(pool);

    for (const char *k : {"Module", "module", "INPUTTYPE", "BufferSize", "BatchSize"})
        EXPECT_TRUE(qz_module_common_keyword(k)) << k;
    // The whole word has to match: "Modules" is refused although it begins with "Module".
    for (const char *k : {"ListenAddr", "Modules", "", "Port"})
        EXPECT_FALSE(qz_module_common_keyword(k)) << k;
}

// Gives each test a fresh cache directory and an empty second one. The global context borrows a
// pointer into the fixture, so TearDown has to clear it before the object goes away.
class CoreConfigCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ASSERT_NE(mkdtemp(other_), nullptr);
        qz_ctx_get()->cachedir = dir_;
    }
    void TearDown() override
    {
        qz_ctx_get()->cachedir = nullptr;
        std::string cmd = std::string("rm -rf ") + dir_ + " " + other_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Another CacheDir drops what is in memory; coming back loads the file,
    // as a restarted daemon does.
    void reload()
    {
        char *text = nullptr;
        qz_ctx_get()->cachedir = other_;
        // The lookup has to run while the other directory is set, so that the cache notices the
        // change. Its failure proves that im_one is no longer served from memory.
        EXPECT_FALSE(qz_config_cache_get_string("im_one", "im_sorvat_cfg", &text));
        qz_ctx_get()->cachedir = dir_;
    }
    // mkdtemp overwrites the X characters in place, so these must be writable arrays. The same
    // template in both still gives two different directories.
    char dir_[32] = "/tmp/qz_core_cache_XXXXXX";
    char other_[32] = "/tmp/qz_core_cache_XXXXXX";
};

TEST_F(CoreConfigCache, SurvivesANewLoad)
{
    // Tab and newline separate fields and lines in the cache file, and backslash starts an escape,
    // so a value holding them survives only if it is escaped on writing and restored on loading.
    const char *awkward = "a\tb\nc\\d\re";
    qz_config_cache_set_string("im_one", "im_sorvat_cfg", "File /var/log\\*.log");
    qz_config_cache_set_string("im_two", "im_sorvat_cfg", awkward);
    qz_config_cache_set_string("im_two", "other", "x");
    qz_config_cache_flush();

    struct stat st;
    std::string file = std::string(dir_) + "/configcache.dat";
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the cache.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    reload();
    char *text = nullptr;
    ASSERT_TRUE(qz_config_cache_get_string("im_one", "im_sorvat_cfg", &text));
    EXPECT_STREQ(text, "File /var/log\\*.log");
    free(text);
    ASSERT_TRUE(qz_config_cache_get_string("im_two", "im_sorvat_cfg", &text));
    EXPECT_STREQ(text, awkward);
    free(text);
    EXPECT_FALSE(qz_config_cache_get_string("im_three", "im_sorvat_cfg", &text));
    // text still held the pointer freed above; a failed lookup must reset it to null, so that
    // freeing it again does no harm.
    EXPECT_EQ(text, nullptr);

    // A replaced value is what the next load sees.
    qz_config_cache_set_string("im_one", "im_sorvat_cfg", "changed");
    qz_config_cache_flush();
    reload();
    ASSERT_TRUE(qz_config_cache_get_string("im_one", "im_sorvat_cfg", &text));
    EXPECT_STREQ(text, "changed");
    free(text);
}

TEST_F(CoreConfigCache, FlushMakesAMissingCacheDir)
{
    // Two missing levels, so creating just the last directory would not be enough.
    std::string sub = std::string(dir_) + "/not/yet";
    qz_ctx_get()->cachedir = sub.data();
    qz_config_cache_set_string("im_one", "k", "v");
    qz_config_cache_flush();
    struct stat st;
    EXPECT_EQ(stat((sub + "/configcache.dat").c_str(), &st), 0);
    // cachedir points into sub's buffer and has to be moved back before sub is destroyed.
    qz_ctx_get()->cachedir = dir_;
}

TEST_F(CoreConfigCache, DamagedLinesAreSkipped)
{
    {
        // The inner braces close the stream, so the lines are on disk before the first lookup
        // loads them.
        std::ofstream out(std::string(dir_) + "/configcache.dat");
        // The good line stands between two bad ones, one without tabs and one with an unknown
        // escape \q. Damage must cost just its own line and leave a log entry.
        out << "broken line without tabs\nim_a\tk\tgood\nim_b\tk\tbad\\q\n";
    }
    log_capture cap;
    char *text = nullptr;
    ASSERT_TRUE(qz_config_cache_get_string("im_a", "k", &text));
    EXPECT_STREQ(text, "good");
    free(text);
    EXPECT_FALSE(qz_config_cache_get_string("im_b", "k", &text));
    EXPECT_NE(cap.text().find("damaged line"), std::string::npos);
}

}  // namespace
