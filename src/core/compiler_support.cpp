/*
 * compiler_support.cpp - the memory routines the compiler may call on its own (structure
 * copies, zero-filled locals). The DLL has no C run-time, so it brings these four itself.
 * The loops are kept from being turned back into calls to themselves.
 */
#include <stddef.h>

#define NO_PATTERN_CALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" {

NO_PATTERN_CALLS void *memcpy(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

NO_PATTERN_CALLS void *memmove(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

NO_PATTERN_CALLS void *memset(void *dst, int c, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    while (n--)
        *d++ = static_cast<unsigned char>(c);
    return dst;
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
}
