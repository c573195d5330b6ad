/*
 * compiler_support.cpp - the memory routines the compiler may call on its own (structure
 * copies, zero-filled locals, a loop that finds a string's end), and the Windows headers'
 * CopyMemory, MoveMemory and ZeroMemory. The DLL has no C run-time, so it brings these five
 * itself: the copies and the fill are the library's own (memory_routines.cpp); the loops of the
 * comparison and the length are kept from being turned back into calls to themselves.
 */
#include "core/internal.h"
#include <stddef.h>

#define NO_PATTERN_CALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" {

void *memcpy(void *dst, const void *src, size_t n)
{
    return LibCopyBytes(dst, src, n);
}

void *memmove(void *dst, const void *src, size_t n)
{
    return LibMoveBytes(dst, src, n);
}

void *memset(void *dst, int c, size_t n)
{
    return LibFillBytes(dst, c, n);
}

NO_PATTERN_CALLS int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

NO_PATTERN_CALLS size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}
}
