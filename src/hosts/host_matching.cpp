/*
 * host_matching.cpp - InetMatchHostName: a host name or dotted address, and with
 * resolution its other form too (from the thread's host file first, then the provider),
 * against a list of wildcard masks (host_masks.cpp).
 */
#include "hosts/host_masks.h"
#include "hosts/hosts.h"

/* Room for a translated name; longer provider names are cut, as every host query cuts. */
static const INT kTranslatedChars = 128;

/* The other form of the host text: the name of a dotted address, or the dotted text of a
 * name's address. FALSE when there is none (the reason recorded); the caller then matches
 * the text as given. */
static BOOL TranslateHost(LPCSTR lpszHost, LPSTR lpszOther, INT cchOther)
{
    DWORD address = SockInetAddr(lpszHost);
    if (address != INADDR_NONE) {
        if (address == 0) {
            SetLastLibraryError(LN_ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        /* The thread's host file answers before the provider, as for every look-up. */
        struct hostent *entry = LookupHostFile(nullptr, &address);
        if (!entry)
            entry = SockGetHostByAddr(reinterpret_cast<const char *>(&address), 4, AF_INET);
        if (!entry || !entry->h_name) {
            SetErrorFromProvider();
            return FALSE;
        }
        lstrcpynA(lpszOther, entry->h_name, cchOther);
        return lpszOther[0] != 0;
    }
    struct hostent *entry = LookupHostFile(lpszHost, nullptr);
    if (!entry)
        entry = SockGetHostByName(lpszHost);
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list ||
        !entry->h_addr_list[0]) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return FALSE;
    }
    const BYTE *b = reinterpret_cast<const BYTE *>(entry->h_addr_list[0]);
    wsprintfA(lpszOther, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return TRUE;
}

extern "C" BOOL WINAPI InetMatchHostNameA(LPCSTR lpszHostName, LPCSTR lpszHostMask, BOOL bResolve)
{
    if (!CheckInitialized())
        return FALSE;
    if (!lpszHostName || !lpszHostName[0] || !lpszHostMask || !lpszHostMask[0])
        return FALSE;
    if (bResolve) {
        CHAR other[kTranslatedChars];
        if (TranslateHost(lpszHostName, other, kTranslatedChars) &&
            InetMatchHostNameA(other, lpszHostMask, FALSE))
            return TRUE;
    }
    return MatchHostMaskList(lpszHostName, static_cast<unsigned int>(lstrlenA(lpszHostName)),
                             lpszHostMask, static_cast<unsigned int>(lstrlenA(lpszHostMask)));
}

extern "C" BOOL WINAPI InetMatchHostNameW(LPCWSTR lpszHostName, LPCWSTR lpszHostMask, BOOL bResolve)
{
    AnsiArg host(lpszHostName), mask(lpszHostMask);
    if (!host.ok() || !mask.ok())
        return FALSE;
    return InetMatchHostNameA(host.get(), mask.get(), bResolve);
}
