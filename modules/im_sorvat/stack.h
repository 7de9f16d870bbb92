/*
 * A last-in, first-out stack of copied byte blocks. The stack owns every copy
 * it stores: destroy_element, clear and destroy release them.
 */
#ifndef QZ_STACK_H
#define QZ_STACK_H

#include <stdint.h>

#include <apr_pools.h>
#include <apr_tables.h>

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qz_stack_elem {
    void *data; /* the copy; the release may set it to NULL */
    uint64_t size;
} qz_stack_elem;

typedef void *(*qz_stack_duplicate_fn)(const void *data, uint64_t size);
typedef void (*qz_stack_destroy_fn)(qz_stack_elem *element);

typedef struct qz_stack {
    apr_pool_t *pool;        /* holds the record and its element array */
    apr_array_header_t *arr; /* qz_stack_elem, bottom first */
    qz_stack_duplicate_fn duplicate;
    qz_stack_destroy_fn destroy;
} qz_stack;

/* NULL functions take the defaults: malloc'd copies released with free. */
QZ_EXPORT qz_stack *qz_stack_create(apr_pool_t *pool, qz_stack_duplicate_fn duplicate, qz_stack_destroy_fn destroy);
QZ_EXPORT qz_stack_elem *qz_stack_push(qz_stack *stack, const void *data, uint64_t size);
/* Pushes the text with its NUL. */
QZ_EXPORT qz_stack_elem *qz_stack_push_str(qz_stack *stack, const char *text);
/* The top element, left on the stack, or NULL. */
QZ_EXPORT qz_stack_elem *qz_stack_peek(qz_stack *stack);
/* Removes the top element without releasing its copy: the element stays
 * readable until the next push, so release it with destroy_element before that. */
QZ_EXPORT void qz_stack_pop(qz_stack *stack);
QZ_EXPORT uint64_t qz_stack_size(qz_stack *stack);
QZ_EXPORT int qz_stack_isempty(qz_stack *stack);
QZ_EXPORT void qz_stack_destroy_element(qz_stack *stack, qz_stack_elem *element);
QZ_EXPORT void qz_stack_clear(qz_stack *stack);
/* Releases every copy bottom first, destroys the stack and sets *stack to NULL. */
QZ_EXPORT void qz_stack_destroy(qz_stack **stack);

#ifdef __cplusplus
}
#endif

#endif /* QZ_STACK_H */
