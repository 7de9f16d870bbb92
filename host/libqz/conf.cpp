/* Configuration errors and warnings, the directive parsers, the config cache. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A fixed set, unlike isspace, which depends on the locale and is undefined for negative char
// values.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The result is a view into text, so it lives only as long as text does and need not end at a NUL.
// qz_cfg_host_and_port relies on this to return a pointer into the arguments. Null gives an empty
// view.
std::string_view trimmed(const char *text)
{
    std::string_view s = text != nullptr ? text : "";
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The lengths are compared first because strncasecmp is given just one of them, and views carry no
// terminator.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char *keyword_of(const qz_directive_t *d)
{
    return d != nullptr && d->directive != nullptr ? d->directive : "directive";
}

std::string location_suffix(const qz_directive_t *d)
{
    if (d == nullptr || d->cfgfile == nullptr)
        return std::string();
    return qz_format(" at %s:%d", d->cfgfile, d->line);
}

// Does not return, since _qz_conf_error throws. The text is a view, so it is printed with an
// explicit length.
[[noreturn]] void bad_argument(const qz_directive_t *d, const char *what, std::string_view text)
{
    _qz_conf_error(d, __FILE__, __LINE__, __func__, "%s for %s: '%.*s'", what, keyword_of(d),
                   static_cast<int>(text.size()), text.data());
}

// Decimal 1-65535, blanks allowed after it; the text is the whole argument.
uint16_t parse_port(const qz_directive_t *d, std::string_view text, std::string_view shown)
{
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    // Blanks in front are dropped as well, which lets "host: 514" through after the split at the
    // colon.
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    // At most five digits keep value at 99999 or less, so the sum below cannot overflow. Leading
    // zeros count: "00514" is 514, but "000514" is refused.
    if (text.empty() || text.size() > 5)
        bad_argument(d, "Invalid port number", shown);
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            bad_argument(d, "Invalid port number", shown);
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535)
        bad_argument(d, "Invalid port number", shown);
    return static_cast<uint16_t>(value);
}

// The view is copied because inet_pton needs a terminated string, and the length bound keeps long
// arguments from being copied for nothing.
bool is_ipv6_literal(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN + 16)
        return false;
    std::string copy(text);
    unsigned char buf[16];
    return inet_pton(AF_INET6, copy.c_str(), buf) == 1;
}

/* ---- config cache ---- */

struct config_cache {
    // Guards all the fields below. The exported functions take it, and cache_load_locked expects
    // it to be held.
    std::mutex mutex;
    bool loaded = false;
    std::string dir;  // the CacheDir it was loaded from
    // Keyed by module and key. The map is ordered, so a flush writes its lines in sorted order.
    std::map<std::pair<std::string, std::string>, std::string> entries;
};

config_cache g_cache;

constexpr const char *cache_file_name = "configcache.dat";

// Tabs separate the fields and a newline ends an entry in the cache file, so neither may appear
// raw in a field. The backslash is escaped too, or unescape_field could not tell a literal \t from
// a tab.
std::string escape_field(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Reverses escape_field. On a lone backslash at the end or an unknown escape it returns false, and
// out then holds just the part before it, which must not be used.
bool unescape_field(std::string_view s, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i >= s.size())
            return false;
        switch (s[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

// An empty result means that no CacheDir is set. The cache then works in memory and nothing is
// read or written.
std::string current_cachedir()
{
    const char *dir = qz_ctx_get()->cachedir;
    return dir != nullptr ? dir : "";
}

// The cache is the content of the current CacheDir's file: loaded on first
// use, and loaded afresh when CacheDir names another directory.
void cache_load_locked()
{
    std::string dir = current_cachedir();
    if (g_cache.loaded && g_cache.dir == dir)
        return;
    // Set before the file is opened, so a missing or unreadable file counts as an empty cache and
    // is not tried again on each access. Clearing the entries also drops values that were set
    // under the former directory but not flushed.
    g_cache.loaded = true;
    g_cache.dir = dir;
    g_cache.entries.clear();
    if (dir.empty())
        return;
    std::string path = dir + "/" + cache_file_name;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        // A missing file is normal before the first flush, so it gives no warning.
        if (errno != ENOENT)
            QZ_LOG_WARNING("cannot read the config cache %s: %s", path.c_str(), strerror(errno));
        return;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        lineno++;
        std::string_view l(line, static_cast<size_t>(n));
        if (!l.empty() && l.back() == '\n')
            l.remove_suffix(1);
        if (l.empty())
            continue;
        size_t t1 = l.find('\t');
        // Without a first tab there is no second search, because npos + 1 would wrap to 0 and
        // start again at the front.
        size_t t2 = t1 == std::string_view::npos ? t1 : l.find('\t', t1 + 1);
        std::string module, key, value;
        // The test of t2 must come first: it short-circuits the substr calls, whose offsets hold
        // only when both tabs were found. A damaged line costs just its own entry.
        if (t2 == std::string_view::npos || !unescape_field(l.substr(0, t1), module) ||
            !unescape_field(l.substr(t1 + 1, t2 - t1 - 1), key) || !unescape_field(l.substr(t2 + 1), value)) {
            QZ_LOG_WARNING("ignoring a damaged line in the config cache %s:%d", path.c_str(), lineno);
            continue;
        }
        // When a module and key appear twice, the later line wins.
        g_cache.entries[{module, key}] = value;
    }
    free(line);
    fclose(f);
}

}  // namespace

// The next access loads the file again. Values not flushed by then are lost.
void qz_config_cache_reset(void)
{
    std::lock_guard<std::mutex> lock(g_cache.mutex);
    g_cache.loaded = false;
    g_cache.dir.clear();
    g_cache.entries.clear();
}

extern "C" {

// Logs the message with the directive's location, then throws it as qz::conf_error, so control
// does not come back to the caller. The exception carries file and line in fields of their own,
// which is why its message lacks the location suffix.
void _qz_conf_error(const qz_directive_t *directive, const char *file, int line, const char *func, const char *fmt, ...)
{
    (void)file;
    (void)line;
    (void)func;
    va_list ap;
    va_start(ap, fmt);
    std::string text = qz_vformat(fmt, ap);
    va_end(ap);
    qz_log(0, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "%s%s", text.c_str(), location_suffix(directive).c_str());
    qz::conf_error err;
    // The exception has fixed-size buffers and a long message is cut to fit. The log line above
    // has the full text.
    snprintf(err.message, sizeof(err.message), "%s", text.c_str());
    if (directive != nullptr && directive->cfgfile != nullptr) {
        snprintf(err.file, sizeof(err.file), "%s", directive->cfgfile);
        err.line = directive->line;
    }
    throw err;
}

void _qz_conf_warn(const qz_directive_t *directive, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = qz_vformat(fmt, ap);
    va_end(ap);
    qz_log(0, QZ_LOGLEVEL_WARNING, QZ_LOGMODULE, "%s%s", text.c_str(), location_suffix(directive).c_str());
}

// Accepts just TRUE and FALSE, in either case. Anything else, an empty argument included, throws
// and leaves *value as it was.
void qz_cfg_boolean(const qz_directive_t *directive, int *value)
{
    std::string_view arg = trimmed(directive != nullptr ? directive->args : nullptr);
    if (iequals(arg, "TRUE"))
        *value = 1;
    else if (iequals(arg, "FALSE"))
        *value = 0;
    else
        bad_argument(directive, "Invalid boolean value (TRUE or FALSE expected)", arg);
}

void qz_cfg_eval_boolean_directive(const qz_directive_t *directive, int a, int b, int *aux, int *value)
{
    (void)a;
    (void)b;
    // Parsed into a local first, so a bad argument throws before either output is touched. Both
    // outputs may be null.
    int v = 0;
    qz_cfg_boolean(directive, &v);
    if (value != nullptr)
        *value = v;
    // Only constants are understood here.
    if (aux != nullptr)
        *aux = 1;
}

// Removes one matching outer pair of quotes after trimming. Blanks inside the quotes stay, and so
// do inner quotes and backslashes, as there is no escape handling. The result is always a copy in
// pool memory, from the global pool if none is given.
char *qz_cfg_unquote_string(const char *text, apr_pool_t *pool)
{
    if (text == nullptr)
        return nullptr;
    std::string_view s = trimmed(text);
    // The size test keeps a lone quote character from being taken as both ends of a pair.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        s.remove_prefix(1);
        s.remove_suffix(1);
    }
    if (pool == nullptr)
        pool = qz_core_global_pool();
    return apr_pstrmemdup(pool, s.data(), s.size());
}

uint16_t qz_cfg_port(const qz_directive_t *directive)
{
    std::string_view arg = trimmed(directive != nullptr ? directive->args : nullptr);
    return parse_port(directive, arg, arg);
}

// *host points into the directive's arguments and is not terminated, so it must be used with *len.
// A result of 0 means that no port was given, which is unambiguous because parse_port refuses 0.
// "example.org:514" gives a length of 11 and port 514.
uint16_t qz_cfg_host_and_port(const qz_directive_t *directive, const char **host, size_t *len)
{
    *host = nullptr;
    *len = 0;
    const char *args = directive != nullptr && directive->args != nullptr ? directive->args : "";
    std::string_view all = trimmed(args);
    const char *start = all.data();
    std::string_view rest;

    if (!all.empty() && all.front() == '[') {
        size_t close = all.find(']');
        if (close == std::string_view::npos)
            bad_argument(directive, "Missing ']' for IPv6 address", all);
        // For "[::1]:514" close is 4, so inside is the three characters "::1" and rest is ":514".
        std::string_view inside = all.substr(1, close - 1);
        for (char c : inside)
            if (is_blank(c))
                bad_argument(directive, "Invalid IPv6 address", all);
        if (!is_ipv6_literal(inside))
            bad_argument(directive, "Invalid IPv6 address", all);
        *host = start + 1;
        *len = inside.size();
        rest = all.substr(close + 1);
    } else if (is_ipv6_literal(all)) {
        // A bare IPv6 literal: its colons are not a port separator.
        *host = start;
        *len = all.size();
        return 0;
    } else {
        // The host ends at the first colon or blank. In "a:b:c" the port text is therefore "b:c",
        // which parse_port refuses.
        size_t end = 0;
        while (end < all.size() && all[end] != ':' && !is_blank(all[end]))
            end++;
        *host = start;
        *len = end;
        rest = all.substr(end);
    }
    // Blanks may stand between host and colon, as in "host : 514". Anything else there is an
    // error.
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ':')
        bad_argument(directive, "Unexpected characters after hostname/ip", all);
    // Catches an empty argument and one such as ":514", where the scan stops at once.
    if (*len == 0)
        bad_argument(directive, "Hostname/ip cannot be empty", all);
    if (rest.empty())
        return 0;
    // A colon with nothing after it reaches parse_port as empty text and is an error, unlike a
    // missing colon.
    return parse_port(directive, rest.substr(1), all);
}

// Walks just this level of the list through next. The first match wins when a directive is
// repeated, and case is ignored.
const qz_directive_t *qz_cfg_get_directive(const qz_directive_t *directives, const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const qz_directive_t *d = directives; d != nullptr; d = d->next)
        if (d->directive != nullptr && strcasecmp(d->directive, name) == 0)
            return d;
    return nullptr;
}

// Null means either that the directive is absent or that it has no arguments. Callers who must
// tell these apart need qz_cfg_get_directive.
const char *qz_cfg_get_value(const qz_directive_t *directives, const char *name)
{
    const qz_directive_t *d = qz_cfg_get_directive(directives, name);
    return d != nullptr ? d->args : nullptr;
}

// An absent directive leaves *value alone, so callers set the default before the call. A present
// but malformed one throws.
void qz_cfg_get_boolean(const qz_directive_t *directives, const char *name, int *value)
{
    const qz_directive_t *d = qz_cfg_get_directive(directives, name);
    if (d != nullptr)
        qz_cfg_boolean(d, value);
}

qz_bool_t qz_module_common_keyword(const char *keyword)
{
    static const char *const common[] = {"Module", "InputType", "BufferSize", "BatchSize", "Exec", "QueueLimit"};
    if (keyword == nullptr)
        return FALSE;
    for (const char *k : common)
        if (strcasecmp(keyword, k) == 0)
            return TRUE;
    return FALSE;
}

// On TRUE, *text is a strdup copy that the caller frees. It is made under the lock, so later
// changes to the cache do not affect it.
qz_bool_t qz_config_cache_get_string(const char *module, const char *key, char **text)
{
    if (text != nullptr)
        *text = nullptr;
    if (module == nullptr || key == nullptr || text == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> lock(g_cache.mutex);
    cache_load_locked();
    auto it = g_cache.entries.find({module, key});
    if (it == g_cache.entries.end())
        return FALSE;
    *text = strdup(it->second.c_str());
    if (*text == nullptr)
        QZ_PANIC("out of memory");
    return TRUE;
}

// Changes memory only; qz_config_cache_flush puts it on disk. A null text removes the entry, while
// an empty one is stored.
void qz_config_cache_set_string(const char *module, const char *key, const char *text)
{
    if (module == nullptr || key == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_cache.mutex);
    // The load has to come before the change, since a later first load would clear the entries and
    // lose it.
    cache_load_locked();
    if (text == nullptr)
        g_cache.entries.erase({module, key});
    else
        g_cache.entries[{module, key}] = text;
}

void qz_config_cache_flush(void)
{
    std::lock_guard<std::mutex> lock(g_cache.mutex);
    // If nothing was accessed yet, this brings in the file's entries. Otherwise the flush would
    // replace the file with an empty one.
    cache_load_locked();
    if (g_cache.dir.empty())
        return;
    std::string out;
    for (const auto &[k, v] : g_cache.entries) {
        out += escape_field(k.first);
        out += '\t';
        out += escape_field(k.second);
        out += '\t';
        out += escape_field(v);
        out += '\n';
    }
    std::string path = g_cache.dir + "/" + cache_file_name;
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    apr_status_t rv =
        apr_dir_make_recursive(g_cache.dir.c_str(), APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE, pool);
    apr_pool_destroy(pool);
    if (rv != APR_SUCCESS && !APR_STATUS_IS_EEXIST(rv)) {
        qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "cannot make the CacheDir %s", g_cache.dir.c_str());
        return;
    }
    // The temporary file sits beside the target because rename replaces a file atomically only
    // within one file system. mkostemp fills in the X's in place, so tmp then holds the real name
    // for rename and unlink.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        QZ_LOG_ERROR("cannot write the config cache %s: %s", path.c_str(), strerror(errno));
        return;
    }
    bool ok = fchmod(fd, 0600) == 0;
    const char *p = out.data();
    size_t left = out.size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated.
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // Kept at once because close and unlink may change errno. Later steps replace it only if all
    // went well so far, so the log shows the first failure.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    // On failure the temporary file goes and the previous cache file stays as it was. The entries
    // remain in memory, so a later flush can try again.
    if (!ok) {
        unlink(tmp.c_str());
        QZ_LOG_ERROR("cannot write the config cache %s: %s", path.c_str(), strerror(saved));
    }
}

}  // extern "C"
