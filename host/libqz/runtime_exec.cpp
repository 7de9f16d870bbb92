/* Where statements of the configuration language run: Exec directives of
 * inputs and outputs, Schedule blocks, and qzhost_exec. */
#define QZ_LOGMODULE 3
#include "lang.h"
#include "runtime.h"

extern "C" {

int qzhost_exec_record(qzhost_t *host, const char *instance, const char *text, qz_record_t *record)
{
    QZ_ASSERT_RET(host != NULL, -1);
    QZ_ASSERT_RET(text != NULL, -1);
    qz_module_t *caller = nullptr;
    if (instance != nullptr) {
        caller = qzhost_module(host, instance);
        if (caller == nullptr) {
            QZ_LOG_ERROR("qzhost_exec: unknown instance '%s'", instance);
            return -1;
        }
    }
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    std::string err;
    qzrt::StatementList *list = qzrt::statements_parse(caller, text, pool, "qzhost_exec", 1, true, err);
    int rv = -1;
    if (list == nullptr)
        QZ_LOG_ERROR("qzhost_exec:1: %s", err.c_str());
    else
        rv = qzrt::statements_run(list, caller, record);
    apr_pool_destroy(pool);
    return rv;
}

int qzhost_exec(qzhost_t *host, const char *instance, const char *text)
{
    return qzhost_exec_record(host, instance, text, nullptr);
}

} // extern "C"
