/* Where statements of the configuration language run: Exec directives of
 * inputs and outputs, Schedule blocks, and qzhost_exec. */
#define QZ_LOGMODULE 3
#include "lang.h"
#include "qz/own.h"
#include "runtime.h"

#include <strings.h>

namespace qzrt {
namespace {

// Compiles Exec and Schedule directives into statement lists at load time and runs them later.
// exec_configure fills a module's state with one list for records and one entry for each schedule;
// exec_record runs the first. schedules_start posts a timed event for each entry, the event loop
// hands it to schedule_fire, and that posts the same event again for the next turn.
// qzhost_exec_record stores nothing in the state: it parses a text and runs it at once.
bool iequals(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Does not return null: an empty argument or a parse error becomes a ConfigError with the
// directive's own line.
StatementList *parse_or_fail(qz_module_t *module, const std::string &file, const RawDirective &d, bool with_record)
{
    if (d.args.empty())
        throw ConfigError{file, d.line, "'Exec' needs a statement"};
    std::string err;
    StatementList *list =
        statements_parse(module, d.args.c_str(), module->pool, file.c_str(), d.line, with_record, err);
    if (list == nullptr)
        throw ConfigError{file, d.line, err};
    return list;
}

// "N", "N sec", "N msec", "N min", "N hour", "N day": an interval in us.
bool parse_every(const std::string &text, apr_interval_time_t &out)
{
    size_t i = 0;
    int64_t n = 0;
    // Reads up to ten digits. An eleventh would be left over for the unit and match no word, so
    // the value is refused.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 10)
        n = n * 10 + (text[i++] - '0');
    // With an interval of 0, schedule_fire would post an event that is due again at once, round
    // after round.
    if (i == 0 || n <= 0)
        return false;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    // The rest must match a word in full; no unit means seconds. "5 min" gives n = 5 and 5 * 60 *
    // 1000000 = 300000000 us.
    std::string unit = text.substr(i);
    static const struct {
        const char *word;
        int64_t us;
    } units[] = {{"", APR_USEC_PER_SEC},
                 {"sec", APR_USEC_PER_SEC},
                 {"second", APR_USEC_PER_SEC},
                 {"seconds", APR_USEC_PER_SEC},
                 {"msec", 1000},
                 {"min", 60 * APR_USEC_PER_SEC},
                 {"minute", 60 * APR_USEC_PER_SEC},
                 {"minutes", 60 * APR_USEC_PER_SEC},
                 {"hour", 3600 * APR_USEC_PER_SEC},
                 {"hours", 3600 * APR_USEC_PER_SEC},
                 {"day", 86400 * APR_USEC_PER_SEC},
                 {"days", 86400 * APR_USEC_PER_SEC}};
    for (const auto &u : units) {
        if (!iequals(unit, u.word))
            continue;
        out = n * u.us;
        return true;
    }
    return false;
}

void configure_schedule(qz_module_t *module, ModuleState *st, const std::string &file, const RawSchedule &rs)
{
    ScheduleEntry entry;
    entry.file = file;
    entry.line = rs.line;
    // Zeroed memory is an empty list, which the test of first below depends on.
    entry.statements = static_cast<StatementList *>(apr_pcalloc(module->pool, sizeof(StatementList)));
    bool have_every = false;
    for (const RawDirective &d : rs.directives) {
        if (iequals(d.keyword, "Every")) {
            if (have_every)
                throw ConfigError{file, d.line, "'Every' is already defined"};
            if (!parse_every(d.args, entry.every))
                throw ConfigError{file, d.line,
                                  "invalid Every '" + d.args +
                                      "' (a positive number, then sec, msec, min, hour or day)"};
            have_every = true;
        } else if (iequals(d.keyword, "Exec")) {
            // A schedule runs without a record.
            statements_append(entry.statements, parse_or_fail(module, file, d, false));
        } else {
            throw ConfigError{file, d.line, "unknown directive '" + d.keyword + "' in <Schedule>"};
        }
    }
    if (!have_every)
        throw ConfigError{file, rs.line, "<Schedule> needs 'Every'"};
    if (entry.statements->first == nullptr)
        throw ConfigError{file, rs.line, "<Schedule> needs 'Exec'"};
    // schedules_start later puts the addresses of these entries into events, so the entries must
    // stay where they are while the module runs.
    st->schedules.push_back(std::move(entry));
}

}  // namespace

void exec_configure(qz_module_t *module, const RawBlock &block)
{
    ModuleState *st = state_of(module);
    for (const RawDirective &d : block.directives) {
        if (!iequals(d.keyword, "Exec"))
            continue;
        // Made at the first Exec, so a null list tells exec_record that there is nothing to run.
        if (st->exec == nullptr)
            st->exec = static_cast<StatementList *>(apr_pcalloc(module->pool, sizeof(StatementList)));
        statements_append(st->exec, parse_or_fail(module, block.file, d, true));
    }
    for (const RawSchedule &rs : block.schedules)
        configure_schedule(module, st, block.file, rs);
}

void schedules_start(ModuleState *st)
{
    apr_time_t now = apr_time_now();
    for (ScheduleEntry &entry : st->schedules) {
        // The first run comes one interval after the start, not at the start itself. The post may
        // be refused, hence the null test.
        qz_event_t *ev = post_host_event(st->module, kEventSchedule, now + entry.every);
        if (ev != nullptr)
            ev->data = &entry;
    }
}

void schedule_fire(qz_event_t *event)
{
    auto *entry = static_cast<ScheduleEntry *>(event->data);
    qz_module_t *module = event->module;
    // A paused module's schedule waits for its resume; the chain goes on.
    if (qz_module_get_status(module) == QZ_MODULE_STATUS_RUNNING)
        statements_run(entry->statements, module, nullptr);
    apr_time_t now = apr_time_now();
    // Counts from the due time, not from now, so small delays do not add up. With 10 s and a turn
    // due at 100, a run ending at 103 gives 110; one ending at 125 gives 135.
    apr_time_t next = event->time + entry->every;
    // After a long stall the schedule runs once, not once for every missed turn.
    event->time = next > now ? next : now + entry->every;
    // Without delayed, qz_event_add would put the current time in place of the due time. It also
    // frees the event if the statements stopped the module, so nothing here may touch the event
    // after that call.
    event->delayed = 1;
    qz_event_add(event);
}

void exec_record(ModuleState *st, qz_record_t *record)
{
    if (st != nullptr && st->exec != nullptr)
        statements_run(st->exec, st->module, record);
}

}  // namespace qzrt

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
    // Holds the parsed list for this one call, so the statements must have run before the guard
    // goes.
    qz::pool_guard pool = qz::child_pool(nullptr);
    std::string err;
    qzrt::StatementList *list = qzrt::statements_parse(caller, text, pool.get(), "qzhost_exec", 1, true, err);
    if (list == nullptr) {
        QZ_LOG_ERROR("qzhost_exec:1: %s", err.c_str());
        return -1;
    }
    return qzrt::statements_run(list, caller, record);
}

int qzhost_exec(qzhost_t *host, const char *instance, const char *text)
{
    return qzhost_exec_record(host, instance, text, nullptr);
}

}  // extern "C"
