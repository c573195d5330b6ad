/*
 * host_masks.cpp - the host mask rule. One pass from the left over host and mask: a "*"
 * before further wildcards stops at the first character equal to the mask's next one, so
 * masks stay linear in time and their results predictable for the lists people write
 * (proxy bypass lists, allowed peers).
 */
#include "hosts/host_masks.h"

static char UpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/* Whether the text of cchText characters ends with the literal of cchTail characters. */
static int EndsWith(const char *lpText, unsigned int cchText, const char *lpTail,
                    unsigned int cchTail)
{
    if (cchTail > cchText)
        return 0;
    lpText += cchText - cchTail;
    for (unsigned int k = 0; k < cchTail; k++) {
        if (UpperAscii(lpText[k]) != UpperAscii(lpTail[k]))
            return 0;
    }
    return 1;
}

int MatchHostMask(const char *lpHost, unsigned int cchHost, const char *lpMask,
                  unsigned int cchMask)
{
    unsigned int i = 0, j = 0;
    while (i < cchHost && j < cchMask) {
        char m = UpperAscii(lpMask[j]);
        if (m == '?') {
            i++;
            j++;
        } else if (m == '*') {
            j++;
            unsigned int k = j;
            while (k < cchMask && lpMask[k] != '*' && lpMask[k] != '?')
                k++;
            /* Only literal text after it: *.EXAMPLE.COM must take WWW.EXAMPLE.COM, which
             * aligning on the last dot would not. */
            if (k == cchMask)
                return EndsWith(lpHost + i, cchHost - i, lpMask + j, cchMask - j);
            char next = UpperAscii(lpMask[j]);
            while (i < cchHost && UpperAscii(lpHost[i]) != next)
                i++;
        } else if (UpperAscii(lpHost[i]) != m) {
            return 0;
        } else {
            i++;
            j++;
        }
    }
    return i == cchHost && j == cchMask;
}

int MatchHostMaskList(const char *lpHost, unsigned int cchHost, const char *lpList,
                      unsigned int cchList)
{
    if (cchHost == 0)
        return 0;
    unsigned int start = 0;
    while (start < cchList) {
        unsigned int end = start;
        while (end < cchList && lpList[end] != ';')
            end++;
        if (end > start && MatchHostMask(lpHost, cchHost, lpList + start, end - start))
            return 1;
        if (end == cchList)
            break;
        start = end + 1;
    }
    return 0;
}
