/* Record flow: records handed over by inputs go to the queues of the outputs
 * their routes name. */
#define QZ_LOGMODULE 3
#include "runtime.h"

namespace qzrt {
namespace {

constexpr size_t kNotQueued = SIZE_MAX;

size_t index_of(const qz_logqueue_t *q, const qz_record_t *record)
{
    uint64_t seq = record->host_seq;
    if (seq >= q->first_seq && seq - q->first_seq < q->entries.size()) {
        size_t i = static_cast<size_t>(seq - q->first_seq);
        if (q->entries[i].record == record)
            return i;
    }
    // A number that is not this queue's (the record was numbered elsewhere): look.
    for (size_t i = 0; i < q->entries.size(); ++i)
        if (q->entries[i].record == record)
            return i;
    return kNotQueued;
}

// The first record at or after index i, or entries.size().
size_t live_from(const qz_logqueue_t *q, size_t i)
{
    while (i < q->entries.size() && q->entries[i].record == nullptr)
        ++i;
    return i;
}

// Drops the gaps at both ends; renumbers when gaps outnumber the records.
void tidy(qz_logqueue_t *q)
{
    while (!q->entries.empty() && q->entries.front().record == nullptr) {
        q->entries.pop_front();
        ++q->first_seq;
    }
    while (!q->entries.empty() && q->entries.back().record == nullptr)
        q->entries.pop_back();
    size_t gaps = q->entries.size() - q->live;
    if (gaps < 64 || gaps < q->live)
        return;
    std::deque<qz_logqueue_t::Entry> kept;
    for (const auto &e : q->entries) {
        if (e.record == nullptr)
            continue;
        e.record->host_seq = q->first_seq + kept.size();
        kept.push_back(e);
    }
    q->entries.swap(kept);
}

}  // namespace

qz_logqueue_t *queue_new(void)
{
    return new qz_logqueue_t;
}

void queue_free(qz_logqueue_t *queue)
{
    if (queue == nullptr)
        return;
    for (auto &e : queue->entries)
        qz_record_free(e.record);
    delete queue;
}

/* Records an output may hold before the inputs are paused; they run again
 * once every output is back under half of it. */
constexpr size_t kQueueLimit = 100000;

void set_inputs_held(qzhost_t *host, bool held)
{
    host->inputs_held = held;
    for (qz_module_t *m : host->modules) {
        ModuleState *st = state_of(m);
        if (m->type != QZ_MODULE_TYPE_INPUT || st == nullptr || st->phase != Phase::Started)
            continue;
        if (held && st->status == QZ_MODULE_STATUS_RUNNING) {
            st->held = true;
            qzhost_pause_module(host, m->name);
        } else if (!held && st->held) {
            st->held = false;
            qzhost_resume_module(host, m->name);
        }
    }
}

void queue_push(qz_module_t *module, qz_record_t *record)
{
    qz_logqueue_t *q = module->queue;
    uint64_t size = qz_record_size(record);
    record->host_seq = q->first_seq + q->entries.size();
    q->entries.push_back(qz_logqueue_t::Entry{record, size});
    ++q->live;
    q->bytes += size;
    ModuleState *st = state_of(module);
    if (st == nullptr)
        return;
    post_data_available(st);
    if (q->live > kQueueLimit && st->host != nullptr && !st->host->inputs_held) {
        QZ_LOG_WARNING("output %s holds more than %zu records: inputs are paused until it catches up", module->name,
                       kQueueLimit);
        set_inputs_held(st->host, true);
    }
}

/* Inputs held for a full queue run again once every output is under half its limit. */
void release_inputs(qzhost_t *host)
{
    for (qz_module_t *m : host->modules)
        if (m->type == QZ_MODULE_TYPE_OUTPUT && m->queue != nullptr && m->queue->live > kQueueLimit / 2)
            return;
    set_inputs_held(host, false);
}

bool queue_has_room(const qz_module_t *module)
{
    const qz_logqueue_t *q = module->queue;
    return q != nullptr && (q->limit == 0 || q->live < q->limit);
}

}  // namespace qzrt

using namespace qzrt;

extern "C" {

// Records that no route takes are dropped; the host has still taken them, so
// the call reports them accepted. A record that one of its outputs has no
// room for goes nowhere (0): every output gets it, or none.
int qz_module_add_record_input(qz_module_t *module, qz_module_input_t *input, qz_record_t *record)
{
    (void)input;
    QZ_ASSERT_RET(module != NULL, 0);
    QZ_ASSERT_RET(record != NULL, 0);
    ModuleState *st = state_of(module);
    if (st == nullptr || st->host == nullptr) {
        qz_record_free(record);
        return 0;
    }
    auto it = st->host->fanout.find(module);
    bool routed = it != st->host->fanout.end() && !it->second.empty();
    if (routed) {
        for (qz_module_t *out : it->second) {
            if (queue_has_room(out))
                continue;
            QZ_LOG_DEBUG("the queue of %s is full (%zu records): a record of %s is refused", out->name,
                         out->queue->limit, module->name);
            qz_record_free(record);
            return 0;
        }
    }
    exec_record(st, record);
    if (!routed) {
        qz_record_free(record);
        return 1;
    }
    const std::vector<qz_module_t *> &outs = it->second;
    for (size_t i = 1; i < outs.size(); ++i)
        queue_push(outs[i], qz_record_clone(record));
    queue_push(outs[0], record);
    return 1;
}

qz_record_t *qz_module_logqueue_peek_batch_record(qz_module_t *module, qz_record_t *prev)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    qz_logqueue_t *q = module->queue;
    if (q == nullptr || q->live == 0)
        return nullptr;
    size_t i;
    uint32_t pos;
    size_t at_cursor = q->cursor_record != nullptr ? static_cast<size_t>(q->cursor_seq - q->first_seq) : 0;
    if (prev == nullptr) {
        i = live_from(q, 0);
        pos = 0;
    } else if (q->cursor_record == prev && at_cursor < q->entries.size() && q->entries[at_cursor].record == prev) {
        i = live_from(q, at_cursor + 1);
        pos = q->cursor_pos + 1;
    } else {
        // Not where the last peek stopped: find it within the batch.
        i = live_from(q, 0);
        pos = 0;
        while (i < q->entries.size() && pos < q->batch_size && q->entries[i].record != prev) {
            i = live_from(q, i + 1);
            ++pos;
        }
        if (i >= q->entries.size() || pos >= q->batch_size)
            return nullptr;
        i = live_from(q, i + 1);
        ++pos;
    }
    if (i >= q->entries.size() || pos >= q->batch_size)
        return nullptr;
    qz_logqueue_t::Entry &entry = q->entries[i];
    q->cursor_record = entry.record;
    q->cursor_seq = q->first_seq + i;
    q->cursor_pos = pos;
    if (!entry.executed) {
        // While the output takes the record: its statements may call the output's own procedures.
        entry.executed = true;
        qz_record_t *record = entry.record;
        exec_record(state_of(module), record);
        return record;
    }
    return entry.record;
}

void qz_module_logqueue_remove(qz_module_t *module, qz_record_t *record)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(record != NULL, );
    qz_logqueue_t *q = module->queue;
    size_t i = q != nullptr ? index_of(q, record) : kNotQueued;
    if (i == kNotQueued) {
        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "record is in the module's queue");
        return;
    }
    // Positions behind a removed record shift: the next peek finds its place again.
    q->cursor_record = nullptr;
    q->bytes -= q->entries[i].size;
    q->entries[i].record = nullptr;
    --q->live;
    tidy(q);
    ModuleState *st = state_of(module);
    if (st != nullptr && st->host != nullptr && st->host->inputs_held && q->live <= kQueueLimit / 2)
        release_inputs(st->host);
}

uint64_t qz_logqueue_size_bytes(qz_logqueue_t *queue)
{
    return queue != nullptr ? queue->bytes : 0;
}

}  // extern "C"
