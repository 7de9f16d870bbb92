/* Record flow: records handed over by inputs go to the queues of the outputs
 * their routes name. */
#define QZ_LOGMODULE 3
#include "runtime.h"

namespace qzrt {

qz_logqueue_t *queue_new(void)
{
    auto *q = new qz_logqueue_t;
    q->cursor = q->entries.end();
    return q;
}

void queue_free(qz_logqueue_t *queue)
{
    if (queue == nullptr)
        return;
    for (auto &e : queue->entries)
        qz_record_free(e.record);
    delete queue;
}

void queue_push(qz_module_t *module, qz_record_t *record)
{
    qz_logqueue_t *q = module->queue;
    uint64_t size = qz_record_size(record);
    q->entries.push_back(qz_logqueue_t::Entry{record, size});
    q->index[record] = std::prev(q->entries.end());
    q->bytes += size;
    if (ModuleState *st = state_of(module))
        post_data_available(st);
}

} // namespace qzrt

using namespace qzrt;

extern "C" {

// Records that no route takes are dropped; the host has still taken them, so
// the call reports them accepted.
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
    if (it == st->host->fanout.end() || it->second.empty()) {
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
    if (q == nullptr || q->entries.empty())
        return nullptr;
    std::list<qz_logqueue_t::Entry>::iterator it;
    uint32_t pos;
    if (prev == nullptr) {
        it = q->entries.begin();
        pos = 0;
    } else if (q->cursor_record == prev && q->cursor != q->entries.end()) {
        it = std::next(q->cursor);
        pos = q->cursor_pos + 1;
    } else {
        // Not where the last peek stopped: find it within the batch.
        it = q->entries.begin();
        pos = 0;
        while (it != q->entries.end() && pos < q->batch_size && it->record != prev) {
            ++it;
            ++pos;
        }
        if (it == q->entries.end() || pos >= q->batch_size)
            return nullptr;
        ++it;
        ++pos;
    }
    if (it == q->entries.end() || pos >= q->batch_size)
        return nullptr;
    q->cursor = it;
    q->cursor_pos = pos;
    q->cursor_record = it->record;
    return it->record;
}

void qz_module_logqueue_remove(qz_module_t *module, qz_record_t *record)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(record != NULL, );
    qz_logqueue_t *q = module->queue;
    if (q == nullptr || q->index.count(record) == 0) {
        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "record is in the module's queue");
        return;
    }
    auto found = q->index.find(record);
    auto it = found->second;
    // Positions behind a removed record shift: the next peek finds its place again.
    q->cursor_record = nullptr;
    q->cursor = q->entries.end();
    q->bytes -= it->size;
    q->entries.erase(it);
    q->index.erase(found);
}

uint64_t qz_logqueue_size_bytes(qz_logqueue_t *queue)
{
    return queue != nullptr ? queue->bytes : 0;
}

} // extern "C"
