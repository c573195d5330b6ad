/*
 * host_text.cpp - the host file's clean-up, the entries built from its lines and the
 * dotted form of an address. No window, file or socket code: see host_text.h.
 */
#include "hosts/host_text.h"
#include "provider/address_text.h"
#include <string.h>

// Turns raw host file bytes into a searchable list and finds hostent entries in it.
// CleanHostFileText writes the list; FindHostEntry walks it, has BuildHostEntry turn one line at a
// time into an entry in the caller's area, and tests that entry. The list's form is the contract
// between them: words parted by single spaces, and no empty line before the end, since an empty
// line stops the search. Addresses are kept as four bytes in written order, which
// ReadDottedAddress stores and FormatDottedAddress reads back. Nothing is allocated, and the
// pointers in an entry lead into the caller's area.
unsigned CleanHostFileText(const char *lpSource, size_t cbSource, char *lpDest)
{
    size_t out = 0;
    unsigned lines = 0;
    bool content = false; /* the line has kept something */
    bool space = false;   /* white space seen since the last kept character */
    bool comment = false; /* inside a comment */
    for (size_t i = 0; i < cbSource; i++) {
        char c = lpSource[i];
        if (c == '\n') {
            // Blank and comment-only lines write nothing; a lone NUL here would end the list early
            // for FindHostEntry.
            if (content) {
                lpDest[out++] = 0;
                lines++;
            }
            content = space = comment = false;
            continue;
        }
        if (c == '\r' || comment)
            continue;
        if (c == '#') {
            comment = true;
            continue;
        }
        // A NUL byte in the file also counts as white space, so it cannot split an entry.
        if (static_cast<signed char>(c) <= 32) {
            space = content;
            continue;
        }
        /* The space comes only now, so that none is left at the end of a line; a run of
         * white space read at least one byte without writing, so lpDest stays behind. */
        if (space) {
            lpDest[out++] = ' ';
            space = false;
        }
        lpDest[out++] = c;
        content = true;
    }
    // The last line may lack its LF. Its NUL then has no source byte to replace, which with the
    // final NUL makes up the 2 extra bytes lpDest needs.
    if (content) {
        lpDest[out++] = 0;
        lines++;
    }
    lpDest[out] = 0;
    return lines;
}

int ReadDottedAddress(const char *lpszText, unsigned int *lpAddress)
{
    unsigned int hostOrder;
    if (!ParseDottedAddress(lpszText, &hostOrder) || hostOrder == 0xFFFFFFFFU)
        return 0;
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(hostOrder >> 24), static_cast<unsigned char>(hostOrder >> 16),
        static_cast<unsigned char>(hostOrder >> 8), static_cast<unsigned char>(hostOrder)};
    memcpy(lpAddress, bytes, sizeof(bytes));
    return 1;
}

int FormatDottedAddress(unsigned int address, char *lpDest, int cchDest)
{
    if (!lpDest || cchDest < 1)
        return 0;
    unsigned char bytes[4];
    memcpy(bytes, &address, sizeof(bytes));
    char text[16];
    int length = 0;
    for (int i = 0; i < 4; i++) {
        unsigned value = bytes[i];
        if (i > 0)
            text[length++] = '.';
        if (value >= 100)
            text[length++] = static_cast<char>('0' + value / 100);
        // Tests the whole value, not the digit, so that 105 keeps its middle 0 while 7 stays a
        // single digit.
        if (value >= 10)
            text[length++] = static_cast<char>('0' + value / 10 % 10);
        text[length++] = static_cast<char>('0' + value % 10);
    }
    int stored = length < cchDest - 1 ? length : cchDest - 1;
    memcpy(lpDest, text, static_cast<size_t>(stored));
    lpDest[stored] = 0;
    return stored;
}

static size_t RoundUpToPointer(size_t n)
{
    // Works because the pointer size is a power of two: with 8-byte pointers 62 becomes 64, and 64
    // stays 64.
    return (n + sizeof(char *) - 1) & ~(sizeof(char *) - 1);
}

HostLineResult BuildHostEntry(const char *lpszLine, void *lpArea, size_t cbArea, size_t *lpcbUsed)
{
    if (lpcbUsed)
        *lpcbUsed = 0;
    if (!lpszLine || !lpArea)
        return HOST_LINE_SKIPPED;

    /* The address: the first word, of which 127 characters are read. */
    char word[128];
    size_t wordLength = 0;
    const char *p = lpszLine;
    // An overlong word is cut but still passed over to its end, so its rest is not taken for a
    // name.
    for (; *p && *p != ' '; p++)
        if (wordLength < sizeof(word) - 1)
            word[wordLength++] = *p;
    word[wordLength] = 0;
    unsigned int address;
    if (!ReadDottedAddress(word, &address) || address == 0)
        return HOST_LINE_SKIPPED;

    /* Measure the names before anything is written, so that an entry too large for the
     * area leaves it as it was. */
    size_t names = 0, cbNames = 0;
    for (const char *q = p;;) {
        while (*q == ' ')
            q++;
        if (!*q)
            break;
        const char *start = q;
        while (*q && *q != ' ')
            q++;
        names++;
        cbNames += static_cast<size_t>(q - start) + 1;
    }
    if (names == 0)
        return HOST_LINE_SKIPPED;
    const size_t addressListAt = RoundUpToPointer(sizeof(HostEntryLayout));
    const size_t addressAt = addressListAt + 2 * sizeof(char *);
    const size_t namesAt = addressAt + 4;
    // These bounds come before the sums below, so that neither the addition nor the multiplication
    // can wrap round.
    if (cbNames > cbArea || names > cbArea / sizeof(char *))
        return HOST_LINE_TOO_LARGE;
    const size_t aliasesAt = RoundUpToPointer(namesAt + cbNames);
    const size_t cbUsed = aliasesAt + names * sizeof(char *); /* the aliases and a null */
    if (cbUsed > cbArea)
        return HOST_LINE_TOO_LARGE;

    char *base = static_cast<char *>(lpArea);
    // The zeros serve as the null ends of both pointer lists, and as the null h_name by which the
    // loop below knows the first name.
    memset(base, 0, cbUsed);
    HostEntryLayout *entry = reinterpret_cast<HostEntryLayout *>(base);
    char **addressList = reinterpret_cast<char **>(base + addressListAt);
    char **aliases = reinterpret_cast<char **>(base + aliasesAt);
    memcpy(base + addressAt, &address, 4);
    addressList[0] = base + addressAt;
    char *out = base + namesAt;
    size_t alias = 0;
    // Must split the words just as the measuring loop did, since the sizes checked above come from
    // there.
    for (const char *q = p;;) {
        while (*q == ' ')
            q++;
        if (!*q)
            break;
        if (entry->h_name)
            aliases[alias++] = out;
        else
            entry->h_name = out;
        while (*q && *q != ' ')
            *out++ = *q++;
        *out++ = 0;
    }
    entry->h_aliases = aliases;
    entry->h_addrtype = 2; /* AF_INET */
    entry->h_length = 4;
    entry->h_addr_list = addressList;
    if (lpcbUsed)
        *lpcbUsed = cbUsed;
    return HOST_LINE_BUILT;
}

int CompareHostNamesAscii(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return x < y ? -1 : 1;
        // Both bytes are equal here, so a 0 means that both names ended together.
        if (x == 0)
            return 0;
    }
}

static bool EntryHasName(const HostEntryLayout *entry, const char *lpszName,
                         HostNameCompare compare)
{
    if (compare(entry->h_name, lpszName) == 0)
        return true;
    for (char **alias = entry->h_aliases; *alias; alias++)
        if (compare(*alias, lpszName) == 0)
            return true;
    return false;
}

HostEntryLayout *FindHostEntry(const char *lpEntries, const char *lpszName, unsigned int address,
                               HostNameCompare compare, void *lpArea, size_t cbArea)
{
    if (!lpEntries || !lpArea)
        return nullptr;
    if (!compare)
        compare = CompareHostNamesAscii;
    memset(lpArea, 0, cbArea);
    HostEntryLayout *entry = static_cast<HostEntryLayout *>(lpArea);
    for (const char *line = lpEntries; *line;) {
        size_t cbUsed;
        if (BuildHostEntry(line, lpArea, cbArea, &cbUsed) == HOST_LINE_BUILT) {
            if (lpszName ? EntryHasName(entry, lpszName, compare)
                         : memcmp(entry->h_addr_list[0], &address, 4) == 0)
                return entry;
            // Only the bytes this entry used are cleared, which keeps the rest of the area zero
            // without wiping it all for every line.
            memset(lpArea, 0, cbUsed);
        }
        while (*line)
            line++;
        // Steps over the line's NUL to the next line, or to the empty one that ends the loop.
        line++;
    }
    return nullptr;
}
