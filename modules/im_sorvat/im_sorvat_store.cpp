/*
 * im_sorvat's baseline store: one persistent key-value store per instance,
 * named after it under the daemon's cache directory. The store keeps its
 * directory and files private itself.
 */
#define QZ_LOGMODULE 3

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "im_sorvat_internal.h"

namespace {

bool context_file_exists(const char *name)
{
    const qz_ctx_t *global = qz_ctx_get();
    if (global == nullptr || global->cachedir == nullptr || *global->cachedir == '\0')
        return false;
    std::string path = std::string(global->cachedir) + "/" + name + "/qzstore";
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace sorvat {

store_load load_container(qz_module_t *module, std::string *reason)
{
    im_sorvat_conf *conf = conf_of(module);
    char name[IM_SORVAT_PATH_MAX];
    int n = snprintf(name, sizeof(name), "%s", module->name);
    if (n < 0 || n >= static_cast<int>(sizeof(name)))
        QZ_PANIC("module name too long to be a kvs directory name");
    qz_exception_t load_error;
    bool load_failed = false;
    QZ_TRY
    {
        conf->files_kvs = qz_kvs_ctx_load(conf->container_pool, name, 10, "hash");
    }
    QZ_CATCH(e)
    {
        load_error = *e;
        load_failed = true;
        conf->files_kvs = nullptr;
    }
    QZ_END_TRY;
    if (conf->files_kvs != nullptr)
        return store_load::loaded;
    // The store's own load logs what it found wrong with the files it read;
    // a context file that is there but gave no store is a damaged one.
    bool had_files = context_file_exists(name);
    QZ_TRY
    {
        conf->files_kvs = qz_kvs_ctx_create(conf->container_pool, name, 2097152, 10, "hash");
    }
    QZ_CATCH(e)
    {
        // Neither read nor made: the cache directory is at fault, not a stored
        // baseline, so the cause is all there is to say.
        qz_log_exception(QZ_LOGMODULE, e, "Module '%s': no baseline store, no scan will run:", module->name);
        conf->files_kvs = nullptr;
    }
    QZ_END_TRY;
    if (conf->files_kvs == nullptr)
        return store_load::unusable;
    if (load_failed) {
        qz_log_exception(QZ_LOGMODULE, &load_error, NULL);
        QZ_LOG_ERROR("File info storage is broken. New store will be created.");
        if (reason != nullptr) {
            std::string cause = load_error.msg[0];
            while (!cause.empty() && (cause.back() == '.' || cause.back() == ' '))
                cause.pop_back();
            *reason = "its store could not be read (" + cause + ")";
        }
        return store_load::damaged;
    }
    if (had_files) {
        if (reason != nullptr)
            *reason = "its store is damaged";
        return store_load::damaged;
    }
    if (reason != nullptr)
        *reason = "its store files are missing";
    return store_load::absent;
}

void report_new_baseline(qz_module_t *module, const std::string &reason)
{
    QZ_LOG_ERROR("Module '%s': a new baseline is being made because %s; changes made until now go unreported",
                 module->name, reason.c_str());
}

void close_container(im_sorvat_conf *conf, bool remove)
{
    if (conf->files_kvs == nullptr)
        return;
    QZ_TRY
    {
        qz_kvs_ctx_destroy(&conf->files_kvs, remove ? 1 : 0);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
    conf->files_kvs = nullptr;
}

void delete_container(qz_module_t *module)
{
    close_container(conf_of(module), true);
    load_container(module);
    set_baseline_mark(module, false);
}

}  // namespace sorvat
