/*
 * host_text.h - the host file's text and the entries made from it, and the dotted form of
 * an address: plain functions over caller-given memory, free of any window, file or socket
 * code, so that they build and are tested (or fuzzed) on their own.
 */
#ifndef CORVNET_HOST_TEXT_H
#define CORVNET_HOST_TEXT_H

#include <stddef.h>

/* The layout of a Windows Sockets hostent, so that these functions need no sockets header;
 * the library checks that the two agree. */
struct HostEntryLayout {
    char *h_name;
    char **h_aliases;
    short h_addrtype;
    short h_length;
    char **h_addr_list;
};

/* Turns the bytes of a host file into its entries: every line (ended by LF) with CR
 * dropped, runs of white space (every byte that is at most 32 read as a signed 8-bit
 * number, so also 128 to 255) as one space, none at either end, and "#" and all after it
 * on the line left out; each line that keeps anything is stored ended by a NUL, and one
 * more NUL ends them all. lpDest has room for cbSource + 2 bytes and may be lpSource
 * itself (nothing is written ahead of what has been read). Returns the number of lines
 * stored; with none, lpDest holds a single NUL. */
unsigned CleanHostFileText(const char *lpSource, size_t cbSource, char *lpDest);

/* Reads dotted address text, as the connects do, into the address as it lies in memory
 * (network order; the first number is the lowest byte). Returns 1, or 0 when the text is
 * no address or is 255.255.255.255, which reads like a failure everywhere. */
int ReadDottedAddress(const char *lpszText, unsigned int *lpAddress);

/* Writes the address (network order as it lies in memory) as "a.b.c.d", at most
 * cchDest - 1 characters and a NUL; returns the number of characters stored, 0 when
 * lpDest is null or cchDest is below 1. */
int FormatDottedAddress(unsigned int address, char *lpDest, int cchDest);

enum HostLineResult {
    HOST_LINE_BUILT = 1,     /* the area holds the line's entry */
    HOST_LINE_SKIPPED = 0,   /* no address of use (bad, 0, or none), or no name */
    HOST_LINE_TOO_LARGE = -1 /* the entry would not fit the area; nothing was written */
};

/* Builds the hostent of one host-file line (an address, then names separated by spaces)
 * in the area: the structure first, then the address list, the address, the names and
 * the alias list, every pointer into the area. The area is pointer-aligned, cbArea bytes;
 * nothing beyond them is ever written. *lpcbUsed (when not null) gets the bytes used. */
HostLineResult BuildHostEntry(const char *lpszLine, void *lpArea, size_t cbArea, size_t *lpcbUsed);

/* Compares two host names: 0 when they are the same name. */
typedef int (*HostNameCompare)(const char *a, const char *b);

/* ASCII letters compared without regard to case, every other byte as it is. */
int CompareHostNamesAscii(const char *a, const char *b);

/* Scans the entries (NUL-ended lines, then an empty one) for the first that matches: by
 * lpszName when it is not null (its name or an alias, compared with compare, or the ASCII
 * rule when that is null), otherwise by the address (network order as it lies in memory).
 * Returns the entry, built in the area (which is cleared past it), or null when no line
 * matches. Lines whose entry would not fit the area never match. */
HostEntryLayout *FindHostEntry(const char *lpEntries, const char *lpszName, unsigned int address,
                               HostNameCompare compare, void *lpArea, size_t cbArea);

#endif
