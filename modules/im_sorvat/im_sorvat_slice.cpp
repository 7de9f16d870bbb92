/*
 * im_sorvat's time slices: a scan runs in slices bounded by time and accepted
 * records, on one scan event of the module's that each slice posts again.
 */
#define QZ_LOGMODULE 3

#include <apr_atomic.h>

#include <ctime>

#include "im_sorvat_internal.h"

namespace {

using sorvat::conf_of;

// Shared end of completed and abandoned scans. The caller sets scan_end first, since the logged
// duration is derived from it.
void finish_scan(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    QZ_LOG_INFO("Module '%s': FIM scan finished in %.2f seconds. Scanned folders: %lu Scanned files: %lu Read file "
                "bytes: %lu",
                module->name, static_cast<double>(conf->scan_end - conf->scan_main_start) / 1000000.0,
                static_cast<unsigned long>(conf->scanned_folders), static_cast<unsigned long>(conf->scanned_files),
                static_cast<unsigned long>(conf->read_bytes));
    apr_atomic_set32(&conf->scanning, 0);
    sorvat::visited_clear(conf);
    // The interval counts from the end of this scan: 30 gives 30,000,000 microseconds from now.
    // With zero or less, no further scan is scheduled here.
    if (conf->scan_interval > 0)
        sorvat::schedule_scan(module, apr_time_now() + static_cast<apr_time_t>(1000000.0f * conf->scan_interval));
}

}  // namespace

namespace sorvat {

apr_time_t mono_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds, the remainder dropped: 2 s and 5,500 ns give 2,000,005.
    return static_cast<apr_time_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool slice_spent(const im_sorvat_conf *conf)
{
    // The limits themselves are still allowed: with a record limit of 100, the slice is spent at
    // 101. A refused record ends it whatever budget is left.
    return mono_now() - conf->slice_mono_start > conf->slice_time_limit ||
           conf->event_records > conf->slice_record_limit || conf->record_refused;
}

// Asked before each unit of work. The first call in a slice returns false, so even a tiny time
// limit lets a scan advance; a true result also marks the scan suspended.
bool slice_over(im_sorvat_conf *conf)
{
    if (conf->slice_units > 0 && slice_spent(conf)) {
        conf->suspended = 1;
        return true;
    }
    conf->slice_units++;
    return false;
}

// Keeps at most one pending event, the earliest asked for: with one due at 100, a request for 200
// changes nothing and one for 50 replaces it. A due of 0 means at once and replaces what is
// pending.
void schedule_scan(qz_module_t *module, apr_time_t due)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->scan_event != nullptr) {
        if (due != 0 && conf->scan_event->time <= due)
            return;
        qz_event_remove(conf->scan_event);
        qz_event_free(conf->scan_event);
        conf->scan_event = nullptr;
    }
    qz_event_t *ev = qz_event_new();
    ev->module = module;
    ev->type = QZ_EVENT_READ;
    ev->delayed = due != 0 ? 1 : 0;
    ev->time = due != 0 ? due : apr_time_now();
    ev->priority = module->priority;
    conf->scan_event = qz_event_add(ev);
}

void drop_scan_event(im_sorvat_conf *conf)
{
    if (conf->scan_event == nullptr)
        return;
    qz_event_remove(conf->scan_event);
    qz_event_free(conf->scan_event);
    conf->scan_event = nullptr;
}

// Ends a scan midway. Clearing suspended makes the next slice start a new scan, and a failed sync
// is only logged, so finish_scan still runs.
void abandon_scan(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    destroy_scan_state(module);
    conf->suspended = 0;
    conf->deleting = 0;
    conf->scan_end = conf->now();
    QZ_TRY
    {
        if (conf->files_kvs != nullptr)
            qz_kvs_sync(conf->files_kvs);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
    finish_scan(module);
}

void scan_slice(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    apr_time_t now = conf->now();
    // A resumed scan keeps its totals, start time and visited names; only the budget below is
    // renewed.
    if (conf->suspended == 1) {
        conf->event_records = 0;
    } else {
        QZ_LOG_INFO("Module '%s': FIM scan started", module->name);
        conf->scan_main_start = now;
        conf->scanned_files = conf->scanned_folders = conf->read_bytes = 0;
        apr_atomic_set32(&conf->scanning, 1);
        conf->report_new = conf->baseline_complete != 0 ? 1 : 0;
        conf->scan_count++;
        conf->event_records = 0;
        conf->scan_incomplete = 0;
        conf->deleting = 0;
        // Names left from an earlier scan would make object_processing skip those objects and hide
        // their deletion.
        sorvat::visited_clear(conf);
    }
    conf->suspended = 0;
    conf->record_refused = 0;
    conf->slice_units = 0;
    conf->scan_start = conf->now();
    conf->slice_mono_start = mono_now();
    conf->scan_end = 0;
    // When deletions were cut short, the walk is already done and directive_idx is back at -1;
    // without this test the walk would start over at entry 0.
    if (conf->deleting == 0) {
        if (state->directive_idx < 0) {
            QZ_ASSERT(conf->file_directives->nelts > 0);
            state->directive_idx = 0;
            make_current(module, 0);
        }
        walk(module);
        if (conf->suspended == 0) {
            destroy_scan_state(module);
            if (conf->scan_incomplete)
                QZ_LOG_WARNING("Module '%s': not every File entry was scanned, deleted objects are not reported",
                               module->name);
            else
                conf->deleting = 1;
        }
    }
    // The deletions share the slices' budget with the walk.
    if (conf->suspended == 0 && conf->deleting == 1 && !filedelete_detector(module))
        conf->suspended = 1;
    // Runs before a pause too, so each slice's entries are synced before the next one is
    // scheduled.
    qz_kvs_sync(conf->files_kvs);
    if (conf->suspended == 1) {
        schedule_scan(module, apr_time_now() + conf->slice_pause);
        return;
    }
    conf->deleting = 0;
    conf->scan_end = conf->now();
    if (conf->baseline_complete == 0) {
        // Only after the store holds the whole first scan.
        sorvat::set_baseline_mark(module, true);
        qz_config_cache_flush();
    }
    finish_scan(module);
}

}  // namespace sorvat
