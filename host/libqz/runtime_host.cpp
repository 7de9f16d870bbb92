/* The host object: loading a configuration, module life cycle, the loop. */
#define QZ_LOGMODULE 3
#include "runtime.h"

#include <apr_strings.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <strings.h>

#include <dlfcn.h>

#ifndef QZ_DEFAULT_MODULEDIR
// Builds a host from a configuration and takes its modules through their life: config, init,
// start, events, stop, shutdown. load turns the parsed blocks into module instances, routes and
// statement lists; qzhost_start calls the modules' entries, and the event loop then carries the
// work until qzhost_stop. The phase and status in a module's state decide which calls it gets and
// whether the loop delivers its events. Context, event queue and terminate request belong to the
// process, so one host exists at a time. Callers go from qzhost_new to one load, one start,
// running, and qzhost_free, which stops first.
#define QZ_DEFAULT_MODULEDIR "/opt/brolk/lib/modules"
#endif

namespace qzrt {
namespace {

qzhost_t *g_host = nullptr;
// Written by the signal handler, so it has a type that a handler may set, and the loop in
// qzhost_run reads it afresh on each turn.
volatile sig_atomic_t g_signalled = 0;

// A caller may pass no buffer at all. A longer text is cut to errlen - 1 characters and still gets
// its closing zero.
void copy_error(char *errbuf, size_t errlen, const std::string &text)
{
    if (errbuf != nullptr && errlen > 0)
        snprintf(errbuf, errlen, "%s", text.c_str());
}

bool iequals(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// The name becomes part of a file path and of a C symbol, so a slash, dot or hyphen is refused,
// though instance names allow the last two.
bool valid_module_name(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

struct Resolved {
    const qz_module_descriptor_t *descriptor = nullptr;
    qz_event_tcp_idle_detect_func_t idle = nullptr;
    void *handle = nullptr;
};

// A built-in module, or a plug-in from the module directory.
Resolved resolve_module(const std::string &file, int line, const std::string &name)
{
    if (!valid_module_name(name))
        throw ConfigError{file, line, "invalid module name '" + name + "'"};
    Resolved r;
    // Built-ins come first, so a plug-in file with the same name is not loaded.
    if (const Builtin *b = builtin_find(name)) {
        r.descriptor = b->descriptor;
        r.idle = b->idle;
        return r;
    }
    // Read from the context, so the globals must be applied before modules are made. With the
    // directory /opt/brolk/lib/modules, the name abc gives /opt/brolk/lib/modules/abc.so and the
    // symbol qz_abc_module.
    const char *dir = qz_ctx_get()->moduledir;
    std::string path = std::string(dir != nullptr ? dir : ".") + "/" + name + ".so";
    // Local binding: each plug-in carries its own copy of the common code.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes undefined symbols fail here, at load, rather than at a first call while
    // running.
    if (handle == nullptr) {
        const char *why = dlerror();
        throw ConfigError{file, line, "unknown module '" + name + "': " + (why != nullptr ? why : path)};
    }
    std::string symbol = "qz_" + name + "_module";
    auto *desc = static_cast<const qz_module_descriptor_t *>(dlsym(handle, symbol.c_str()));
    if (desc == nullptr)
        throw ConfigError{file, line, "module '" + name + "' has no descriptor " + symbol};
    r.descriptor = desc;
    if (desc->capability != nullptr)
        QZ_LOG_DEBUG("module %s asks for the capability %s; the host does not change capabilities", name.c_str(),
                     desc->capability);
    // Optional: without this symbol idle stays null, and the event loop drops idle events for the
    // module.
    r.idle = reinterpret_cast<qz_event_tcp_idle_detect_func_t>(dlsym(handle, "qz_event_tcp_idle_detect"));
    r.handle = handle;
    // Plug-ins stay loaded for the life of the process: their code may still be
    // referenced by cleanups and by type information of exceptions.
    return r;
}

bool parse_size(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &out)
{
    // Twelve digits at the most keep n far below the 64-bit limit. Signs and suffixes such as 64K
    // are refused; lo and hi are themselves allowed.
    if (text.empty() || text.size() > 12)
        return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n < lo || n > hi)
        return false;
    out = n;
    return true;
}

qz_directive_t *make_directives(apr_pool_t *pool, const RawBlock &block)
{
    qz_directive_t *first = nullptr;
    // tail points at the link to fill next, first the head and then the next field of the latest
    // node, so the list keeps the order of the file without a special case for its first node. A
    // block without directives gives null.
    qz_directive_t **tail = &first;
    // Copies go into the pool because the parsed configuration is gone once load returns.
    const char *file = apr_pstrdup(pool, block.file.c_str());
    for (const RawDirective &rd : block.directives) {
        auto *d = static_cast<qz_directive_t *>(apr_pcalloc(pool, sizeof(qz_directive_t)));
        d->directive = apr_pstrdup(pool, rd.keyword.c_str());
        d->args = apr_pstrdup(pool, rd.args.c_str());  // writable: parsers poke into it
        d->cfgfile = file;
        d->line = rd.line;
        *tail = d;
        tail = &d->next;
    }
    return first;
}

void destroy_module(qz_module_t *module)
{
    ModuleState *st = state_of(module);
    // The queue goes before the pool and its pointer is cleared, so a cleanup that calls
    // qz_module_data_available finds no queue.
    if (module->queue != nullptr) {
        queue_free(module->queue);
        module->queue = nullptr;
    }
    if (module->pool != nullptr) {
        // Cleanups of the module (its transport) run here and may still ask for its state.
        apr_pool_destroy(module->pool);
        module->pool = nullptr;
    }
    if (st != nullptr) {
        // Taken out of the lookup before it is deleted, so that state_of does not find freed
        // memory.
        state_forget(st);
        delete st;
    }
    delete module;
}

// The host's own directives of a block, read before the module exists.
struct HostDirectives {
    uint64_t bufsize = QZ_DEFAULT_BUFSIZE;
    uint64_t batch = 100;
    // 0 stands for no QueueLimit given; the directive itself cannot set it, as its smallest value
    // is 1.
    uint64_t queue_limit = 0;
    qz_input_func_decl_t *reader = nullptr;
};

HostDirectives host_directives(const RawBlock &block)
{
    HostDirectives h;
    // Keywords not known here are passed over, since they may be the module's own. A repeated
    // directive overwrites the earlier value.
    for (const RawDirective &d : block.directives) {
        if (iequals(d.keyword, "BufferSize")) {
            // The upper bound, 1073741824, fits the 32 bits that create_module casts the size to.
            if (!parse_size(d.args, 1, 1u << 30, h.bufsize))
                throw ConfigError{block.file, d.line, "invalid BufferSize '" + d.args + "'"};
        } else if (iequals(d.keyword, "BatchSize")) {
            if (!parse_size(d.args, 1, 1000000, h.batch))
                throw ConfigError{block.file, d.line, "invalid BatchSize '" + d.args + "'"};
        } else if (iequals(d.keyword, "QueueLimit")) {
            // Only outputs get a queue in create_module, so a limit on an input would have no
            // effect.
            if (block.kind != RawBlock::Output)
                throw ConfigError{block.file, d.line, "'QueueLimit' belongs in an Output block"};
            if (!parse_size(d.args, 1, 100000000, h.queue_limit))
                throw ConfigError{block.file, d.line, "invalid QueueLimit '" + d.args + "'"};
        } else if (iequals(d.keyword, "InputType")) {
            h.reader = qz_module_input_func_lookup(d.args.c_str());
            if (h.reader == nullptr)
                throw ConfigError{block.file, d.line, "unknown InputType '" + d.args + "'"};
        }
    }
    return h;
}

// The result goes into host->modules and is taken down by destroy_module. load passes Input and
// Output blocks but no routes, so a block that is not an Input counts as an Output here.
qz_module_t *create_module(qzhost_t *host, const RawBlock &block)
{
    const RawDirective *mod = nullptr;
    for (const RawDirective &d : block.directives) {
        if (iequals(d.keyword, "Module")) {
            if (mod != nullptr)
                throw ConfigError{block.file, d.line, "'Module' is already defined"};
            mod = &d;
        }
    }
    const char *kind = block.kind == RawBlock::Input ? "Input" : "Output";
    if (mod == nullptr || mod->args.empty())
        throw ConfigError{block.file, block.line,
                          std::string("block <") + kind + " " + block.name + "> has no Module directive"};
    Resolved r = resolve_module(block.file, mod->line, mod->args);
    if (r.descriptor->api_version != QZ_API_VERSION)
        throw ConfigError{block.file, mod->line,
                          "module '" + mod->args + "' has API version " + std::to_string(r.descriptor->api_version) +
                              ", " + std::to_string(QZ_API_VERSION) + " required"};
    int want = block.kind == RawBlock::Input ? QZ_MODULE_TYPE_INPUT : QZ_MODULE_TYPE_OUTPUT;
    if (r.descriptor->type != want)
        throw ConfigError{block.file, mod->line,
                          "module '" + mod->args + "' has type " + std::to_string(r.descriptor->type) + ", an " + kind +
                              " block needs type " + std::to_string(want)};
    // Everything that can fail comes first: past here nothing throws.
    HostDirectives h = host_directives(block);

    auto *module = new qz_module_t();
    // Name, directives and input buffer live in this pool or its child, so destroying it frees
    // them together.
    module->pool = qz_pool_create_child(nullptr);
    module->name = apr_pstrdup(module->pool, block.name.c_str());
    module->type = r.descriptor->type;
    module->priority = 0;
    module->descriptor = r.descriptor;
    ModuleState *st = state_new(module, host);
    st->idle = r.idle;
    st->dl_handle = r.handle;
    st->block_file = block.file;
    st->block_line = block.line;
    st->module_name = mod->args;
    module->directives = make_directives(module->pool, block);
    module->input.pool = qz_pool_create_child(module->pool);
    module->input.module = module;
    module->input.bufsize = static_cast<uint32_t>(h.bufsize);
    module->input.buf = static_cast<char *>(apr_palloc(module->input.pool, module->input.bufsize));
    module->input.inputfunc = h.reader;
    module->input.data = apr_hash_make(module->input.pool);
    module->input.desc.type = QZ_DESC_NONE;
    module->output_bufsize = h.bufsize;
    if (module->type == QZ_MODULE_TYPE_OUTPUT) {
        module->queue = queue_new();
        module->queue->batch_size = static_cast<uint32_t>(h.batch);
        module->queue->limit = static_cast<size_t>(h.queue_limit);
    }
    return module;
}

std::vector<std::string> split_names(const std::string &list)
{
    std::vector<std::string> names;
    size_t pos = 0;
    // The <= lets a trailing comma yield one more, empty name: "a, b" gives a and b, "a," gives a
    // and an empty one, and an empty text gives one empty name. build_route refuses the empty
    // ones.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string part = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t b = part.find_first_not_of(" \t");
        size_t e = part.find_last_not_of(" \t");
        names.push_back(b == std::string::npos ? std::string() : part.substr(b, e - b + 1));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return names;
}

// The Paths of one route are pooled: with "a => x" and "b => y", both a and b feed x and y. Names
// are looked up among the instances made so far, so the modules must exist first.
void build_route(qzhost_t *host, const RawBlock &block)
{
    Route route;
    route.name = block.name;
    bool any = false;
    for (const RawDirective &d : block.directives) {
        if (!iequals(d.keyword, "Path"))
            throw ConfigError{block.file, d.line, "unknown directive '" + d.keyword + "' in route " + block.name};
        // Splits at the first arrow; a second one ends up in an output name and fails the lookup.
        size_t arrow = d.args.find("=>");
        if (arrow == std::string::npos)
            throw ConfigError{block.file, d.line, "invalid Path '" + d.args + "' (inputs => outputs expected)"};
        auto ins = split_names(d.args.substr(0, arrow));
        auto outs = split_names(d.args.substr(arrow + 2));
        auto find = [&](const std::string &name, int type) {
            if (name.empty())
                throw ConfigError{block.file, d.line, "invalid Path '" + d.args + "' (empty instance name)"};
            qz_module_t *m = qzhost_module(host, name.c_str());
            if (m == nullptr)
                throw ConfigError{block.file, d.line,
                                  "route '" + block.name + "' names unknown instance '" + name + "'"};
            if (m->type != type)
                throw ConfigError{block.file, d.line,
                                  "route '" + block.name + "': '" + name + "' is not an " +
                                      (type == QZ_MODULE_TYPE_INPUT ? "input" : "output") + " instance"};
            return m;
        };
        for (const std::string &n : ins)
            route.inputs.push_back(find(n, QZ_MODULE_TYPE_INPUT));
        for (const std::string &n : outs)
            route.outputs.push_back(find(n, QZ_MODULE_TYPE_OUTPUT));
        any = true;
    }
    if (!any)
        throw ConfigError{block.file, block.line, "route '" + block.name + "' has no Path"};
    for (qz_module_t *in : route.inputs) {
        // Routes may overlap. The check below keeps an output listed once for an input, so two
        // routes naming the same pair do not double it.
        auto &outs = host->fanout[in];
        for (qz_module_t *out : route.outputs)
            if (std::find(outs.begin(), outs.end(), out) == outs.end())
                outs.push_back(out);
    }
    host->routes.push_back(std::move(route));
}

// Touches only what the file set; the rest keeps the defaults from reset_globals. Strings are
// copied into the context's pool, as g goes away with the parsed configuration.
void apply_globals(const Globals &g)
{
    qz_ctx_t *ctx = qz_ctx_get();
    if (g.moduledir)
        ctx->moduledir = apr_pstrdup(ctx->pool, g.moduledir->c_str());
    if (g.cachedir) {
        ctx->cachedir = apr_pstrdup(ctx->pool, g.cachedir->c_str());
        qz_config_cache_reset();  // the cache lives in the directory just named
    }
    if (g.logfile)
        ctx->logfile = apr_pstrdup(ctx->pool, g.logfile->c_str());
    if (g.loglevel)
        ctx->loglevel = *g.loglevel;
    // The file gives seconds, the context holds microseconds: 30 becomes 30000000.
    if (g.idle_timeout)
        ctx->idle_timeout = *g.idle_timeout * APR_USEC_PER_SEC;
    if (g.escape_glob_patterns)
        ctx->escape_glob_patterns = *g.escape_glob_patterns;
}

// The defaults of the global context, for each new host.
void reset_globals()
{
    qz_ctx_t *ctx = qz_ctx_get();
    ctx->idle_timeout = 0;
    ctx->loglevel = QZ_LOGLEVEL_INFO;
    ctx->cachedir = nullptr;
    ctx->escape_glob_patterns = 1;
    // The environment may name another module directory than the build's.
    const char *env = getenv("QZ_MODULEDIR");
    // An empty variable counts as unset. A ModuleDir directive still wins, because load applies
    // the globals later.
    ctx->moduledir = apr_pstrdup(ctx->pool, env != nullptr && env[0] != '\0' ? env : QZ_DEFAULT_MODULEDIR);
    ctx->logfile = nullptr;
    qz_config_cache_reset();
}

// The order matters: names are checked before modules are made, globals come before the modules
// because the module directory is among them, and routes come after the instances so that a route
// may name one further down the file. Statements are parsed last. After a throw, the modules made
// so far stay in host->modules for qzhost_free.
void load(qzhost_t *host, const std::string &text, const std::string &filename)
{
    RawConfig config = config_parse(text, filename);
    std::set<std::string> instances, routes;
    for (const RawBlock &b : config.blocks) {
        // Inputs and outputs share one set of names, as qzhost_module finds both by name alone; a
        // route may have the name of an instance.
        auto &names = b.kind == RawBlock::Route ? routes : instances;
        if (!names.insert(b.name).second)
            throw ConfigError{b.file, b.line, "duplicate instance name '" + b.name + "'"};
    }
    apply_globals(config.globals);
    for (const RawBlock &b : config.blocks)
        if (b.kind != RawBlock::Route)
            host->modules.push_back(create_module(host, b));
    for (const RawBlock &b : config.blocks)
        if (b.kind == RawBlock::Route)
            build_route(host, b);
    for (const RawBlock &b : config.blocks)
        if (b.kind != RawBlock::Route)
            exec_configure(qzhost_module(host, b.name.c_str()), b);
}

std::string conf_error_text(const qz::conf_error &e, const ModuleState *st)
{
    // An error without a file of its own is reported at the line that opens the module's block.
    if (e.file[0] != '\0')
        return std::string(e.file) + ":" + std::to_string(e.line) + ": " + e.message;
    return st->block_file + ":" + std::to_string(st->block_line) + ": " + e.message;
}

// stop, shutdown, pause and resume: a daemon exception is logged and the others still get their call.
void call_framed(qz_module_t *module, qz_module_func_t fn, const char *what)
{
    if (fn == nullptr)
        return;
    const char *prev = qz_log_current_module();
    qz_log_set_current_module(module->name);
    // The inner frame takes daemon exceptions and the outer one C++ exceptions, so a failing
    // module does not keep the caller's loop from reaching the next.
    try {
        QZ_TRY
        {
            fn(module);
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, "exception in %s of module %s", what, module->name);
        }
        QZ_END_TRY;
    } catch (const qz::conf_error &ce) {
        QZ_LOG_ERROR("configuration error in %s of module %s: %s", what, module->name, ce.message);
    } catch (...) {
        QZ_LOG_ERROR("exception in %s of module %s", what, module->name);
    }
    qz_log_set_current_module(prev);
}

enum class Entry { Config, Init, Start };

// config, init and start: no daemon frame (an uncaught daemon exception panics, as in
// the daemon); a configuration error fails the start.
bool call_unframed(qz_module_t *module, Entry entry, char *errbuf, size_t errlen)
{
    ModuleState *st = state_of(module);
    const qz_module_descriptor_t *desc = module->descriptor;
    const char *prev = qz_log_current_module();
    qz_log_set_current_module(module->name);
    bool ok = true;
    // Configuration errors are the one kind caught here; the message lands in errbuf and the
    // result is false.
    try {
        switch (entry) {
        case Entry::Config:
            if (desc->config != nullptr) {
                // The return value is logged and has no say in success; a module fails its
                // configuration by throwing.
                int rv = desc->config(module);
                QZ_LOG_DEBUG("config of module %s returned %d", module->name, rv);
            }
            break;
        case Entry::Init:
            if (desc->init != nullptr)
                desc->init(module);
            break;
        case Entry::Start:
            if (desc->start != nullptr)
                desc->start(module);
            break;
        }
    } catch (const qz::conf_error &e) {
        copy_error(errbuf, errlen, conf_error_text(e, st));
        ok = false;
    }
    qz_log_set_current_module(prev);
    return ok;
}

// Running, then its start entry and its schedules; records queued meanwhile are announced.
bool start_one(qz_module_t *m, char *errbuf, size_t errlen)
{
    ModuleState *st = state_of(m);
    // Set before the start entry runs: on a restart the phase is still Stopped, and qz_event_add
    // would refuse what the module posts from there.
    st->phase = Phase::Started;
    st->status = QZ_MODULE_STATUS_RUNNING;
    // Stays true from here on, even if the start entry fails, so that qzhost_stop calls shutdown
    // for the module.
    st->ever_started = true;
    if (!call_unframed(m, Entry::Start, errbuf, errlen))
        return false;
    schedules_start(st);
    qz_module_data_available(m);
    return true;
}

void stop_one(qz_module_t *m)
{
    ModuleState *st = state_of(m);
    // Set first, so events posted by the stop entry are refused. The record queue is left as it
    // is, and a later start_one announces what it holds.
    st->phase = Phase::Stopped;
    st->status = QZ_MODULE_STATUS_STOPPED;
    call_framed(m, m->descriptor->stop, "stop");
    // What the module left queued (its schedules too) would never be delivered.
    events_purge_module(st);
}

// Keeps to what a signal handler may do: it sets a flag and writes one byte to the wake-up pipe,
// which ends the loop's sleep.
void on_signal(int)
{
    g_signalled = 1;
    events_wakeup();
}

}  // namespace

qzhost_t *current_host(void)
{
    return g_host;
}

}  // namespace qzrt

using namespace qzrt;

extern "C" {

qzhost_t *qzhost_new(void)
{
    if (g_host != nullptr) {
        QZ_LOG_ERROR("qzhost_new: a host exists already in this process");
        return nullptr;
    }
    qz_core_init();
    reset_globals();
    // A request left set would make qz_event_add refuse the new host's events.
    qz_set_terminate_req(0);
    events_reset();
    register_host_builtins();
    g_host = new qzhost_t();
    return g_host;
}

int qzhost_load_config_text(qzhost_t *host, const char *text, const char *filename, char *errbuf, size_t errlen)
{
    QZ_ASSERT_RET(host != NULL, 1);
    std::string name = filename != nullptr ? filename : "config";
    // A host gets one load. The flag goes up before the work, so a failed load uses it up too, and
    // another try needs a new host.
    if (host->loaded) {
        copy_error(errbuf, errlen, name + ": a configuration is loaded already");
        return 1;
    }
    host->loaded = true;
    try {
        load(host, text != nullptr ? text : "", name);
    } catch (const ConfigError &e) {
        QZ_LOG_ERROR("%s", e.text().c_str());
        copy_error(errbuf, errlen, e.text());
        return 1;
    } catch (const std::exception &e) {
        copy_error(errbuf, errlen, name + ": " + e.what());
        return 1;
    }
    return 0;
}

int qzhost_load_config_file(qzhost_t *host, const char *path, char *errbuf, size_t errlen)
{
    QZ_ASSERT_RET(host != NULL, 1);
    QZ_ASSERT_RET(path != NULL, 1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        copy_error(errbuf, errlen, std::string(path) + ": cannot open the file: " + strerror(errno));
        return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file makes << set the fail bit of ss, not the bad bit of in, so it passes as an
    // empty configuration.
    if (in.bad()) {
        copy_error(errbuf, errlen, std::string(path) + ": cannot read the file");
        return 1;
    }
    return qzhost_load_config_text(host, ss.str().c_str(), path, errbuf, errlen);
}

int qzhost_start(qzhost_t *host, char *errbuf, size_t errlen)
{
    QZ_ASSERT_RET(host != NULL, 1);
    if (!host->loaded || host->started || host->stopped) {
        copy_error(errbuf, errlen, "qzhost_start: no configuration loaded, or started already");
        return 1;
    }
    // Set before the calls, so a failed start cannot be repeated; qzhost_stop then stops the
    // modules that got as far as Started.
    host->started = true;
    // Three passes over the modules in file order: the config entries have all run before the
    // first init, and the inits before the first start.
    for (qz_module_t *m : host->modules)
        if (!call_unframed(m, Entry::Config, errbuf, errlen))
            return 1;
    for (qz_module_t *m : host->modules)
        if (!call_unframed(m, Entry::Init, errbuf, errlen))
            return 1;
    for (qz_module_t *m : host->modules)
        if (!start_one(m, errbuf, errlen))
            return 1;
    return 0;
}

int qzhost_run_once(qzhost_t *host, apr_interval_time_t max_wait)
{
    (void)host;
    // The queue is shared by the process, so the host is not needed. A max_wait of 0 delivers what
    // is due without sleeping.
    return events_run_once(max_wait);
}

void qzhost_run(qzhost_t *host)
{
    QZ_ASSERT_RET(host != NULL, );
    struct sigaction sa, old_int, old_term;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    g_signalled = 0;
    QZ_LOG_INFO("running %zu module instance(s); SIGINT or SIGTERM stops", host->modules.size());
    // The 100 ms limit makes the loop test its three stop conditions again even if no wake-up
    // arrives.
    while (!host->stop_requested && !g_signalled && !is_brolk_terminate_req())
        events_run_once(100 * 1000);
    // Cleared so that the host can run again. The modules are still started at this point;
    // stopping them is left to qzhost_stop.
    host->stop_requested = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

void qzhost_request_stop(qzhost_t *host)
{
    if (host == nullptr)
        return;
    host->stop_requested = 1;
    events_wakeup();
}

namespace {

/* How long the outputs may go on writing at stop, and how long without
 * writing anything before they are given up. */
constexpr apr_interval_time_t kStopDrainTime = apr_time_from_sec(10);
constexpr apr_interval_time_t kStopStallTime = apr_time_from_sec(1);

/* Records the running outputs hold; *waiting tells whether any of them has
 * an event to come, without which nothing more is written. */
size_t queued_records(const qzhost_t *host, bool *waiting)
{
    size_t n = 0;
    *waiting = false;
    for (qz_module_t *m : host->modules) {
        ModuleState *st = state_of(m);
        // Paused outputs are left out of the sum, so what they hold cannot delay the stop.
        if (m->type != QZ_MODULE_TYPE_OUTPUT || m->queue == nullptr || st->phase != Phase::Started ||
            st->status != QZ_MODULE_STATUS_RUNNING || m->queue->live == 0)
            continue;
        n += m->queue->live;
        *waiting = *waiting || events_pending(st, 0) > 0;
    }
    return n;
}

/* Runs the event loop until the outputs have written what they hold, can
 * write no more, or the drain time is over; says what is left unwritten. */
void drain_outputs(qzhost_t *host)
{
    apr_time_t now = apr_time_now();
    apr_time_t deadline = now + kStopDrainTime, progress = now;
    bool waiting = false;
    size_t left = queued_records(host, &waiting);
    // Two limits apply: ten seconds in all, and one second without progress. If the count last
    // fell at 2.5 s, the loop gives up at about 3.5 s. With no event waiting it ends at once, as
    // nothing would write the rest.
    while (left > 0 && waiting && now < deadline && now - progress < kStopStallTime) {
        events_run_once(apr_time_from_msec(10));
        size_t before = left;
        left = queued_records(host, &waiting);
        now = apr_time_now();
        if (left < before)
            progress = now;
    }
    // Looks at paused and stopped outputs too, although the drain did not wait for them.
    for (const qz_module_t *m : host->modules) {
        if (m->type == QZ_MODULE_TYPE_OUTPUT && m->queue != nullptr && m->queue->live > 0)
            QZ_LOG_ERROR("output %s: %zu records could not be written before the stop", m->name, m->queue->live);
    }
}

}  // namespace

void qzhost_stop(qzhost_t *host)
{
    QZ_ASSERT_RET(host != NULL, );
    if (host->stopped)
        return;
    // A second call does nothing, so qzhost_free can follow an explicit stop. The flag also keeps
    // qzhost_start_module from starting a module again.
    host->stopped = true;
    std::vector<qz_module_t *> stopped;
    auto stop_module = [&](qz_module_t *m) {
        ModuleState *st = state_of(m);
        // Lets the second pass skip the inputs stopped in the first, as well as modules stopped
        // alone earlier.
        if (st->phase != Phase::Started)
            return;
        st->phase = Phase::Stopped;
        st->status = QZ_MODULE_STATUS_STOPPED;
        call_framed(m, m->descriptor->stop, "stop");
        stopped.push_back(m);
    };
    // Inputs stop first, so that nothing more arrives; records they handed
    // over (and acknowledged) are then written by the outputs while they can,
    // which keep their event chains only while no stop is requested.
    qz_set_terminate_req(1);
    for (qz_module_t *m : host->modules)
        if (m->type == QZ_MODULE_TYPE_INPUT)
            stop_module(m);
    for (qz_module_t *m : stopped)
        events_purge_module(state_of(m));
    qz_set_terminate_req(0);
    drain_outputs(host);
    // Back on for the outputs, so their stop and shutdown entries cannot begin new event chains.
    qz_set_terminate_req(1);
    for (qz_module_t *m : host->modules)
        stop_module(m);
    // Also those stopped alone before: each module that ran gets its shutdown once.
    for (qz_module_t *m : host->modules)
        if (state_of(m)->ever_started)
            call_framed(m, m->descriptor->shutdown, "shutdown");
    // Queued events hold module pointers, so none may be left when qzhost_free deletes the
    // modules.
    for (qz_module_t *m : host->modules)
        events_purge_module(state_of(m));
}

void qzhost_free(qzhost_t *host)
{
    if (host == nullptr)
        return;
    qzhost_stop(host);
    for (qz_module_t *m : host->modules)
        destroy_module(m);
    host->modules.clear();
    // g_host stays set until the modules are gone, so cleanups that run meanwhile still find the
    // host through current_host.
    if (g_host == host)
        g_host = nullptr;
    delete host;
    // The process goes on (tests): leave it as a fresh one would be.
    qz_set_terminate_req(0);
    reset_globals();
}

qz_module_t *qzhost_module(qzhost_t *host, const char *name)
{
    // Null arguments give null like an unknown name. The match is exact, upper and lower case
    // apart, and during load it covers the instances made so far.
    if (host == nullptr || name == nullptr)
        return nullptr;
    for (qz_module_t *m : host->modules)
        if (strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

void qzhost_pause_module(qzhost_t *host, const char *name)
{
    qz_module_t *m = qzhost_module(host, name);
    ModuleState *st = state_of(m);
    if (st == nullptr || st->phase != Phase::Started || st->status != QZ_MODULE_STATUS_RUNNING)
        return;
    // The phase stays Started, so the loop goes on delivering events to the paused module; the
    // pause entry already sees the new status.
    st->status = QZ_MODULE_STATUS_PAUSED;
    call_framed(m, m->descriptor->pause, "pause");
}

void qzhost_resume_module(qzhost_t *host, const char *name)
{
    qz_module_t *m = qzhost_module(host, name);
    ModuleState *st = state_of(m);
    if (st == nullptr || st->phase != Phase::Started || st->status != QZ_MODULE_STATUS_PAUSED)
        return;
    st->status = QZ_MODULE_STATUS_RUNNING;
    call_framed(m, m->descriptor->resume, "resume");
}

int qzhost_stop_module(qzhost_t *host, const char *name)
{
    qz_module_t *m = qzhost_module(host, name);
    ModuleState *st = state_of(m);
    // The phase alone is tested, not the status, so a paused module can be stopped too.
    if (st == nullptr || host->stopped || st->phase != Phase::Started)
        return 1;
    stop_one(m);
    return 0;
}

int qzhost_start_module(qzhost_t *host, const char *name, char *errbuf, size_t errlen)
{
    qz_module_t *m = qzhost_module(host, name);
    ModuleState *st = state_of(m);
    // For restarts only: a module that has not started before is refused, since its config and
    // init entries run from qzhost_start and are not called here.
    if (st == nullptr || !host->started || host->stopped || st->phase != Phase::Stopped || !st->ever_started) {
        copy_error(errbuf, errlen,
                   std::string("qzhost_start_module: ") + (name != nullptr ? name : "(null)") +
                       " is not a stopped instance of a running host");
        return 1;
    }
    return start_one(m, errbuf, errlen) ? 0 : 1;
}

int qzhost_inject_record(qzhost_t *host, const char *output, qz_record_t *record)
{
    QZ_ASSERT_RET(record != NULL, 0);
    qz_module_t *m = qzhost_module(host, output);
    // The record is given up by the caller: it goes to the queue, or is freed here when the output
    // is unknown or has no room. The caller must not use it afterwards, whatever the result.
    if (m == nullptr || m->type != QZ_MODULE_TYPE_OUTPUT || !queue_has_room(m)) {
        qz_record_free(record);
        return 0;
    }
    queue_push(m, record);
    return 1;
}

const char *qzhost_sink_output(qzhost_t *host, const char *name)
{
    ModuleState *st = state_of(qzhost_module(host, name));
    if (st == nullptr || st->module_name != "om_jsonl")
        return nullptr;
    // Points into the module's state, so it is good only until the sink text changes or the host
    // is freed.
    return st->sink.c_str();
}

// A null name counts the events of all modules, an unknown one gives 0. A type of 0 or less
// matches all types.
int qzhost_pending_events(qzhost_t *host, const char *name, int type)
{
    if (name == nullptr)
        return events_pending(nullptr, type);
    ModuleState *st = state_of(qzhost_module(host, name));
    return st != nullptr ? events_pending(st, type) : 0;
}

// Counts events due at or before the given time that the loop could deliver now, so those of a
// stopped module are left out, unlike in qzhost_pending_events.
int qzhost_events_due(qzhost_t *host, const char *name, int type, apr_time_t by)
{
    if (name == nullptr)
        return events_due(nullptr, type, by);
    ModuleState *st = state_of(qzhost_module(host, name));
    return st != nullptr ? events_due(st, type, by) : 0;
}

}  // extern "C"
