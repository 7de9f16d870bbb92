/* URLs, target and proxy hosts, and the prepared Basic Authorization header. */
#define QZ_LOGMODULE 2
#include "http_internal.h"

#include "qz/auth.h"

#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// List ids within a hostlist: targets and proxies are walked separately, and entries of both keep
// their qz_http_url_info_t in opaque slot 0.
constexpr int kTargets = 0;
constexpr int kProxies = 1;

qz_tcp_hostlist_t *first_hostlist(qz_tcp_t *tcp)
{
    if (tcp->hostlists.first == nullptr)
        qz_tcp_hostlist_new(tcp);
    return tcp->hostlists.first;
}

qz_string_t *pool_string(qz_tcp_t *tcp, const std::string &text)
{
    return qz_string_pooled_create_throw(qz_tcp_get_pool(tcp), text.data(), static_cast<int64_t>(text.size()));
}

// Null means that no info is attached yet, which is how qz_http_add_url_parsed_ex finds a proxy
// entry still waiting for a target.
qz_http_url_info_t *url_info_of(qz_tcp_t *tcp, qz_tcp_host_t *host)
{
    return static_cast<qz_http_url_info_t *>(qz_tcp_get_host_opaque_ptr(tcp, host, 0));
}

qz_http_url_info_t *new_info(qz_tcp_t *tcp)
{
    return static_cast<qz_http_url_info_t *>(apr_pcalloc(qz_tcp_get_pool(tcp), sizeof(qz_http_url_info_t)));
}

// What a proxy entry carries for one target: the same Host value, and the
// target's absolute URI as the default request target.
qz_http_url_info_t *proxy_info_for(qz_tcp_t *tcp, const qz_http_url_info_t *target, bool https)
{
    qz_http_url_info_t *info = new_info(tcp);
    info->host = target->host;
    std::string origin =
        std::string(https ? "https" : "http") + "://" + std::string(target->host->buf, target->host->len);
    info->origin = pool_string(tcp, origin);
    info->path = pool_string(tcp, origin + std::string(target->path->buf, target->path->len));
    return info;
}

// Puts back the byte that ended the authority, however the host parser leaves.
class byte_restore {
public:
    byte_restore(char *at, char byte) : at_(at), byte_(byte) {}
    ~byte_restore()
    {
        if (at_ != nullptr)
            *at_ = byte_;
    }
    byte_restore(const byte_restore &) = delete;
    byte_restore &operator=(const byte_restore &) = delete;

private:
    char *at_;
    char byte_;
};

void set_auth_text(const qz_directive_t *d, const char *&slot)
{
    if (slot != nullptr)
        QZ_CONF_ERROR(d, "'%s' is already defined",
                      strcasecmp(d->directive, "HttpBasicAuthUser") == 0 ? "HttpBasicAuthUser"
                                                                         : "HttpBasicAuthPassword");
    // The pointer is kept, so the directive's arguments must outlive the auth record. Missing
    // arguments become an empty text, since null would read as not given.
    slot = d->args != nullptr ? d->args : "";
}

// Joins user and password with ':' and encodes the result, so 'a' and 'b' give the value 'Basic
// YTpi'. Both must be non-null, which qz_http_config_keyword checks.
void prepare_basic_header(const qz_directive_t *d, qz_http_auth_t *auth)
{
    qz_string_t *plain = qz_string_create_throw(auth->user, -1);
    qz_string_append(plain, ":", 1);
    qz_string_append(plain, auth->password, -1);
    size_t need = 0;
    // The call without a buffer asks for the size needed, so QZ_BASE64_TOO_SMALL is an expected
    // answer here.
    int rc = qz_base64_encode(nullptr, 0, &need, plain->buf, plain->len);
    if (rc != 0 && rc != QZ_BASE64_TOO_SMALL) {
        qz_string_free(plain);
        QZ_CONF_ERROR(d, "Base64 encoding failed");
    }
    std::string encoded(need + 1, '\0');
    rc = qz_base64_encode(encoded.data(), encoded.size(), &need, plain->buf, plain->len);
    QZ_ASSERT(rc == 0);
    // The credentials do not linger in freed memory.
    memset(plain->buf, 0, plain->len);
    qz_string_free(plain);
    auth->value = qz_string_create_throw("Basic ", 6);
    qz_string_append(auth->value, encoded.data(), static_cast<int64_t>(need));
    memset(encoded.data(), 0, encoded.size());
    auth->basic_auth_header = qz_string_create_throw("Authorization", 13);
}

}  // namespace

extern "C" {

// Must run before anything else registers an opaque index on tcp, because the host infos are read
// and written at slot 0 by number.
QZ_EXPORT void qz_http_init(qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, );
    uint32_t host_idx = qz_tcp_register_host_opaque_idx(tcp);
    QZ_ASSERT(host_idx == 0);
    uint32_t conn_idx = qz_tcp_register_conn_opaque_idx(tcp);
    QZ_ASSERT(conn_idx == 0);
}

QZ_EXPORT void qz_http_parse_url(char *text, qz_http_url_t *url)
{
    QZ_ASSERT_RET(text != NULL, );
    QZ_ASSERT_RET(url != NULL, );
    std::string_view authority;
    // Put back after the split, so the caller's url->text stands whatever split_url leaves there,
    // on the failing path too.
    const char *text_field = url->text;
    const char *msg = qz::http_rules::split_url(text, url, &authority);
    url->text = text_field;
    if (msg != nullptr)
        QZ_THROW(0, "%s", msg);
    char *auth = text + (authority.data() - text);
    char *end = auth + authority.size();
    const char *host = nullptr;
    size_t host_len = 0;
    uint16_t port;
    {
        byte_restore restore(*end != '\0' ? end : nullptr, *end);
        *end = '\0';
        port = qz_tcp_parse_host_and_port(auth, &host, &host_len);
    }
    url->host = host;
    url->host_len = static_cast<uint32_t>(host_len);
    // A port of 0 from the parser stands for none given, so the scheme decides: 443 for https,
    // otherwise 80.
    url->port = port != 0 ? port : (url->https ? 443 : 80);
}

QZ_EXPORT qz_tcp_host_t *qz_http_hostlist_add_host(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int list_id,
                                                   qz_tcp_host_t *insert_after, const char *name, int64_t len,
                                                   uint16_t port, int no_ssl)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    qz_tcp_host_t *host =
        hostlist != nullptr ? qz_tcp_hostlist_add_host_ex(tcp, hostlist, list_id, insert_after, name, len, port, no_ssl)
                            : qz_tcp_add_host_ex(tcp, list_id, insert_after, name, len, port, no_ssl);
    QZ_ASSERT(host != NULL);
    return host;
}

// Adds the target and pairs it with the proxies of the same list, so that a proxy has one entry
// per target. With proxies P and Q, the first target fills their empty entries; the second adds an
// entry behind each, giving P, P, Q, Q. qz_http_add_proxy_ex does this pairing when the proxy
// comes later.
QZ_EXPORT qz_tcp_host_t *qz_http_add_url_parsed_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, const qz_http_url_t *url)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    QZ_ASSERT_RET(url != NULL, nullptr);
    qz_tcp_hostlist_t *hl = hostlist != nullptr ? hostlist : first_hostlist(tcp);
    qz_tcp_host_t *target = qz_http_hostlist_add_host(tcp, hl, kTargets, nullptr, url->host, url->host_len, url->port,
                                                      url->https ? FALSE : TRUE);
    if (target == nullptr)
        return nullptr;
    qz_http_url_info_t *info = new_info(tcp);
    char port[8];
    // Colon, at most five digits and the NUL make seven bytes. The port is written even when it is
    // the scheme's default.
    snprintf(port, sizeof(port), ":%u", static_cast<unsigned>(url->port));
    info->host = pool_string(tcp, std::string(url->host, url->host_len) + port);
    info->path = url->path != nullptr && url->path_len > 0 ? pool_string(tcp, std::string(url->path, url->path_len))
                                                           : pool_string(tcp, "/");
    qz_tcp_set_host_opaque_ptr(tcp, target, 0, info);

    qz_tcp_host_t *proxy = qz_tcp_get_next_host_ex(tcp, hl, kProxies, nullptr);
    if (proxy == nullptr)
        return target;
    while (proxy != nullptr) {
        qz_tcp_host_t *next = qz_tcp_get_next_host_ex(tcp, hl, kProxies, proxy);
        if (url_info_of(tcp, proxy) == nullptr) {
            qz_tcp_set_host_opaque_ptr(tcp, proxy, 0, proxy_info_for(tcp, info, url->https != 0));
        } else if (next != nullptr && qz_tcp_get_port(next) == qz_tcp_get_port(proxy) &&
                   strcmp(qz_tcp_get_hostname(next), qz_tcp_get_hostname(proxy)) == 0) {
            // Entries for one proxy stand together, so the walk moves to the last of the run and
            // adds behind it. Otherwise each entry of the run would get another one.
            proxy = next;
            continue;
        } else {
            // A new entry for the same proxy; it talks to the proxy as the
            // proxy's other entries do, whatever order the directives came in.
            qz_tcp_host_t *entry = qz_http_hostlist_add_host(tcp, hl, kProxies, proxy, qz_tcp_get_hostname(proxy), -1,
                                                             qz_tcp_get_port(proxy), proxy->no_ssl);
            qz_tcp_set_host_opaque_ptr(tcp, entry, 0, proxy_info_for(tcp, info, url->https != 0));
            next = qz_tcp_get_next_host_ex(tcp, hl, kProxies, entry);
        }
        proxy = next;
    }
    return target;
}

QZ_EXPORT qz_tcp_host_t *qz_http_add_url_parsed(qz_tcp_t *tcp, const qz_http_url_t *url)
{
    return qz_http_add_url_parsed_ex(tcp, nullptr, url);
}

// Adds the proxy once for each target already in the list. The result is the new entry while it
// still waits for a target; it is null when a target has taken the entry, and also when the first
// add gives null.
QZ_EXPORT qz_tcp_host_t *qz_http_add_proxy_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, const char *hostname,
                                              int64_t len, uint16_t port)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    QZ_ASSERT_RET(hostname != NULL, nullptr);
    qz_tcp_hostlist_t *hl = hostlist != nullptr ? hostlist : first_hostlist(tcp);
    if (port == 0)
        port = 80;
    qz_tcp_host_t *first = qz_http_hostlist_add_host(tcp, hl, kProxies, nullptr, hostname, len, port, FALSE);
    if (first == nullptr)
        return nullptr;
    qz_tcp_host_t *entry = first;
    qz_tcp_host_t *without_target = first;
    for (qz_tcp_host_t *t = qz_tcp_get_next_host_ex(tcp, hl, kTargets, nullptr); t != nullptr;
         t = qz_tcp_get_next_host_ex(tcp, hl, kTargets, t)) {
        qz_http_url_info_t *info = url_info_of(tcp, t);
        QZ_ASSERT(info != NULL);
        if (info == nullptr)
            continue;
        // The first target uses the entry added above; entry is null from then on, so a later
        // target gets one of its own.
        if (entry == nullptr)
            entry = qz_http_hostlist_add_host(tcp, hl, kProxies, nullptr, hostname, len, port, FALSE);
        qz_tcp_set_host_opaque_ptr(tcp, entry, 0, proxy_info_for(tcp, info, qz_tcp_host_is_ssl_enabled(t) != 0));
        without_target = nullptr;
        entry = nullptr;
    }
    qz_tcp_set_active_host_ex(tcp, hl, kProxies);
    return without_target;
}

QZ_EXPORT qz_tcp_host_t *qz_http_add_proxy(qz_tcp_t *tcp, const char *hostname, int64_t len, uint16_t port)
{
    QZ_ASSERT_RET(hostname != NULL, nullptr);
    return qz_http_add_proxy_ex(tcp, nullptr, hostname, len, port);
}

QZ_EXPORT qz_http_auth_t *qz_http_auth_new(apr_pool_t *pool)
{
    QZ_ASSERT_RET(pool != NULL, nullptr);
    return static_cast<qz_http_auth_t *>(apr_pcalloc(pool, sizeof(qz_http_auth_t)));
}

// Takes the two directives in either order and builds the header once both texts are there. TRUE
// means the directive was used here.
QZ_EXPORT qz_bool_t qz_http_config_keyword(qz_module_t *module, qz_directive_t *directive)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    QZ_ASSERT_RET(directive != NULL, FALSE);
    if (module->http_auth == nullptr)
        module->http_auth = qz_http_auth_new(module->pool);
    qz_http_auth_t *auth = module->http_auth;
    qz_bool_t consumed = FALSE;
    if (directive->directive != nullptr && strcasecmp(directive->directive, "HttpBasicAuthUser") == 0) {
        set_auth_text(directive, auth->user);
        consumed = TRUE;
    } else if (directive->directive != nullptr && strcasecmp(directive->directive, "HttpBasicAuthPassword") == 0) {
        set_auth_text(directive, auth->password);
        consumed = TRUE;
    }
    // This is reached for other directives as well; the test on value keeps the header from being
    // built again.
    if (auth->user != nullptr && auth->password != nullptr && auth->value == nullptr)
        prepare_basic_header(directive, auth);
    return consumed;
}

// Frees what prepare_basic_header made outside the pool; the record itself stays with the module's
// pool. Clearing the pointers keeps a second call from freeing them again.
QZ_EXPORT void qz_http_release_http_auth_config(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    qz_http_auth_t *auth = module->http_auth;
    if (auth == nullptr)
        return;
    // Base64 can be reversed, so value is as sensitive as the password and is blanked before it is
    // freed.
    if (auth->value != nullptr)
        memset(auth->value->buf, 0, auth->value->len);
    qz_string_free(auth->basic_auth_header);
    qz_string_free(auth->value);
    auth->basic_auth_header = nullptr;
    auth->value = nullptr;
}

}  // extern "C"
