/*
 * host_addresses.cpp - every address the host file gives a name, for the connects that try
 * them in turn. The first word of a line is its address, dotted or IPv6 text; the words after
 * it are the names.
 */
#include "hosts/host_addresses.h"

#include <string.h>

/* The length of the word at s (up to a space or the end). */
static size_t WordLength(const char *s)
{
    size_t n = 0;
    while (s[n] && s[n] != ' ')
        n++;
    return n;
}

/* The line's address word into lpAddress; 0 when it is neither family's text. */
static int ReadLineAddress(const char *lpLine, size_t cchWord, EndpointAddress *lpAddress)
{
    char word[64];
    if (cchWord == 0 || cchWord >= sizeof(word))
        return 0;
    memcpy(word, lpLine, cchWord);
    word[cchWord] = 0;
    memset(lpAddress, 0, sizeof(*lpAddress));
    /* IPv6 text first: the dotted grammar also takes ":" between its parts ("::1"). */
    if (ParseIpv6Text(word, lpAddress->bytes, &lpAddress->scope)) {
        lpAddress->family = ENDPOINT_FAMILY_IPV6;
        return 1;
    }
    unsigned int v4 = 0;
    if (!ReadDottedAddress(word, &v4) || v4 == 0)
        return 0;
    lpAddress->family = ENDPOINT_FAMILY_IPV4;
    memcpy(lpAddress->bytes, &v4, 4);
    return 1;
}

/* Whether one of the words after the address is the name. */
static int LineNames(const char *lpNames, const char *lpszName, HostNameCompare compare)
{
    char word[256];
    for (const char *at = lpNames; *at;) {
        while (*at == ' ')
            at++;
        size_t n = WordLength(at);
        if (n > 0 && n < sizeof(word)) {
            memcpy(word, at, n);
            word[n] = 0;
            if (compare(word, lpszName) == 0)
                return 1;
        }
        at += n;
    }
    return 0;
}

int CollectHostAddresses(const char *lpEntries, const char *lpszName, HostNameCompare compare,
                         EndpointAddress *lpOut, int max)
{
    if (!lpEntries || !lpszName || !*lpszName || max <= 0)
        return 0;
    if (!compare)
        compare = CompareHostNamesAscii;
    int count = 0;
    for (const char *line = lpEntries; *line && count < max; line += strlen(line) + 1) {
        size_t word = WordLength(line);
        EndpointAddress address;
        if (!line[word] || !ReadLineAddress(line, word, &address) ||
            !LineNames(line + word, lpszName, compare))
            continue;
        int known = 0;
        for (int i = 0; i < count && !known; i++)
            known = SameEndpointAddress(&lpOut[i], &address);
        if (!known)
            lpOut[count++] = address;
    }
    return count;
}
