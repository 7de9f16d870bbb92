/* The generic stack: an APR array of elements whose copies live on the heap. */
#define QZ_LOGMODULE 3

#include "stack.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps copied byte blocks in an APR array inside a child pool, while the copies themselves come
// from a pair of callbacks, malloc and free unless the caller gives others. A push duplicates the
// bytes first and then adds the element, and a pop merely lowers the count. Releasing a copy is
// therefore a separate step, which qz_stack_clear and qz_stack_destroy do themselves. This default
// duplicator returns null for null data or a zero size, which makes the push fail.
void *default_duplicate_fn(const void *data, uint64_t size)
{
    QZ_ASSERT_RET(data, nullptr);
    QZ_ASSERT_RET(size, nullptr);
    void *dup = malloc(size);
    QZ_ASSERT_RET(dup != NULL, nullptr);
    memcpy(dup, data, size);
    return dup;
}

void default_destroy_fn(qz_stack_elem *data)
{
    QZ_ASSERT_RET(data, );
    // Setting the pointer to null after the free turns a second release of the same element into a
    // no-op.
    if (data->data != nullptr) {
        free(data->data);
        data->data = nullptr;
    }
}

}  // namespace

extern "C" {

qz_stack *qz_stack_create(apr_pool_t *pool, qz_stack_duplicate_fn duplicate, qz_stack_destroy_fn destroy)
{
    apr_pool_t *my_pool = nullptr;
    QZ_ASSERT_RET(my_pool = qz_pool_create_child(pool), nullptr);
    auto *stack = static_cast<qz_stack *>(apr_pcalloc(my_pool, sizeof(qz_stack)));
    stack->pool = my_pool;
    stack->arr = apr_array_make(my_pool, 16, sizeof(qz_stack_elem));
    stack->duplicate = duplicate != nullptr ? duplicate : default_duplicate_fn;
    stack->destroy = destroy != nullptr ? destroy : default_destroy_fn;
    return stack;
}

qz_stack_elem *qz_stack_push(qz_stack *stack, const void *data, uint64_t size)
{
    QZ_ASSERT_RET(stack, nullptr);
    QZ_ASSERT_RET(stack->arr, nullptr);
    QZ_ASSERT_RET(stack->pool, nullptr);
    QZ_ASSERT_RET(stack->duplicate, nullptr);
    // Copying comes before apr_array_push, so a failed copy leaves the stack unchanged.
    void *copy = stack->duplicate(data, size);
    if (copy == nullptr)
        return nullptr;
    auto *inserted = static_cast<qz_stack_elem *>(apr_array_push(stack->arr));
    QZ_ASSERT_RET(inserted, nullptr);
    inserted->data = copy;
    inserted->size = size;
    return inserted;
}

qz_stack_elem *qz_stack_push_str(qz_stack *stack, const char *text)
{
    QZ_ASSERT_RET(text, nullptr);
    // The added 1 counts the NUL: "ab" is stored as 3 bytes, and an empty text as 1, which the
    // default duplicator still accepts.
    return qz_stack_push(stack, text, strlen(text) + 1);
}

qz_stack_elem *qz_stack_peek(qz_stack *stack)
{
    QZ_ASSERT_RET(stack, nullptr);
    QZ_ASSERT_RET(stack->arr, nullptr);
    if (stack->arr->nelts == 0)
        return nullptr;
    return &APR_ARRAY_IDX(stack->arr, stack->arr->nelts - 1, qz_stack_elem);
}

void qz_stack_pop(qz_stack *stack)
{
    QZ_ASSERT_RET(stack, );
    QZ_ASSERT_RET(stack->arr, );
    // apr_array_pop only moves the count: the element's memory stays put.
    apr_array_pop(stack->arr);
}

uint64_t qz_stack_size(qz_stack *stack)
{
    QZ_ASSERT_RET(stack, 0);
    QZ_ASSERT_RET(stack->arr, 0);
    return static_cast<uint64_t>(stack->arr->nelts);
}

int qz_stack_isempty(qz_stack *stack)
{
    return qz_stack_size(stack) == 0 ? 1 : 0;
}

void qz_stack_destroy_element(qz_stack *stack, qz_stack_elem *element)
{
    QZ_ASSERT_RET(stack, );
    QZ_ASSERT_RET(element, );
    if (element->data != nullptr)
        stack->destroy(element);
}

void qz_stack_clear(qz_stack *stack)
{
    QZ_ASSERT_RET(stack, );
    QZ_ASSERT_RET(stack->arr, );
    for (qz_stack_elem *e = qz_stack_peek(stack); e != nullptr; e = qz_stack_peek(stack)) {
        qz_stack_pop(stack);
        // The element is still readable here because the pop moved just the count and nothing was
        // pushed since.
        qz_stack_destroy_element(stack, e);
    }
}

void qz_stack_destroy(struct qz_stack **stack)
{
    if (stack == nullptr || *stack == nullptr)
        return;
    struct qz_stack *s = *stack;
    QZ_ASSERT_RET(s->arr, );
    QZ_ASSERT_RET((*stack)->pool, );
    for (int i = 0; i < s->arr->nelts; i++) {
        qz_stack_elem *e = &APR_ARRAY_IDX(s->arr, i, qz_stack_elem);
        if (e->data != nullptr)
            s->destroy(e);
    }
    // The pool holds the record as well as the array, so s is gone after this call; the heap
    // copies had to be released before it.
    apr_pool_destroy(s->pool);
    *stack = nullptr;
}

}  // extern "C"
