/*
 * host_names.cpp - address text and name resolution: dotted text to an address and back,
 * and names to addresses and back through the thread's host file, then the provider.
 */
#include "hosts/hosts.h"
#include <stddef.h>

// Both directions of resolution share one path: LookupHostFile builds an entry in the calling
// thread's hostEntry buffer, and ResolveHostName and ResolveHostAddress ask the provider whenever
// it returns null, whatever the reason. The exported functions that resolve check the library
// state and their arguments before calling these; the W forms convert the text and go through the
// A form or the same helper. Names come back as pointers into per-thread storage, so they are
// copied out before another look-up. The assertion below is what lets LookupHostFile hand out a
// HostEntryLayout as a hostent.
static_assert(sizeof(HostEntryLayout) == sizeof(hostent) &&
                  offsetof(HostEntryLayout, h_name) == offsetof(hostent, h_name) &&
                  offsetof(HostEntryLayout, h_aliases) == offsetof(hostent, h_aliases) &&
                  offsetof(HostEntryLayout, h_addrtype) == offsetof(hostent, h_addrtype) &&
                  offsetof(HostEntryLayout, h_length) == offsetof(hostent, h_length) &&
                  offsetof(HostEntryLayout, h_addr_list) == offsetof(hostent, h_addr_list),
              "host entries are built as the provider's hostent");

/* How much of the text a result buffer takes (CopyTextResult's count). */
static INT ResultLength(LPCSTR lpszText, BOOL bBuffer, INT cchDest)
{
    INT length = lstrlenA(lpszText);
    // Without a buffer this is a length query, and cchDest is ignored even when it is 0 or
    // negative.
    if (!bBuffer)
        return length;
    if (cchDest < 1)
        return 0;
    return length < cchDest - 1 ? length : cchDest - 1;
}

INT CopyTextResult(LPCSTR lpszText, LPSTR lpDest, INT cchDest)
{
    INT stored = ResultLength(lpszText, lpDest != nullptr, cchDest);
    if (lpDest && cchDest >= 1) {
        CopyMemory(lpDest, lpszText, static_cast<SIZE_T>(stored));
        lpDest[stored] = 0;
    }
    return stored;
}

INT CopyTextResultWide(LPCSTR lpszText, LPWSTR lpDest, INT cchDest)
{
    StoreWideResult(lpDest, cchDest, lpszText);
    return ResultLength(lpszText, lpDest != nullptr, cchDest);
}

// Wraps lstrcmpiA, whose WINAPI calling convention differs from HostNameCompare's on 32-bit
// Windows. It compares by the user's locale, where CompareHostNamesAscii folds only A to Z.
static int CompareNamesLikeTheSystem(const char *a, const char *b)
{
    return lstrcmpiA(a, b);
}

struct hostent *LookupHostFile(LPCSTR lpszName, LPDWORD lpdwAddress)
{
    ThreadState *state = GetThreadState();
    if (!state) {
        SetLastLibraryError(LN_ERROR_NETWORK_NOT_INITIALIZED);
        return nullptr;
    }
    if (!state->hostFileData) {
        SetLastLibraryError(0);
        return nullptr;
    }
    // Allocated at the thread's first look-up and then reused, so each later search overwrites the
    // entry returned before.
    if (!state->hostEntry && !(state->hostEntry = LibAlloc(HOST_ENTRY_SIZE))) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    LPCSTR name = nullptr;
    unsigned int key = 0;
    if (lpszName && *lpszName) {
        // Dotted text is searched by address, not as a name: name stays null and key decides. The
        // caller's address is then set even if no line has it.
        if (ReadDottedAddress(lpszName, &key)) {
            if (lpdwAddress)
                *lpdwAddress = key;
        } else {
            name = lpszName;
            // Stored before the search, so that a failed one leaves this value behind; a match
            // replaces it below.
            if (lpdwAddress)
                *lpdwAddress = INET_ADDRESS_NONE;
        }
    } else {
        if (!lpdwAddress) {
            SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        key = *lpdwAddress;
        // No entry can carry either value, because BuildHostEntry skips lines with such an
        // address.
        if (key == INET_ADDRESS_ANY || key == INET_ADDRESS_NONE) {
            SetLastLibraryError(LN_ERROR_INVALID_HOSTADDRESS);
            return nullptr;
        }
    }
    HostEntryLayout *entry =
        FindHostEntry(state->hostFileData, name, key, CompareNamesLikeTheSystem, state->hostEntry,
                      HOST_ENTRY_SIZE);
    if (!entry) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return nullptr;
    }
    if (name && lpdwAddress)
        CopyMemory(lpdwAddress, entry->h_addr_list[0], 4);
    return reinterpret_cast<hostent *>(entry);
}

extern "C" DWORD WINAPI InetGetAddressA(LPCSTR lpszAddress)
{
    unsigned int address;
    if (!lpszAddress || !*lpszAddress || !ReadDottedAddress(lpszAddress, &address)) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTADDRESS);
        return INET_ADDRESS_NONE;
    }
    return address;
}

extern "C" DWORD WINAPI InetGetAddressW(LPCWSTR lpszAddress)
{
    AnsiArg address(lpszAddress);
    return address.ok() ? InetGetAddressA(address.get()) : INET_ADDRESS_NONE;
}

extern "C" INT WINAPI InetFormatAddressA(DWORD dwAddress, LPSTR lpszAddress, INT cchAddress)
{
    return FormatDottedAddress(dwAddress, lpszAddress, cchAddress);
}

extern "C" INT WINAPI InetFormatAddressW(DWORD dwAddress, LPWSTR lpszAddress, INT cchAddress)
{
    /* The A form stores nothing and returns 0 without a buffer. */
    if (!lpszAddress || cchAddress < 1)
        return 0;
    CHAR text[16];
    FormatDottedAddress(dwAddress, text, sizeof(text));
    return CopyTextResultWide(text, lpszAddress, cchAddress);
}

extern "C" DWORD WINAPI InetGetHostAddressA(LPCSTR lpszHostName)
{
    if (!CheckInitialized())
        return INET_ADDRESS_NONE;
    if (!lpszHostName || !*lpszHostName) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return INET_ADDRESS_NONE;
    }
    return ResolveHostName(lpszHostName);
}

DWORD ResolveHostName(LPCSTR lpszHostName)
{
    unsigned int address;
    if (ReadDottedAddress(lpszHostName, &address))
        return address;
    /* The provider's hostent lives in its per-thread storage: the address is copied out
     * before anything else can call it. */
    const hostent *entry = LookupHostFile(lpszHostName, nullptr);
    if (!entry)
        entry = SockGetHostByName(lpszHostName);
    // Exactly 4 bytes are copied below, so an entry with another address length or an empty
    // address list counts as not found.
    if (entry && entry->h_length == 4 && entry->h_addr_list && entry->h_addr_list[0]) {
        CopyMemory(&address, entry->h_addr_list[0], 4);
        return address;
    }
    SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
    return INET_ADDRESS_NONE;
}

extern "C" DWORD WINAPI InetGetHostAddressW(LPCWSTR lpszHostName)
{
    AnsiArg hostName(lpszHostName);
    return hostName.ok() ? InetGetHostAddressA(hostName.get()) : INET_ADDRESS_NONE;
}

/* The name of the address, for the A and W forms alike: from the host file, else the
 * provider; null with the error recorded. The text lives until the thread's next look-up. */
static LPCSTR NameOfAddress(DWORD dwAddress, BOOL bBuffer, INT cchHostName)
{
    if (!CheckInitialized())
        return nullptr;
    if (!bBuffer || cchHostName < 1) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // ResolveHostAddress relies on this: LookupHostFile would refuse both values, but the provider
    // would then be asked about them.
    if (dwAddress == INET_ADDRESS_ANY || dwAddress == INET_ADDRESS_NONE) {
        SetLastLibraryError(LN_ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    return ResolveHostAddress(dwAddress);
}

LPCSTR ResolveHostAddress(DWORD dwAddress)
{
    // With a null name LookupHostFile only reads through the pointer, so dwAddress is still intact
    // for the provider call.
    const hostent *entry = LookupHostFile(nullptr, &dwAddress);
    if (!entry)
        entry = SockGetHostByAddr(reinterpret_cast<const char *>(&dwAddress), 4, AF_INET);
    if (!entry || !entry->h_name) {
        /* A provider that fails without saying why still leaves an error behind. */
        int error = SockGetLastError();
        SetLastLibraryError(error != 0 ? static_cast<DWORD>(error) : LN_ERROR_INVALID_HOSTNAME);
        return nullptr;
    }
    return entry->h_name;
}

extern "C" INT WINAPI InetGetHostNameA(DWORD dwAddress, LPSTR lpszHostName, INT cchHostName)
{
    LPCSTR name = NameOfAddress(dwAddress, lpszHostName != nullptr, cchHostName);
    return name ? CopyTextResult(name, lpszHostName, cchHostName) : INET_ERROR;
}

extern "C" INT WINAPI InetGetHostNameW(DWORD dwAddress, LPWSTR lpszHostName, INT cchHostName)
{
    LPCSTR name = NameOfAddress(dwAddress, lpszHostName != nullptr, cchHostName);
    return name ? CopyTextResultWide(name, lpszHostName, cchHostName) : INET_ERROR;
}
