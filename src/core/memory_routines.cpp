/*
 * memory_routines.cpp - the library's block copy, move and fill, which memcpy, memmove and
 * memset of the DLL (compiler_support.cpp) hand on to: the DLL has no C run-time, and a copy
 * a byte at a time made copying the plaintext of a record cost more than encrypting it. The
 * string instructions move four bytes a step, and the tail a byte a step.
 */
#include "core/internal.h"

VOID *LibCopyBytes(VOID *lpDestination, const VOID *lpSource, SIZE_T cb)
{
    BYTE *d = static_cast<BYTE *>(lpDestination);
    const BYTE *s = static_cast<const BYTE *>(lpSource);
    SIZE_T words = cb >> 2, rest = cb & 3;
    __asm__ volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(rest) : : "memory");
    return lpDestination;
}

VOID *LibMoveBytes(VOID *lpDestination, const VOID *lpSource, SIZE_T cb)
{
    BYTE *d = static_cast<BYTE *>(lpDestination);
    const BYTE *s = static_cast<const BYTE *>(lpSource);
    /* Forward unless the destination starts inside the source. */
    if (d <= s || d >= s + cb)
        return LibCopyBytes(lpDestination, lpSource, cb);
    /* Backward, the direction flag set for the two steps and cleared after them: the tail
     * bytes from the last one down, then the words below them. */
    SIZE_T words = cb >> 2, rest = cb & 3;
    d += cb - 1;
    s += cb - 1;
    /* The operands by number, so that the registers are as wide as pointers on 32 and 64
     * bits. */
    __asm__ volatile("std\n\t"
                     "rep movsb\n\t"
                     "sub $3, %0\n\t"
                     "sub $3, %1\n\t"
                     "mov %3, %2\n\t"
                     "rep movsl\n\t"
                     "cld"
                     : "+D"(d), "+S"(s), "+c"(rest)
                     : "r"(words)
                     : "memory");
    return lpDestination;
}

VOID *LibFillBytes(VOID *lpDestination, INT nValue, SIZE_T cb)
{
    BYTE *d = static_cast<BYTE *>(lpDestination);
    DWORD pattern = static_cast<BYTE>(nValue) * 0x01010101u;
    SIZE_T words = cb >> 2, rest = cb & 3;
    __asm__ volatile("rep stosl" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(rest) : "a"(pattern) : "memory");
    return lpDestination;
}
