// The transport object, its directives and the port and host-and-port parsers.
#include "tcp_module.h"

#include "certs.h"

#include <optional>

using namespace tcptest;

namespace {

// A started host whose module gets a fresh transport for each case.
class TcpConfig : public ::testing::Test {
protected:
    // Starts a host with nothing but a listening address, so the module has been through a real
    // configuration before a test gives it a transport of its own. Start answers with an empty
    // string on success; on anything else the assertion leaves SetUp before module_ is read.
    void SetUp() override
    {
        ASSERT_EQ(host_.Start("    ListenAddr 127.0.0.1:" + std::to_string(FreePort()) + "\n"), "");
        module_ = host_.module();
    }

    // Must stay declared ahead of host_, which is built with its address. Members are destroyed in
    // reverse order, so the behaviour object also outlives the host.
    Behaviour b_;
    Host host_{&b_};
    // Borrowed from host_ and null until SetUp has succeeded.
    qz_module_t *module_ = nullptr;
};

// The limit of 4294967295 is 2^32 - 1, every bit of the unsigned 32-bit value set, and it stands
// for no limit. report_data points back at the transport itself.
TEST_F(TcpConfig, NewTransportHasReuseAddrNoLimitAndTheGlobalIdleTimeout)
{
    Fresh f(module_);
    EXPECT_EQ(qz_tcp_get_flags(f.tcp()), static_cast<uint32_t>(QZ_TCP_FLAG_REUSEADDR));
    EXPECT_EQ(f.tcp()->max_connections, 4294967295u);
    EXPECT_EQ(f.tcp()->idle_timeout, qz_ctx_get()->idle_timeout);
    EXPECT_EQ(f.tcp()->report_data, f.tcp());
    EXPECT_EQ(f.tcp()->quiet, 0);
    EXPECT_EQ(f.tcp()->ssl_ctx, nullptr);
}

// One row of the table below. The directives are applied in order to one transport, then check
// looks at its fields. The warnings are matched as substrings, so a row may leave out the end of a
// message.
struct DirectiveCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> directives;
    std::function<void(qz_tcp_t *)> check;
    std::vector<std::string> warnings;  // each must be logged
    bool no_warning;                    // nothing at warning level may be logged
};

// Repeats are treated differently by directive: MaxConnections and ConnectionIdleTimeout keep the
// first value, ReusePort and ReconnectOnData take the last, and the address filters add up. A bad
// number is not an error here: it is replaced by a default or minimum and logged as a warning.
TEST_F(TcpConfig, DirectivesSetTheirFieldsAndWarnOnBadValues)
{
    // The rejected text stands between the two halves of the message: for "10x" the log must hold
    // bad_max, then 10x, then bad_max_tail. An empty argument leaves the halves side by side.
    const std::string bad_max = "Invalid, Zero or Negative 'MaxConnections': ";
    const std::string bad_max_tail = ". The default value 4294967295 will be used. Declared at test.conf:7";
    const std::string bad_idle_tail = ". The min timeout value 15 will be used. Declared at test.conf:7";
    auto unlimited = [](qz_tcp_t *t) { EXPECT_EQ(t->max_connections, 4294967295u); };
    // Takes seconds and compares microseconds, the unit of APR times: idle(15) expects 15000000.
    auto idle = [](int64_t s) { return [s](qz_tcp_t *t) { EXPECT_EQ(t->idle_timeout, s * 1000000); }; };
    // MaxConnections must be a whole number from 1 to 4294967295 with nothing after it, so even
    // "10 " falls back to the default. That fallback counts as a definition: after "0" the field
    // holds 4294967295 and a later "5" is refused. ConnectionIdleTimeout is looser: "20s" gives 20
    // and "15.9" is cut to 15 without a warning, while 14.9 lies under the minimum of 15 and is
    // raised to it with one.
    const DirectiveCase cases[] = {
        {"max 10", {{"MaxConnections", "10"}}, [](qz_tcp_t *t) { EXPECT_EQ(t->max_connections, 10u); }, {}, true},
        {"max all bits", {{"MaxConnections", "4294967295"}}, unlimited, {}, true},
        {"max 0", {{"MaxConnections", "0"}}, unlimited, {bad_max + "0" + bad_max_tail}, false},
        {"max -5", {{"MaxConnections", "-5"}}, unlimited, {bad_max + "-5" + bad_max_tail}, false},
        {"max 10x", {{"MaxConnections", "10x"}}, unlimited, {bad_max + "10x" + bad_max_tail}, false},
        {"max empty", {{"MaxConnections", ""}}, unlimited, {bad_max + bad_max_tail}, false},
        {"max 2^32", {{"MaxConnections", "4294967296"}}, unlimited, {bad_max + "4294967296" + bad_max_tail}, false},
        {"max trailing blank", {{"MaxConnections", "10 "}}, unlimited, {bad_max + "10 " + bad_max_tail}, false},
        {"max repeated after invalid",
         {{"MaxConnections", "0"}, {"MaxConnections", "5"}},
         unlimited,
         {"'MaxConnections' is already defined 4294967295. Declared at test.conf:7"},
         false},
        {"max repeated keeps first",
         {{"MaxConnections", "3"}, {"MaxConnections", "5"}},
         [](qz_tcp_t *t) { EXPECT_EQ(t->max_connections, 3u); },
         {"'MaxConnections' is already defined 3. Declared"},
         false},
        {"idle 14.9",
         {{"ConnectionIdleTimeout", "14.9"}},
         idle(15),
         {"Invalid, Zero or Negative 'ConnectionIdleTimeout': 14.9" + bad_idle_tail},
         false},
        {"idle 15.9", {{"ConnectionIdleTimeout", "15.9"}}, idle(15), {}, true},
        {"idle 20s", {{"ConnectionIdleTimeout", "20s"}}, idle(20), {}, true},
        {"idle nan",
         {{"ConnectionIdleTimeout", "nan"}},
         idle(15),
         {"Invalid, Zero or Negative 'ConnectionIdleTimeout': nan" + bad_idle_tail},
         false},
        {"idle abc",
         {{"ConnectionIdleTimeout", "abc"}},
         idle(15),
         {"Invalid, Zero or Negative 'ConnectionIdleTimeout': abc"},
         false},
        {"idle repeated keeps first",
         {{"ConnectionIdleTimeout", "20"}, {"ConnectionIdleTimeout", "30"}},
         idle(20),
         {"'ConnectionIdleTimeout' is already defined 20. Declared at test.conf:7"},
         false},
        {"reuseport on",
         {{"ReusePort", "TRUE"}},
         [](qz_tcp_t *t) { EXPECT_EQ(t->flags, static_cast<uint32_t>(QZ_TCP_FLAG_REUSEPORT | QZ_TCP_FLAG_REUSEADDR)); },
         {},
         true},
        {"reuseport last wins",
         {{"ReusePort", "TRUE"}, {"ReusePort", "FALSE"}},
         [](qz_tcp_t *t) { EXPECT_EQ(t->flags & QZ_TCP_FLAG_REUSEPORT, 0u); },
         {},
         true},
        {"reuseaddr off", {{"ReuseAddr", "FALSE"}}, [](qz_tcp_t *t) { EXPECT_EQ(t->flags, 0u); }, {}, true},
        {"exclusiveaddruse false",
         {{"ExclusiveAddrUse", "FALSE"}},
         [](qz_tcp_t *t) { EXPECT_EQ(t->flags, static_cast<uint32_t>(QZ_TCP_FLAG_REUSEADDR)); },
         {},
         true},
        {"tlsconnectlog", {{"TLSConnectLog", "TRUE"}}, [](qz_tcp_t *t) { EXPECT_EQ(t->tls_connect_log, 1); }, {}, true},
        {"reconnectondata last wins",
         {{"ReconnectOnData", "TRUE"}, {"ReconnectOnData", "FALSE"}},
         [](qz_tcp_t *t) {
             // The value is 0 again after the second directive, but the _set field still records
             // that the directive was given.
             EXPECT_EQ(t->reconnect_on_data, 0);
             EXPECT_EQ(t->reconnect_on_data_set, 1);
         },
         {"ReconnectOnData already defined. Last one will be used."},
         false},
        {"sendstall",
         {{"TcpSendStallDetect", "TRUE"}},
         [](qz_tcp_t *t) { EXPECT_NE(t->send_stall_detect, 0); },
         {},
         true},
        {"filters",
         {{"AllowIp", "10.0.0.0/8"}, {"allowip", "192.168.1.5"}, {"BlockIP", "::1/128"}},
         [](qz_tcp_t *t) {
             // The pointers are asserted first because nelts is read through them. The lower-case
             // "allowip" must land in the same list as "AllowIp", which is why two entries are
             // expected there.
             ASSERT_NE(t->allow_list, nullptr);
             ASSERT_NE(t->block_list, nullptr);
             EXPECT_EQ(t->allow_list->nelts, 2);
             EXPECT_EQ(t->block_list->nelts, 1);
         },
         {},
         true},
    };
    for (const DirectiveCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport for each row: with a shared one, values from an earlier row would set
        // off the "already defined" warnings.
        Fresh f(module_);
        for (const auto &[kw, args] : c.directives) {
            qz_bool_t consumed = FALSE;
            // nullopt means that no configuration error was raised, which holds for the rows with
            // bad values too.
            EXPECT_EQ(f.Apply(kw, args, 1, &consumed), std::nullopt);
            EXPECT_TRUE(consumed) << kw;
        }
        c.check(f.tcp());
        std::string log = f.Log();
        for (const std::string &w : c.warnings)
            EXPECT_NE(log.find(w), std::string::npos) << "missing: " << w << "\nlog:\n" << log;
        // Searches for the level word instead of a message, so an unforeseen warning also fails
        // the row.
        if (c.no_warning) {
            EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        }
    }
}

// Unlike the bad numbers above, these values have no fallback and Apply hands back an error text.
TEST_F(TcpConfig, BadFiltersAndExclusiveAddrUseEndTheConfiguration)
{
    const struct {
        const char *kw, *args, *error;
    } cases[] = {
        {"AllowIp", "300.1.1.1",
         "Invalid parameter for AllowIp: 'Bad Ip filter format '300.1.1.1', cannot determine IP address or IP "
         "subnet. IP[/SUBNET] expected'"},
        {"BlockIP", "10.0.0.0/abc",
         "Invalid parameter for BlockIP: 'Bad Ip filter format '10.0.0.0/abc', cannot determine IP address or IP "
         "subnet. IP[/SUBNET] expected'"},
        {"AllowIp", "", "Invalid parameter for AllowIp: 'Bad Ip filter format ''"},
        {"ExclusiveAddrUse", "TRUE", "ExclusiveAddrUse directive is only supported on Windows"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Fresh f(module_);
        auto err = f.Apply(c.kw, c.args);
        ASSERT_TRUE(err.has_value());
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // table may therefore stop before the end of the message, as the row with the empty filter
        // does.
        EXPECT_EQ(err->rfind(c.error, 0), 0u) << *err;
    }
}

TEST_F(TcpConfig, ReuseAddrIsSkippedWhileExclusiveAddrUseIsSet)
{
    Fresh f(module_);
    // The flag is set by a direct call because the directive with TRUE is refused on this
    // platform, as the test above shows. REUSEADDR, on by default, has to survive both this call
    // and the skipped directive.
    qz_tcp_set_flags(f.tcp(), QZ_TCP_FLAG_EXCLUSIVEADDRUSE);
    EXPECT_EQ(f.Apply("ReuseAddr", "FALSE"), std::nullopt);
    EXPECT_NE(f.tcp()->flags & QZ_TCP_FLAG_REUSEADDR, 0u);
    EXPECT_NE(f.Log().find("ExclusiveAddrUse already set to TRUE; skip ReuseAddr"), std::string::npos);
}

TEST_F(TcpConfig, OtherKeywordsGoToTheTlsParserOnlyWhenAllowed)
{
    Fresh f(module_);
    // Starts as TRUE, so the first FALSE below must have been written by Apply.
    qz_bool_t consumed = TRUE;
    // The third argument decides whether unknown keywords may reach the TLS parser. With 0 a
    // genuine TLS keyword stays unconsumed and no context is made.
    EXPECT_EQ(f.Apply("CertFile", "/nonexistent/cert.pem", 0, &consumed), std::nullopt);
    EXPECT_FALSE(consumed);
    EXPECT_EQ(f.tcp()->ssl_ctx, nullptr);
    // With the TLS parser allowed, a keyword that it does not know must not leave an empty context
    // behind, since a non-null ssl_ctx is taken as a sign that TLS was configured.
    EXPECT_EQ(f.Apply("NoSuchDirective", "x", 1, &consumed), std::nullopt);
    EXPECT_FALSE(consumed);
    EXPECT_EQ(f.tcp()->ssl_ctx, nullptr);
    // The path does not exist and yet no error comes: parsing the directive does not need the
    // file.
    EXPECT_EQ(f.Apply("CertFile", "/nonexistent/cert.pem", 1, &consumed), std::nullopt);
    EXPECT_TRUE(consumed);
    EXPECT_NE(f.tcp()->ssl_ctx, nullptr);
    // The HTTP protocol takes the prefixed names.
    Fresh http(module_, QZ_TCP_PROTOCOL_HTTP);
    EXPECT_EQ(http.Apply("HTTPSCertFile", "/nonexistent/cert.pem", 1, &consumed), std::nullopt);
    EXPECT_TRUE(consumed);
}

// Mode 0 refuses a transport with TLS settings, mode 1 demands a key and certificate, and mode 2
// accepts either state and returns whether TLS is configured.
TEST_F(TcpConfig, ConfigCheckByMode)
{
    // Turns the exception into its text so that both outcomes can be compared as values; nullopt
    // means that nothing was thrown. The return value of the check is dropped, hence the direct
    // calls for mode 2.
    auto check = [&](int mode) -> std::optional<std::string> {
        try {
            qz_tcp_config_check(module_, 1, mode);
        } catch (const qz::conf_error &e) {
            return std::string(e.message);
        }
        return std::nullopt;
    };
    {
        Fresh f(module_);
        EXPECT_FALSE(qz_tcp_config_check(module_, 1, 2));
        EXPECT_EQ(check(0), std::nullopt);
        EXPECT_EQ(check(1), "SSL Key and Certificate must be set to use HTTPS");
    }
    {
        Fresh f(module_);
        // A cipher alone, without key or certificate, already counts as TLS being configured.
        ASSERT_EQ(f.Apply("SSLCipher", "HIGH"), std::nullopt);
        EXPECT_TRUE(qz_tcp_config_check(module_, 1, 2));
        EXPECT_EQ(check(0), "SSL is configured but not enabled!");
    }
}

TEST_F(TcpConfig, InstallingASecondTlsContextFreesTheFirst)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    Fresh f(module_);
    qz_ssl_ctx_t *first = qz_ssl_ctx_init(module_, 0);
    // The context is given bare pointers into these strings, so certs has to outlive it.
    first->conf.certfile = certs.server_cert.c_str();
    first->conf.certkeyfile = certs.server_key.c_str();
    // Loads the certificate into the first context. Without this lib.certs would be null from the
    // start and the final checks would prove nothing.
    qz_ssl_library_ctx_init(first);
    ASSERT_NE(first->lib.certs, nullptr);
    qz_tcp_set_ssl_ctx(module_, first);
    EXPECT_EQ(qz_tcp_get_ssl_ctx(module_), first);
    // The counter is cumulative, so the replacement is measured against its value just before.
    int failures = qzhost_assertion_failures();
    qz_ssl_ctx_t *second = qz_ssl_ctx_init(module_, 0);
    qz_tcp_set_ssl_ctx(module_, second);
    EXPECT_EQ(qzhost_assertion_failures(), failures + 1);
    qztest::ExpectAssertionFailures(1);
    EXPECT_EQ(qz_tcp_get_ssl_ctx(module_), second);
    // The struct itself is still read after its replacement; what must be gone is the library
    // objects it held.
    EXPECT_EQ(first->lib.certs, nullptr);
    EXPECT_EQ(first->lib.key, nullptr);
}

// Trailing blanks are accepted, but text after them has its own message: "514x" is an invalid
// number, "514 x" a number with unexpected characters behind it. The twenty-digit row exceeds even
// an unsigned 64-bit integer and must be refused, not wrapped into range.
TEST(TcpParse, Port)
{
    const struct {
        const char *text;
        int port;  // -1: throws
        const char *error;
    } cases[] = {
        {"514", 514, nullptr},
        {"514  ", 514, nullptr},
        {"65535", 65535, nullptr},
        {"0", -1, "Invalid port number"},
        {"65536", -1, "Invalid port number"},
        {"514x", -1, "Invalid port number"},
        {"", -1, "Invalid port number"},
        {"-1", -1, "Invalid port number"},
        {"99999999999999999999", -1, "Invalid port number"},
        {"514 x", -1, "Unexpected characters after port number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        // Stays -1 if the parser throws, because the assignment is then never reached; the
        // throwing rows expect exactly that.
        int port = -1;
        QZ_TRY
        {
            port = qz_tcp_parse_port(c.text);
        }
        QZ_CATCH(e)
        {
            error = qz_exception_get_message(e, 0);
        }
        QZ_END_TRY;
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(error, c.error != nullptr ? c.error : "");
    }
}

// A missing port gives 0, while a written ":0" is an error, so 0 can only mean that none was
// given. A blank before the colon is dropped, as in "example.com :80", but a blank inside the
// brackets makes the address invalid.
TEST(TcpParse, HostAndPort)
{
    const struct {
        const char *text;
        const char *host;  // nullptr: throws
        int port;
        const char *error;
    } cases[] = {
        {"db1host", "db1host", 0, nullptr},
        {"[::1]:514", "::1", 514, nullptr},
        {"[::1]", "::1", 0, nullptr},
        {"example.com :80", "example.com", 80, nullptr},
        {"10.0.0.5:514", "10.0.0.5", 514, nullptr},
        {":80", nullptr, 0, "Hostname/ip cannot be empty"},
        {"", nullptr, 0, "Hostname/ip cannot be empty"},
        {"[::1", nullptr, 0, "Missing ']' for IPv6 address"},
        {"[::1 ]:80", nullptr, 0, "Invalid IPv6 address"},
        {"[zz::1]:80", nullptr, 0, "Invalid IPv6 address"},
        {"two words:1", nullptr, 0, "Unexpected characters after hostname/ip"},
        {"[::1]x", nullptr, 0, "Unexpected characters after hostname/ip"},
        {"host:0", nullptr, 0, "Invalid port number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A writable copy, because the parser takes a non-const pointer and may change the text
        // while it works. The last check of the loop compares it with the original after success
        // and after failure alike.
        std::string text = c.text;
        // Host and length start with values that no parse yields, so a parser that returned
        // without setting them could not pass.
        const char *host = reinterpret_cast<const char *>(1);
        size_t len = 99;
        int port = -1;
        std::string error;
        QZ_TRY
        {
            port = qz_tcp_parse_host_and_port(text.data(), &host, &len);
        }
        QZ_CATCH(e)
        {
            error = qz_exception_get_message(e, 0);
        }
        QZ_END_TRY;
        if (c.host != nullptr) {
            EXPECT_EQ(error, "");
            ASSERT_NE(host, nullptr);
            // The host comes back as a pointer and a length, not as a terminated string: for
            // "[::1]:514" it is the three characters between the brackets.
            EXPECT_EQ(std::string(host, len), c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(text, c.text) << "the text is restored";
    }
}

}  // namespace
