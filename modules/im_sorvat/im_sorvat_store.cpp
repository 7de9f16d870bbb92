/*
 * im_sorvat's baseline store: one persistent key-value store per instance,
 * named after it under the daemon's cache directory. The store keeps its
 * directory and files private itself.
 */
#define QZ_LOGMODULE 3

#include <cstdio>

#include "im_sorvat_internal.h"

namespace sorvat {

void load_container(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    char name[IM_SORVAT_PATH_MAX];
    int n = snprintf(name, sizeof(name), "%s", module->name);
    if (n < 0 || n >= static_cast<int>(sizeof(name)))
        QZ_PANIC("module name too long to be a kvs directory name");
    QZ_TRY
    {
        conf->files_kvs = qz_kvs_ctx_load(conf->container_pool, name, 10, "hash");
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        QZ_LOG_ERROR("File info storage is broken. New store will be created.");
        conf->files_kvs = nullptr;
    }
    QZ_END_TRY;
    if (conf->files_kvs == nullptr) {
        QZ_TRY
        {
            conf->files_kvs = qz_kvs_ctx_create(conf->container_pool, name, 2097152, 10, "hash");
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, "Module '%s': cannot create the baseline store", module->name);
            conf->files_kvs = nullptr;
        }
        QZ_END_TRY;
    }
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
}

}  // namespace sorvat
