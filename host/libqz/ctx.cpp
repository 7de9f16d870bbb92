/* Lazy global state: APR, the global pool, the lock, the global context. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include <apr_allocator.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef QZ_DEFAULT_MODULEDIR
// Builds the process-wide state on first use and hands out pointers to it. The accessors and pool
// makers call qz_core_init() first, so whichever runs first sets up APR, the global pool, the lock
// and the default settings. The host names are a second stage, run from brolk_get() after the
// first because they are stored in the global pool. The termination flag stands apart and needs no
// setup.
#define QZ_DEFAULT_MODULEDIR "/opt/brolk/lib/modules"
#endif

namespace {

std::once_flag g_init_once;
std::once_flag g_names_once;
apr_pool_t *g_pool = nullptr;
// Kept here too: pool memory may be mapped pages that leak checkers do not scan.
apr_allocator_t *g_allocator = nullptr;
apr_thread_mutex_t *g_lock = nullptr;
qz_ctx_t g_ctx;
brolk_t g_brolk;
std::atomic<int> g_terminate{0};

int pool_abort(int status)
{
    // Out of memory in a pool: nothing sensible can go on.
    char buf[256];
    apr_strerror(status, buf, sizeof(buf));
    _qz_panic(__FILE__, __LINE__, __func__, QZ_LOGMODULE, "pool allocation failed: %s", buf);
}

void init_once()
{
    if (apr_initialize() != APR_SUCCESS)
        abort();
    // The global pool has its own allocator guarded by a mutex, so child pools
    // may be made from any thread.
    if (apr_allocator_create(&g_allocator) != APR_SUCCESS)
        abort();
    apr_allocator_t *allocator = g_allocator;
    if (apr_pool_create_ex(&g_pool, nullptr, pool_abort, allocator) != APR_SUCCESS)
        abort();
    // The pool now owns the allocator, so destroying the pool destroys the allocator with it.
    apr_allocator_owner_set(allocator, g_pool);
    apr_thread_mutex_t *amutex = nullptr;
    if (apr_thread_mutex_create(&amutex, APR_THREAD_MUTEX_DEFAULT, g_pool) != APR_SUCCESS)
        abort();
    // The mutex is itself allocated from g_pool, so it can be attached only after the pool exists.
    apr_allocator_mutex_set(allocator, amutex);
    // Nested, so a thread that holds the lock may take it again; it must unlock as many times as
    // it locked.
    if (apr_thread_mutex_create(&g_lock, APR_THREAD_MUTEX_NESTED, g_pool) != APR_SUCCESS)
        abort();

    g_ctx.pool = g_pool;
    g_ctx.idle_timeout = 0;
    g_ctx.loglevel = QZ_LOGLEVEL_INFO;
    g_ctx.cachedir = nullptr;
    g_ctx.escape_glob_patterns = 1;
    g_ctx.moduledir = apr_pstrdup(g_pool, QZ_DEFAULT_MODULEDIR);
    g_ctx.logfile = nullptr;

    g_brolk.pool = g_pool;
    g_brolk.openssl_locks = nullptr;
    g_brolk.openssl_initialized = 0;
    g_brolk.hostname = nullptr;
    g_brolk.hostname_fqdn = nullptr;
}

void names_once()
{
    char name[256] = "";
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
        strcpy(name, "localhost");
    name[sizeof(name) - 1] = '\0';
    g_brolk.hostname = apr_pstrdup(g_pool, name);

    // The short name stands in when the lookup fails or gives no canonical name, so hostname_fqdn
    // is not left NULL.
    const char *fqdn = g_brolk.hostname;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0) {
        // The canonical name belongs to res, so it is copied before freeaddrinfo() releases it.
        if (res != nullptr && res->ai_canonname != nullptr && res->ai_canonname[0] != '\0')
            fqdn = apr_pstrdup(g_pool, res->ai_canonname);
        freeaddrinfo(res);
    }
    g_brolk.hostname_fqdn = fqdn;
}

}  // namespace

void qz_core_init(void)
{
    std::call_once(g_init_once, init_once);
}

apr_pool_t *qz_core_global_pool(void)
{
    qz_core_init();
    return g_pool;
}

void qz_set_terminate_req(int on)
{
    g_terminate.store(on ? 1 : 0);
}

extern "C" {

qz_ctx_t *qz_ctx_get(void)
{
    qz_core_init();
    return &g_ctx;
}

brolk_t *brolk_get(void)
{
    qz_core_init();
    // Resolving the fully qualified name may take a moment: only when asked.
    std::call_once(g_names_once, names_once);
    return &g_brolk;
}

// A NULL parent means the global pool. With no allocator given, the child shares its parent's, and
// it is destroyed along with the parent.
apr_pool_t *qz_pool_create_child(apr_pool_t *parent)
{
    qz_core_init();
    apr_pool_t *pool = nullptr;
    apr_status_t rv = apr_pool_create_ex(&pool, parent != nullptr ? parent : g_pool, pool_abort, nullptr);
    if (rv != APR_SUCCESS || pool == nullptr)
        pool_abort(rv);
    return pool;
}

// An unmanaged pool has no parent and gets its own allocator, so no other pool's destruction ends
// it: the caller must destroy it.
apr_pool_t *qz_pool_create_core(void)
{
    qz_core_init();
    apr_pool_t *pool = nullptr;
    apr_status_t rv = apr_pool_create_unmanaged_ex(&pool, pool_abort, nullptr);
    if (rv != APR_SUCCESS || pool == nullptr)
        pool_abort(rv);
    return pool;
}

void qz_lock(void)
{
    qz_core_init();
    apr_thread_mutex_lock(g_lock);
}

void qz_unlock(void)
{
    qz_core_init();
    apr_thread_mutex_unlock(g_lock);
}

int is_brolk_terminate_req(void)
{
    return g_terminate.load();
}

}  // extern "C"
