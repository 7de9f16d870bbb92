/* A tiny input plug-in for the language tests: it exports functions and
 * procedures, and hands over "Records N" records when it starts. */
#define QZ_LOGMODULE 3
#include "qz/expr.h"
#include "qz/qz.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// State of one module instance. records comes from the configuration and is read at start and in
// the event; bumps is raised by proc_bump and read back through fn_bumps, which makes a
// procedure's effect visible to an expression.
struct Conf {
    int records;
    int bumps;
};

Conf *conf_of(qz_module_t *m)
{
    return static_cast<Conf *>(m->config);
}

int exports_config(qz_module_t *m)
{
    // The memory is zeroed and lives as long as the module's pool. Without a Records directive the
    // count stays 0 and no event is queued.
    auto *c = static_cast<Conf *>(apr_pcalloc(m->pool, sizeof(Conf)));
    for (qz_directive_t *d = m->directives; d != nullptr; d = d->next) {
        // Keywords common to modules are not this plug-in's to judge; without the skip they would
        // end in the invalid keyword error below.
        if (qz_module_common_keyword(d->directive))
            continue;
        if (strcasecmp(d->directive, "Records") == 0)
            c->records = atoi(d->args);
        else
            QZ_CONF_ERROR(d, "Invalid keyword: '%s'", d->directive);
    }
    m->config = c;
    return TRUE;
}

// Only queues an event; the records are made in exports_event once that event is delivered. A
// count of zero or less queues nothing.
void exports_start(qz_module_t *m)
{
    if (conf_of(m)->records <= 0)
        return;
    qz_event_t *ev = qz_event_new();
    ev->module = m;
    ev->type = QZ_EVENT_MODULE;
    ev->priority = m->priority;
    qz_event_add(ev);
}

void exports_event(qz_module_t *m, qz_event_t *ev)
{
    if (ev->type != QZ_EVENT_MODULE)
        QZ_PANIC("invalid event type: %d", ev->type);
    int accepted = 0, refused = 0;
    // Records 3 gives three records with n set to 0, 1 and 2. The two counters add up to the
    // configured number.
    for (int i = 0; i < conf_of(m)->records; ++i) {
        qz_record_t *r = qz_record_new();
        qz_record_set_integer(r, "n", i);
        if (qz_module_add_record_input(m, nullptr, r))
            ++accepted;
        else
            ++refused;
    }
    QZ_LOG_INFO("rt_exports %s: %d accepted, %d refused", m->name, accepted, refused);
}

// Evaluates the first argument into a string; raises otherwise.
char *first_string(qz_expr_eval_ctx_t *ctx, qz_expr_list_t *args)
{
    // Reads the first argument unchecked, so a caller must be sure there is one. The returned text
    // is a strdup copy that the caller releases with free.
    qz_value_t v;
    qz_expr_evaluate(ctx, &v, args->first->expr);
    if (!v.defined || v.type != QZ_VALUE_TYPE_STRING) {
        // The throw leaves the function, so the value has to be released first.
        qz_value_kill(&v);
        QZ_THROW(0, "string required");
    }
    char *text = strdup(v.v.string->buf);
    qz_value_kill(&v);
    return text;
}

// fn_who passes a stack buffer and fn_echo frees its text right afterwards, so the result must own
// a copy.
void set_string(qz_value_t *retval, const char *text)
{
    retval->type = QZ_VALUE_TYPE_STRING;
    retval->v.string = qz_string_create(text, -1);
    retval->defined = 1;
}

// "exporter/caller": which module the host passed, which one it put in the context.
void fn_who(qz_expr_eval_ctx_t *ctx, qz_module_t *m, qz_value_t *retval, int num_args, qz_expr_list_t *args)
{
    QZ_ASSERT(num_args == 0 && args == NULL);
    char buf[256];
    // Called from module in on an instance named ex, this gives ex/in; a dash stands for a context
    // without a module.
    snprintf(buf, sizeof(buf), "%s/%s", m->name, ctx->module != nullptr ? ctx->module->name : "-");
    set_string(retval, buf);
}

void fn_bumps(qz_expr_eval_ctx_t *, qz_module_t *m, qz_value_t *retval, int, qz_expr_list_t *)
{
    retval->type = QZ_VALUE_TYPE_INTEGER;
    retval->v.integer = conf_of(m)->bumps;
    retval->defined = 1;
}

void fn_echo(qz_expr_eval_ctx_t *ctx, qz_module_t *, qz_value_t *retval, int num_args, qz_expr_list_t *args)
{
    QZ_ASSERT(num_args == 1);
    char *text = first_string(ctx, args);
    set_string(retval, text);
    free(text);
}

// Raises on every call and so leaves its result unset, although it is registered as returning a
// string.
void fn_boom(qz_expr_eval_ctx_t *, qz_module_t *m, qz_value_t *, int, qz_expr_list_t *)
{
    QZ_THROW(0, "boom in %s", m->name);
}

void proc_bump(qz_expr_eval_ctx_t *ctx, qz_module_t *m, qz_expr_list_t *args)
{
    QZ_ASSERT(args == NULL);
    conf_of(m)->bumps++;
    QZ_LOG_INFO("bump on %s from %s", m->name, ctx->module != nullptr ? ctx->module->name : "-");
}

// Private the way the modules of the system are: it checks its caller itself.
void proc_guarded(qz_expr_eval_ctx_t *ctx, qz_module_t *m, qz_expr_list_t *)
{
    // Compares instances, not kinds of module: a second instance of this same plug-in is refused
    // too.
    if (ctx->module != m)
        QZ_THROW(0, "private procedure %s->guarded() called from %s", m->name, ctx->module->name);
    QZ_LOG_INFO("guarded on %s", m->name);
}

void proc_fail(qz_expr_eval_ctx_t *ctx, qz_module_t *, qz_expr_list_t *args)
{
    char *text = first_string(ctx, args);
    qz_exception_t e;
    // The message is formatted into the exception while text still exists. Throwing straight away
    // with text as an argument would leave no chance to free it.
    qz_exception_init(&e, nullptr, __FILE__, __LINE__, __func__, 0, "failing: %s", text);
    free(text);
    qz_exception_throw(QZ_LOGMODULE, &e);
}

const char *const kOneName[] = {"text", nullptr};
const int kOneString[] = {QZ_VALUE_TYPE_STRING};

// The cast to a void pointer drops the signature, so the kind must fit the function: functions
// take a result and an argument count, procedures take neither. The value type has to match what
// the function stores in its result.
qz_api_declaration_t g_funcs[] = {
    {{nullptr, nullptr, nullptr},
     "who",
     QZ_API_KIND_FUNCTION,
     reinterpret_cast<void *>(fn_who),
     QZ_VALUE_TYPE_STRING,
     nullptr,
     nullptr},
    {{nullptr, nullptr, nullptr},
     "bumps",
     QZ_API_KIND_FUNCTION,
     reinterpret_cast<void *>(fn_bumps),
     QZ_VALUE_TYPE_INTEGER,
     nullptr,
     nullptr},
    {{nullptr, nullptr, nullptr},
     "echo",
     QZ_API_KIND_FUNCTION,
     reinterpret_cast<void *>(fn_echo),
     QZ_VALUE_TYPE_STRING,
     kOneName,
     kOneString},
    {{nullptr, nullptr, nullptr},
     "boom",
     QZ_API_KIND_FUNCTION,
     reinterpret_cast<void *>(fn_boom),
     QZ_VALUE_TYPE_STRING,
     nullptr,
     nullptr},
};

qz_api_declaration_t g_procs[] = {
    {{nullptr, nullptr, nullptr},
     "bump",
     QZ_API_KIND_PROCEDURE,
     reinterpret_cast<void *>(proc_bump),
     0,
     nullptr,
     nullptr},
    {{nullptr, nullptr, nullptr},
     "guarded",
     QZ_API_KIND_PROCEDURE,
     reinterpret_cast<void *>(proc_guarded),
     0,
     nullptr,
     nullptr},
    {{nullptr, nullptr, nullptr},
     "fail",
     QZ_API_KIND_PROCEDURE,
     reinterpret_cast<void *>(proc_fail),
     1,
     kOneName,
     kOneString},
};

// The counts are written by hand and must follow the tables: 4 functions, 3 procedures.
qz_module_exports_t g_exports = {4, g_funcs, 3, g_procs};

}  // namespace

extern "C" {

// C linkage keeps the symbol's name unmangled, so it can be looked up by that name. Callbacks left
// null have no work here; exports ties the two tables to the module.
QZ_EXPORT qz_module_descriptor_t qz_rt_exports_module = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = nullptr,
    .config = exports_config,
    .start = exports_start,
    .stop = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .init = nullptr,
    .shutdown = nullptr,
    .event = exports_event,
    .reserved = nullptr,
    .exports = &g_exports,
};

}  // extern "C"
