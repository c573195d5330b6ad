/*
 * credentials.cpp - the credentials record: its conversion from the wide form.
 *
 * A record the library makes is one block of the library heap: the 40-byte fixed part
 * (the nine fields and the reserved word that ends the structure), then the strings that
 * are present, packed in field order, each NUL-terminated. Absent strings stay null.
 */
#include "secure/secure.h"

#define CREDENTIALS_FIXED_SIZE sizeof(SECURITYCREDENTIALSA)
static_assert(sizeof(SECURITYCREDENTIALSA) == 40, "the fixed part of a record is 40 bytes");
static_assert(sizeof(SECURITYCREDENTIALSW) == 40, "both forms have the same fixed part");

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
