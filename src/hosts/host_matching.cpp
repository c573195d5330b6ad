/*
 * host_matching.cpp - InetMatchHostName: a host name or dotted address, and with
 * resolution its other form too (from the thread's host file first, then the provider),
 * against a list of wildcard masks (host_masks.cpp).
 */
#include "hosts/host_masks.h"
#include "hosts/hosts.h"
#include "provider/endpoint_text.h"

/* Room for a translated name; longer provider names are cut, as every host query cuts. */
static const INT kTranslatedChars = 128;

/* The other form of the host text: the name of a dotted address, or the dotted text of a
 * name's address. FALSE when there is none (the reason recorded); the caller then matches
 * the text as given. */
static BOOL TranslateHost(LPCSTR lpszHost, LPSTR lpszOther, INT cchOther)
{
    /* IPv6 text is matched as it is given, as a name without an address is: the dotted
     * grammar would read "::1" as 0.0.0.1. */
    BYTE v6[16];
    unsigned long scope;
    if (ParseIpv6Text(lpszHost, v6, &scope)) {
        SetLastLibraryError(0);
        return FALSE;
    }
    DWORD address = SockInetAddr(lpszHost);
    if (address != INADDR_NONE) {
        if (address == 0) {
            SetLastLibraryError(LN_ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        LPCSTR name = ResolveHostAddress(address);
        if (!name)
            return FALSE;
        lstrcpynA(lpszOther, name, cchOther);
        return lpszOther[0] != 0;
    }
    address = ResolveHostName(lpszHost);
    if (address == INET_ADDRESS_NONE)
        return FALSE;
    FormatDottedAddress(address, lpszOther, cchOther);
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
