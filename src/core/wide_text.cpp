/*
 * wide_text.cpp - the conversions of the W rule: every W export converts its strings to
 * the ANSI code page, calls its A twin and converts text results back.
 */
#include "core/internal.h"

// cch counts WCHARs including the terminator. The length of -1 makes the conversion take in the
// terminating null as well.
LPWSTR AnsiToWide(LPWSTR lpWide, LPCSTR lpAnsi, INT cch)
{
    if (lpWide && cch > 0) {
        if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, lpAnsi, -1, lpWide, cch) == 0)
            lpWide[cch - 1] = 0; /* too long: keep what fitted, terminated */
    }
    return lpWide;
}

VOID StoreWideResult(LPWSTR lpWide, INT cchWide, LPCSTR lpAnsi)
{
    if (!lpWide || cchWide < 1)
        return;
    INT units = 0;
    if (lpAnsi && cchWide > 1) {
        /* An ANSI character never makes more than one UTF-16 unit, so taking at most
         * cchWide - 1 of them bounds the output without a trial conversion. */
        INT take = lstrlenA(lpAnsi);
        if (take > cchWide - 1)
            take = cchWide - 1;
        units = take > 0 ? MultiByteToWideChar(CP_ACP, 0, lpAnsi, take, lpWide, cchWide - 1) : 0;
    }
    lpWide[units > 0 ? units : 0] = 0;
}

AnsiArg::AnsiArg(LPCWSTR lpWide) : text(nullptr), wide(lpWide)
{
    if (!lpWide)
        return;
    // Allows two ANSI bytes per UTF-16 unit and for the terminator, rounded up to a multiple of 4:
    // five characters give 2 * 6 = 12 bytes. Short strings fit the buffer inside the object and
    // need no heap.
    SIZE_T cb = (2 * (static_cast<SIZE_T>(lstrlenW(lpWide)) + 1) + 3) & ~static_cast<SIZE_T>(3);
    text = cb <= sizeof(local) ? local : static_cast<LPSTR>(LibAlloc(cb));
    // text is also null for a null argument, but only this path sets an error.
    if (!text) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return;
    }
    WideToAnsi(text, lpWide, static_cast<INT>(cb));
}

AnsiArg::~AnsiArg()
{
    if (text && text != local)
        LibFree(text);
}

LPSTR WideToAnsi(LPSTR lpAnsi, LPCWSTR lpWide, INT cch)
{
    if (lpAnsi && cch > 0) {
        if (WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, lpWide, -1, lpAnsi, cch, nullptr,
                                nullptr) == 0)
            lpAnsi[cch - 1] = 0;
    }
    return lpAnsi;
}

AnsiToWideArg::AnsiToWideArg(LPCSTR lpAnsi) : text(nullptr), ansi(lpAnsi)
{
    if (!lpAnsi)
        return;
    // Measures first; the result includes the terminator, so "abc" gives 4. If measuring fails,
    // one unit is still reserved, enough for an empty string.
    INT units = MultiByteToWideChar(CP_ACP, 0, lpAnsi, -1, nullptr, 0);
    if (units <= 0)
        units = 1;
    text = units <= static_cast<INT>(sizeof(local) / sizeof(WCHAR))
               ? local
               : static_cast<LPWSTR>(LibAlloc(static_cast<SIZE_T>(units) * sizeof(WCHAR)));
    if (!text) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return;
    }
    AnsiToWide(text, lpAnsi, units);
}

AnsiToWideArg::~AnsiToWideArg()
{
    if (text && text != local)
        LibFree(text);
}
