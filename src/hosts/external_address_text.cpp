/*
 * external_address_text.cpp - the reply's label, the proxy-server value and the public
 * address test of the external address discovery.
 */
#include "hosts/external_address_text.h"
#include "transfer/marker_search.h"

/* No C run-time here: the library links without one. */

static const char kLabel[] = "EXTERNAL ADDRESS:";

static char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

int FindAddressLabel(const char *text, unsigned cbText)
{
    const unsigned length = sizeof(kLabel) - 1;
    DWORD fallback[sizeof(kLabel) - 1];
    MarkerSearch search;
    StartMarkerSearch(&search, reinterpret_cast<const BYTE *>(kLabel), length, fallback);
    for (unsigned i = 0; i < cbText; i++) {
        if (FeedMarkerSearch(&search, static_cast<BYTE>(Upper(text[i]))))
            return static_cast<int>(i + 1);
    }
    return -1;
}

void TakeAddressText(const char *text, unsigned cbText, int offset, char *lpszAddress,
                     unsigned cbAddress)
{
    if (cbAddress == 0)
        return;
    unsigned i = offset < 0 ? cbText : static_cast<unsigned>(offset);
    while (i < cbText && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        i++;
    unsigned n = 0;
    while (i < cbText && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.') &&
           n + 1 < cbAddress)
        lpszAddress[n++] = text[i++];
    lpszAddress[n] = 0;
}

/* Whether the cb bytes at scheme name, in any case, the scheme of the port. */
static int SchemeServesPort(const char *scheme, unsigned cb, unsigned nPort)
{
    static const struct {
        const char *name;
        unsigned port;
    } kSchemes[] = {{"ftp", 21}, {"gopher", 70}, {"http", 80}, {"https", 443}};
    for (const auto &s : kSchemes) {
        if (s.port != nPort)
            continue;
        unsigned k = 0;
        while (k < cb && s.name[k] && Upper(scheme[k]) == Upper(s.name[k]))
            k++;
        if (k == cb && s.name[k] == 0)
            return 1;
    }
    return 0;
}

/* The offset of c in the cb bytes at text, or cb when it is not there. */
static unsigned Find(const char *text, unsigned cb, char c)
{
    unsigned i = 0;
    while (i < cb && text[i] != c)
        i++;
    return i;
}

/* A port as atol would read the cb bytes: optional blanks and sign, then decimal digits;
 * 0 for anything outside 1 to 65535. */
static unsigned ReadPort(const char *text, unsigned cb)
{
    unsigned i = 0;
    while (i < cb && (text[i] == ' ' || text[i] == '\t'))
        i++;
    int negative = 0;
    if (i < cb && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    unsigned long value = 0;
    for (; i < cb && text[i] >= '0' && text[i] <= '9'; i++) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 65535)
            return 0;
    }
    return negative ? 0 : static_cast<unsigned>(value);
}

int FindProxyForPort(const char *lpszValue, unsigned nPort, char lpszHost[PROXY_HOST_SIZE],
                     unsigned *lpnProxyPort)
{
    if (!lpszValue)
        return 0;
    const char *entry = lpszValue;
    for (;;) {
        unsigned entryLength = 0;
        while (entry[entryLength] && entry[entryLength] != ';')
            entryLength++;
        unsigned equals = Find(entry, entryLength, '=');
        int schemed = equals < entryLength;
        const char *address = schemed ? entry + equals + 1 : entry;
        unsigned addressLength = schemed ? entryLength - equals - 1 : entryLength;
        unsigned colon = Find(address, addressLength, ':');
        unsigned port = colon + 1 < addressLength
                            ? ReadPort(address + colon + 1, addressLength - colon - 1)
                            : 0;
        if (colon > 0 && port && (!schemed || SchemeServesPort(entry, equals, nPort))) {
            unsigned hostLength = colon < PROXY_HOST_SIZE - 1 ? colon : PROXY_HOST_SIZE - 1;
            for (unsigned k = 0; k < hostLength; k++)
                lpszHost[k] = address[k];
            lpszHost[hostLength] = 0;
            *lpnProxyPort = port;
            return 1;
        }
        if (!entry[entryLength])
            return 0;
        entry += entryLength + 1;
    }
}

int IsPublicAddress(unsigned long dwNetworkOrder)
{
    if (dwNetworkOrder == 0 || dwNetworkOrder == 0xFFFFFFFFUL)
        return 0;
    /* The first byte in memory is the address's first part. */
    unsigned a = dwNetworkOrder & 0xFF, b = (dwNetworkOrder >> 8) & 0xFF;
    if (a == 10 || a == 127)
        return 0;
    if (a == 172 && b >= 16 && b <= 31)
        return 0;
    if (a == 192 && b == 168)
        return 0;
    return 1;
}
