/* Module instance state and the registry of built-in modules. */
#define QZ_LOGMODULE 3
#include "runtime.h"

namespace qzrt {
namespace {

// Never destroyed: module pools may be cleaned up after static destructors.
std::unordered_set<ModuleState *> &g_states = *new std::unordered_set<ModuleState *>;
std::map<std::string, Builtin> &g_builtins = *new std::map<std::string, Builtin>;
// The states found last, known to be live: records and events of an input
// and its outputs come in runs, and this spares the set lookup for each.
const ModuleState *g_last_found[2] = {nullptr, nullptr};

apr_status_t detached_cleanup(void *data)
{
    auto *st = static_cast<ModuleState *>(data);
    if (g_states.count(st) == 0)
        return APR_SUCCESS;
    if (st->module != nullptr && st->module->host == st)
        st->module->host = nullptr;
    state_forget(st);
    delete st;
    return APR_SUCCESS;
}

}  // namespace

ModuleState *state_of(const qz_module_t *module)
{
    if (module == nullptr || module->host == nullptr)
        return nullptr;
    auto *st = static_cast<ModuleState *>(module->host);
    bool known = st == g_last_found[0] || st == g_last_found[1];
    if (!known && g_states.count(st) == 0)
        return nullptr;
    if (st->magic != kModuleMagic || st->module != module)
        return nullptr;
    if (!known) {
        g_last_found[1] = g_last_found[0];
        g_last_found[0] = st;
    }
    return st;
}

ModuleState *state_get(qz_module_t *module)
{
    ModuleState *st = state_of(module);
    if (st != nullptr)
        return st;
    // A module record built by hand (tests of common code): it gets a state
    // that goes with its pool, and it is never started.
    st = new ModuleState;
    st->magic = kModuleMagic;
    st->module = module;
    g_states.insert(st);
    module->host = st;
    if (module->pool != nullptr)
        apr_pool_cleanup_register(module->pool, st, detached_cleanup, apr_pool_cleanup_null);
    return st;
}

ModuleState *state_new(qz_module_t *module, qzhost_t *host)
{
    auto *st = new ModuleState;
    st->magic = kModuleMagic;
    st->module = module;
    st->host = host;
    g_states.insert(st);
    module->host = st;
    return st;
}

void state_forget(ModuleState *st)
{
    events_purge_module(st);
    pollset_drop(st);
    st->magic = 0;
    g_states.erase(st);
    for (const ModuleState *&known : g_last_found)
        if (known == st)
            known = nullptr;
}

const Builtin *builtin_find(const std::string &name)
{
    auto it = g_builtins.find(name);
    return it != g_builtins.end() ? &it->second : nullptr;
}

}  // namespace qzrt

extern "C" {

void qzhost_register_builtin(const char *name, const qz_module_descriptor_t *descriptor,
                             qz_event_tcp_idle_detect_func_t idle)
{
    QZ_ASSERT_RET(name != NULL, );
    QZ_ASSERT_RET(descriptor != NULL, );
    qzrt::g_builtins[name] = qzrt::Builtin{descriptor, idle};
}

}  // extern "C"
