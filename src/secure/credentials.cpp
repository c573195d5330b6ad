/*
 * credentials.cpp - the credentials record: its conversion from the wide form.
 *
 * A record the library makes is one block of the library heap: the 40-byte fixed part
 * (the nine fields and the reserved word that ends the structure), then the strings that
 * are present, packed in field order, each NUL-terminated. Absent strings stay null.
 */
#include "secure/secure.h"
#include <stddef.h>

#define CREDENTIALS_FIXED_SIZE sizeof(SECURITYCREDENTIALSA)
/* The layouts a caller's compiler gives the records: 40 bytes on 32 bits, 64 on 64 (the
 * pointers 8-aligned). */
static_assert(sizeof(SECURITYCREDENTIALSA) == (sizeof(void *) == 8 ? 64 : 40),
              "the fixed part of a record");
static_assert(sizeof(SECURITYCREDENTIALSW) == sizeof(SECURITYCREDENTIALSA),
              "both forms have the same fixed part");
static_assert(offsetof(SECURITYCREDENTIALSA, lpszUserName) == (sizeof(void *) == 8 ? 24 : 20) &&
                  offsetof(SECURITYCREDENTIALSA, dwReserved3) == (sizeof(void *) == 8 ? 56 : 36),
              "the pointers and the last word where a caller's compiler puts them");

/* Bytes of the ANSI form of a wide string, terminator included; 0 for a null string. */
static SIZE_T AnsiBytes(LPCWSTR lpWide)
{
    if (!lpWide)
        return 0;
    int cb =
        WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, lpWide, -1, nullptr, 0, nullptr, nullptr);
    return cb > 0 ? static_cast<SIZE_T>(cb) : 1;
}

BOOL CredentialsToAnsi(const SECURITYCREDENTIALSW *lpWide, LPSECURITYCREDENTIALSA *lppAnsi)
{
    if (!lppAnsi) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lppAnsi = nullptr;
    if (!lpWide)
        return TRUE;
    if (lpWide->dwSize < CREDENTIALS_FIXED_SIZE) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    LPCWSTR strings[4] = {lpWide->lpszUserName, lpWide->lpszPassword, lpWide->lpszCertStore,
                          lpWide->lpszCertName};
    SIZE_T sizes[4];
    SIZE_T total = CREDENTIALS_FIXED_SIZE;
    for (int i = 0; i < 4; i++)
        total += sizes[i] = AnsiBytes(strings[i]);
    LPSECURITYCREDENTIALSA ansi = static_cast<LPSECURITYCREDENTIALSA>(LibAlloc(total));
    if (!ansi) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    ansi->dwSize = CREDENTIALS_FIXED_SIZE;
    ansi->dwProtocol = lpWide->dwProtocol;
    ansi->dwOptions = lpWide->dwOptions;
    ansi->dwReserved1 = lpWide->dwReserved1;
    ansi->dwReserved2 = lpWide->dwReserved2;

    LPSTR *targets[4] = {&ansi->lpszUserName, &ansi->lpszPassword, &ansi->lpszCertStore,
                         &ansi->lpszCertName};
    LPSTR next = reinterpret_cast<LPSTR>(ansi) + CREDENTIALS_FIXED_SIZE;
    for (int i = 0; i < 4; i++) {
        if (!strings[i])
            continue;
        *targets[i] = WideToAnsi(next, strings[i], static_cast<INT>(sizes[i]));
        next += sizes[i];
    }
    *lppAnsi = ansi;
    return TRUE;
}

/* ---- Records made by the library -------------------------------------------------------- */

/* A new ANSI record of the four strings (each may be null), packed after the fixed part;
 * null when the heap has no room. */
static LPSECURITYCREDENTIALSA MakeAnsiRecord(DWORD dwProtocol, DWORD dwOptions,
                                             const LPCSTR lpszStrings[4])
{
    SIZE_T total = CREDENTIALS_FIXED_SIZE;
    for (int i = 0; i < 4; i++)
        total += lpszStrings[i] ? static_cast<SIZE_T>(lstrlenA(lpszStrings[i])) + 1 : 0;
    LPSECURITYCREDENTIALSA record = static_cast<LPSECURITYCREDENTIALSA>(LibAlloc(total));
    if (!record)
        return nullptr;
    record->dwSize = CREDENTIALS_FIXED_SIZE;
    record->dwProtocol = dwProtocol;
    record->dwOptions = dwOptions;
    LPSTR *targets[4] = {&record->lpszUserName, &record->lpszPassword, &record->lpszCertStore,
                         &record->lpszCertName};
    LPSTR next = reinterpret_cast<LPSTR>(record) + CREDENTIALS_FIXED_SIZE;
    for (int i = 0; i < 4; i++) {
        if (!lpszStrings[i])
            continue;
        SIZE_T cb = static_cast<SIZE_T>(lstrlenA(lpszStrings[i])) + 1;
        CopyMemory(next, lpszStrings[i], cb);
        *targets[i] = next;
        next += cb;
    }
    return record;
}

/* The wide record laid out as the ANSI one, with UTF-16 strings. */
static LPSECURITYCREDENTIALSW WideRecordFromAnsi(const SECURITYCREDENTIALSA *lpAnsi)
{
    LPCSTR strings[4] = {lpAnsi->lpszUserName, lpAnsi->lpszPassword, lpAnsi->lpszCertStore,
                         lpAnsi->lpszCertName};
    INT units[4];
    SIZE_T total = CREDENTIALS_FIXED_SIZE;
    for (int i = 0; i < 4; i++) {
        units[i] = strings[i] ? MultiByteToWideChar(CP_ACP, 0, strings[i], -1, nullptr, 0) : 0;
        if (strings[i] && units[i] <= 0)
            units[i] = 1;
        total += static_cast<SIZE_T>(units[i]) * sizeof(WCHAR);
    }
    LPSECURITYCREDENTIALSW wide = static_cast<LPSECURITYCREDENTIALSW>(LibAlloc(total));
    if (!wide)
        return nullptr;
    wide->dwSize = CREDENTIALS_FIXED_SIZE;
    wide->dwProtocol = lpAnsi->dwProtocol;
    wide->dwOptions = lpAnsi->dwOptions;
    wide->dwReserved1 = lpAnsi->dwReserved1;
    wide->dwReserved2 = lpAnsi->dwReserved2;
    LPWSTR *targets[4] = {&wide->lpszUserName, &wide->lpszPassword, &wide->lpszCertStore,
                          &wide->lpszCertName};
    LPWSTR next = reinterpret_cast<LPWSTR>(reinterpret_cast<LPBYTE>(wide) + CREDENTIALS_FIXED_SIZE);
    for (int i = 0; i < 4; i++) {
        if (!strings[i])
            continue;
        *targets[i] = AnsiToWide(next, strings[i], units[i]);
        next += units[i];
    }
    return wide;
}

extern "C" BOOL WINAPI InetCreateSecurityCredentialsA(DWORD dwProtocol, DWORD dwOptions,
                                                      LPCSTR lpszUserName, LPCSTR lpszPassword,
                                                      LPCSTR lpszCertStore, LPCSTR lpszCertName,
                                                      LPVOID lpvReserved,
                                                      LPSECURITYCREDENTIALSA *lppCredentials)
{
    if (!lppCredentials) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InetDeleteSecurityCredentialsA(lppCredentials);
    const LPCSTR strings[4] = {lpszUserName, lpszPassword, lpszCertStore, lpszCertName};
    *lppCredentials = MakeAnsiRecord(dwProtocol, dwOptions, strings);
    if (!*lppCredentials) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI InetCreateSecurityCredentialsW(DWORD dwProtocol, DWORD dwOptions,
                                                      LPCWSTR lpszUserName, LPCWSTR lpszPassword,
                                                      LPCWSTR lpszCertStore, LPCWSTR lpszCertName,
                                                      LPVOID lpvReserved,
                                                      LPSECURITYCREDENTIALSW *lppCredentials)
{
    if (!lppCredentials) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InetDeleteSecurityCredentialsW(lppCredentials);
    AnsiArg user(lpszUserName), password(lpszPassword), store(lpszCertStore), name(lpszCertName);
    if (!user.ok() || !password.ok() || !store.ok() || !name.ok())
        return FALSE;
    const LPCSTR strings[4] = {user.get(), password.get(), store.get(), name.get()};
    LPSECURITYCREDENTIALSA ansi = MakeAnsiRecord(dwProtocol, dwOptions, strings);
    *lppCredentials = ansi ? WideRecordFromAnsi(ansi) : nullptr;
    /* The ANSI copy held a password too: it leaves the heap cleared. */
    if (ansi)
        SecureZeroMemory(ansi, HeapSize(GetLibraryHeap(), 0, ansi));
    LibFree(ansi);
    if (!*lppCredentials) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    return TRUE;
}

/* One body for both forms: the block is the library heap's either way. */
static VOID DeleteCredentialsBlock(LPVOID *lppBlock)
{
    if (!lppBlock || !*lppBlock)
        return;
    /* A record may hold a PFX password: it leaves the heap cleared. */
    SIZE_T size = HeapSize(GetLibraryHeap(), 0, *lppBlock);
    if (size != static_cast<SIZE_T>(-1))
        SecureZeroMemory(*lppBlock, size);
    LibFree(*lppBlock);
    *lppBlock = nullptr;
}

extern "C" VOID WINAPI InetDeleteSecurityCredentialsA(LPSECURITYCREDENTIALSA *lppCredentials)
{
    DeleteCredentialsBlock(reinterpret_cast<LPVOID *>(lppCredentials));
}

extern "C" VOID WINAPI InetDeleteSecurityCredentialsW(LPSECURITYCREDENTIALSW *lppCredentials)
{
    DeleteCredentialsBlock(reinterpret_cast<LPVOID *>(lppCredentials));
}
