// Replaces malloc, free and the other allocation functions of the program
// that includes it (once, outside any namespace): each goes to the C
// library's own after calling noteHeapCall(), which the includer defines.
#pragma once

#include <cstddef>

void noteHeapCall();

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    noteHeapCall();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
    noteHeapCall();
    return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
    noteHeapCall();
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p) noteHeapCall();
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    noteHeapCall();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    noteHeapCall();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    noteHeapCall();
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;  // ENOMEM
}
}
