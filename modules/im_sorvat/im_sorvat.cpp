/*
 * im_sorvat: file integrity monitoring. Walks the configured files and
 * directories in time slices, digests files, compares each object with its
 * baseline entry in a persistent key-value store and reports new, changed,
 * renamed and deleted objects as records.
 *
 * This file holds the configuration and the daemon's entry points; the
 * concerns behind them are in the files im_sorvat_internal.h lists.
 */
#define QZ_LOGMODULE 3

#include <apr_atomic.h>
#include <apr_strings.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

#include "im_sorvat_internal.h"
#include "qz/guard.h"
#include "qz/own.h"

extern "C" {
extern qz_api_declaration_t qz_api_declarations_im_sorvat_funcs[];
extern qz_api_declaration_t qz_api_declarations_im_sorvat_procs[];
}

namespace {

using namespace sorvat;

// APR intervals are in microseconds, so 9000000 is 9 s and the pause of 200000 is 0.2 s.
// config_framed copies the three limits into the configuration record, where they can differ from
// one instance to another.
constexpr apr_interval_time_t kSliceTime = 9000000;
constexpr uint64_t kSliceRecords = 99;
constexpr apr_interval_time_t kSlicePause = 200000;
/* Ten years: a longer interval would overflow the event's time. */
constexpr double kMaxScanInterval = 315360000.0;

// The default behind conf->now. Code that stamps records calls the pointer, so replacing it moves
// the clock without touching the callers.
apr_time_t wall_now()
{
    return apr_time_now();
}

/* One number and nothing after it but blanks: "10MB" must not pass as 10. */
template <typename T>
bool parse_whole(const char *text, T *out)
{
    // %n stores how many characters were read and does not count in sscanf's result, so 1 means
    // that the number was found. For "10MB" used is 2 and the text left is "MB", which fails; for
    // "10 " the blank is skipped and the end is reached. Empty text gives EOF and fails too. *out
    // may already be overwritten when the result is false.
    int used = 0;
    int got = 0;
    if constexpr (std::is_same_v<T, float>)
        got = sscanf(text, "%f%n", out, &used);
    else
        got = sscanf(text, "%ld%n", out, &used);
    if (got != 1)
        return false;
    return text[used + strspn(text + used, " \t")] == '\0';
}

// Must not be called while a scan event is pending: start_framed asserts that there is none, and
// im_sorvat_resume drops it first.
void im_sorvat_add_scan_event(qz_module_t *module)
{
    const im_sorvat_conf *imconf = conf_of(module);
    QZ_ASSERT(imconf->scan_event == NULL);
    schedule_scan(module, 0);
}

// Builds the configuration record in three steps: defaults, one pass over the directives, then the
// settings looked up by name after the loop. Nothing is opened here; the digest name and the
// baseline store are first tried in start_framed.
int config_framed(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    QZ_ASSERT_RET(module->pool != NULL, FALSE);
    QZ_ASSERT(module->directives != NULL);
    // The zero fill matters: the fields not set below start as null or 0, and start_framed asserts
    // just that for its pools, buffers, event and scan times.
    auto *conf = static_cast<im_sorvat_conf *>(apr_pcalloc(module->pool, sizeof(im_sorvat_conf)));
    module->config = conf;
    // In seconds: one day, unless ScanInterval says otherwise.
    conf->scan_interval = 86400.0f;
    conf->recursive = 0;
    conf->follow_symlinks = 0;
    conf->noescape = 0;
    conf->file_directives = apr_array_make(module->pool, 4, sizeof(im_sorvat_path_descr));
    conf->exclude_directives = apr_array_make(module->pool, 4, sizeof(im_sorvat_path_descr));
    // 0 would be a valid index into the File entries, so the zeroed record does not yet mean that
    // no scan is under way.
    conf->state.directive_idx = -1;
    conf->slice_time_limit = kSliceTime;
    conf->slice_record_limit = kSliceRecords;
    conf->slice_pause = kSlicePause;
    conf->now = wall_now;

    for (qz_directive_t *d = module->directives; d != nullptr; d = d->next) {
        const char *kw = d->directive;
        // A directive without an argument is handled as an empty one, so the checks below refuse
        // it instead of reading a null pointer.
        const char *args = d->args != nullptr ? d->args : "";
        if (qz_module_common_keyword(kw))
            continue;
        if (strcasecmp(kw, "File") == 0 || strcasecmp(kw, "Exclude") == 0) {
            auto *descr = static_cast<im_sorvat_path_descr *>(apr_pcalloc(module->pool, sizeof(im_sorvat_path_descr)));
            // Both flags carry the outcome out of the try block. The configuration error is raised
            // after QZ_END_TRY, where the handler below can no longer catch it.
            bool failed = false;
            bool empty = false;
            QZ_TRY
            {
                descr->expr = qz_expr_parse(module, args, module->pool, d->cfgfile, d->line, d->flags);
                if (descr->expr == nullptr)
                    QZ_THROW(0, "invalid or empty expression for File/Exclude: '%s'", args);
                if (descr->expr->rettype != QZ_VALUE_TYPE_STRING && descr->expr->rettype != QZ_VALUE_TYPE_UNKNOWN)
                    QZ_THROW(0, "string type required in expression, found '%s'",
                             qz_value_type_to_string(descr->expr->rettype));
                if (descr->expr->type == QZ_EXPR_TYPE_VALUE) {
                    // A constant expression is evaluated once, here, and its text kept in path.
                    // Any other expression keeps is_static at 0 and has an empty path.
                    if (descr->expr->value.defined != TRUE) {
                        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__,
                                            "descr.expr->value.defined == TRUE");
                        QZ_THROW(0, "invalid or empty expression for File/Exclude: '%s'", args);
                    }
                    // Needed although rettype was tested above: that test lets an unknown type
                    // through, and a constant shows its real type only in its value.
                    if (descr->expr->value.type != QZ_VALUE_TYPE_STRING)
                        QZ_THROW(0, "%s File/Exclude directive evaluated to '%s', string type required", module->name,
                                 qz_value_type_to_string(descr->expr->value.type));
                    const qz_string_t *s = descr->expr->value.v.string;
                    empty = s == nullptr || s->len == 0;
                    apr_cpystrn(descr->path, s != nullptr ? s->buf : "", sizeof(descr->path));
                    descr->is_static = 1;
                }
                // The argument text stands for the entry in the stored configuration string.
                descr->text = args;
            }
            QZ_CATCH(e)
            {
                qz_log_exception(QZ_LOGMODULE, e, NULL);
                failed = true;
            }
            QZ_END_TRY;
            if (failed)
                QZ_CONF_ERROR(d, "invalid expression in 'File/Exclude', string type required");
            // An empty name would silently match nothing.
            if (empty)
                QZ_CONF_ERROR(d, "invalid or empty expression for File/Exclude: '%s'", args);
            // File and Exclude entries are parsed alike and differ only in the array they join.
            // The descriptor is copied whole, path buffer included, while text and expr stay
            // shared pointers.
            apr_array_header_t *arr = strcasecmp(kw, "File") == 0 ? conf->file_directives : conf->exclude_directives;
            *static_cast<im_sorvat_path_descr *>(apr_array_push(arr)) = *descr;
        } else if (strcasecmp(kw, "ScanInterval") == 0) {
            // sscanf accepts "inf" and "nan", and a NaN compares false with any limit, so the
            // finiteness test has to stand beside the upper bound. Zero and negative numbers pass;
            // with them start_framed schedules no scan.
            if (!parse_whole(args, &conf->scan_interval) || !std::isfinite(conf->scan_interval) ||
                conf->scan_interval > kMaxScanInterval)
                QZ_CONF_ERROR(d, "invalid ScanInterval: %s", args);
        } else if (strcasecmp(kw, "ExcludeSize") == 0) {
            // Zero is refused as a setting, so an exclude_size of 0 can only mean that the
            // directive was not given.
            long v = 0;
            if (!parse_whole(args, &v) || v <= 0)
                QZ_CONF_ERROR(d, "invalid '%s' value: %s", kw, args);
            conf->exclude_size = v;
        } else if (strcasecmp(kw, "Recursive") == 0 || strcasecmp(kw, "FollowSymlinks") == 0 ||
                   strcasecmp(kw, "Digest") == 0) {
            // These three are read by name after the loop. They are listed here only to keep them
            // from ending as invalid keywords.
            continue;
        } else if (strcasecmp(kw, "NoEscape") == 0) {
            // The directive's value is not used: noescape is taken from the global setting below.
            qz_log(0, QZ_LOGLEVEL_WARNING, QZ_LOGMODULE,
                   "The 'NoEscape' directive at %s:%d has been deprecated, use 'EscapeGlobPatterns' global directive "
                   "instead",
                   d->cfgfile != nullptr ? d->cfgfile : "", d->line);
        } else {
            QZ_CONF_ERROR(d, "invalid keyword: %s", kw);
        }
    }
    const char *digest = qz_cfg_get_value(module->directives, "digest");
    // Only the name is kept here. An unknown digest therefore passes configuration and is refused
    // when the module starts.
    conf->md_type = apr_pstrdup(module->pool, digest != nullptr ? digest : "SHA1");
    qz_cfg_get_boolean(module->directives, "recursive", &conf->recursive);
    qz_cfg_get_boolean(module->directives, "FollowSymlinks", &conf->follow_symlinks);
    // The two settings have opposite senses: escape_glob_patterns 0 gives noescape 1.
    conf->noescape = qz_ctx_get()->escape_glob_patterns == 0 ? 1 : 0;
    if (conf->file_directives->nelts == 0)
        QZ_CONF_ERROR(module->directives, "'File' missing for module im_sorvat");
    // Registers OpenSSL's digests by name, for the EVP_get_digestbyname lookup in start_framed.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    return TRUE;
}

// Expects the record as config_framed or stop_framed left it, which the assertions check. The
// digest is settled before the store is loaded, the outcome of the load decides how the baseline
// is marked and reported, and the first scan event comes last, when everything a scan uses is in
// place.
void start_framed(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    const im_sorvat_conf *imconf = conf;
    QZ_ASSERT(imconf->container_pool == NULL);
    QZ_ASSERT(imconf->files_kvs == NULL);
    QZ_ASSERT(imconf->prev_entry_buf == NULL);
    QZ_ASSERT(imconf->entry_buf == NULL);
    QZ_ASSERT(imconf->scan_event == NULL);
    QZ_ASSERT(imconf->tmp_pool == NULL);
    QZ_ASSERT(imconf->md_type != NULL);
    QZ_ASSERT(imconf->scan_main_start == 0);
    QZ_ASSERT(imconf->scan_start == 0);
    if (conf->md == nullptr) {
        conf->md = EVP_get_digestbyname(conf->md_type);
        if (conf->md == nullptr)
            QZ_CONF_ERROR(module->directives, "Unknown 'Digest' '%s' for module im_sorvat", conf->md_type);
    }
    if (conf->md_fetched == nullptr) {
        // A failed fetch is not an error here: md_fetched stays null, and the error queue is
        // cleared so that a later OpenSSL call is not blamed for it.
        conf->md_fetched = EVP_MD_fetch(NULL, EVP_MD_get0_name(conf->md), NULL);
        ERR_clear_error();
    }
    conf->container_pool = qz_pool_create_child(module->pool);
    conf->tmp_pool = qz_pool_create_child(module->pool);
    visited_create(module);
    // The read buffer comes from the module pool and stop_framed leaves it alone, so a restart
    // takes it up again instead of allocating another.
    if (conf->read_buf == nullptr)
        conf->read_buf = static_cast<unsigned char *>(apr_palloc(module->pool, kReadBlock));
    std::string reason;
    store_load loaded = load_container(module, &reason);
    conf->prev_entry_buf = qz_string_new();
    conf->entry_buf = qz_string_new();
    destroy_scan_state(module);
    if (loaded == store_load::unusable)
        return;  // load_container said why
    if (loaded != store_load::loaded) {
        // A stored configuration string is the trace of an earlier baseline.
        char *text = nullptr;
        qz_config_cache_get_string(module->name, IM_SORVAT_CFG_KEY, &text);
        if (text != nullptr || loaded == store_load::damaged)
            report_new_baseline(module, reason);
        else
            QZ_LOG_INFO("Module '%s': no baseline yet, one is being made", module->name);
        // The string from the cache is freed here; when none was stored, text is still null and
        // free does nothing.
        free(text);
    }
    // A first scan cut short is continued, not reported, by the next one.
    if (loaded == store_load::loaded)
        load_baseline_mark(module);
    else
        set_baseline_mark(module, false);
    config_change_check(module, loaded == store_load::loaded);
    qz_config_cache_flush();
    // Without an open store there is nothing to compare with, so no scan is scheduled.
    // im_sorvat_event, im_sorvat_resume and im_sorvat_request_scan make the same test.
    if (conf->files_kvs == nullptr)
        return;
    if (conf->scan_interval > 0)
        im_sorvat_add_scan_event(module);
}

// A daemon exception or configuration error goes to the daemon as it is, as
// configuration failures do; anything else becomes a daemon exception.
int im_sorvat_config(qz_module_t *module)
{
    // Carries the result out of the lambda; it becomes TRUE only when config_framed runs to its
    // end.
    int rc = FALSE;
    qz::raising_guard(QZ_LOGMODULE, "im_sorvat: configuration", [&] { rc = config_framed(module); });
    return rc;
}

void im_sorvat_start(qz_module_t *module)
{
    // The message is put together before the guarded call, so it is ready if that call fails.
    // snprintf cuts a long module name to fit.
    char context[256];
    snprintf(context, sizeof(context), "Module '%s' could not start", module->name);
    qz::entry_guard(QZ_LOGMODULE, context, [&] { start_framed(module); });
}

// Undoes start_framed so that the module can be started again: each field that start asserts to be
// empty must be emptied here. The store is closed first, while its pools still exist.
void stop_framed(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    close_container(conf, false);
    // What start made goes to owners, which free it as they go (the record
    // itself lives in the module pool); the fields are left empty.
    qz::string_ptr(std::exchange(conf->prev_entry_buf, nullptr));
    qz::string_ptr(std::exchange(conf->entry_buf, nullptr));
    // Each owner is a temporary that ends with its own statement, so things are released in the
    // order of these lines.
    qz::pool_guard(std::exchange(conf->container_pool, nullptr));
    qz::pool_guard(std::exchange(conf->tmp_pool, nullptr));
    qz::md_ptr(std::exchange(conf->md_fetched, nullptr));
    qz::md_ctx_ptr(std::exchange(conf->spare_mdctx, nullptr));
    destroy_scan_state(module);
    drop_scan_event(conf);
    conf->scan_main_start = 0;
    conf->scan_start = 0;
    // md came from a lookup by name and is not owned, unlike md_fetched, so it is only cleared.
    // The next start looks it up again.
    conf->md = nullptr;
    conf->suspended = 0;
    conf->deleting = 0;
    apr_atomic_set32(&conf->scanning, 0);
    visited_clear(conf);
    qz_config_cache_flush();
}

void im_sorvat_stop(qz_module_t *module)
{
    char context[256];
    snprintf(context, sizeof(context), "Module '%s' could not stop", module->name);
    qz::entry_guard(QZ_LOGMODULE, context, [&] { stop_framed(module); });
}

// Drops only the pending event. The store and the scan state are not touched here, so a scan cut
// between slices keeps its place.
void im_sorvat_pause(qz_module_t *module)
{
    qz::entry_guard(QZ_LOGMODULE, "im_sorvat: pause", [&] { drop_scan_event(conf_of(module)); });
}

void im_sorvat_resume(qz_module_t *module)
{
    qz::entry_guard(QZ_LOGMODULE, "im_sorvat: resume", [&] {
        im_sorvat_conf *conf = conf_of(module);
        // im_sorvat_add_scan_event asserts that no event is pending, so one left over has to go
        // first.
        drop_scan_event(conf);
        if (conf->files_kvs != nullptr)
            im_sorvat_add_scan_event(module);
    });
}

// Runs one slice of the scan for each accepted event. An event that is not the pending one is
// ignored while another is pending, since that one will still arrive; with none pending, it is
// taken as a scan event.
void im_sorvat_event(qz_module_t *module, qz_event_t *event)
{
    im_sorvat_conf *conf = conf_of(module);
    // The delivered event is the daemon's from now on.
    if (event == conf->scan_event) {
        // Cleared before the status checks and the slice, so that no early return leaves a pointer
        // to an event the module no longer owns.
        conf->scan_event = nullptr;
    } else if (conf->scan_event != nullptr) {
        QZ_LOG_DEBUG("Module '%s': extra scan event ignored", module->name);
        return;
    }
    if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING) {
        QZ_LOG_DEBUG("module %s not running, not reading any more data", module->name);
        return;
    }
    if (event->type != QZ_EVENT_READ)
        QZ_PANIC("invalid event type: %d", event->type);
    if (conf->files_kvs == nullptr)
        return;
    char context[256];
    snprintf(context, sizeof(context), "Module '%s': FIM scan failed", module->name);
    // The guard returns false when the slice failed. The scan is then given up, not resumed from a
    // state that was left halfway.
    if (!qz::entry_guard(QZ_LOGMODULE, context, [&] { scan_slice(module); }))
        abandon_scan(module);
}

}  // namespace

// Asks for a scan without delay. Unlike im_sorvat_add_scan_event it does not assert that no event
// is pending, so it can be called between slices or while a scan is due.
void im_sorvat_request_scan(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->files_kvs == nullptr)
        return;
    schedule_scan(module, 0);
}

extern "C" {

// The counts must agree with the tables declared at the top: an entry added there is not exported
// until its count is raised.
QZ_EXPORT qz_module_exports_t qz_module_exports_im_sorvat = {
    .num_funcs = 1,
    .funcs = qz_api_declarations_im_sorvat_funcs,
    .num_procs = 1,
    .procs = qz_api_declarations_im_sorvat_procs,
};

// The module's entry in the daemon. The callbacks are the guarded wrappers, not the framed
// functions, which may throw; null marks a hook this module does not provide.
QZ_EXPORT qz_module_descriptor_t qz_im_sorvat_module = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = nullptr,
    .config = im_sorvat_config,
    .start = im_sorvat_start,
    .stop = im_sorvat_stop,
    .pause = im_sorvat_pause,
    .resume = im_sorvat_resume,
    .init = nullptr,
    .shutdown = nullptr,
    .event = im_sorvat_event,
    .reserved = nullptr,
    .exports = &qz_module_exports_im_sorvat,
};

}  // extern "C"
