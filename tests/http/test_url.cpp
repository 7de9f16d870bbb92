// URLs, target and proxy host entries with their url info, and the Basic
// Authorization header prepared from the configuration.
#include "http_test_util.h"

#include "qz/host.h"
#include "core_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>

namespace {

std::string Part(const char *p, uint32_t len)
{
    return p != nullptr ? std::string(p, len) : "<none>";
}

TEST(HttpUrl, Parses)
{
    static const struct {
        const char *text;
        int https;
        const char *user, *password, *host;
        uint16_t port;
        const char *path;
    } cases[] = {
        {"HTTPS://h", 1, "<none>", "<none>", "h", 443, "<none>"},
        {"http://u@h:8080/p", 0, "u", "<none>", "h", 8080, "/p"},
        {"https://u:pw@h", 1, "u", "pw", "h", 443, "<none>"},
        {"http://[::1]:81/x?y", 0, "<none>", "<none>", "::1", 81, "/x?y"},
        {"http://h/a@b:c", 0, "<none>", "<none>", "h", 80, "/a@b:c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The parser gets a writable copy, not the literal itself. The copy has to outlive the
        // checks below, since the pieces in url may point into it.
        std::string text = c.text;
        qz_http_url_t url{};
        auto err = qztest::raised([&] { qz_http_parse_url(text.data(), &url); });
        ASSERT_FALSE(err) << *err;
        EXPECT_EQ(url.https, c.https);
        EXPECT_EQ(Part(url.user, url.user_len), c.user);
        EXPECT_EQ(Part(url.password, url.password_len), c.password);
        EXPECT_EQ(Part(url.host, url.host_len), c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(Part(url.path, url.path_len), c.path);
        // The buffer must come back byte for byte, so whatever the parser changes in it while
        // working has to be undone before it returns.
        EXPECT_EQ(text, c.text);
    }
}

TEST(HttpUrl, BadUrlsNeverShowTheirCredentials)
{
    // Each row breaks one rule and expects the whole message, not a part of it. Port 99999 is
    // refused because it does not fit in 16 bits. The last three rows carry the password "secret",
    // which the log check below searches for.
    static const struct {
        const char *text, *error;
    } cases[] = {
        {"ftp://h/", "Invalid URL scheme (must be either 'http' or 'https')"},
        {"http://u:@h/p", "Password cannot be empty"},
        {"http://@h", "Username cannot be empty"},
        {"https://u:secret@h:99999", "Invalid port number"},
        {"https://u:secret@h x/p", "Unexpected characters after hostname/ip"},
        {"https://u:secret@/p", "Hostname/ip cannot be empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Without clearing, lines logged for an earlier row could decide the result of this one.
        qzhost_log_clear();
        qzhost_log_capture(1);
        std::string text = c.text;
        qz_http_url_t url{};
        auto err = qztest::raised([&] { qz_http_parse_url(text.data(), &url); });
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, c.error);
        // The text must also be unchanged when parsing fails, so an error exit has to undo the
        // same changes as a normal return.
        EXPECT_EQ(text, c.text);
        // The message was already compared whole, so this covers the other way out for a password,
        // the log. It can fail just for the rows that contain "secret".
        EXPECT_EQ(std::string(qzhost_log_captured()).find("secret"), std::string::npos);
        qzhost_log_capture(0);
    }
}

// A transport on a pool of its own. The entries made through it are not freed one by one;
// destroying the pool is the whole cleanup, so nothing obtained from tcp may be used after the
// Transport is gone.
struct Transport {
    Transport()
    {
        pool = qz_pool_create_core();
        tcp = qz_tcp_new(pool, QZ_TCP_PROTOCOL_HTTP);
        qz_http_init(tcp);
    }
    ~Transport() { apr_pool_destroy(pool); }
    // Parses text and adds it as a target, returning the new entry. An invalid url is not caught
    // here, so its exception leaves the helper.
    qz_tcp_host_t *AddUrl(const char *text)
    {
        // A std::list never moves its elements when it grows, so pointers into an earlier text
        // stay valid while further urls are added. A std::vector could move short strings and
        // break them.
        texts.emplace_back(text);
        qz_http_url_t url{};
        qz_http_parse_url(texts.back().data(), &url);
        return qz_http_add_url_parsed(tcp, &url);
    }
    // "name:port host path" of every entry of a list, in order.
    std::vector<std::string> Entries(int list_id)
    {
        std::vector<std::string> out;
        // Null asks for the first entry, and passing an entry asks for the one after it, until
        // null ends the list.
        for (qz_tcp_host_t *h = qz_tcp_get_next_host(tcp, list_id, nullptr); h != nullptr;
             h = qz_tcp_get_next_host(tcp, list_id, h)) {
            auto *info = static_cast<qz_http_url_info_t *>(qz_tcp_get_host_opaque_ptr(tcp, h, 0));
            std::string e = std::string(qz_tcp_get_hostname(h)) + ":" + std::to_string(qz_tcp_get_port(h));
            // An entry may have no url info: a proxy added before there is a target shows as
            // "proxy:3128" alone, with no host and path behind it.
            if (info != nullptr)
                e += std::string(" ") + info->host->buf + " " + info->path->buf;
            out.push_back(e);
        }
        return out;
    }
    apr_pool_t *pool;
    qz_tcp_t *tcp;
    std::list<std::string> texts;
};

TEST(HttpUrl, TargetsCarryHostAndDefaultPath)
{
    Transport t;
    t.AddUrl("https://a.example/base/");
    t.AddUrl("http://b.example:8080");
    EXPECT_EQ(t.Entries(0),
              (std::vector<std::string>{"a.example:443 a.example:443 /base/", "b.example:8080 b.example:8080 /"}));
    EXPECT_TRUE(t.Entries(1).empty());
}

TEST(HttpUrl, ProxiesGetOneEntryPerTargetWhateverTheOrder)
{
    const std::vector<std::string> want = {"proxy:3128 a.example:443 https://a.example:443/p",
                                           "proxy:3128 b.example:80 http://b.example:80/"};
    {
        Transport before;
        // With no target to pair with, the call makes one bare entry and returns it. The pointer
        // is used again after the targets are added, so that entry has to stay alive when it is
        // given the first target.
        qz_tcp_host_t *first = qz_http_add_proxy(before.tcp, "proxy", -1, 3128);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(before.Entries(1), (std::vector<std::string>{"proxy:3128"}));
        before.AddUrl("https://a.example/p");
        before.AddUrl("http://b.example");
        // Two entries, not three: the bare proxy entry took the first target and just the second
        // target needed a new one.
        EXPECT_EQ(before.Entries(1), want);
        EXPECT_EQ(qz_tcp_get_active_host(before.tcp), 1);
        // Every entry talks to the proxy the same way.
        for (qz_tcp_host_t *h = qz_tcp_get_next_host(before.tcp, 1, nullptr); h != nullptr;
             h = qz_tcp_get_next_host(before.tcp, 1, h))
            EXPECT_EQ(h->no_ssl, first->no_ssl);
    }
    {
        Transport after;
        after.AddUrl("https://a.example/p");
        after.AddUrl("http://b.example");
        // Null does not mean failure here. The targets came first, so one call makes an entry for
        // both of them, as the next check shows, and there is no single entry to return.
        EXPECT_EQ(qz_http_add_proxy(after.tcp, "proxy", -1, 3128), nullptr);
        EXPECT_EQ(after.Entries(1), want);
        EXPECT_EQ(qz_tcp_get_active_host(after.tcp), 1);
    }
}

// A module with just a pool, a name and an auth config, enough to run configuration keywords
// against. The rest of m is zeroed.
struct Module {
    Module()
    {
        m.pool = qz_pool_create_core();
        m.name = "out";
        m.http_auth = qz_http_auth_new(m.pool);
    }
    ~Module()
    {
        // The auth config was made from the module's pool, so it has to be released while that
        // pool still exists.
        qz_http_release_http_auth_config(&m);
        apr_pool_destroy(m.pool);
    }
    // Runs one configuration line and returns the message of the conf_error it raised, or nullopt
    // when there was none. On an error consumed is left untouched, so it tells something only when
    // nullopt comes back.
    std::optional<std::string> Directive(const char *keyword, const char *args, bool *consumed = nullptr)
    {
        texts.emplace_back(args);
        qz_directive_t d{};
        d.directive = const_cast<char *>(keyword);
        d.args = texts.back().data();
        d.cfgfile = "t.conf";
        d.line = 3;
        try {
            qz_bool_t c = qz_http_config_keyword(&m, &d);
            if (consumed != nullptr)
                *consumed = c != 0;
        } catch (const qz::conf_error &e) {
            return std::string(e.message);
        }
        return std::nullopt;
    }
    qz_module_t m{};
    std::list<std::string> texts;
};

TEST(HttpUrl, BasicAuthorizationFromBothDirectives)
{
    Module only_user;
    bool consumed = false;
    // The keyword is accepted on its own, but the header value stays null until both user and
    // password are known.
    EXPECT_FALSE(only_user.Directive("HttpBasicAuthUser", "u", &consumed));
    EXPECT_TRUE(consumed);
    // A keyword that does not concern authorization is reported as not consumed and raises
    // nothing, which leaves the caller free to try it elsewhere.
    EXPECT_FALSE(only_user.Directive("Port", "1", &consumed));
    EXPECT_FALSE(consumed);
    EXPECT_EQ(only_user.m.http_auth->value, nullptr);

    Module both;
    // Lower case and password first: neither the spelling of the keyword nor the order of the two
    // lines matters.
    EXPECT_FALSE(both.Directive("httpbasicauthpassword", "p"));
    EXPECT_FALSE(both.Directive("HttpBasicAuthUser", "u"));
    ASSERT_NE(both.m.http_auth->value, nullptr);
    // "dTpw" is the Base64 form of "u:p": three bytes give four characters, so there is no
    // padding.
    EXPECT_STREQ(both.m.http_auth->value->buf, "Basic dTpw");
    EXPECT_STREQ(both.m.http_auth->basic_auth_header->buf, "Authorization");
    // A second definition is refused instead of replacing the first.
    EXPECT_EQ(both.Directive("HttpBasicAuthUser", "v"), "'HttpBasicAuthUser' is already defined");
    EXPECT_EQ(both.Directive("HttpBasicAuthPassword", "q"), "'HttpBasicAuthPassword' is already defined");
    // The destructor of both releases the config once more, so the release has to cope with a
    // value that is already null.
    qz_http_release_http_auth_config(&both.m);
    EXPECT_EQ(both.m.http_auth->value, nullptr);
}

}  // namespace
